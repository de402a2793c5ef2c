// Round trips per second of a packet answered with the empty reply over
// TCP loopback, next to a plain TCP echo of the same bytes, and the same
// framed exchange while the server records it ("--record").
//
//   roundtrip-bench [N [RUNS]]
//
// N round trips of each (default 20000), measured RUNS times (default 5)
// in turn -- echo, echo after poll, framed, framed and recorded -- so that
// a drift in the machine's speed moves the figures of a run alike.  Each
// run's ratios are printed, then their median, lowest and highest.  The
// record goes to a file in $TMPDIR (default /tmp), removed afterwards.
//
// The server side runs in a forked child: for "framed" it is the real
// transport (listening, accept, getpkt, putpkt through the event loop);
// for "echo" it writes back exactly the bytes of the empty reply, reading
// with plain blocking reads or ("echo after poll") after a poll.  The
// client is the same for all and uses no-ack mode, as debuggers do once it
// is negotiated.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vesklib/event-loop.h"
#include "veskstub/common/options.h"
#include "veskstub/protocol/debugger-connection.h"

namespace {

const char request[] = "$qC#b4";
const char reply[] = "$#00";

char packet_buf[PBUFSIZ + 1];

// Answers every packet empty, over the framing alone, until the
// connection ends.
class empty_answers : public connection_events
{
public:
  void serve_packet () override
  {
    if (link->getpkt (packet_buf) < 0)
      {
	link->close ();
	stop_requested = true;
      }
    else if (link->putpkt ("") < 0)
      stop_requested = true;
  }
  // The figures are for no-ack mode, which starts with the connection.
  void accepted () override { link->set_noack_mode (true); }
  void interrupt (bool) override {}

  debugger_connection *link = nullptr;
  bool stop_requested = false;
};

// The record file of the recorded runs.
std::string
record_path ()
{
  const char *dir = getenv ("TMPDIR");
  return std::string (dir != nullptr ? dir : "/tmp") + "/roundtrip-bench-"
	 + std::to_string (getpid ()) + ".log";
}

[[noreturn]] void
serve_framed (int port_pipe)
{
  empty_answers answers;
  interrupt_signal_init ();
  debugger_connection link ("127.0.0.1:0", answers);
  answers.link = &link;
  // The port is printed on standard error: send it through the pipe.
  int err[2];
  if (pipe (err) != 0)
    _exit (2);
  int saved = dup (2);
  dup2 (err[1], 2);
  link.open ();
  dup2 (saved, 2);
  char text[64] = {};
  if (read (err[0], text, sizeof text - 1) <= 0)
    _exit (2);
  int port = atoi (text + strlen ("Listening on port "));
  if (write (port_pipe, &port, sizeof port) != sizeof port)
    _exit (2);
  while (!answers.stop_requested && vesk_do_one_event () >= 0)
    ;
  _exit (0);
}

// With WAIT_WITH_POLL the server waits with poll before every read, as a
// server watching more than one descriptor must: the floor for any server
// built on an event loop.
[[noreturn]] void
echo_server (int port_pipe, bool wait_with_poll)
{
  int s = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  bind (s, (sockaddr *) &addr, sizeof addr);
  listen (s, 1);
  socklen_t len = sizeof addr;
  getsockname (s, (sockaddr *) &addr, &len);
  int port = ntohs (addr.sin_port);
  if (write (port_pipe, &port, sizeof port) != sizeof port)
    _exit (2);
  int c = accept (s, nullptr, nullptr);
  int one = 1;
  setsockopt (c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[64];
  // Read one request's worth of bytes, answer with the reply's bytes.
  for (;;)
    {
      size_t got = 0;
      while (got < strlen (request))
	{
	  pollfd waited = { c, POLLIN, 0 };
	  if (wait_with_poll && poll (&waited, 1, -1) != 1)
	    _exit (0);
	  ssize_t n = read (c, buf, sizeof buf);
	  if (n <= 0)
	    _exit (0);
	  got += n;
	}
      if (write (c, reply, strlen (reply)) < 0)
	_exit (0);
    }
}

[[noreturn]] void
serve_framed_recorded (int port_pipe)
{
  command_line_options options;
  options.record_file = record_path ();
  install_command_line (options);
  serve_framed (port_pipe);
}

[[noreturn]] void
serve_echo (int port_pipe)
{
  echo_server (port_pipe, false);
}

[[noreturn]] void
serve_echo_after_poll (int port_pipe)
{
  echo_server (port_pipe, true);
}

double
run_client (void (*server) (int), int rounds)
{
  int p[2];
  if (pipe (p) != 0)
    return -1;
  pid_t child = fork ();
  if (child == 0)
    {
      close (p[0]);
      server (p[1]);
    }
  close (p[1]);
  int port;
  if (read (p[0], &port, sizeof port) != sizeof port)
    return -1;
  close (p[0]);

  int s = socket (AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons (port);
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (connect (s, (sockaddr *) &addr, sizeof addr) != 0)
    return -1;

  char buf[64];
  auto start = std::chrono::steady_clock::now ();
  for (int i = 0; i < rounds; i++)
    {
      if (write (s, request, strlen (request)) < 0)
	return -1;
      size_t got = 0;
      while (got < strlen (reply))
	{
	  ssize_t n = read (s, buf + got, sizeof buf - got);
	  if (n <= 0)
	    return -1;
	  got += n;
	}
    }
  std::chrono::duration<double> d = std::chrono::steady_clock::now () - start;
  close (s);
  waitpid (child, nullptr, 0);
  return rounds / d.count ();
}

} // namespace

int
main (int argc, char **argv)
{
  int rounds = argc > 1 ? atoi (argv[1]) : 20000;
  int runs = argc > 2 ? atoi (argv[2]) : 5;
  signal (SIGPIPE, SIG_IGN);
  std::vector<double> ratios, polled_ratios, recorded_ratios;
  for (int i = 0; i < runs; i++)
    {
      double echo = run_client (serve_echo, rounds);
      double polled = run_client (serve_echo_after_poll, rounds);
      double framed = run_client (serve_framed, rounds);
      double recorded = run_client (serve_framed_recorded, rounds);
      unlink (record_path ().c_str ());
      if (echo <= 0 || polled <= 0 || framed <= 0 || recorded <= 0)
	return 1;
      printf ("round trips/s: echo %.0f, echo after poll %.0f, framed empty "
	      "reply %.0f, ratio %.3f (to echo after poll %.3f); recorded "
	      "%.0f, ratio to framed %.3f\n",
	      echo, polled, framed, framed / echo, framed / polled, recorded,
	      recorded / framed);
      fflush (stdout);
      ratios.push_back (framed / echo);
      polled_ratios.push_back (framed / polled);
      recorded_ratios.push_back (recorded / framed);
    }
  if (ratios.empty ())
    return 1;
  auto summary = [runs] (const char *what, std::vector<double> &r) {
    std::sort (r.begin (), r.end ());
    printf ("%s over %d runs: median %.3f, lowest %.3f, highest %.3f\n",
	    what, runs, r[r.size () / 2], r.front (), r.back ());
  };
  summary ("framed / echo", ratios);
  summary ("framed / echo after poll", polled_ratios);
  summary ("recorded / framed", recorded_ratios);
  return 0;
}
