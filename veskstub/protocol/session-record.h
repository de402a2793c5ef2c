// Recording of the debugger connection, for replay by veskmimic.
//
// With "--record=FILE" the server writes everything that crosses the
// connection into FILE in veskmimic's log format: a "w " line for bytes the
// debugger sent, an "r " line for bytes it received (frames,
// acknowledgements, notifications), bytes escaped so that one line holds
// them.  A user who hits a debugger bug sends that one file; veskmimic plays
// it back to the debugger without a program.
//
// The transport's connections (transport.cc) call the hooks where bytes
// are read and written, and the framing flushes them once per packet.  A
// flush copies the packet into a shared mapping of the file, reserved a
// window at a time: once copied the bytes belong to the kernel, so a crash
// of the server loses nothing already exchanged, and a packet costs no
// system call at all.  Where the file cannot be mapped (a device, a file
// system without reservations) each flush is one write (2).  A record cut
// short by a crash ends in the zero bytes of its last window, which the
// replay skips.
#ifndef VESKSTUB_SESSION_RECORD_H
#define VESKSTUB_SESSION_RECORD_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vesklib/scoped-fd.h"
#include "vesklib/scoped-mmap.h"
#include "veskstub/common/packet-size.h"

// Creates PATH for recording, mode 0600, close-on-exec.  An existing
// regular file is replaced by a new one (a user re-running a session
// expects the old record gone, and the new file never shares the old one's
// mode or its other hard links); a symbolic link is never followed and,
// like anything else that is not a regular file, is refused.  Raises an
// error naming PATH when the file cannot be made.
scoped_fd create_record_file (const std::string &path);

// The name of the record of connection INDEX (0 for the first): PATH, then
// PATH.1, PATH.2, ...
std::string record_file_name (const std::string &path, unsigned index);

// One log being written: the escaping, the line structure and a bounded
// buffer that goes out into the mapped window (or with one write) per
// flush.  The file is cut to what was written when the writer ends.
class session_log_writer
{
public:
  // NAME is only for messages.
  session_log_writer (scoped_fd fd, std::string name);
  ~session_log_writer ();

  session_log_writer (const session_log_writer &) = delete;
  session_log_writer &operator= (const session_log_writer &) = delete;

  // Bytes that the debugger sent ("w") or that were sent to it ("r").
  void received (const void *buf, size_t count);
  void sent (const void *buf, size_t count);

  // Writes what is buffered, ending its line.  After a failed write the
  // writer warns once and records nothing more: a full disk must not end
  // the debugging session.  Returns false once that happened.
  bool flush ();

  bool failed () const { return !m_fd.valid (); }

  // Bytes the log holds so far.
  off_t length () const { return m_length; }

  // The size of each reserved and mapped piece of the file.
  static constexpr size_t WINDOW = 1 << 20;

private:
  bool deliver (const char *bytes, size_t len);
  // Unmaps the window and cuts the file to what was written.
  void release_window ();
  // Reserves and maps the window that starts at the log's length; false
  // when the file cannot be mapped (the writer then writes) or is full.
  bool map_next_window ();
  void stop (int err);
  void append (char direction, const unsigned char *bytes, size_t count);
  void open_line (char direction);
  void put_escaped (unsigned char byte);
  size_t room () const { return CAPACITY - m_len; }

  // Two of the largest frames fit, each byte escaped to four characters, so
  // that a packet and its reply never need more than one write each.
  static constexpr size_t CAPACITY = 8 * PBUFSIZ;

  scoped_fd m_fd;
  std::string m_name;
  std::unique_ptr<char[]> m_buf;
  size_t m_len = 0;
  // The window being filled; it begins at a multiple of WINDOW.
  scoped_mmap m_window;
  // False once mapping failed for a reason other than a full disk.
  bool m_mappable = true;
  off_t m_length = 0;
  // The end of the space reserved for windows.
  off_t m_reserved = 0;
  // The direction of the line being filled, or 0 when none is open.
  char m_open = 0;
};

// The server's recorder: at most one log, for the connection being served.

// Called when the connection is prepared at start-up: with a record file
// named, creates it (raises when it cannot) and keeps it for the first
// connection; without one, nothing is recorded.
void session_record_prepare (const std::optional<std::string> &path);
// A debugger connected: the first connection writes the file created at
// start-up, later ones PATH.1, PATH.2, ...  A later file that cannot be
// made is warned about and that connection is not recorded.
void session_record_connection_opened ();
// The connection ended: what is buffered is written and the file closed.
void session_record_connection_closed ();

void session_record_received (const void *buf, size_t count);
void session_record_sent (const void *buf, size_t count);
void session_record_flush ();
// A byte that the SIGIO handler read.  Safe in a signal handler: it only
// queues the byte, which the next hook puts in the log in arrival order.
void session_record_signal_byte (unsigned char byte);

#endif
