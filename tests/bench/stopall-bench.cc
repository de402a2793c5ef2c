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

#include "tests/programs/task-state.h"

namespace
{

[[noreturn]] void
die (const std::string &what)
{
  fprintf (stderr, "stopall-bench: %s: %s\n", what.c_str (), strerror (errno));
  exit (1);
}

double
now_us ()
{
  using namespace std::chrono;
  return duration<double, std::micro> (steady_clock::now ().time_since_epoch ()).count ();
}

double
median (std::vector<double> v)
{
  std::sort (v.begin (), v.end ());
  return v[v.size () / 2];
}

// Output of a child read through a pipe, kept whole, searched by regex.
class pipe_reader
{
public:
  explicit pipe_reader (int fd) : fd_ (fd) {}

  std::smatch wait_for (const std::string &pattern, int timeout_ms = 1800000)
  {
    std::regex re (pattern);
    std::smatch m;
    double deadline = now_us () + timeout_ms * 1000.0;
    while (!std::regex_search (text_, m, re))
      {
	pollfd p = { fd_, POLLIN, 0 };
	int left = static_cast<int> ((deadline - now_us ()) / 1000);
	if (left <= 0 || poll (&p, 1, left) <= 0)
	  die ("no \"" + pattern + "\" in time; got: " + text_);
	char buf[4096];
	ssize_t n = read (fd_, buf, sizeof buf);
	if (n <= 0)
	  die ("the output ended before \"" + pattern + "\": " + text_);
	text_.append (buf, static_cast<size_t> (n));
      }
    return m;
  }

private:
  int fd_;
  std::string text_;
};

struct child
{
  pid_t pid = -1;
  int in = -1;    // its standard input (kept open: the inferior reads it)
  int out = -1;
  int err = -1;
};

child
spawn (const std::vector<std::string> &argv)
{
  int in[2], out[2], err[2];
  if (pipe2 (in, O_CLOEXEC) != 0 || pipe2 (out, O_CLOEXEC) != 0 || pipe2 (err, O_CLOEXEC) != 0)
    die ("pipe");
  child c;
  c.pid = fork ();
  if (c.pid < 0)
    die ("fork");
  if (c.pid == 0)
    {
      dup2 (in[0], 0);
      dup2 (out[1], 1);
      dup2 (err[1], 2);
      std::vector<char *> args;
      for (const std::string &a : argv)
	args.push_back (const_cast<char *> (a.c_str ()));
      args.push_back (nullptr);
      execv (args[0], args.data ());
      _exit (127);
    }
  close (in[0]);
  close (out[1]);
  close (err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

int
finish (child &c)
{
  close (c.in);
  close (c.out);
  close (c.err);
  int status = 0;
  while (waitpid (c.pid, &status, 0) < 0 && errno == EINTR)
    ;
  return status;
}

// Every round starts with all threads asleep in read (not still being
// resumed by the server).
void
wait_all_sleeping (pid_t pid, size_t count)
{
  for (;;)
    {
      std::string dir = "/proc/" + std::to_string (pid) + "/task";
      DIR *d = opendir (dir.c_str ());
      if (d == nullptr)
	die ("opendir " + dir);
      size_t sleeping = 0, seen = 0;
      while (dirent *e = readdir (d))
	if (e->d_name[0] != '.')
	  {
	    ++seen;
	    sleeping += vesk_task_state (pid, atoi (e->d_name)) == 'S';
	  }
      closedir (d);
      if (seen == count && sleeping == count)
	return;
      usleep (2000);
    }
}

// The debugger's side of the connection, in no-acknowledgement mode.
class rsp
{
public:
  explicit rsp (int port)
  {
    fd_ = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons (static_cast<uint16_t> (port));
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd_ < 0 || connect (fd_, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0)
      die ("connect");
    int one = 1;
    setsockopt (fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  ~rsp () { close (fd_); }

  void send (const std::string &body)
  {
    unsigned sum = 0;
    for (unsigned char c : body)
      sum += c;
    char tail[4];
    snprintf (tail, sizeof tail, "#%02x", sum & 0xff);
    raw ("$" + body + tail);
  }

  void raw (const std::string &bytes)
  {
    if (write (fd_, bytes.data (), bytes.size ()) != static_cast<ssize_t> (bytes.size ()))
      die ("write");
  }

  // The next frame's body; acknowledgements before it are skipped.
  std::string receive ()
  {
    for (;;)
      {
	size_t start = buf_.find ('$');
	if (start != std::string::npos)
	  {
	    size_t end = buf_.find ('#', start);
	    if (end != std::string::npos && buf_.size () >= end + 3)
	      {
		std::string body = buf_.substr (start + 1, end - start - 1);
		buf_.erase (0, end + 3);
		return body;
	      }
	  }
	char chunk[4096];
	ssize_t n = read (fd_, chunk, sizeof chunk);
	if (n <= 0)
	  die ("the server closed the connection");
	buf_.append (chunk, static_cast<size_t> (n));
      }
  }

  std::string request (const std::string &body)
  {
    send (body);
    return receive ();
  }

private:
  int fd_;
  std::string buf_;
};

struct paths
{
  std::string stub, inferior, floor;
};

// Microseconds from the interrupt byte to the whole stop reply, per round.
std::vector<double>
server_rounds (const paths &p, int threads, int rounds)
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
floor_rounds (const paths &p, int threads, int rounds)
{
  child f = spawn ({ p.floor, p.inferior, std::to_string (threads), std::to_string (rounds) });
  pipe_reader out (f.out);
  std::smatch m
    = out.wait_for ("sigstop_us=(\\d+) sigstop_any_us=(\\d+) interrupt_us=(\\d+)");
  floor_result r = { std::stod (m[1]), std::stod (m[2]), std::stod (m[3]) };
  if (finish (f) != 0)
    die ("stopall-floor failed");
  return r;
}

std::string
build_dir ()
{
  char self[4096];
  ssize_t n = readlink ("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    die ("readlink /proc/self/exe");
  std::string path (self, static_cast<size_t> (n));
  // <build>/bench/stopall-bench
  return path.substr (0, path.rfind ('/', path.rfind ('/') - 1));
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
