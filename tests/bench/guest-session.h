// The benchmarks' side of a session with veskstub and its programs inside
// the VM: starting programs with pipes, waiting for their output, a plain
// packet client over loopback TCP, and where the build tree lies.
#ifndef TESTS_BENCH_GUEST_SESSION_H
#define TESTS_BENCH_GUEST_SESSION_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

inline int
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
	char chunk[65536];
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

#endif
