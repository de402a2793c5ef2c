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
// one N to the next against the growth of N.  A second table sets the time
// from "vCont;c" until every thread sleeps in read again next to the same
// resume done with one bare PTRACE_CONT per thread.  The paths default to the build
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

using namespace guest_session;

namespace
{

std::vector<pid_t>
task_ids (pid_t pid)
{
  std::string dir = "/proc/" + std::to_string (pid) + "/task";
  DIR *d = opendir (dir.c_str ());
  if (d == nullptr)
    die ("opendir " + dir);
  std::vector<pid_t> tids;
  while (dirent *e = readdir (d))
    if (e->d_name[0] != '.')
      tids.push_back (atoi (e->d_name));
  closedir (d);
  return tids;
}

// Every round starts with all threads asleep in read (not still being
// resumed by the server).  Once they all exist, each is polled as
// stopall-floor polls, so that resume times compare.
void
wait_all_sleeping (pid_t pid, size_t count)
{
  std::vector<pid_t> tids;
  while ((tids = task_ids (pid)).size () != count)
    usleep (2000);
  for (pid_t tid : tids)
    while (vesk_task_state (pid, tid) != 'S')
      usleep (100);
}

struct paths
{
  std::string stub, inferior, floor;
};

struct server_times
{
  // From the interrupt byte to the whole stop reply.
  std::vector<double> stop_us;
  // From "vCont;c" until every thread sleeps in read again.
  std::vector<double> resume_us;
};

server_times
server_rounds (const paths &p, int threads, int rounds)
{
  child srv = spawn ({ p.stub, "127.0.0.1:0", p.inferior, "threads", std::to_string (threads),
		       "block-read", "exit", "0" });
  pipe_reader err (srv.err), out (srv.out);
  int port = std::stoi (err.wait_for ("Listening on port (\\d+)\n")[1]);
  server_times times;
  {
    rsp c (port);
    if (c.request ("QStartNoAckMode") != "OK")
      die ("no no-acknowledgement mode");
    c.raw ("+");
    std::string first = c.request ("?");
    if (first.empty () || first[0] != 'T')
      die ("first stop: " + first);
    c.send ("vCont;c");
    pid_t pid = std::stoi (out.wait_for ("vesk-inferior (\\d+): block-read\n")[1]);
    size_t all = static_cast<size_t> (threads) + 1;
    wait_all_sleeping (pid, all);
    for (int r = 0; r < rounds; ++r)
      {
	double start = now_us ();
	c.raw ("\x03");
	std::string stop = c.receive ();
	times.stop_us.push_back (now_us () - start);
	if (stop.empty () || stop[0] != 'T')
	  die ("interrupt gave " + stop);
	start = now_us ();
	c.send ("vCont;c");
	wait_all_sleeping (pid, all);
	times.resume_us.push_back (now_us () - start);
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
  double sigstop_us, sigstop_any_us, interrupt_us, resume_us;
};

floor_result
floor_rounds (const paths &p, int threads, int rounds)
{
  child f = spawn ({ p.floor, p.inferior, std::to_string (threads), std::to_string (rounds) });
  pipe_reader out (f.out);
  std::smatch m
    = out.wait_for ("sigstop_us=(\\d+) sigstop_any_us=(\\d+) interrupt_us=(\\d+) "
		    "resume_us=(\\d+)");
  floor_result r = { std::stod (m[1]), std::stod (m[2]), std::stod (m[3]), std::stod (m[4]) };
  if (finish (f) != 0)
    die ("stopall-floor failed");
  return r;
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  std::string build = build_dir ();
  paths p = { build + "/bin/veskstub", build + "/tests/programs/vesk-inferior",
	      build + "/bench/stopall-floor" };
  int rounds = 3;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      if (i + 1 < argc && (a == "--rounds" || a == "--stub" || a == "--inferior" || a == "--floor"))
	{
	  std::string v = argv[++i];
	  if (a == "--rounds")
	    rounds = std::stoi (v);
	  else
	    (a == "--stub" ? p.stub : a == "--inferior" ? p.inferior : p.floor) = v;
	}
      else
	counts.push_back (std::stoi (a));
    }
  if (counts.empty ())
    counts = { 64, 512, 2048 };

  printf ("stop-all from the interrupt byte to the stop reply, threads blocked in read(2), "
	  "median of %d rounds; ratio: server / sigstop floor\n", rounds);
  printf ("%6s %8s %11s %11s %15s %13s %7s\n", "N", "threads", "server_ms", "sigstop_ms",
	  "sigstop_any_ms", "interrupt_ms", "ratio");
  std::vector<double> server_ms, floor_ms;
  std::vector<std::string> resume_rows;
  for (int n : counts)
    {
      server_times t = server_rounds (p, n, rounds);
      double s = median (t.stop_us) / 1000;
      floor_result f = floor_rounds (p, n, rounds);
      double resume_ms = median (t.resume_us) / 1000;
      char row[160];
      snprintf (row, sizeof row, "%6d %8d %11.1f %13.1f %7.2f\n", n, n + 1, resume_ms,
		f.resume_us / 1000, resume_ms / (f.resume_us / 1000));
      resume_rows.push_back (row);
      server_ms.push_back (s);
      floor_ms.push_back (f.sigstop_us / 1000);
      printf ("%6d %8d %11.1f %11.1f %15.1f %13.1f %7.2f\n", n, n + 1, s,
	      f.sigstop_us / 1000, f.sigstop_any_us / 1000, f.interrupt_us / 1000,
	      s / (f.sigstop_us / 1000));
      fflush (stdout);
    }
  printf ("resume-all from \"vCont;c\" until every thread sleeps in read again, median of "
	  "%d rounds; ratio: server / bare PTRACE_CONT loop\n", rounds);
  printf ("%6s %8s %11s %13s %7s\n", "N", "threads", "server_ms", "ptrace_cont_ms", "ratio");
  for (const std::string &row : resume_rows)
    fputs (row.c_str (), stdout);
  for (size_t i = 1; i < counts.size (); ++i)
    printf ("growth %d -> %d threads (x%.1f): server x%.1f, kernel floor x%.1f\n",
	    counts[i - 1], counts[i], static_cast<double> (counts[i]) / counts[i - 1],
	    server_ms[i] / server_ms[i - 1], floor_ms[i] / floor_ms[i - 1]);
  return 0;
}
