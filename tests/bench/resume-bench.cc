// Resume-all benchmark, run inside the VM: how long veskstub takes to resume
// every thread of a stopped program, next to the kernel's own cost of
// resuming the same threads (resume-floor, measured in the same run).
//
//   resume-bench [--rounds K] [--stub PATH] [--inferior PATH] [--floor PATH] [N...]
//
// For each N (default 64 512 2048): veskstub starts vesk-inferior with
// "threads N block-read" (N + 1 threads in read); the bench connects over
// loopback in non-stop mode, where "vCont;c" is answered "OK" once every
// thread has been resumed, lets the program run until every thread sleeps,
// and stops them all with "vCont;t", fetching each stop (the "%Stop"
// notification, then "vStopped" until "OK").  Then K times (default 3) it
// times "vCont;c" to its "OK", waits until every thread sleeps in read again
// and stops them all again, untimed.  A "vCont?" exchange timed right before
// each resume shows what the loopback round trip alone costs.  resume-floor
// does the same resumes with one loop of PTRACE_CONT, and once more with
// each thread's general registers read before its PTRACE_CONT (the least a
// server must do: it learns where the thread stands).  The table gives
// medians (and the spread of the server's rounds) and the ratio of the
// server to the bare floor, with and without the round trip, and to the
// register-reading floor.  The paths default to the build tree this program lies in.
#include <algorithm>
#include <cstdio>
#include <set>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/bench/guest-session.h"

