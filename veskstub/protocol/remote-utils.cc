// The connection to the debugger and packet framing.
#include "veskstub/protocol/remote-utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "nat/eintr.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/filestuff.h"
#include "vesklib/netstuff.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/protocol/session-record.h"

namespace {

enum class connection_kind
{
  none,
  stdio,
  tcp,
  device,
};

struct connection_state
{
  connection_kind kind = connection_kind::none;
  // The descriptor packets are read from; invalid while no debugger is
  // connected.  For stdio it is a close-on-exec duplicate of standard
  // input: closing the connection then never closes descriptor 0, which the
  // next open () would hand out again, so that standard input could turn
  // into some unrelated file.
  scoped_fd remote_desc;
  // The device opened at start-up, so that a path that cannot be opened
  // ends the start-up; the first connection takes it over.
  scoped_fd prepared_device;
  // The TCP socket listened on; stays open between connections.
  scoped_fd listen_desc;
  unsigned char readahead[READAHEAD_SIZE];
  int readahead_count = 0;
  int readahead_pos = 0;
  // A packet handler runs: the re-dispatch timer is set when it returns.
  bool serving_packet = false;
  // The frame being sent, kept from packet to packet.
  std::vector<char> frame;
  // Pending zero-delay timer that comes back to buffered bytes, or -1.
  int readchar_timer = -1;
  bool sigio_allowed = false;
  // Frames are neither acknowledged nor awaited ("QStartNoAckMode"); each
  // new connection starts with acknowledgements.
  bool noack_mode = false;
};

connection_state conn;

transport_settings settings;

void
request_target_interrupt (bool while_sending = false)
{
  if (settings.interrupt != nullptr)
    settings.interrupt (while_sending);
}

/* Connection setup.  */

// Make this process the owner of FD's I/O signal, so that an interrupt
// byte arriving while the program runs raises SIGIO.
void
enable_async_io (int fd)
{
  fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_ASYNC);
  fcntl (fd, F_SETOWN, getpid ());
}

void
prepare_tcp (const char *comm, const parsed_connection_spec &parsed,
	     const addrinfo &hint)
{
  // No host named (":PORT"): every address of the family is listened on, so
  // there is no name to look up; asking the resolver for the filled-in
  // "localhost" would fail on a system without a hosts file.
  addrinfo passive = hint;
  const char *node = parsed.host_text.c_str ();
  if (parsed.host_defaulted)
    {
      node = nullptr;
      passive.ai_flags |= AI_PASSIVE;
    }
  addrinfo *ainfo;
  int r = getaddrinfo (node, parsed.port_text.c_str (), &passive, &ainfo);
  if (r != 0)
    error (_("%s: cannot resolve name: %s"), comm, gai_strerror (r));
  scoped_free_addrinfo free_ainfo (ainfo);

  const addrinfo *chosen = nullptr;
  scoped_fd sock;
  for (const addrinfo *p = ainfo; p != nullptr; p = p->ai_next)
    {
      sock.reset (vesk_socket_cloexec (p->ai_family, p->ai_socktype,
				       p->ai_protocol));
      if (sock.valid ())
	{
	  chosen = p;
	  break;
	}
    }
  if (chosen == nullptr)
    perror_with_name ("Can't open socket");

  int one = 1;
  setsockopt (sock.get (), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  // A debugging port lets whoever reaches it run code as this user: listen
  // on exactly the host that was named, and on every address only when no
  // host (or a wildcard address) was given.
  sockaddr_storage addr {};
  memcpy (&addr, chosen->ai_addr, chosen->ai_addrlen);
  if (connection_host_is_wildcard (parsed)
      && !make_wildcard_address (&addr))
    internal_error (__FILE__, __LINE__, _("Invalid 'ai_family' %d\n"),
		    addr.ss_family);

  if (bind (sock.get (), reinterpret_cast<sockaddr *> (&addr),
	    chosen->ai_addrlen) != 0)
    perror_with_name ("Can't bind address");
  if (listen (sock.get (), 1) != 0)
    perror_with_name ("Can't listen on socket");

  conn.listen_desc = std::move (sock);
}

void handle_serial_event (int err, void *client_data);
void handle_accept_event (int err, void *client_data);

// FD becomes the connection to the debugger, served under HANDLER_NAME.
void
take_connection (scoped_fd fd, const char *handler_name)
{
  conn.remote_desc = std::move (fd);
  enable_async_io (conn.remote_desc.get ());
  add_file_handler (conn.remote_desc.get (), handle_serial_event, nullptr,
		    handler_name);
  session_record_connection_opened ();
}

void
open_stdio ()
{
  fprintf (stderr, "Remote debugging using stdio\n");
  scoped_fd fd (fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!fd.valid ())
    perror_with_name ("Can't use standard input as the connection");
  take_connection (std::move (fd), "remote-stdio");
}

void
open_tcp ()
{
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname (conn.listen_desc.get (),
		   reinterpret_cast<sockaddr *> (&addr), &len) != 0)
    perror_with_name ("Can't determine port");

  char port[16];
  int r = getnameinfo (reinterpret_cast<sockaddr *> (&addr), len, nullptr, 0,
		       port, sizeof port, NI_NUMERICSERV);
  if (r != 0)
    fprintf (stderr, _("Can't obtain port where we are listening: %s"),
	     gai_strerror (r));
  else
    fprintf (stderr, _("Listening on port %s\n"), port);
  fflush (stderr);

  add_file_handler (conn.listen_desc.get (), handle_accept_event, nullptr,
		    "remote-listen");
}

