// The benchmarks' debugger side and server side on one loopback TCP
// connection: frames built and read without the server's own code, and a
// forked child that serves them with the real transport and dispatcher (the
// connection handed to it as standard input and output, in no-ack mode),
// or with whatever server function the benchmark gives.
#ifndef TESTS_BENCH_LOOPBACK_SESSION_H
#define TESTS_BENCH_LOOPBACK_SESSION_H

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vesklib/event-loop.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/protocol/debugger-connection.h"

inline std::string
frame (const std::string &body)
{
  char sum[3];
  pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
  return "$" + body + "#" + std::string (sum, 2);
}

// Reads one whole frame ("$" ... "#xx") from S into OUT, keeping what
// follows it in PENDING; false when the stream ends.  A body never holds a
// bare "#": the escape covers it.
inline bool
read_frame (int s, std::string &pending, std::string &out)
{
  for (;;)
    {
      size_t hash = pending.find ('#');
      if (hash != std::string::npos && pending.size () >= hash + 3)
	{
	  out = pending.substr (0, hash + 3);
	  pending.erase (0, hash + 3);
	  return true;
	}
      char buf[65536];
      ssize_t n = read (s, buf, sizeof buf);
      if (n <= 0)
	return false;
      pending.append (buf, n);
    }
}

// The bytes of F (a whole frame) from FROM up to the "#", with their
// run-length repeats expanded.
inline std::string
expanded_body (const std::string &f, size_t from = 1)
{
  std::string body;
  for (size_t i = from; i < f.size () - 3; i++)
    if (f[i] == '*')
      body.append (f[++i] - 29, body.back ());
    else
      body += f[i];
  return body;
}

// Serves the connection that LISTENER accepts with the real transport and
// packet dispatcher, after PREPARE (when given) has set up what the server
// and the debugger's session should hold; never returns.
[[noreturn]] inline void
serve_dispatcher (int listener, void (*prepare) (debugger_session &))
{
  int c = accept (listener, nullptr, nullptr);
  int one = 1;
  setsockopt (c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  dup2 (c, 0);
  dup2 (c, 1);
  close (c);
  close (listener);
  // Keeps the figures readable: the transport announces itself once per
  // run.
  int null = open ("/dev/null", O_WRONLY);
  dup2 (null, 2);
  process_table table;
  stop_notification_cleanup stop_cleanup (table);
  debugger_session debugger;
  if (prepare != nullptr)
    prepare (debugger);
  interrupt_signal_init ();
  packet_dispatcher dispatcher;
  session_binding binding (dispatcher, debugger);
  debugger_connection link ("stdio", dispatcher);
  set_served_connection (&link);
  link.open ();
  link.set_noack_mode (true);
  while (!event_loop_stop_requested () && vesk_do_one_event () >= 0)
    ;
  _exit (0);
}

// The debugger's end: one connection to a forked server.
struct loopback_session
{
  scoped_fd sock;
  pid_t server = -1;
  std::string pending;
  long packets = 0;

  // Sends BODY as a frame and returns the whole reply frame; empty when
  // the connection failed.
  std::string request (const std::string &body)
  {
    std::string f = frame (body), reply;
    packets++;
    if (write (sock.get (), f.data (), f.size ()) != (ssize_t) f.size ()
	|| !read_frame (sock.get (), pending, reply))
      return "";
    return reply;
  }

  ~loopback_session ()
  {
    sock.reset ();
    if (server > 0)
      waitpid (server, nullptr, 0);
  }
};

// Forks SERVE on a fresh loopback listener and connects S to it.
inline bool
connect_to (loopback_session &s, void (*serve) (int))
{
  scoped_fd listener (socket (AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind (listener.get (), (sockaddr *) &addr, sizeof addr) != 0
      || listen (listener.get (), 1) != 0
      || getsockname (listener.get (), (sockaddr *) &addr, &len) != 0)
    return false;
  // The child's standard output becomes the connection: nothing of ours
  // may be left in its buffer.
  fflush (stdout);
  s.server = fork ();
  if (s.server == 0)
    serve (listener.get ());
  s.sock.reset (socket (AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt (s.sock.get (), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connect (s.sock.get (), (sockaddr *) &addr, sizeof addr) == 0;
}

inline double
median (std::vector<double> v)
{
  std::sort (v.begin (), v.end ());
  return v[v.size () / 2];
}

#endif
