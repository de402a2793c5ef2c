// Symbol look-up, instruction relocation and console output through the
// debugger.
#include "veskstub/model/debugger-exchange.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/codecs/memory-requests.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"

namespace
{

// Null until set_debugger_channel installs one; channel() asserts it is set, so an exchange before
// installation aborts.
debugger_channel *the_channel;

debugger_channel &
channel ()
{
  vesk_assert (the_channel != nullptr);
  return *the_channel;
}

bool
starts_with (const char *text, const char *prefix)
{
  return strncmp (text, prefix, strlen (prefix)) == 0;
}

// Answers the debugger's "m" request in BUF with hex bytes or "E01", with
// the bounds of the packet dispatcher's own "m".
void
serve_memory_read (char *buf)
{
  // A malformed request gets "E01" and no memory is read.
  memory_read_request req;
  try
    {
      req = decode_memory_read (buf + 1);
    }
  catch (const vesk_exception_error &)
    {
      strcpy (buf, "E01");
      return;
    }
  std::vector<vesk_byte> mem (req.len);
  // The hex reply overwrites the request in BUF, two characters per byte.
  if (channel ().memory ().read_memory (req.addr, mem.data (),
					 (int) req.len) != 0)
    strcpy (buf, "E01");
  else
    bin2hex (mem.data (), buf, (int) req.len);
}

// "M" or "X" in BUF (PACKET_LEN bytes): "OK" or "E01".
void
serve_memory_write (char *buf, int packet_len)
{
  CORE_ADDR addr;
  unsigned int len;
  // decode_memory_write receives this buffer and its size, so it can refuse data that would not
  // fit.
  std::vector<vesk_byte> mem (PBUFSIZ);
  bool ok;
  try
    {
      ok = decode_memory_write (buf, packet_len, mem.data (), mem.size (),
				&addr, &len);
    }
  catch (const vesk_exception_error &)
    {
      ok = false;
    }
  // A decode failure and a failed write both give "E01".
  if (ok && target_write_memory (channel ().memory (), addr, mem.data (),
				 len) == 0)
    strcpy (buf, "OK");
  else
    strcpy (buf, "E01");
}

} // namespace

void
set_debugger_channel (debugger_channel *channel)
{
  the_channel = channel;
}

int
look_up_symbol_via_debugger (const char *name, CORE_ADDR *addrp,
			     int may_ask_debugger)
{
  process_info *proc = current_process ();
  // Cached names are answered without any packet, even when asking is not allowed.
  for (const symbol_cache_entry &entry : proc->symbol_cache)
    if (entry.name == name)
      {
	*addrp = entry.addr;
	return 1;
      }

  if (!may_ask_debugger)
    return 0;

  char *buf = channel ().reply_buffer ();
  // Example: "foo" is sent as "qSymbol:666f6f".
  std::string request = "qSymbol:"
			+ bin2hex ((const vesk_byte *) name, (int) strlen (name));
  if (channel ().putpkt (request.c_str ()) < 0)
    return -1;
  int len = channel ().getpkt (buf);
  if (len < 0)
    return -1;

  // The debugger may need memory (or run "v" packets) to find the symbol.
  while (buf[0] == 'm' || buf[0] == 'v')
    {
      // With -1 the reply in BUF is NUL-terminated text and goes out with putpkt; a "v" handler's
      // explicit length sends a binary reply with putpkt_counted.
      int reply_len = -1;
      if (buf[0] == 'm')
	serve_memory_read (buf);
      else
	reply_len = channel ().handle_v_packet (buf, len);
      int sent = reply_len >= 0 ? channel ().putpkt_counted (buf, reply_len)
				: channel ().putpkt (buf);
      if (sent < 0)
	return -1;
      if ((len = channel ().getpkt (buf)) < 0)
	return -1;
    }

  if (!starts_with (buf, "qSymbol:"))
    {
      warning ("Malformed response to qSymbol, ignoring: %s", buf);
      return -1;
    }

  const char *p = buf + strlen ("qSymbol:");
  const char *colon = strchr (p, ':');
  // Example: "qSymbol::666f6f" has no address before the colon, so the symbol is unknown and 0 is
  // returned; "qSymbol:1234:666f6f" sets *ADDRP to 0x1234.
  if (colon == nullptr || colon == p)
    return 0;

  ULONGEST addr;
  unpack_varlen_hex (p, &addr);
  *addrp = addr;
  // Pushed to the front, so the next scan meets the newest entry first.
  proc->symbol_cache.push_front ({ name, addr });
  return 1;
}

int
relocate_via_debugger (CORE_ADDR *to, CORE_ADDR oldloc)
{
  char *buf = channel ().reply_buffer ();
  // Example: old location 0x400 and destination 0x1000 give "qRelocInsn:400;1000", both in hex
  // without leading zeros.
  std::string request = string_printf ("qRelocInsn:%s;%s",
				       phex_nz (oldloc, 8), phex_nz (*to, 8));
  if (channel ().putpkt (request.c_str ()) < 0)
    return -1;
  int len = channel ().getpkt (buf);
  if (len < 0)
    return -1;

  // The debugger reads and writes memory while it relocates; each request is served in BUF and
  // answered before the next packet is read.
  while (buf[0] == 'M' || buf[0] == 'X' || buf[0] == 'm')
    {
      if (buf[0] == 'm')
	serve_memory_read (buf);
      else
	serve_memory_write (buf, len);
      if (channel ().putpkt (buf) < 0)
	return -1;
      if ((len = channel ().getpkt (buf)) < 0)
	return -1;
    }

  if (buf[0] == 'E')
    {
      warning ("An error occurred while relocating an instruction: %s", buf);
      return -1;
    }
  if (!starts_with (buf, "qRelocInsn:"))
    {
      warning ("Malformed response to qRelocInsn, ignoring: %s", buf);
      return -1;
    }

  ULONGEST written;
  // The reply's number is the length written at *TO; for example, *TO of 0x1000 and "qRelocInsn:5"
  // leave 0x1005.
  unpack_varlen_hex (buf + strlen ("qRelocInsn:"), &written);
  *to += written;
  return 0;
}

void
send_console_output (const char *msg)
{
  // errno is saved and restored, so callers that report errno around this output still see their
  // own value.
  int saved_errno = errno;
  std::string packet = "O" + bin2hex ((const vesk_byte *) msg, (int) strlen (msg));
  channel ().putpkt (packet.c_str ());
  errno = saved_errno;
}

int
find_minimal_symbol_address (const char *name, CORE_ADDR *addr, void *objfile)
{
  vesk_assert (objfile == NULL);
  // The result is inverted: 0 means found, and 1 means unknown or a protocol failure.
  return look_up_symbol_via_debugger (name, addr, 1) == 1 ? 0 : 1;
}
