// Conditional-breakpoint benchmark, run inside the VM: hits per second of a
// breakpoint whose condition (agent bytecode, evaluated by veskstub) never
// holds, so that the server steps the program over it at every hit without
// the debugger, next to brk-floor's bare ptrace loop (trap, put the
// instruction back, single-step, plant again, continue) on the same
// program in the same run: the kernel's ceiling.
//
//   brk-bench [--tracepoint] [--stub PATH] [--inferior PATH] [--floor PATH]
//             [CALLS...]
//
// --tracepoint plants a trap tracepoint instead, collecting the registers
// and 64 bytes of memory at every hit into a circular trace buffer (so that
// no hit goes uncollected however many there are); the run must have
// created one frame per call.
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

// What is planted at the counting function before the timed run.
struct planting
{
  const char *label;
  void (*plant) (rsp &c, const std::string &addr);
  // Checks the run once the program has exited.
  void (*check) (rsp &c, long calls);
};

void
plant_condition (rsp &c, const std::string &addr)
{
  std::string z = c.request ("Z0," + addr + ",4;" + never_true);
  if (z != "OK")
    die ("Z0 gave " + z);
}

void
check_nothing (rsp &, long)
{
}

void
plant_tracepoint (rsp &c, const std::string &addr)
{
  for (const std::string &packet :
       { std::string ("QTinit"), std::string ("QTBuffer:circular:1"),
	 "QTDP:1:" + addr + ":E:0:0-", "QTDP:-1:" + addr + ":R1M-1," + addr + ",40",
	 std::string ("QTStart") })
    {
      std::string reply = c.request (packet);
      if (reply != "OK")
	die (packet + " gave " + reply);
    }
}

// Every hit made a frame: "tcreated" of the status counts them.
void
check_frames (rsp &c, long calls)
{
  std::string status = c.request ("qTStatus");
  size_t at = status.find (";tcreated:");
  if (at == std::string::npos)
    die ("qTStatus gave " + status);
  long created = std::stol (status.substr (at + 10), nullptr, 16);
  if (created != calls)
    die ("the run created " + std::to_string (created) + " frames for "
	 + std::to_string (calls) + " calls");
}

const planting condition_planting
  = { "breakpoint with a condition that never holds", plant_condition, check_nothing };
const planting tracepoint_planting
  = { "trap tracepoint collecting the registers and 64 bytes", plant_tracepoint,
      check_frames };

double
server_us (const bench_programs &p, const planting &what, long calls)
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
    what.plant (c, addr);
    double start = now_us ();
    std::string end = c.request ("vCont;c");
    elapsed = now_us () - start;
    if (end.rfind ("W00", 0) != 0)
      die ("expected the exit, got " + end);
    what.check (c, calls);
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
  const planting *what = &condition_planting;
  for (int i = 1; i < argc; ++i)
    if (std::string (argv[i]) == "--tracepoint")
      what = &tracepoint_planting;
    else if (!take_program_option (argc, argv, &i, p))
      counts.push_back (std::stol (argv[i]));
  if (counts.empty ())
    counts = { 2000, 10000 };

  printf ("%s, hits per second; ratio: server / bare ptrace step-over loop; "
	  "cost: the server's time per hit in floor hits\n", what->label);
  printf ("%8s %14s %14s %7s %7s\n", "calls", "server_hits/s", "floor_hits/s", "ratio",
	  "cost");
  for (long n : counts)
    {
      double s = n / (server_us (p, *what, n) / 1e6);
      double f = n / (floor_us (p, n) / 1e6);
      printf ("%8ld %14.0f %14.0f %7.2f %7.2f\n", n, s, f, s / f, f / s);
      fflush (stdout);
    }
  return 0;
}
