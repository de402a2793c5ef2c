// Recording of the debugger connection in veskmimic's log format.
#include "veskstub/protocol/session-record.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/safe-strerror.h"

namespace {

// Read access too, which a shared writable mapping needs.  O_EXCL makes
// the file ours and new (its mode is the 0600 given here, not
// an old file's), and together with O_CREAT it never follows a symbolic
// link, not even a dangling one.
scoped_fd
create_exclusive (const std::string &path)
{
  return vesk_open_cloexec_scoped (path.c_str (),
				   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
				   0600);
}

[[noreturn]] void
refuse_record_file (const std::string &path, const char *why)
{
  error (_("Cannot record to %s: %s"), path.c_str (), why);
}

// PATH exists: only a regular file is replaced.  unlink removes a link
// itself, never what it points to, so a link swapped in after the check
// is not followed either.
void
remove_old_record (const std::string &path)
{
  struct stat st;
  if (lstat (path.c_str (), &st) != 0)
    refuse_record_file (path, safe_strerror (errno));
  if (S_ISLNK (st.st_mode))
    refuse_record_file (path, _("it is a symbolic link, which is never "
				"followed"));
  if (!S_ISREG (st.st_mode))
    refuse_record_file (path, _("not a regular file"));
  if (unlink (path.c_str ()) != 0)
    refuse_record_file (path, safe_strerror (errno));
}

constexpr char hex_digits[] = "0123456789abcdef";

// A byte that the log holds as itself; the others are escaped.
bool
stands_for_itself (unsigned char byte)
{
  return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

} // namespace

scoped_fd
create_record_file (const std::string &path)
{
  scoped_fd fd = create_exclusive (path);
  if (!fd.valid () && errno == EEXIST)
    {
      remove_old_record (path);
      fd = create_exclusive (path);
    }
  if (!fd.valid ())
    refuse_record_file (path, safe_strerror (errno));
  return fd;
}

std::string
record_file_name (const std::string &path, unsigned index)
{
  if (index == 0)
    return path;
  return path + "." + std::to_string (index);
}

session_log_writer::session_log_writer (scoped_fd fd, std::string name)
  : m_fd (std::move (fd)), m_name (std::move (name)),
    m_buf (std::make_unique_for_overwrite<char[]> (CAPACITY))
{
}

session_log_writer::~session_log_writer ()
{
  flush ();
  if (m_fd.valid ())
    release_window ();
}

void
session_log_writer::release_window ()
{
  m_window.reset ();
  // Without the rest of the last window, which holds nothing.
  if (m_reserved > m_length)
    (void) ftruncate (m_fd.get (), m_length);
}

void
session_log_writer::received (const void *buf, size_t count)
{
  append ('w', static_cast<const unsigned char *> (buf), count);
}

void
session_log_writer::sent (const void *buf, size_t count)
{
  append ('r', static_cast<const unsigned char *> (buf), count);
}

void
session_log_writer::open_line (char direction)
{
  if (m_open == direction)
    return;
  if (m_open != 0)
    m_buf[m_len++] = '\n';
  m_buf[m_len++] = direction;
  m_buf[m_len++] = ' ';
  m_open = direction;
}

// The reader ends a line at "\n" or "\r\n" and decodes backslash escapes;
// everything else printable stands for itself.
void
session_log_writer::put_escaped (unsigned char byte)
{
  char *p = m_buf.get () + m_len;
  switch (byte)
    {
    case '\\':
      *p++ = '\\';
      *p++ = '\\';
      break;
    case '\n':
      *p++ = '\\';
      *p++ = 'n';
      break;
    case '\r':
      *p++ = '\\';
      *p++ = 'r';
      break;
    default:
      if (stands_for_itself (byte))
	*p++ = byte;
      else
	{
	  *p++ = '\\';
	  *p++ = 'x';
	  *p++ = hex_digits[byte >> 4];
	  *p++ = hex_digits[byte & 0xf];
	}
    }
  m_len = p - m_buf.get ();
}

namespace {

// How many of the first COUNT bytes stand for themselves in the log.
size_t
plain_run (const unsigned char *bytes, size_t count)
{
  size_t n = 0;
  while (n < count && stands_for_itself (bytes[n]))
    n++;
  return n;
}

} // namespace

// Most packet bytes are printable: they are copied in runs, and only the
// others go through the escaping one by one.
void
session_log_writer::append (char direction, const unsigned char *bytes,
			    size_t count)
{
  if (failed ())
    return;
  // Worst case per step: the "\n" ending the other direction's line, the
  // new line's "w " and one byte escaped to four characters, and the "\n"
  // that flush adds.
  constexpr size_t step = 1 + 2 + 4 + 1;
  size_t i = 0;
  while (i < count)
    {
      if (room () < step && !flush ())
	return;
      open_line (direction);
      // One place stays free for the "\n" that flush adds.
      size_t plain = plain_run (bytes + i, std::min (count - i, room () - 1));
      memcpy (m_buf.get () + m_len, bytes + i, plain);
      m_len += plain;
      i += plain;
      if (i < count && room () >= 4 + 1)
	put_escaped (bytes[i++]);
    }
}

bool
session_log_writer::flush ()
{
  if (failed ())
    return false;
  if (m_open != 0)
    {
      m_buf[m_len++] = '\n';
      m_open = 0;
    }
  if (m_len == 0)
    return true;
  return deliver (m_buf.get (), std::exchange (m_len, 0));
}

void
session_log_writer::stop (int err)
{
  warning (_("Recording stopped: cannot write %s: %s"), m_name.c_str (),
	   safe_strerror (err));
  release_window ();
  m_fd.reset ();
}

bool
session_log_writer::map_next_window ()
{
  m_window.reset ();
  off_t start = m_length / WINDOW * WINDOW;
  // Reserved first: a store into a mapped hole of a full disk would kill
  // the server with SIGBUS, where a failed reservation only ends the record.
  if (fallocate (m_fd.get (), 0, start, WINDOW) != 0)
    {
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
	stop (errno);
      else
	m_mappable = false;
      return false;
    }
  m_reserved = start + (off_t) WINDOW;
  m_window = scoped_mmap (nullptr, WINDOW, PROT_READ | PROT_WRITE, MAP_SHARED,
			  m_fd.get (), start);
  if (!m_window.valid ())
    m_mappable = false;
  return m_window.valid ();
}

bool
session_log_writer::deliver (const char *bytes, size_t len)
{
  while (len > 0 && m_mappable)
    {
      size_t used = (size_t) (m_length % WINDOW);
      if ((!m_window.valid () || (used == 0 && m_length > 0))
	  && !map_next_window ())
	{
	  if (failed ())
	    return false;
	  break;
	}
      size_t n = std::min (len, WINDOW - used);
      memcpy (static_cast<char *> (m_window.get ()) + used, bytes, n);
      bytes += n;
      len -= n;
      m_length += (off_t) n;
    }
  // Written at the log's end, wherever the descriptor's own offset is.
  while (len > 0)
    {
      ssize_t n = pwrite (m_fd.get (), bytes, len, m_length);
      if (n < 0 && errno == EINTR)
	continue;
      if (n <= 0)
	{
	  stop (n < 0 ? errno : ENOSPC);
	  return false;
	}
      bytes += n;
      len -= (size_t) n;
      m_length += n;
    }
  return true;
}

namespace {

// Interrupt bytes read by the SIGIO handler wait here until the main
// thread's next hook logs them: the handler may run in the middle of a
// hook, so it must not touch the log itself.  One producer (the handler),
// one consumer (the main thread); each index is written by one side only.
constexpr unsigned SIGNAL_RING = 64;

struct recorder_state
{
  // The record file named on the command line; none: nothing is recorded.
  std::optional<std::string> path;
  unsigned connections = 0;
  // Created at start-up, so that a bad path ends the start-up; the first
  // connection writes it.
  scoped_fd first_file;
  std::unique_ptr<session_log_writer> log;
  // Read by the signal handler: whether a byte is worth queueing.
  std::atomic<bool> active { false };
  unsigned char signal_bytes[SIGNAL_RING];
  std::atomic<unsigned> signal_head { 0 };
  std::atomic<unsigned> signal_tail { 0 };
};

recorder_state recorder;

void
drain_signal_bytes ()
{
  unsigned tail = recorder.signal_tail.load ();
  for (unsigned head = recorder.signal_head.load (); head != tail; head++)
    {
      recorder.log->received (&recorder.signal_bytes[head % SIGNAL_RING], 1);
      recorder.signal_head.store (head + 1);
    }
}

// The log of the connection, with the interrupt bytes that came before
// this hook already in it; null when nothing is recorded.
session_log_writer *
current_log ()
{
  if (!recorder.active.load (std::memory_order_relaxed))
    return nullptr;
  drain_signal_bytes ();
  return recorder.log.get ();
}

} // namespace

void
session_record_prepare (const std::optional<std::string> &path)
{
  session_record_connection_closed ();
  recorder.path.reset ();
  recorder.first_file.reset ();
  recorder.connections = 0;
  if (!path.has_value ())
    return;
  recorder.first_file = create_record_file (*path);
  recorder.path = path;
}

void
session_record_connection_opened ()
{
  if (!recorder.path.has_value ())
    return;
  session_record_connection_closed ();
  std::string name = record_file_name (*recorder.path,
				       recorder.connections++);
  scoped_fd fd = std::move (recorder.first_file);
  if (!fd.valid ())
    {
      try
	{
	  fd = create_record_file (name);
	}
      catch (const vesk_exception_error &ex)
	{
	  warning (_("%s; this connection is not recorded"), ex.what ());
	  return;
	}
    }
  recorder.log = std::make_unique<session_log_writer> (std::move (fd), name);
  recorder.signal_head.store (recorder.signal_tail.load ());
  recorder.active.store (true);
}

void
session_record_connection_closed ()
{
  if (session_log_writer *log = current_log ())
    log->flush ();
  recorder.active.store (false);
  recorder.log.reset ();
}

void
session_record_received (const void *buf, size_t count)
{
  if (session_log_writer *log = current_log ())
    log->received (buf, count);
}

void
session_record_sent (const void *buf, size_t count)
{
  if (session_log_writer *log = current_log ())
    log->sent (buf, count);
}

void
session_record_flush ()
{
  if (session_log_writer *log = current_log ())
    log->flush ();
}

void
session_record_signal_byte (unsigned char byte)
{
  if (!recorder.active.load ())
    return;
  unsigned tail = recorder.signal_tail.load ();
  // A full ring drops the byte: the debugger sends one interrupt per
  // request, so only a flood of noise can fill it.
  if (tail - recorder.signal_head.load () >= SIGNAL_RING)
    return;
  recorder.signal_bytes[tail % SIGNAL_RING] = byte;
  recorder.signal_tail.store (tail + 1);
}
