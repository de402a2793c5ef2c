// Host file I/O.  Each "vFile:" packet is read field by field into plain
// values, every field checked against its bound before anything is done;
// only then is the system called.  The debugger names files freely -- that
// is the service -- but descriptor numbers are another matter: a number
// reaches a system call only when it is one that "vFile:open" handed out
// and that is still open, so the debugger can never read, write or close
// the server's own descriptors (its connection, say).
#include "veskstub/packets/hostio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <forward_list>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nat/eintr.h"
#include "vesklib/filestuff.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/codecs/hostio-fields.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/model/target.h"

namespace
{

using namespace hostio;

/* The protocol's numbers.  */

// Error numbers of the protocol; host numbers without one become
// FILEIO_EUNKNOWN.
constexpr int FILEIO_EINVAL = 22;
constexpr int FILEIO_ENAMETOOLONG = 91;
constexpr int FILEIO_ENOSYS = 88;
constexpr int FILEIO_EUNKNOWN = 9999;

struct number_pair
{
  int host;
  int fileio;
};

// The errors whose numbers the protocol shares with Linux, and the two it
// numbers differently.
const number_pair error_numbers[] = {
  { EPERM, 1 }, { ENOENT, 2 }, { EINTR, 4 }, { EIO, 5 }, { EBADF, 9 },
  { EACCES, 13 }, { EFAULT, 14 }, { EBUSY, 16 }, { EEXIST, 17 },
  { ENODEV, 19 }, { ENOTDIR, 20 }, { EISDIR, 21 }, { EINVAL, FILEIO_EINVAL },
  { ENFILE, 23 }, { EMFILE, 24 }, { EFBIG, 27 }, { ENOSPC, 28 },
  { ESPIPE, 29 }, { EROFS, 30 }, { ENAMETOOLONG, FILEIO_ENAMETOOLONG },
  { ENOSYS, FILEIO_ENOSYS },
};

int
host_to_fileio_error (int error)
{
  for (const number_pair &pair : error_numbers)
    if (pair.host == error)
      return pair.fileio;
  return FILEIO_EUNKNOWN;
}

unsigned int
host_to_fileio_mode (mode_t mode)
{
  unsigned int out = mode & FILEIO_S_PERMISSIONS;
  if (S_ISREG (mode))
    out |= FILEIO_S_IFREG;
  else if (S_ISDIR (mode))
    out |= FILEIO_S_IFDIR;
  else if (S_ISCHR (mode))
    out |= FILEIO_S_IFCHR;
  return out;
}

// The protocol's stat record: 64 bytes, big-endian fields cut to their
// widths.
constexpr int FIO_STAT_SIZE = 64;

struct fio_stat
{
  vesk_byte bytes[FIO_STAT_SIZE] {};

  void put (int offset, int width, unsigned long long value)
  {
    for (int i = width - 1; i >= 0; i--, value >>= 8)
      bytes[offset + i] = (vesk_byte) value;
  }
};

fio_stat
host_to_fileio_stat (const struct stat &st)
{
  fio_stat out;
  out.put (0, 4, st.st_dev);
  out.put (4, 4, st.st_ino);
  out.put (8, 4, host_to_fileio_mode (st.st_mode));
  out.put (12, 4, st.st_nlink);
  out.put (16, 4, st.st_uid);
  out.put (20, 4, st.st_gid);
  out.put (24, 4, st.st_rdev);
  out.put (28, 8, st.st_size);
  out.put (36, 8, st.st_blksize);
  out.put (44, 8, st.st_blocks);
  out.put (52, 4, st.st_atime);
  out.put (56, 4, st.st_mtime);
  out.put (60, 4, st.st_ctime);
  return out;
}

/* What lasts from packet to packet.  */

// The descriptors "vFile:open" handed out, newest first.
class debugger_files
{
public:
  void add (scoped_fd fd) { m_fds.push_front (std::move (fd)); }

  bool contains (int fd) const
  {
    for (const scoped_fd &held : m_fds)
      if (held.get () == fd)
	return true;
    return false;
  }

