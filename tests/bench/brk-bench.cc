// Conditional-breakpoint benchmark, run inside the VM: hits per second of a
// breakpoint whose condition (agent bytecode, evaluated by veskstub) never
// holds, so that the server steps the program over it at every hit without
// the debugger, next to brk-floor's bare ptrace loop (trap, put the
// instruction back, single-step, plant again, continue) on the same
// program in the same run: the kernel's ceiling.
//
//   brk-bench [--stub PATH] [--inferior PATH] [--floor PATH] [CALLS...]
//
// For each CALLS (default 2000 10000): vesk-inferior runs "print-addr count
// trap count-calls CALLS exit 0"; at its trap the bench plants "Z0" with the
// condition x0 == 0xffff (never true below 65535 calls) and times "vCont;c"
// until the exit reply.  The paths default to the build tree this program
// lies in.
#include <cstdio>
#include <signal.h>
#include <string>
#include <vector>

#include "tests/bench/guest-session.h"


namespace
{

// reg 0; const16 0xffff; equal; end
const char never_true[] = "X8,260000" "23ffff" "1327";

double
server_us (const bench_programs &p, long calls)
{
  child srv = spawn ({ p.stub, "127.0.0.1:0", p.inferior, "print-addr", "count", "trap",
		       "count-calls", std::to_string (calls), "exit", "0" });
  pipe_reader err (srv.err), out (srv.out);
  int port = std::stoi (err.wait_for ("Listening on port (\\d+)\n")[1]);
  double elapsed;
  {
    rsp c (port);
    if (c.request ("QStartNoAckMode") != "OK")
      die ("no no-acknowledgement mode");
    c.raw ("+");
    c.request ("?");
    std::string trap = c.request ("vCont;c");
    if (trap.empty () || trap[0] != 'T')
      die ("expected the trap, got " + trap);
    std::string addr = out.wait_for ("print-addr count 0x([0-9a-f]+)\n")[1];
    std::string z = c.request ("Z0," + addr + ",4;" + never_true);
    if (z != "OK")
      die ("Z0 gave " + z);
    double start = now_us ();
    std::string end = c.request ("vCont;c");
    elapsed = now_us () - start;
    if (end.rfind ("W00", 0) != 0)
      die ("expected the exit, got " + end);
  }
  finish (srv);
  return elapsed;
}

double
floor_us (const bench_programs &p, long calls)
{
  std::vector<std::string> m
    = floor_figures ({ p.floor, p.inferior, std::to_string (calls) }, "floor hits=(\\d+) us=(\\d+)");
  if (std::stol (m[1]) != calls)
    die ("the floor counted " + m[1] + " hits");
  return std::stod (m[2]);
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  bench_programs p = default_programs ("brk-floor");
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i)
    if (!take_program_option (argc, argv, &i, p))
      counts.push_back (std::stol (argv[i]));
  if (counts.empty ())
    counts = { 2000, 10000 };

  printf ("breakpoint with a condition that never holds (%s), hits per second; "
	  "ratio: server / bare ptrace step-over loop\n", never_true);
  printf ("%8s %14s %14s %7s\n", "calls", "server_hits/s", "floor_hits/s", "ratio");
  for (long n : counts)
    {
      double s = n / (server_us (p, n) / 1e6);
      double f = n / (floor_us (p, n) / 1e6);
      printf ("%8ld %14.0f %14.0f %7.2f\n", n, s, f, s / f);
      fflush (stdout);
    }
  return 0;
}