// Raw 8-bit line: no input, output or local processing, 8-bit characters,
// modem control lines ignored, reads return after one byte.
void
set_raw_line (int fd)
{
  termios t;
  if (tcgetattr (fd, &t) != 0)
    return;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CLOCAL | CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr (fd, TCSANOW, &t);
}

// Only a character device or a FIFO can carry the protocol; anything else
// is refused with EINVAL.  A terminal line never becomes the server's
// controlling terminal: its hang-up must read as the end of the
// connection, not send SIGHUP.
scoped_fd
open_device_descriptor (const char *comm)
{
  struct stat st;
  scoped_fd fd;
  if (stat (comm, &st) == 0)
    {
      if (S_ISCHR (st.st_mode) || S_ISFIFO (st.st_mode))
	fd = vesk_open_cloexec_scoped (comm, O_RDWR | O_NOCTTY, 0);
      else
	errno = EINVAL;
    }
  if (!fd.valid ())
    perror_with_name ("Could not open remote device");
  return fd;
}

void
open_device (const char *comm)
{
  scoped_fd fd = conn.prepared_device.valid ()
		   ? std::move (conn.prepared_device)
		   : open_device_descriptor (comm);
  set_raw_line (fd.get ());
  fprintf (stderr, "Remote debugging using %s\n", comm);
  take_connection (std::move (fd), "remote-device");
}

void
report_peer (const sockaddr_storage &addr, socklen_t len)
{
  char host[64], port[16];
  int r = getnameinfo (reinterpret_cast<const sockaddr *> (&addr), len,
		       host, sizeof host, port, sizeof port,
		       NI_NUMERICHOST | NI_NUMERICSERV);
  if (r != 0)
    fprintf (stderr, _("Could not obtain remote address: %s\n"),
	     gai_strerror (r));
  else
    fprintf (stderr, _("Remote debugging from host %s, port %s\n"), host,
	     port);
}