namespace
{

// Bounds on every wait, so that a server or program that hangs ends the
// run with a message: one packet, the program's start with all its
// threads, the server's end after the kill.
constexpr int FRAME_TIMEOUT_MS = 120000;
constexpr int START_TIMEOUT_MS = 600000;
constexpr int END_TIMEOUT_MS = 30000;

// The thread a stop reply names ("thread:ID;"), as the server spelled it.
std::string
stopped_thread (const std::string &reply)
{
  if (reply.empty () || reply[0] != 'T')
    die ("expected a thread's stop, got \"" + reply + "\"");
  size_t at = reply.find ("thread:");
  if (at == std::string::npos)
    die ("a stop without its thread: \"" + reply + "\"");
  at += 7;
  return reply.substr (at, reply.find (';', at) - at);
}

// Fetches stops from FIRST on -- each "vStopped" hands out the next until
// "OK", and a stop collected after the queue ran dry is announced anew --
// until COUNT different threads reported.
void
collect_stops (rsp &c, std::string first, size_t count)
{
  std::set<std::string> seen;
  for (;;)
    {
      for (std::string reply = first; reply != "OK"; reply = c.request ("vStopped"))
	seen.insert (stopped_thread (reply));
      if (seen.size () >= count)
	return;
      std::string note = c.notification ();
      if (note.rfind ("Stop:", 0) != 0)
	die ("unexpected notification \"" + note + "\"");
      first = note.substr (5);
    }
}

void
expect_ok (rsp &c, const std::string &packet)
{
  std::string reply = c.request (packet);
  if (reply != "OK")
    die ("\"" + packet + "\" gave \"" + reply + "\"");
}

void
stop_all (rsp &c, size_t threads)
{
  expect_ok (c, "vCont;t");
  std::string note = c.notification ();
  if (note.rfind ("Stop:", 0) != 0)
    die ("unexpected notification \"" + note + "\"");
  collect_stops (c, note.substr (5), threads);
}

struct server_times
{
  std::vector<double> resume_us, round_trip_us;
};

server_times
server_rounds (const bench_programs &p, int threads, int rounds)
{
  child srv = spawn ({ p.stub, "127.0.0.1:0", p.inferior, "threads", std::to_string (threads),
		       "block-read", "exit", "0" });
  pipe_reader err (srv.err), out (srv.out);
  int port = std::stoi (err.wait_for ("Listening on port (\\d+)\n", START_TIMEOUT_MS)[1]);
  size_t all = static_cast<size_t> (threads) + 1;
  server_times times;
  {
    rsp c (port, FRAME_TIMEOUT_MS);
    expect_ok (c, "QStartNoAckMode");
    c.raw ("+");
    expect_ok (c, "QNonStop:1");
    // The program's first stop, as a debugger asks for it after choosing
    // the mode.
    collect_stops (c, c.request ("?"), 1);
    expect_ok (c, "vCont;c");
    pid_t pid = std::stoi (
      out.wait_for ("vesk-inferior (\\d+): block-read\n", START_TIMEOUT_MS)[1]);
    wait_all_sleeping (pid, all);
    stop_all (c, all);
    for (int r = 0; r < rounds; ++r)
      {
	double start = now_us ();
	c.request ("vCont?");
	times.round_trip_us.push_back (now_us () - start);
	start = now_us ();
	std::string reply = c.request ("vCont;c");
	times.resume_us.push_back (now_us () - start);
	if (reply != "OK")
	  die ("\"vCont;c\" gave \"" + reply + "\"");
	wait_all_sleeping (pid, all);
	stop_all (c, all);
      }
    char kill_packet[32];
    snprintf (kill_packet, sizeof kill_packet, "vKill;%x", static_cast<unsigned> (pid));
    expect_ok (c, kill_packet);
  }
  int status = finish (srv, END_TIMEOUT_MS);
  if (!WIFEXITED (status))
    fprintf (stderr, "resume-bench: veskstub ended with status 0x%x\n", status);
  return times;
}

struct floor_times
{
  double cont_us, pc_cont_us, cont_min_us, pc_cont_min_us;
};

floor_times
floor_us (const bench_programs &p, int threads, int rounds)
{
  std::vector<std::string> m
    = floor_figures ({ p.floor, p.inferior, std::to_string (threads), std::to_string (rounds) },
		     "floor threads=\\d+ cont_us=(\\d+) pc_cont_us=(\\d+) cont_min_us=(\\d+) "
		     "pc_cont_min_us=(\\d+)", START_TIMEOUT_MS);
  return { std::stod (m[1]), std::stod (m[2]), std::stod (m[3]), std::stod (m[4]) };
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  thread_bench_args args = parse_thread_bench_args (argc, argv, "resume-floor");
  const bench_programs &p = args.programs;
  int rounds = args.rounds;
  const std::vector<int> &counts = args.counts;

  printf ("resume-all from \"vCont;c\" to its \"OK\" in non-stop mode, every thread stopped, "
	  "median of %d rounds;\nratio: server / PTRACE_CONT floor; net: (server - round trip) "
	  "/ floor; pc_ratio: server / (PC read + PTRACE_CONT) floor; min_ratio: least server "
	  "round / least floor round\n", rounds);
  printf ("%6s %8s %11s %19s %10s %13s %14s %7s %7s %8s %9s\n", "N", "threads", "server_ms",
	  "(server min..max)", "floor_ms", "pc_floor_ms", "round_trip_ms", "ratio", "net",
	  "pc_ratio", "min_ratio");
  for (int n : counts)
    {
      server_times s = server_rounds (p, n, rounds);
      double server_ms = median (s.resume_us) / 1000;
      auto [least, most] = std::minmax_element (s.resume_us.begin (), s.resume_us.end ());
      double trip_ms = median (s.round_trip_us) / 1000;
      floor_times f = floor_us (p, n, rounds);
      double floor_ms = f.cont_us / 1000, pc_floor_ms = f.pc_cont_us / 1000;
      printf ("%6d %8d %11.2f %9.2f..%-9.2f %10.2f %13.2f %14.2f %7.2f %7.2f %8.2f %9.2f\n", n,
	      n + 1, server_ms, *least / 1000, *most / 1000, floor_ms, pc_floor_ms, trip_ms,
	      server_ms / floor_ms, (server_ms - trip_ms) / floor_ms, server_ms / pc_floor_ms,
	      *least / f.cont_min_us);
      fflush (stdout);
    }
  return 0;
}
