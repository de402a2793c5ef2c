// The benchmarks' side of a session with veskstub and its programs inside
// the VM: starting programs with pipes, waiting for their output and for
// their threads to sleep, a plain packet client over loopback TCP (replies
// and notifications), medians, and where the build tree lies.
#ifndef TESTS_BENCH_GUEST_SESSION_H
#define TESTS_BENCH_GUEST_SESSION_H

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/programs/task-state.h"

[[noreturn]] inline void
die (const std::string &what)
{
  fprintf (stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str (),
	   strerror (errno));
  exit (1);
}

inline double
now_us ()
{
  using namespace std::chrono;
  return duration<double, std::micro> (steady_clock::now ().time_since_epoch ()).count ();
}

inline double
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

inline child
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

// Closes the child's pipes and collects its status.  A child still there
// after TIMEOUT_MS (negative: no limit) is killed, so that a server that
// hangs ends the benchmark instead of stalling it.
inline int
finish (child &c, int timeout_ms = -1)
{
  close (c.in);
  close (c.out);
  close (c.err);
  double deadline = now_us () + timeout_ms * 1000.0;
  int status = 0;
  for (;;)
    {
      pid_t r = waitpid (c.pid, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (r == c.pid)
	return status;
      if (r < 0 && errno != EINTR)
	die ("waitpid");
      if (r == 0 && now_us () > deadline)
	{
	  fprintf (stderr, "%s: process %d did not end in %d ms; killed\n",
		   program_invocation_short_name, static_cast<int> (c.pid), timeout_ms);
	  kill (c.pid, SIGKILL);
	  timeout_ms = -1;
	}
      else if (r == 0)
	usleep (10000);
    }
}

// Runs a floor program with ARGV and returns the groups of PATTERN in its
// output line ([0] is the whole match); dies when the program fails, or
// takes longer than TIMEOUT_MS to print the line or to end.
inline std::vector<std::string>
floor_figures (const std::vector<std::string> &argv, const std::string &pattern,
	       int timeout_ms = 1800000)
{
  child f = spawn (argv);
  pipe_reader out (f.out);
  std::smatch m = out.wait_for (pattern, timeout_ms);
  std::vector<std::string> groups (m.begin (), m.end ());
  if (finish (f, timeout_ms) != 0)
    die (argv[0] + " failed");
  return groups;
}

// Waits until process PID has COUNT threads and every one sleeps in the
// kernel (in read(2)): a timed round must not start while some thread is
// still on its way there.  Dies after TIMEOUT_MS.
inline void
wait_all_sleeping (pid_t pid, size_t count, int timeout_ms = 300000)
{
  std::string dir = "/proc/" + std::to_string (pid) + "/task";
  double deadline = now_us () + timeout_ms * 1000.0;
  for (;;)
    {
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
      if (now_us () > deadline)
	{
	  errno = ETIMEDOUT;
	  die (std::to_string (sleeping) + " of " + std::to_string (seen) + " threads of "
	       + std::to_string (pid) + " asleep, " + std::to_string (count) + " expected");
	}
      usleep (2000);
    }
}

// The debugger's side of a packet connection over loopback TCP.  Frames
// are read in the order they come: a "%" notification that arrives while a
// reply is awaited is kept for notification ().
class rsp
{
public:
  // TIMEOUT_MS bounds each wait for bytes from the server.
  explicit rsp (int port, int timeout_ms = 600000) : timeout_ms_ (timeout_ms)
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
    // The bound lives in the socket: a timed exchange costs no extra call.
    timeval limit = { timeout_ms / 1000, (timeout_ms % 1000) * 1000 };
    if (setsockopt (fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
      die ("SO_RCVTIMEO");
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

  // The next reply's body; acknowledgements before it are skipped.
  std::string receive ()
  {
    for (;;)
      {
	frame f = next_frame ();
	if (f.kind == '$')
	  return f.body;
	notifications_.push_back (std::move (f.body));
      }
  }

  std::string request (const std::string &body)
  {
    send (body);
    return receive ();
  }

  // The body of the next "%" notification ("Stop:T..."), one kept by
  // receive () first.  A reply here means the two sides are out of step.
  std::string notification ()
  {
    if (!notifications_.empty ())
      {
	std::string body = std::move (notifications_.front ());
	notifications_.pop_front ();
	return body;
      }
    frame f = next_frame ();
    if (f.kind != '%')
      die ("a reply \"" + f.body + "\" where a notification was due");
    return f.body;
  }

private:
  struct frame
  {
    char kind; // '$' a reply, '%' a notification
    std::string body;
  };

  frame next_frame ()
  {
    for (;;)
      {
	size_t start = buf_.find_first_of ("$%");
	if (start != std::string::npos)
	  {
	    size_t end = buf_.find ('#', start);
	    if (end != std::string::npos && buf_.size () >= end + 3)
	      {
		frame f = { buf_[start], buf_.substr (start + 1, end - start - 1) };
		buf_.erase (0, end + 3);
		return f;
	      }
	  }
	char chunk[65536];
	ssize_t n = read (fd_, chunk, sizeof chunk);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
	  die ("nothing from the server in " + std::to_string (timeout_ms_) + " ms; have: \""
	       + buf_.substr (0, 200) + "\"");
	if (n <= 0)
	  die ("the server closed the connection");
	buf_.append (chunk, static_cast<size_t> (n));
      }
  }

  int fd_;
  int timeout_ms_;
  std::string buf_;
  std::deque<std::string> notifications_;
};

inline std::string
build_dir ()
{
  char self[4096];
  ssize_t n = readlink ("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    die ("readlink /proc/self/exe");
  std::string path (self, static_cast<size_t> (n));
  // <build>/bench/<program>
  return path.substr (0, path.rfind ('/', path.rfind ('/') - 1));
}

// The programs a benchmark runs beside each other: the server, the test
// program, and the floor program that measures the kernel's own cost.
struct bench_programs
{
  std::string stub, inferior, floor;
};

// The build tree's programs, with the floor program FLOOR_NAME.
inline bench_programs
default_programs (const std::string &floor_name)
{
  std::string build = build_dir ();
  return { build + "/bin/veskstub", build + "/tests/programs/vesk-inferior",
	   build + "/bench/" + floor_name };
}

// Takes argv[*I] and its value when it is "--stub", "--inferior" or
// "--floor" followed by a path; false for anything else.
inline bool
take_program_option (int argc, char **argv, int *i, bench_programs &p)
{
  std::string a = argv[*i];
  std::string *slot = a == "--stub"	  ? &p.stub
		      : a == "--inferior" ? &p.inferior
		      : a == "--floor"	  ? &p.floor
					  : nullptr;
  if (slot == nullptr || *i + 1 >= argc)
    return false;
  *slot = argv[++*i];
  return true;
}

// The command line of the benchmarks that run a program of N threads:
//   [--rounds K] [--stub PATH] [--inferior PATH] [--floor PATH] [N...]
// K defaults to 3, the counts to 64 512 2048.
struct thread_bench_args
{
  bench_programs programs;
  int rounds = 3;
  std::vector<int> counts;
};

inline thread_bench_args
parse_thread_bench_args (int argc, char **argv, const std::string &floor_name)
{
  thread_bench_args args;
  args.programs = default_programs (floor_name);
  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      if (take_program_option (argc, argv, &i, args.programs))
	continue;
      if (a == "--rounds" && i + 1 < argc)
	args.rounds = std::stoi (argv[++i]);
      else
	args.counts.push_back (std::stoi (a));
    }
  if (args.counts.empty ())
    args.counts = { 64, 512, 2048 };
  if (args.rounds < 1)
    {
      errno = EINVAL;
      die ("--rounds must be at least 1");
    }
  return args;
}

#endif
