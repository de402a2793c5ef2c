// What the benchmarks that run inside the VM share: starting veskstub or a
// floor program with its output on pipes, waiting for a line of that
// output, the debugger's side of a loopback connection in no-ack mode, and
// the build tree the benchmark lies in.
#ifndef TESTS_BENCH_VM_SESSION_H
#define TESTS_BENCH_VM_SESSION_H

#include <algorithm>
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

namespace guest_session
{

// Prints the program's short name, WHAT and the text of the current errno, then exits with status
// 1, so callers can treat any failure as the end of the run.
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
  // Only differences between two calls mean anything, since steady_clock's epoch is unspecified.
  return duration<double, std::micro> (steady_clock::now ().time_since_epoch ()).count ();
}

inline double
median (std::vector<double> v)
{
  std::sort (v.begin (), v.end ());
  // Takes its own copy to sort; with an even count it picks the upper of the middle two, e.g. 4
  // values give index 2, the third smallest.
  return v[v.size () / 2];
}

// Output of a child read through a pipe, kept whole, searched by regex.
class pipe_reader
{
public:
  explicit pipe_reader (int fd) : fd_ (fd) {}

  // All output read so far stays in text_ and is searched whole, so a pattern matched by an
  // earlier call matches again at once; the returned match points into text_, so its groups must
  // be read before the next wait_for.
  std::smatch wait_for (const std::string &pattern, int timeout_ms = 1800000)
  {
    std::regex re (pattern);
    std::smatch m;
    double deadline = now_us () + timeout_ms * 1000.0;
    while (!std::regex_search (text_, m, re))
      {
	pollfd p = { fd_, POLLIN, 0 };
	// Milliseconds still left, rounded down: a deadline 2.5 ms away gives 2, and less than 1 ms
	// gives 0, which ends the wait with die.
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

// The descriptors are the parent's ends of the three pipes.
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
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 gives 0, 1 and 2 without that
  // flag, so the child's standard streams survive execv.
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
      // execv does no PATH search, so argv[0] must be a path; 127 reports a failed exec.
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
  // Retries a wait interrupted by a signal; the status stays 0 if waitpid fails otherwise.
  while (waitpid (c.pid, &status, 0) < 0 && errno == EINTR)
    ;
  return status;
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
    // Without Nagle's delay each small packet leaves at once, which the timed round trips depend
    // on.
    setsockopt (fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  ~rsp () { close (fd_); }

  void send (const std::string &body)
  {
    // The checksum is the body's byte sum modulo 256: "qC" is 0x71 + 0x43 = 0xb4, sent as
    // "$qC#b4".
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
	    // Waits for both checksum characters after '#', which are dropped unchecked; the erase
	    // also discards any '+' before the '$'.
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

inline std::string
build_dir ()
{
  char self[4096];
  ssize_t n = readlink ("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    die ("readlink /proc/self/exe");
  // Cuts the last two components: /x/build/bench/resume-bench gives /x/build.
  std::string path (self, static_cast<size_t> (n));
  // <build>/bench/<program>
  return path.substr (0, path.rfind ('/', path.rfind ('/') - 1));
}

} // namespace guest_session

#endif
