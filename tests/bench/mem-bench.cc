// Memory benchmark, run inside the VM: veskstub moving a program's memory
// through "m", "M" and "X" packets of the largest size it offers, next to
// two floors measured in the same run -- process_vm_readv/process_vm_writev
// of the same bytes in the same pieces, and a plain loopback TCP exchange of
// packets of the same sizes with the same number of round trips.
//
//   mem-bench [--stub PATH] [--inferior PATH] [--read-mib N] [--write-kib N]
//             [--scattered N]
//
// Workloads (defaults): N MiB read with "m" (64), N KiB written with "M"
// and with "X" (1024), and N scattered 512-byte "m" reads (10000).  The
// table gives each time, the server's rate, both floors and the ratio of
// the server's time to the two floors added together.  The paths default to
// the build tree this program lies in.
#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "tests/bench/guest-session.h"
#include "vesklib/protocol-encoding.h"

namespace
{

// One packet exchange as the TCP floor repeats it: the request frame and
// the size of the reply frame.
struct exchange
{
  std::string request;
  size_t reply_size;
};

// A piece of the program's memory that one packet moves.
struct piece
{
  uint64_t addr;
  size_t len;
};

struct workload
{
  std::string name;
  bool write;
  std::vector<piece> pieces;
  std::vector<exchange> exchanges;
  double server_s = 0, pvm_s = 0, tcp_s = 0;
  size_t bytes () const
  {
    size_t n = 0;
    for (const piece &p : pieces)
      n += p.len;
    return n;
  }
};

std::string
framed (const std::string &body)
{
  char tail[4];
  snprintf (tail, sizeof tail, "#%02x", remote_checksum (body.data (), body.size ()));
  return "$" + body + tail;
}

// What "map-bytes" stores at offset I of the block.
unsigned char
pattern_at (uint64_t i)
{
  return static_cast<unsigned char> (i * 7 + 3);
}

std::string
read_packet (const piece &p)
{
  char buf[64];
  snprintf (buf, sizeof buf, "m%" PRIx64 ",%zx", p.addr, p.len);
  return buf;
}

std::string
write_packet (const piece &p, const std::vector<unsigned char> &data, bool binary)
{
  char head[64];
  snprintf (head, sizeof head, "%c%" PRIx64 ",%zx:", binary ? 'X' : 'M', p.addr, p.len);
  std::string body = head;
  if (binary)
    {
      std::string esc (2 * p.len, '\0');
      int units;
      int n = remote_escape_output (data.data (), p.len, 1,
				    reinterpret_cast<vesk_byte *> (esc.data ()), &units,
				    esc.size ());
      body.append (esc, 0, n);
    }
  else
    body += bin2hex (data.data (), p.len);
  return body;
}

// Data to write at piece P: the block's pattern turned around, so that
// every write changes memory.
std::vector<unsigned char>
new_bytes (const piece &p, uint64_t base)
{
  std::vector<unsigned char> d (p.len);
  for (size_t i = 0; i < p.len; i++)
    d[i] = static_cast<unsigned char> (~pattern_at (p.addr - base + i));
  return d;
}

double
seconds_since (double start_us)
{
  return (now_us () - start_us) / 1e6;
}

// Runs W against the server, recording the exchanges for the TCP floor.
void
run_server (rsp &c, workload &w, uint64_t base, size_t room, bool binary)
{
  std::vector<std::string> bodies;
  for (const piece &p : w.pieces)
    bodies.push_back (w.write ? write_packet (p, new_bytes (p, base), binary)
			      : read_packet (p));
  for (const std::string &b : bodies)
    if (b.size () > room)
      die ("packet of " + std::to_string (b.size ()) + " bytes exceeds the server's size");
  double start = now_us ();
  std::vector<size_t> reply_sizes;
  reply_sizes.reserve (bodies.size ());
  for (const std::string &b : bodies)
    {
      std::string reply = c.request (b);
      reply_sizes.push_back (reply.size () + 4);
      if (reply.empty () || reply[0] == 'E')
	die (w.name + ": " + b.substr (0, 40) + " gave " + reply.substr (0, 40));
    }
  w.server_s = seconds_since (start);
  for (size_t i = 0; i < bodies.size (); i++)
    w.exchanges.push_back ({ framed (bodies[i]), reply_sizes[i] });
}

void
check_read_back (rsp &c, const workload &w, uint64_t base)
{
  const piece &p = w.pieces.front ();
  std::string reply = c.request (read_packet ({ p.addr, std::min<size_t> (p.len, 256) }));
  std::vector<unsigned char> want = new_bytes ({ p.addr, std::min<size_t> (p.len, 256) },
					       base);
  if (w.write ? reply != bin2hex (want.data (), want.size ())
	      : reply.size () != 2 * std::min<size_t> (p.len, 256))
    die (w.name + ": memory reads back wrong: " + reply.substr (0, 40));
}

void
run_pvm (pid_t pid, workload &w)
{
  size_t largest = 0;
  for (const piece &p : w.pieces)
    largest = std::max (largest, p.len);
  std::vector<unsigned char> buf (largest, 0x5a);
  double start = now_us ();
  for (const piece &p : w.pieces)
    {
      iovec local = { buf.data (), p.len };
      iovec remote = { reinterpret_cast<void *> (p.addr), p.len };
      ssize_t n = w.write ? process_vm_writev (pid, &local, 1, &remote, 1, 0)
			  : process_vm_readv (pid, &local, 1, &remote, 1, 0);
      if (n != static_cast<ssize_t> (p.len))
	die ("process_vm_" + std::string (w.write ? "writev" : "readv"));
    }
  w.pvm_s = seconds_since (start);
}

// Answers each request of W with a frame of the recorded reply size.
[[noreturn]] void
serve_floor (int listener, const workload &w)
{
  int s = accept (listener, nullptr, nullptr);
  int one = 1;
  setsockopt (s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  size_t largest = 0;
  for (const exchange &e : w.exchanges)
    largest = std::max (largest, e.reply_size);
  std::string reply (largest, 'a');
  reply[0] = '$';
  for (const exchange &e : w.exchanges)
    {
      while (pending.size () < e.request.size ())
	{
	  char chunk[65536];
	  ssize_t n = read (s, chunk, sizeof chunk);
	  if (n <= 0)
	    _exit (1);
	  pending.append (chunk, n);
	}
      pending.erase (0, e.request.size ());
      std::string r = reply.substr (0, e.reply_size);
      r.replace (r.size () - 3, 3, "#00");
      if (write (s, r.data (), r.size ()) != static_cast<ssize_t> (r.size ()))
	_exit (1);
    }
  _exit (0);
}

void
run_tcp_floor (workload &w)
{
  int listener = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind (listener, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0
      || listen (listener, 1) != 0
      || getsockname (listener, reinterpret_cast<sockaddr *> (&a), &len) != 0)
    die ("listen");
  pid_t child = fork ();
  if (child == 0)
    serve_floor (listener, w);
  close (listener);
  {
    rsp c (ntohs (a.sin_port));
    double start = now_us ();
    for (const exchange &e : w.exchanges)
      {
	c.raw (e.request);
	c.receive ();
      }
    w.tcp_s = seconds_since (start);
  }
  int status;
  waitpid (child, &status, 0);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    die ("the TCP floor's server failed");
}

std::vector<piece>
contiguous (uint64_t base, size_t total, size_t chunk)
{
  std::vector<piece> v;
  for (size_t off = 0; off < total; off += chunk)
    v.push_back ({ base + off, std::min (chunk, total - off) });
  return v;
}

// "X" pieces as large as fit once escaped: the escape doubles some bytes.
std::vector<piece>
binary_pieces (uint64_t base, size_t from, size_t total, size_t room)
{
  std::vector<piece> v;
  for (size_t off = 0; off < total;)
    {
      size_t len = 0, escaped = 0;
      const size_t head = 40;
      while (off + len < total)
	{
	  unsigned char b = static_cast<unsigned char> (~pattern_at (from + off + len));
	  size_t cost = (b == '$' || b == '#' || b == '}' || b == '*') ? 2 : 1;
	  if (head + escaped + cost > room)
	    break;
	  escaped += cost;
	  len++;
	}
      v.push_back ({ base + from + off, len });
      off += len;
    }
  return v;
}

std::vector<piece>
scattered (uint64_t base, size_t total, int count)
{
  std::vector<piece> v;
  uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < count; i++)
    {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v.push_back ({ base + x % (total - 512), 512 });
    }
  return v;
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  std::string build = build_dir ();
  std::string stub = build + "/bin/veskstub";
  std::string inferior = build + "/tests/programs/vesk-inferior";
  size_t read_mib = 64, write_kib = 1024;
  int scatter = 10000;
  for (int i = 1; i + 1 < argc; i += 2)
    {
      std::string a = argv[i], v = argv[i + 1];
      if (a == "--stub")
	stub = v;
      else if (a == "--inferior")
	inferior = v;
      else if (a == "--read-mib")
	read_mib = std::stoul (v);
      else if (a == "--write-kib")
	write_kib = std::stoul (v);
      else if (a == "--scattered")
	scatter = std::stoi (v);
      else
	die ("unknown option " + a);
    }
  const size_t total = read_mib << 20;

  child srv = spawn ({ stub, "127.0.0.1:0", inferior, "map-bytes", std::to_string (total),
		       "trap", "exit", "0" });
  pipe_reader err (srv.err), out (srv.out);
  int port = std::stoi (err.wait_for ("Listening on port (\\d+)\n")[1]);
  std::vector<workload> loads;
  pid_t pid;
  {
    rsp c (port);
    if (c.request ("QStartNoAckMode") != "OK")
      die ("no no-acknowledgement mode");
    c.raw ("+");
    std::string features = c.request ("qSupported:multiprocess+");
    std::smatch m;
    if (!std::regex_search (features, m, std::regex ("PacketSize=([0-9a-f]+)")))
      die ("no PacketSize in " + features);
    size_t room = std::stoul (m[1], nullptr, 16);
    c.request ("?");
    std::string stop = c.request ("c");
    if (stop.empty () || stop[0] != 'T')
      die ("continuing gave " + stop);
    std::smatch mb = out.wait_for ("vesk-inferior (\\d+): map-bytes 0x([0-9a-f]+) ");
    pid = std::stoi (mb[1]);
    uint64_t base = std::stoull (mb[2], nullptr, 16);

    // Reads as large as the reply buffer holds in hex; writes as large as
    // the packet holds after their header.
    size_t m_read = (room - 1) / 2 / 8 * 8;
    size_t m_write = (room - 40) / 2 / 8 * 8;
    loads = {
      { "m read", false, contiguous (base, total, m_read), {} },
      { "M write", true, contiguous (base, write_kib << 10, m_write), {} },
      { "X write", true, binary_pieces (base, write_kib << 10, write_kib << 10, room), {} },
      { "scattered m", false, scattered (base, total, scatter), {} },
    };
    for (workload &w : loads)
      {
	run_server (c, w, base, room, w.name[0] == 'X');
	check_read_back (c, w, base);
      }
    for (workload &w : loads)
      run_pvm (pid, w);
    c.send ("k");
  }
  finish (srv);
  for (workload &w : loads)
    run_tcp_floor (w);

  printf ("%-12s %8s %10s %9s %10s %10s %8s\n", "workload", "packets", "bytes", "server s",
	  "MiB/s", "floors s", "ratio");
  for (const workload &w : loads)
    {
      double floors = w.pvm_s + w.tcp_s;
      printf ("%-12s %8zu %10zu %9.3f %10.1f %10.3f %8.2f   (pvm %.3f s, tcp %.3f s)\n",
	      w.name.c_str (), w.pieces.size (), w.bytes (), w.server_s,
	      w.bytes () / w.server_s / (1 << 20), floors, w.server_s / floors, w.pvm_s,
	      w.tcp_s);
    }
  return 0;
}
