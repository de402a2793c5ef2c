// Reading a file through "vFile:pread" next to two floors measured in the
// same run: copying it with plain read(2) in pieces of the same size, and
// moving the very same packet bytes (requests and recorded reply frames)
// over loopback TCP without a server behind them.
//
//   hostio-bench [MIB [RUNS]]
//
// The file holds MIB MiB (default 16) of pseudo-random bytes, so about one
// byte in 64 needs escaping.  The server side runs in a forked child: the
// real transport and packet dispatcher (no target, as before a program is
// started) on a TCP connection handed to it as standard input and output,
// or a replayer that answers each request with the recorded frame.  Both
// use no-acknowledgement mode, as debuggers do once it is negotiated.  Each
// run prints its times and ratios; the medians follow.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/bench/loopback-session.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/scoped-fd.h"

namespace {

// What one pread reply can carry (a packet less its "F47fa;" header).
constexpr int chunk = PBUFSIZ - 6;

using clock_type = std::chrono::steady_clock;

double
seconds_since (clock_type::time_point start)
{
  return std::chrono::duration<double> (clock_type::now () - start).count ();
}

std::string
make_file (size_t size)
{
  char name[] = "/tmp/vesk-hostio-bench-XXXXXX";
  scoped_fd fd (mkstemp (name));
  std::vector<unsigned char> data (size);
  unsigned int x = 12345;
  for (unsigned char &b : data)
    {
      x = x * 1103515245 + 12345;
      b = x >> 16;
    }
  if (!fd.valid () || write (fd.get (), data.data (), size) != (ssize_t) size)
    {
      perror ("hostio-bench: test file");
      exit (1);
    }
  return name;
}

// Plain read(2) of the whole file in pieces of one reply's size.
double
time_plain_read (const std::string &path, size_t size)
{
  std::vector<char> buf (chunk);
  auto start = clock_type::now ();
  scoped_fd fd (open (path.c_str (), O_RDONLY));
  size_t total = 0;
  ssize_t n;
  while ((n = read (fd.get (), buf.data (), buf.size ())) > 0)
    total += n;
  double t = seconds_since (start);
  return total == size ? t : -1;
}

// The real dispatcher, with no target (as before a program is started).
[[noreturn]] void
serve_without_target (int listener)
{
  serve_dispatcher (listener, nullptr);
}

const std::vector<std::string> *replay_frames;

// Answers the Nth request with the Nth recorded reply frame.
[[noreturn]] void
serve_replay (int listener)
{
  int c = accept (listener, nullptr, nullptr);
  int one = 1;
  setsockopt (c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending, request;
  for (const std::string &reply : *replay_frames)
    {
      if (!read_frame (c, pending, request)
	  || write (c, reply.data (), reply.size ()) != (ssize_t) reply.size ())
	_exit (1);
    }
  _exit (0);
}

// The byte count in a data reply frame "$F<count>;...".
long
reply_count (const std::string &reply)
{
  return reply.size () > 2 && reply[1] == 'F' ? strtol (&reply[2], nullptr, 16) : -1;
}

// Reads the file with pread packets on S from FD; the reply frames go to
// FRAMES (when given).  Returns the bytes read, or -1.
long
read_through (loopback_session &s, const std::string &fd, size_t size,
	      std::vector<std::string> *frames)
{
  size_t offset = 0;
  char body[64];
  while (offset < size)
    {
      snprintf (body, sizeof body, "vFile:pread:%s,%x,%zx", fd.c_str (),
		chunk, offset);
      std::string reply = s.request (body);
      long n = reply_count (reply);
      if (n <= 0)
	return -1;
      offset += n;
      if (frames != nullptr)
	frames->push_back (std::move (reply));
    }
  return (long) offset;
}

// The data of a reply frame: run-length expanded, then unescaped.
std::string
frame_data (const std::string &f)
{
  std::string expanded = expanded_body (f, f.find (';') + 1);
  std::vector<vesk_byte> out (expanded.size ());
  int n = remote_unescape_input ((const vesk_byte *) expanded.data (),
				 (int) expanded.size (), out.data (),
				 (int) out.size ());
  return std::string ((const char *) out.data (), n);
}

// The frames' data equals the file's bytes.
bool
frames_hold_file (const std::vector<std::string> &frames, const std::string &path,
		  size_t size)
{
  std::string data;
  for (const std::string &f : frames)
    data += frame_data (f);
  std::string file (size, '\0');
  scoped_fd fd (open (path.c_str (), O_RDONLY));
  return pread (fd.get (), file.data (), size, 0) == (ssize_t) size
	 && data == file;
}

std::string
hex_of (const std::string &text)
{
  return bin2hex ((const vesk_byte *) text.data (), (int) text.size ());
}

} // namespace

int
main (int argc, char **argv)
{
  size_t mib = argc > 1 ? atoi (argv[1]) : 16;
  int runs = argc > 2 ? atoi (argv[2]) : 5;
  size_t size = mib << 20;
  signal (SIGPIPE, SIG_IGN);
  std::string path = make_file (size);
  std::vector<double> to_read, to_tcp;

  for (int run = 0; run < runs; run++)
    {
      double plain = time_plain_read (path, size);

      std::vector<std::string> frames;
      double served;
      {
	loopback_session s;
	if (!connect_to (s, serve_without_target))
	  return 1;
	std::string open_reply = s.request ("vFile:open:" + hex_of (path) + ",0,0");
	std::string fd = open_reply.substr (2, open_reply.find ('#') - 2);
	auto start = clock_type::now ();
	long got = read_through (s, fd, size, &frames);
	served = seconds_since (start);
	if (got != (long) size || !frames_hold_file (frames, path, size))
	  {
	    fprintf (stderr, "hostio-bench: the file did not come back whole\n");
	    return 1;
	  }
      }

      double moved;
      {
	replay_frames = &frames;
	loopback_session s;
	if (!connect_to (s, serve_replay))
	  return 1;
	auto start = clock_type::now ();
	long got = read_through (s, "3", size, nullptr);
	moved = seconds_since (start);
	if (got != (long) size)
	  return 1;
      }

      if (plain <= 0)
	return 1;
      printf ("%zu MiB: read(2) %.4f s, same packets over TCP %.4f s, "
	      "vFile:pread %.4f s; pread / read(2) %.1f, pread / TCP %.2f\n",
	      mib, plain, moved, served, served / plain, served / moved);
      fflush (stdout);
      to_read.push_back (served / plain);
      to_tcp.push_back (served / moved);
    }
  unlink (path.c_str ());
  printf ("median over %d runs: vFile:pread / read(2) %.1f, "
	  "vFile:pread / TCP transfer of the same packets %.2f\n",
	  runs, median (to_read), median (to_tcp));
  return 0;
}
