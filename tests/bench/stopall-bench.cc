// Stop-all benchmark, run inside the VM: how long veskstub takes from the
// interrupt byte to the stop reply while every thread of the debugged
// program is blocked in read(2), next to the kernel's own cost of stopping
// the same threads (stopall-floor, measured in the same run).
//
//   stopall-bench [--rounds K] [--stub PATH] [--inferior PATH] [--floor PATH] [N...]
//
// For each N (default 64 512 2048): veskstub starts vesk-inferior with
// "threads N block-read" (N + 1 threads in read), the bench connects over
// loopback, continues it, and K times (default 3) sends the interrupt byte,
// times the arrival of the whole stop reply and continues again once every
// thread sleeps in read once more.  Then stopall-floor does the same stops
// with tgkill(SIGSTOP), collected thread by thread (the floor) or with
// waitpid(-1), and with PTRACE_INTERRUPT.  The table gives medians, the
// ratio of the server to the SIGSTOP floor, and how each time grows from
// one N to the next against the growth of N.  The paths default to the build
// tree this program lies in.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/bench/guest-session.h"
#include "tests/programs/task-state.h"

namespace
{

// The debugger's side of the connection, in no-acknowledgement mode.
// Microseconds from the interrupt byte to the whole stop reply, per round.
std::vector<double>
server_rounds (const bench_programs &p, int threads, int rounds)
{
  child srv = spawn ({ p.stub, "127.0.0.1:0", p.inferior, "threads", std::to_string (threads),
		       "block-read", "exit", "0" });
  pipe_reader err (srv.err), out (srv.out);
  int port = std::stoi (err.wait_for ("Listening on port (\\d+)\n")[1]);
  std::vector<double> times;
  {
    rsp c (port);
    if (c.request ("QStartNoAckMode") != "OK")
      die ("no no-acknowledgement mode");
    c.raw ("+");
    std::string first = c.request ("?");
    if (first.empty () || first[0] != 'T')
      die ("first stop: " + first);
    c.send ("c");
    pid_t pid = std::stoi (out.wait_for ("vesk-inferior (\\d+): block-read\n")[1]);
    for (int r = 0; r < rounds; ++r)
      {
	wait_all_sleeping (pid, static_cast<size_t> (threads) + 1);
	double start = now_us ();
	c.raw ("\x03");
	std::string stop = c.receive ();
	times.push_back (now_us () - start);
	if (stop.empty () || stop[0] != 'T')
	  die ("interrupt gave " + stop);
	c.send ("c");
      }
    // Kill, and the server ends: no extended mode.
    c.send ("k");
  }
  int status = finish (srv);
  if (!WIFEXITED (status))
    fprintf (stderr, "stopall-bench: veskstub ended with status 0x%x\n", status);
  return times;
}

struct floor_result
{
  double sigstop_us, sigstop_any_us, interrupt_us;
};

floor_result
floor_rounds (const bench_programs &p, int threads, int rounds)
{
  std::vector<std::string> m
    = floor_figures ({ p.floor, p.inferior, std::to_string (threads), std::to_string (rounds) },
		     "sigstop_us=(\\d+) sigstop_any_us=(\\d+) interrupt_us=(\\d+)");
  return { std::stod (m[1]), std::stod (m[2]), std::stod (m[3]) };
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  thread_bench_args args = parse_thread_bench_args (argc, argv, "stopall-floor");
  const bench_programs &p = args.programs;
  int rounds = args.rounds;
  const std::vector<int> &counts = args.counts;

  printf ("stop-all from the interrupt byte to the stop reply, threads blocked in read(2), "
	  "median of %d rounds; ratio: server / sigstop floor\n", rounds);
  printf ("%6s %8s %11s %11s %15s %13s %7s\n", "N", "threads", "server_ms", "sigstop_ms",
	  "sigstop_any_ms", "interrupt_ms", "ratio");
  std::vector<double> server_ms, floor_ms;
  for (int n : counts)
    {
      double s = median (server_rounds (p, n, rounds)) / 1000;
      floor_result f = floor_rounds (p, n, rounds);
      server_ms.push_back (s);
      floor_ms.push_back (f.sigstop_us / 1000);
      printf ("%6d %8d %11.1f %11.1f %15.1f %13.1f %7.2f\n", n, n + 1, s,
	      f.sigstop_us / 1000, f.sigstop_any_us / 1000, f.interrupt_us / 1000,
	      s / (f.sigstop_us / 1000));
      fflush (stdout);
    }
  for (size_t i = 1; i < counts.size (); ++i)
    printf ("growth %d -> %d threads (x%.1f): server x%.1f, kernel floor x%.1f\n",
	    counts[i - 1], counts[i], static_cast<double> (counts[i]) / counts[i - 1],
	    server_ms[i] / server_ms[i - 1], floor_ms[i] / floor_ms[i - 1]);
  return 0;
}