  // Closes FD and forgets it.  The kernel frees the number even when close
  // reports an error, so the number leaves the list either way: listed, it
  // could later name a descriptor the server opened for itself.
  int close (int fd)
  {
    for (auto prev = m_fds.before_begin (), it = m_fds.begin ();
	 it != m_fds.end (); prev = it++)
      if (it->get () == fd)
	{
	  int released = it->release ();
	  m_fds.erase_after (prev);
	  return ::close (released);
	}
    errno = EBADF;
    return -1;
  }

private:
  std::forward_list<scoped_fd> m_fds;
};

struct host_io_state
{
  debugger_files files;
  // 0: the server's own file system; otherwise the process whose mount
  // namespace open, unlink and readlink use.
  int file_system_pid = 0;
};

host_io_state &
host_io ()
{
  static host_io_state state;
  return state;
}

/* Fields.  */

// A descriptor number, which must be one the debugger opened.
std::optional<int>
read_debugger_fd (field_cursor &c)
{
  std::optional<int> fd = read_int (c);
  if (!fd || !host_io ().files.contains (*fd))
    return std::nullopt;
  return fd;
}

/* Replies.  */

void
reply_result (char *buf, long long result)
{
  sprintf (buf, "F%llx", result);
}

void
reply_fileio_error (char *buf, int fileio_error)
{
  sprintf (buf, "F-1,%x", fileio_error);
}

// The failed host call's errno.
void
reply_errno (char *buf)
{
  reply_fileio_error (buf, host_to_fileio_error (errno));
}

void
reply_invalid (char *buf)
{
  reply_fileio_error (buf, FILEIO_EINVAL);
}

// Writes "F<count>;" and the LEN bytes of DATA, escaped, for as many bytes
// as fit in a packet; sets *REPLY_LEN.  Returns how many of the bytes fit
// (the header still counts all LEN).
int
write_data_reply (char *buf, const vesk_byte *data, int len, int *reply_len)
{
  int header = sprintf (buf, "F%x;", len);
  int fitted = 0;
  int written = remote_escape_output (data, len, 1, (vesk_byte *) buf + header,
				      &fitted, PBUFSIZ - header);
  *reply_len = header + written;
  return fitted;
}

// The largest read one reply can carry: a packet less the header for that
// many bytes.
int
max_pread_size ()
{
  static const int size = PBUFSIZ - snprintf (nullptr, 0, "F%x;", PBUFSIZ);
  return size;
}

/* The packets.  */

struct hostio_request
{
  field_cursor fields;
  char *buf;
  int *reply_len;
};

bool
other_file_system ()
{
  return host_io ().file_system_pid != 0 && the_target != nullptr;
}

int
open_in_file_system (const char *name, int flags, mode_t mode)
{
  if (other_file_system ())
    return the_target->multifs_open (host_io ().file_system_pid, name, flags,
				     mode);
  return vesk_open_cloexec (name, flags, mode);
}

int
unlink_in_file_system (const char *name)
{
  if (other_file_system ())
    return the_target->multifs_unlink (host_io ().file_system_pid, name);
  return unlink (name);
}

ssize_t
readlink_in_file_system (const char *name, char *buf, size_t size)
{
  if (other_file_system ())
    return the_target->multifs_readlink (host_io ().file_system_pid, name,
					 buf, size);
  return readlink (name, buf, size);
}

// Reads at OFFSET; files that cannot be read in place are read after a
// seek.
ssize_t
read_at (int fd, vesk_byte *data, size_t count, off_t offset)
{
  ssize_t n = vesk::handle_eintr (::pread, fd, (void *) data, count, offset);
  if (n >= 0 || lseek (fd, offset, SEEK_SET) < 0)
    return n;
  return vesk::read (fd, data, count);
}

ssize_t
write_at (int fd, const vesk_byte *data, size_t count, off_t offset)
{
  ssize_t n = vesk::handle_eintr (::pwrite, fd, (const void *) data, count,
				  offset);
  if (n >= 0 || lseek (fd, offset, SEEK_SET) < 0)
    return n;
  return vesk::handle_eintr (::write, fd, (const void *) data, count);
}

// "vFile:open:" name "," flags "," mode
void
handle_open (hostio_request &req)
{
  char name[HOSTIO_NAME_MAX + 1];
  std::optional<int> flags, mode;
  if (!read_name (req.fields, name) || !req.fields.separator ()
      || !(flags = read_int (req.fields)) || !req.fields.separator ()
      || !(mode = read_int (req.fields)) || !req.fields.at_end ())
    return reply_invalid (req.buf);

  std::optional<int> host_flags = fileio_to_host_openflags (*flags);
  std::optional<mode_t> host_mode = fileio_to_host_mode (*mode);
  if (!host_flags || !host_mode)
    return reply_invalid (req.buf);

  scoped_fd fd (open_in_file_system (name, *host_flags, *host_mode));
  if (!fd.valid ())
    return reply_errno (req.buf);
  reply_result (req.buf, fd.get ());
  host_io ().files.add (std::move (fd));
}

// "vFile:pread:" fd "," count "," offset
void
handle_pread (hostio_request &req)
{
  std::optional<int> fd, count, offset;
  if (!(fd = read_debugger_fd (req.fields)) || !req.fields.separator ()
      || !(count = read_int (req.fields)) || !req.fields.separator ()
      || !(offset = read_int (req.fields)) || !req.fields.at_end ())
    return reply_invalid (req.buf);

  std::vector<vesk_byte> data (std::min (*count, max_pread_size ()));
  ssize_t n = read_at (*fd, data.data (), data.size (), *offset);
  if (n < 0)
    return reply_errno (req.buf);
  // Escaping may leave room for fewer bytes than were read; the header
  // must count exactly the bytes sent, and the debugger reads on from
  // there.
  int fitted = write_data_reply (req.buf, data.data (), (int) n,
				 req.reply_len);
  if (fitted < n)
    write_data_reply (req.buf, data.data (), fitted, req.reply_len);
}

// "vFile:pwrite:" fd "," offset "," escaped data to the end of the packet
void
handle_pwrite (hostio_request &req)
{
  std::optional<int> fd, offset;
  if (!(fd = read_debugger_fd (req.fields)) || !req.fields.separator ()
      || !(offset = read_int (req.fields)) || !req.fields.separator ())
    return reply_invalid (req.buf);

  std::optional<std::vector<vesk_byte>> data = read_data (req.fields);
  if (!data)
    return reply_invalid (req.buf);

  ssize_t n = write_at (*fd, data->data (), data->size (), *offset);
  if (n < 0)
    return reply_errno (req.buf);
  reply_result (req.buf, n);
}

// "vFile:fstat:" fd
void
handle_fstat (hostio_request &req)
{
  std::optional<int> fd = read_debugger_fd (req.fields);
  if (!fd || !req.fields.at_end ())
    return reply_invalid (req.buf);

  struct stat st;
  if (fstat (*fd, &st) != 0)
    return reply_errno (req.buf);
  fio_stat record = host_to_fileio_stat (st);
  if (write_data_reply (req.buf, record.bytes, FIO_STAT_SIZE, req.reply_len)
      < FIO_STAT_SIZE)
    {
      strcpy (req.buf, "E01");
      *req.reply_len = -1;
    }
}

// "vFile:close:" fd
void
handle_close (hostio_request &req)
{
  std::optional<int> fd = read_debugger_fd (req.fields);
  if (!fd || !req.fields.at_end ())
    return reply_invalid (req.buf);

  if (host_io ().files.close (*fd) != 0)
    return reply_errno (req.buf);
  reply_result (req.buf, 0);
}

// "vFile:unlink:" name
void
handle_unlink (hostio_request &req)
{
  char name[HOSTIO_NAME_MAX + 1];
  if (!read_name_only (req.fields, name))
    return reply_invalid (req.buf);

  if (unlink_in_file_system (name) != 0)
    return reply_errno (req.buf);
  reply_result (req.buf, 0);
}

// "vFile:readlink:" name
void
handle_readlink (hostio_request &req)
{
  char name[HOSTIO_NAME_MAX + 1];
  if (!read_name_only (req.fields, name))
    return reply_invalid (req.buf);

  vesk_byte text[HOSTIO_NAME_MAX];
  ssize_t len = readlink_in_file_system (name, (char *) text, sizeof text);
  if (len < 0)
    return reply_errno (req.buf);
  if (write_data_reply (req.buf, text, (int) len, req.reply_len) < len)
    {
      *req.reply_len = -1;
      reply_fileio_error (req.buf, FILEIO_ENAMETOOLONG);
    }
}

// "vFile:setfs:" pid; 0 is the server's own file system.
void
handle_setfs (hostio_request &req)
{
  std::optional<int> pid = read_int (req.fields);
  if (!pid || !req.fields.at_end ())
    return reply_invalid (req.buf);

  // Without a target that reaches other file systems the packet is not
  // supported at all.
  if (the_target == nullptr || !the_target->supports_multifs ())
    {
      req.buf[0] = '\0';
      return;
    }
  host_io ().file_system_pid = *pid;
  reply_result (req.buf, 0);
}

// Serves PKT ("vFile:NAME:FIELDS") with OP.  Never raises: every failure
// is an "F-1," reply.
template <void (*op) (hostio_request &)>
void
serve (packet_context &pkt)
{
  // The table matched "vFile:NAME:", so the second colon is there.
  char *fields = strchr (pkt.buf + strlen ("vFile:"), ':') + 1;
  hostio_request req { { fields, pkt.buf + pkt.len }, pkt.buf,
		       &pkt.reply_len };
  op (req);
}

} // namespace

void handle_vFile_open (packet_context &pkt) { serve<handle_open> (pkt); }
void handle_vFile_pread (packet_context &pkt) { serve<handle_pread> (pkt); }
void handle_vFile_pwrite (packet_context &pkt) { serve<handle_pwrite> (pkt); }
void handle_vFile_fstat (packet_context &pkt) { serve<handle_fstat> (pkt); }
void handle_vFile_close (packet_context &pkt) { serve<handle_close> (pkt); }
void handle_vFile_unlink (packet_context &pkt) { serve<handle_unlink> (pkt); }
void handle_vFile_readlink (packet_context &pkt) { serve<handle_readlink> (pkt); }
void handle_vFile_setfs (packet_context &pkt) { serve<handle_setfs> (pkt); }

void
reset_file_io_for_new_debugger ()
{
  host_io ().file_system_pid = 0;
}
