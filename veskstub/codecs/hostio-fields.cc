// Decoders of the host I/O packets' fields; see the header.
#include "veskstub/codecs/hostio-fields.h"

#include <cctype>
#include <fcntl.h>

#include "vesklib/common-exceptions.h"
#include "vesklib/protocol-encoding.h"

namespace hostio
{

namespace
{

int
hex_digit (char c)
{
  return isxdigit ((unsigned char) c) ? fromhex (c) : -1;
}

struct open_flag
{
  int host;
  int fileio;
};

// Open flags.  Read-only is the absence of the two access bits.
const open_flag open_flags[] = {
  { O_WRONLY, 0x1 }, { O_RDWR, 0x2 }, { O_APPEND, 0x8 },
  { O_CREAT, 0x200 }, { O_TRUNC, 0x400 }, { O_EXCL, 0x800 },
};

// LLDB adds this bit, its close-on-exec option, to every open.  Every
// descriptor opened for the debugger is close-on-exec anyway, so the bit
// asks for nothing more and is accepted; refusing it would leave LLDB
// unable to write a file at all.
constexpr int LLDB_O_CLOEXEC = 0x40000000;

} // namespace

std::optional<int>
read_int (field_cursor &c)
{
  constexpr int max_digits = 8;
  const char *start = c.pos;
  unsigned int value = 0;
  for (; !c.at_field_end (); c.pos++)
    {
      int digit = hex_digit (*c.pos);
      if (digit < 0 || c.pos - start == max_digits)
	return std::nullopt;
      value = value << 4 | digit;
    }
  if (c.pos - start == max_digits && hex_digit (*start) >= 8)
    return std::nullopt;
  return (int) value;
}

// A NUL byte inside the name is refused: the system call would act on the
// shorter name, a different file from the one named.
bool
read_name (field_cursor &c, char (&name)[HOSTIO_NAME_MAX + 1])
{
  int len = 0;
  for (; !c.at_field_end (); c.pos += 2)
    {
      int high = hex_digit (c.pos[0]);
      int low = c.pos + 1 < c.end ? hex_digit (c.pos[1]) : -1;
      if (high < 0 || low < 0 || len == HOSTIO_NAME_MAX)
	return false;
      name[len] = (char) (high << 4 | low);
      if (name[len++] == '\0')
	return false;
    }
  name[len] = '\0';
  return true;
}

bool
read_name_only (field_cursor &c, char (&name)[HOSTIO_NAME_MAX + 1])
{
  return read_name (c, name) && c.at_end ();
}

std::optional<std::vector<vesk_byte>>
read_data (field_cursor &c)
{
  int escaped_len = (int) (c.end - c.pos);
  std::vector<vesk_byte> data (escaped_len);
  try
    {
      data.resize (remote_unescape_input ((const vesk_byte *) c.pos,
					  escaped_len, data.data (),
					  escaped_len));
    }
  catch (const vesk_exception_error &)
    {
      // An escape byte with nothing after it: the data is incomplete.
      return std::nullopt;
    }
  c.pos = c.end;
  return data;
}

std::optional<int>
fileio_to_host_openflags (int flags)
{
  flags &= ~LLDB_O_CLOEXEC;
  int host = 0;
  for (const open_flag &pair : open_flags)
    if ((flags & pair.fileio) != 0)
      {
	host |= pair.host;
	flags &= ~pair.fileio;
      }
  if (flags != 0)
    return std::nullopt;
  return host;
}

std::optional<mode_t>
fileio_to_host_mode (int mode)
{
  if ((mode & ~(FILEIO_S_IFREG | FILEIO_S_IFDIR | FILEIO_S_PERMISSIONS)) != 0)
    return std::nullopt;
  return (mode_t) mode;
}

} // namespace hostio