void
handle_accept_event (int, void *)
{
  if (debug_config ().debug)
    debug_printf ("handling possible accept event\n");

  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  scoped_fd fd (accept4 (conn.listen_desc.get (),
			 reinterpret_cast<sockaddr *> (&addr), &len,
			 SOCK_CLOEXEC));
  if (!fd.valid ())
    perror_with_name ("Accept failed");

  int one = 1;
  setsockopt (fd.get (), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt (fd.get (), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Only one debugger at a time: stop listening while this one is served.
  delete_file_handler (conn.listen_desc.get ());
  if (command_line ().once)
    conn.listen_desc.reset ();

  report_peer (addr, len);
  take_connection (std::move (fd), "remote-net");

  // Stop events wait until the debugger has chosen all-stop or non-stop
  // and asked for the threads' status.
  if (settings.accepted != nullptr)
    settings.accepted ();
}

void sync_readchar_timer ();

// Runs the packet handler and its follow-up.  Returns false when the
// connection is gone or an exit was requested.
bool
serve_one_packet ()
{
  if (settings.serial_event == nullptr || settings.serial_event () < 0)
    return false;
  if (settings.after_serial_event != nullptr)
    settings.after_serial_event ();
  return true;
}

void
handle_serial_event (int, void *)
{
  if (debug_config ().debug)
    debug_printf ("handling possible serial event\n");

  // Bytes left buffered matter only once control goes back to the event
  // loop: note them then, not after every byte read.
  bool was_serving = conn.serving_packet;
  conn.serving_packet = true;
  bool keep;
  try
    {
      keep = serve_one_packet ();
    }
  catch (...)
    {
      conn.serving_packet = was_serving;
      sync_readchar_timer ();
      throw;
    }
  conn.serving_packet = was_serving;
  sync_readchar_timer ();
  if (!keep)
    settings.stop_requested = true;
}

void
readchar_callback (void *)
{
  conn.readchar_timer = -1;
  if (conn.readahead_count > 0)
    handle_serial_event (0, nullptr);
}

// Bytes already taken from the descriptor will not make it readable again:
// while some are buffered a zero-delay timer comes back to them from the
// event loop.  Once they are all consumed the timer would find nothing, and
// a pending timer costs the loop an extra look at the descriptors: drop it.
void
sync_readchar_timer ()
{
  if (conn.readahead_count > 0)
    {
      if (conn.readchar_timer == -1)
	conn.readchar_timer = create_timer (0, readchar_callback, nullptr);
    }
  else if (conn.readchar_timer != -1)
    {
      delete_timer (conn.readchar_timer);
      conn.readchar_timer = -1;
    }
}

void
clear_readahead ()
{
  conn.readahead_count = 0;
  conn.readahead_pos = 0;
  if (conn.readchar_timer != -1)
    {
      delete_timer (conn.readchar_timer);
      conn.readchar_timer = -1;
    }
}

/* The interrupt byte while the program runs.  */

// Everything below runs inside the SIGIO handler: only write(2) of bytes
// at hand, and text built by hand without the standard I/O or allocation.

template<size_t N>
void
signal_safe_print (const char (&text)[N])
{
  vesk::write_all (STDERR_FILENO, text, N - 1);
}

char *
append_text (char *p, const char *text)
{
  while (*text != '\0')
    *p++ = *text++;
  return p;
}

char *
append_decimal (char *p, long value)
{
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long) value
				      : (unsigned long) value;
  if (value < 0)
    *p++ = '-';
  char digits[20];
  int n = 0;
  do
    {
      digits[n++] = (char) ('0' + magnitude % 10);
      magnitude /= 10;
    }
  while (magnitude != 0);
  while (n > 0)
    *p++ = digits[--n];
  return p;
}

void
input_interrupt (int)
{
  int saved_errno = errno;
  int fd = conn.remote_desc.get ();
  fd_set readset;
  FD_ZERO (&readset);
  if (fd >= 0 && fd < FD_SETSIZE)
    {
      FD_SET (fd, &readset);
      timeval immediately = { 0, 0 };
      if (select (fd + 1, &readset, nullptr, nullptr, &immediately) > 0)
	{
	  unsigned char c = 0;
	  int cc = raw_read (&c, 1);
	  if (cc == 1)
	    session_record_signal_byte (c);
	  if (cc == 1 && c == '\003')
	    request_target_interrupt ();
	  else if (cc == 0)
	    signal_safe_print ("client connection closed\n");
	  else
	    {
	      input_interrupt_text msg = format_input_interrupt (cc, c);
	      vesk::write_all (STDERR_FILENO, msg.text, msg.len);
	    }
	}
    }
  errno = saved_errno;
}

void
set_sigio_blocked (bool blocked)
{
  sigset_t set;
  sigemptyset (&set);
  sigaddset (&set, SIGIO);
  sigprocmask (blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  conn.sigio_allowed = !blocked;
}

/* Framing.  */

void
debug_frame (const char *fmt, const char *text)
{
  if (debug_config ().remote_debug)
    {
      debug_printf (fmt, text);
      debug_flush_output ();
    }
}

// "$" or "%", the compressed body, "#" and the checksum, NUL-terminated
// for debug output.  Returns the frame length.
int
build_frame (std::vector<char> &frame, const char *body, int count,
	     char start)
{
  // Compression never grows the body: room for it and "$", "#", two
  // digits and the NUL.
  if (frame.size () < (size_t) count + 5)
    frame.resize (count + 5);
  frame[0] = start;
  size_t n = remote_compress (body, count, frame.data () + 1);
  unsigned char csum = remote_checksum (frame.data () + 1, n);
  char *p = frame.data () + 1 + n;
  *p++ = '#';
  p = pack_hex_byte (p, csum);
  *p = '\0';
  return p - frame.data ();
}

bool
write_frame (const std::vector<char> &frame, int len)
{
  if (raw_write (frame.data (), len) != len)
    {
      perror ("putpkt(write)");
      return false;
    }
  return true;
}

int
send_frame (const char *buf, int count, bool is_notif)
{
  std::vector<char> &frame = conn.frame;
  int len = build_frame (frame, buf, count, is_notif ? '%' : '$');

  for (;;)
    {
      bool written = write_frame (frame, len);
      // On disk before the wait for the acknowledgement, which may be long.
      session_record_flush ();
      if (!written)
	return -1;

      if (conn.noack_mode || is_notif)
	{
	  debug_frame (is_notif ? "putpkt (\"%s\"); [notif]\n"
				: "putpkt (\"%s\"); [noack mode]\n",
		       frame.data ());
	  return 1;
	}

      debug_frame ("putpkt (\"%s\"); [looking for ack]\n", frame.data ());
      int c = readchar ();
      if (c < 0)
	return -1;
      if (debug_config ().remote_debug)
	{
	  debug_printf ("[received '%c' (0x%x)]\n", c, c);
	  debug_flush_output ();
	}
      if (c == '\003')
	request_target_interrupt (true);
      if (c == '+')
	return 1;
      // "-", an interrupt byte or noise: send the frame again.
    }
}

// Refills the empty read-ahead buffer; false on end of file or error,
// with the buffer left empty.
bool
fill_readahead ()
{
  int n = raw_read (conn.readahead, sizeof conn.readahead);
  if (n <= 0)
    {
      if (n == 0)
	{
	  if (debug_config ().remote_debug)
	    debug_printf ("readchar: Got EOF\n");
	}
      else
	perror ("readchar");
      conn.readahead_count = 0;
      return false;
    }
  conn.readahead_count = n;
  conn.readahead_pos = 0;
  session_record_received (conn.readahead, n);
  return true;
}

// Outcome of reading one frame.
enum class frame_result
{
  ok,
  connection_failed,
  bad_checksum,
  too_long,
};

// Skip to "$", then read the body (at most PBUFSIZ bytes stored) and its
// checksum.  *LEN gets the stored length; *SENT the checksum the frame
// carries, or -1 when its digits are not hexadecimal.
frame_result
read_frame (char *buf, int *len, int *sent, unsigned char *csum)
{
  int c;
  while ((c = readchar ()) != '$')
    {
      if (c < 0)
	return frame_result::connection_failed;
      if (c == '\003')
	request_target_interrupt ();
      else if (debug_config ().remote_debug)
	{
	  debug_printf ("[getpkt: discarding char '%c']\n", c);
	  debug_flush_output ();
	}
    }

  // Bytes past the buffer are counted in the checksum but not stored, so
  // that the frame is consumed whole and the connection stays in sync.
  // The body is taken a buffered span at a time: what lies before the
  // "#" is summed and copied in one go.
  int n = 0;
  bool too_long = false;
  unsigned char sum = 0;
  for (bool at_end = false; !at_end;)
    {
      if (conn.readahead_count <= 0 && !fill_readahead ())
	return frame_result::connection_failed;
      const char *span
	= reinterpret_cast<const char *> (conn.readahead + conn.readahead_pos);
      const char *hash
	= static_cast<const char *> (memchr (span, '#', conn.readahead_count));
      at_end = hash != nullptr;
      int len = at_end ? hash - span : conn.readahead_count;
      sum += remote_checksum (span, len);
      int stored = std::min (len, PBUFSIZ - n);
      memcpy (buf + n, span, stored);
      n += stored;
      too_long |= stored < len;
      conn.readahead_pos += len + at_end;
      conn.readahead_count -= len + at_end;
    }
  buf[n] = '\0';

  int hi = readchar ();
  if (hi < 0)
    return frame_result::connection_failed;
  int lo = readchar ();
  if (lo < 0)
    return frame_result::connection_failed;
  // Digits that are not hex are a damaged checksum like any other: the
  // debugger is asked to send the frame again rather than left waiting.
  *sent = isxdigit (hi) && isxdigit (lo) ? (fromhex (hi) << 4) + fromhex (lo)
					  : -1;
  *csum = sum;
  *len = n;
  if (*sent != sum && !conn.noack_mode)
    return frame_result::bad_checksum;
  return too_long ? frame_result::too_long : frame_result::ok;
}

bool
send_ack (char ack)
{
  return raw_write (&ack, 1) == 1;
}

// Every packet is in the record before the framing layer returns it or
// its outcome, so that a crash in a handler loses nothing exchanged.
int
putpkt_1 (const char *buf, int count, bool is_notif)
{
  int result = send_frame (buf, count, is_notif);
  session_record_flush ();
  return result;
}

int
receive_packet (char *buf)
{
  for (;;)
    {
      int len;
      int sent;
      unsigned char csum;
      frame_result r = read_frame (buf, &len, &sent, &csum);
      if (r == frame_result::connection_failed)
	return -1;

      if (r == frame_result::bad_checksum)
	{
	  if (sent < 0)
	    fprintf (stderr, "Bad checksum, sentsum not hex, csum=0x%x, "
		     "buf=%s\n", csum, buf);
	  else
	    fprintf (stderr, "Bad checksum, sentsum=0x%x, csum=0x%x, buf=%s\n",
		     sent, csum, buf);
	  if (!send_ack ('-'))
	    return -1;
	  continue;
	}

      if (sent < 0)
	fprintf (stderr, "Bad checksum, sentsum not hex, csum=0x%x, buf=%s "
		 "[no-ack-mode, Bad medium?]\n", csum, buf);
      else if (sent != csum)
	fprintf (stderr, "Bad checksum, sentsum=0x%x, csum=0x%x, buf=%s "
		 "[no-ack-mode, Bad medium?]\n", sent, csum, buf);

      if (!conn.noack_mode)
	{
	  debug_frame ("getpkt (\"%s\");  [sending ack] \n", buf);
	  if (!send_ack ('+'))
	    return -1;
	  debug_frame ("%s", "[sent ack]\n");
	}
      else
	debug_frame ("getpkt (\"%s\");  [no ack sent] \n", buf);

      if (r == frame_result::too_long)
	{
	  // The frame arrived whole but does not fit: answer it with an
	  // error so that the debugger sees the refusal and its next packet
	  // is read in step.
	  fprintf (stderr, "Packet too long: the body exceeds %d bytes; "
		   "refused\n", PBUFSIZ);
	  if (putpkt ("E01") < 0)
	    return -1;
	  continue;
	}

      // A resume packet may be followed at once by an interrupt byte; it
      // must not wait until the next packet is read.
      while (conn.readahead_count > 0
	     && conn.readahead[conn.readahead_pos] == '\003')
	{
	  conn.readahead_pos++;
	  conn.readahead_count--;
	  request_target_interrupt ();
	}
      if (!conn.serving_packet)
	sync_readchar_timer ();
      return len;
    }
}

} // namespace

transport_settings &
transport_config ()
{
  return settings;
}

void
request_event_loop_stop ()
{
  settings.stop_requested = true;
}

void
connection_prepare (const char *comm)
{
  conn.prepared_device.reset ();
  session_record_prepare (command_line ().record_file);
  // A debugger that vanishes must show as a write error on every kind of
  // connection, so that the session loop and the exit cleanup still run.
  signal (SIGPIPE, SIG_IGN);

  conn.kind = connection_kind::none;
  if (strcmp (comm, "stdio") == 0 || strcmp (comm, "-") == 0)
    {
      conn.kind = connection_kind::stdio;
      return;
    }

  addrinfo hint {};
  hint.ai_family = AF_UNSPEC;
  hint.ai_socktype = SOCK_STREAM;
  hint.ai_protocol = IPPROTO_TCP;
  parsed_connection_spec parsed = parse_connection_spec (comm, &hint);

  if (parsed.port_text.empty ())
    {
      // The kind is decided here, once: text with a ":" is a network
      // address, and one without a port cannot be listened on.
      if (strchr (comm, ':') != nullptr)
	error (_("%s: no port given in the connection address"), comm);
      conn.prepared_device = open_device_descriptor (comm);
      conn.kind = connection_kind::device;
      return;
    }

  prepare_tcp (comm, parsed, hint);
  conn.kind = connection_kind::tcp;
}

void
connection_open (const char *comm)
{
  settings.stop_requested = false;
  conn.noack_mode = false;
  switch (conn.kind)
    {
    case connection_kind::stdio:
      open_stdio ();
      break;
    case connection_kind::tcp:
      if (!conn.listen_desc.valid ())
	error (_("Can't accept a new debugger: the listening socket is closed"));
      open_tcp ();
      break;
    case connection_kind::device:
      open_device (comm);
      break;
    case connection_kind::none:
      vesk_assert_not_reached ("connection opened before it was prepared");
    }
}

void
connection_close ()
{
  if (!conn.remote_desc.valid ())
    return;
  delete_file_handler (conn.remote_desc.get ());
  if (conn.sigio_allowed)
    set_sigio_blocked (true);
  conn.remote_desc.reset ();
  clear_readahead ();
  session_record_connection_closed ();
}

bool
connection_is_reliable ()
{
  return conn.kind == connection_kind::stdio
	 || conn.kind == connection_kind::tcp;
}

void
set_noack_mode (bool on)
{
  conn.noack_mode = on;
}

bool
noack_mode ()
{
  return conn.noack_mode;
}

bool
connection_is_stdio ()
{
  return conn.kind == connection_kind::stdio;
}

bool
connection_can_reopen ()
{
  return conn.kind != connection_kind::stdio;
}

bool
connection_is_up ()
{
  return conn.remote_desc.valid ();
}

int
raw_read (void *buf, int count)
{
  return vesk::read (conn.remote_desc.get (), buf, count);
}

int
raw_write (const void *buf, int count)
{
  int fd = conn.kind == connection_kind::stdio ? STDOUT_FILENO
					       : conn.remote_desc.get ();
  // Logged before it goes out: a reply the debugger answers at once must
  // stand in the record before that answer.
  session_record_sent (buf, count);
  return vesk::write_all (fd, buf, count);
}

input_interrupt_text
format_input_interrupt (int count, unsigned char c)
{
  input_interrupt_text out;
  char *p = append_text (out.text, "input_interrupt, count = ");
  p = append_decimal (p, count);
  p = append_text (p, " c = ");
  p = append_decimal (p, c);
  if (c >= 0x20 && c < 0x7f)
    {
      p = append_text (p, " ('");
      *p++ = (char) c;
    }
  else
    {
      p = append_text (p, " ('\\x");
      p = pack_hex_byte (p, c);
    }
  p = append_text (p, "')\n");
  *p = '\0';
  out.len = p - out.text;
  return out;
}

int
readchar ()
{
  if (conn.readahead_count <= 0 && !fill_readahead ())
    return -1;

  int c = conn.readahead[conn.readahead_pos++];
  conn.readahead_count--;

  if (!conn.serving_packet)
    sync_readchar_timer ();
  return c;
}

void
interrupt_signal_init ()
{
  set_sigio_blocked (true);
  struct sigaction action {};
  action.sa_handler = input_interrupt;
  sigemptyset (&action.sa_mask);
  sigaction (SIGIO, &action, nullptr);
}

void
interrupt_signal_allow ()
{
  if (!conn.sigio_allowed)
    set_sigio_blocked (false);
}

void
interrupt_signal_block ()
{
  if (conn.sigio_allowed)
    set_sigio_blocked (true);
}

int
putpkt_counted (const char *buf, int count)
{
  return putpkt_1 (buf, count, false);
}

int
putpkt (const char *buf)
{
  return putpkt_1 (buf, strlen (buf), false);
}

int
putpkt_notification (const char *buf)
{
  return putpkt_1 (buf, strlen (buf), true);
}

int
getpkt (char *buf)
{
  int result = receive_packet (buf);
  session_record_flush ();
  return result;
}
