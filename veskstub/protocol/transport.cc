// The kinds of connection to the debugger.
#include "veskstub/protocol/transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "veskstub/common/debug.h"
#include "veskstub/protocol/session-record.h"

namespace {

// Raw 8-bit line: no input, output or local processing, 8-bit characters,
// modem control lines ignored, reads return after one byte.
void
set_raw_line (int fd)
{
  // Leaves the line as it is when its settings cannot be read, such as when the descriptor is a
  // FIFO rather than a terminal.
  termios t;
  if (tcgetattr (fd, &t) != 0)
    return;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CLOCAL | CS8;
  // VMIN 1 with VTIME 0: a read waits with no timer until at least one byte has arrived.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr (fd, TCSANOW, &t);
}

// Writes BUF to FD, recorded as sent to the debugger first.
int
recorded_write (int fd, const void *buf, int count)
{
  // Recorded before the write, so the record shows the bytes even when the write then fails.
  session_record_sent (buf, count);
  return vesk::write_all (fd, buf, count);
}

} // namespace

/* connection */

int
connection::read (void *buf, int count)
{
  int n = vesk::read (m_fd.get (), buf, count);
  // Only bytes actually read are recorded; 0 at the end and -1 on error add nothing.
  if (n > 0)
    session_record_received (buf, n);
  return n;
}

int
connection::write (const void *buf, int count)
{
  // Reads use m_fd, but writes go wherever output_fd points, which for stdio is standard output
  // rather than the descriptor being read.
  return recorded_write (output_fd (), buf, count);
}

void
connection::flush ()
{
  // Writes go straight out through write_all, so only the recorder holds anything to flush.
  session_record_flush ();
}

/* stdio_connection */

std::unique_ptr<stdio_connection>
stdio_connection::open ()
{
  fprintf (stderr, "Remote debugging using stdio\n");
  // A close-on-exec copy of standard input, numbered above the three standard descriptors;
  // standard input itself stays open.
  scoped_fd fd (fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!fd.valid ())
    perror_with_name ("Can't use standard input as the connection");
  return std::unique_ptr<stdio_connection> (
    new stdio_connection (std::move (fd)));
}

int
stdio_connection::output_fd () const
{
  return STDOUT_FILENO;
}

/* serial_device */

std::unique_ptr<serial_device>
serial_device::open (const char *path)
{
  struct stat st;
  scoped_fd fd;
  if (stat (path, &st) == 0)
    {
      // Only character devices and FIFOs are opened; anything else fails with EINVAL, and a failed
      // stat leaves its own errno for the message.
      if (S_ISCHR (st.st_mode) || S_ISFIFO (st.st_mode))
	fd = vesk_open_cloexec_scoped (path, O_RDWR | O_NOCTTY, 0);
      else
	errno = EINVAL;
    }
  if (!fd.valid ())
    perror_with_name ("Could not open remote device");
  return std::unique_ptr<serial_device> (new serial_device (std::move (fd)));
}

void
serial_device::start (const char *path)
{
  // Raw mode is set here in start, not in open, so open only validates the path and opens it.
  set_raw_line (fd ());
  fprintf (stderr, "Remote debugging using %s\n", path);
}

/* tcp_listener */

tcp_listener::tcp_listener (const char *comm,
			    const parsed_connection_spec &parsed,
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

  const addrinfo *chosen;
  // chosen is null when no address in the list gave a usable socket.
  scoped_fd sock = open_first_listening_socket (ainfo, &chosen);
  if (chosen == nullptr)
    perror_with_name ("Can't open socket");

  std::optional<sockaddr_storage> addr
    = listening_address (*chosen, connection_host_is_wildcard (parsed));
  if (!addr.has_value ())
    internal_error (__FILE__, __LINE__, _("Invalid 'ai_family' %d\n"),
		    chosen->ai_family);

  // Only a successful bind and listen move the socket into m_fd; a raise here closes it with sock.
  if (bind (sock.get (), reinterpret_cast<sockaddr *> (&*addr),
	    chosen->ai_addrlen) != 0)
    perror_with_name ("Can't bind address");
  // A backlog of one: one debugger is served at a time.
  if (listen (sock.get (), 1) != 0)
    perror_with_name ("Can't listen on socket");

  m_fd = std::move (sock);
}

void
tcp_listener::announce () const
{
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  // The port is read back from the bound socket, so the one announced is the one in use, not a
  // copy of the argument.
  if (getsockname (m_fd.get (), reinterpret_cast<sockaddr *> (&addr), &len)
      != 0)
    perror_with_name ("Can't determine port");

  char port[16];
  int r = getnameinfo (reinterpret_cast<sockaddr *> (&addr), len, nullptr, 0,
		       port, sizeof port, NI_NUMERICSERV);
  if (r != 0)
    fprintf (stderr, _("Can't obtain port where we are listening: %s"),
	     gai_strerror (r));
  else
    fprintf (stderr, _("Listening on port %s\n"), port);
  // Flushed so the message appears at once even when stderr is buffered.
  fflush (stderr);
}

std::unique_ptr<tcp_connection>
tcp_listener::accept () const
{
  if (debug_config ().debug)
    debug_printf ("handling possible accept event\n");

  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  scoped_fd fd (accept4 (m_fd.get (), reinterpret_cast<sockaddr *> (&addr),
			 &len, SOCK_CLOEXEC));
  if (!fd.valid ())
    perror_with_name ("Accept failed");

  // Failures are ignored: keepalive notices a peer that vanished, and TCP_NODELAY sends small
  // packets without waiting to combine them.
  int one = 1;
  setsockopt (fd.get (), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt (fd.get (), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The peer address is kept only so that report_peer can print it.
  return std::make_unique<tcp_connection> (std::move (fd), addr, len);
}

/* tcp_connection */

void
tcp_connection::report_peer () const
{
  char host[64], port[16];
  // NI_NUMERICHOST and NI_NUMERICSERV print numbers and never look up a name.
  int r = getnameinfo (reinterpret_cast<const sockaddr *> (&m_peer),
		       m_peer_len, host, sizeof host, port, sizeof port,
		       NI_NUMERICHOST | NI_NUMERICSERV);
  if (r != 0)
    fprintf (stderr, _("Could not obtain remote address: %s\n"),
	     gai_strerror (r));
  else
    fprintf (stderr, _("Remote debugging from host %s, port %s\n"), host,
	     port);
}

/* no_connection */

int
no_connection::read (void *, int)
{
  // With no connection every read fails at once.
  errno = EBADF;
  return -1;
}

int
no_connection::write (const void *buf, int count)
{
  // In stdio mode output still reaches standard output; otherwise the bytes are recorded but the
  // write fails with EBADF.
  if (m_stdio)
    return recorded_write (STDOUT_FILENO, buf, count);
  session_record_sent (buf, count);
  errno = EBADF;
  return -1;
}

void
no_connection::flush ()
{
  session_record_flush ();
}
