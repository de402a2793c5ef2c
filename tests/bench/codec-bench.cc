// Throughput of the codecs on the memory-transfer path, each next to
// memcpy of the same number of bytes.
//
//   codec-bench            all codecs, one table
//   codec-bench NAME       only NAME (for whole-process timing), where NAME
//                          is memcpy, hex-encode, hex-decode, escape,
//                          unescape, checksum or compress
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vesklib/protocol-encoding.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
constexpr size_t TOTAL = 64 * MIB;
// Work in packet-sized pieces, as the server does.
constexpr size_t PIECE = 16 * 1024;

struct buffers
{
  std::vector<vesk_byte> raw;	// target memory: mixed random and zero runs
  std::vector<char> hex;	// its hex encoding
  std::vector<char> body;	// a reply body to compress
  std::vector<vesk_byte> escaped; // its binary escaping
  std::vector<vesk_byte> out;	// scratch output
  int escaped_len = 0;
};

buffers
make_buffers ()
{
  buffers b;
  b.raw.resize (TOTAL);
  std::mt19937 rng (42);
  // Memory as seen in practice: random data with zero-filled stretches.
  for (size_t i = 0; i < TOTAL; i += 4096)
    {
      bool zero = (rng () & 3) == 0;
      for (size_t k = i; k < i + 4096; k++)
	b.raw[k] = zero ? 0 : rng ();
    }
  b.hex.resize (2 * PIECE + 1);
  bin2hex (b.raw.data (), b.hex.data (), PIECE);
  b.escaped.resize (2 * PIECE);
  int units;
  b.escaped_len = remote_escape_output (b.raw.data (), PIECE, 1,
					b.escaped.data (), &units,
					b.escaped.size ());
  b.body.resize (PIECE + 1);
  b.out.resize (2 * TOTAL + 1);
  return b;
}

// Bytes of target memory moved by one call of each kernel: the whole
// 64 MiB, piece by piece.
using kernel = std::function<size_t (buffers &)>;

size_t
run_memcpy (buffers &b)
{
  for (size_t off = 0; off < TOTAL; off += PIECE)
    memcpy (&b.out[off], &b.raw[off], PIECE);
  return b.out[TOTAL / 2];
}

size_t
run_hex_encode (buffers &b)
{
  for (size_t off = 0; off < TOTAL; off += PIECE)
    bin2hex (&b.raw[off], reinterpret_cast<char *> (&b.out[2 * off]), PIECE);
  return b.out[TOTAL];
}

size_t
run_hex_decode (buffers &b)
{
  size_t sum = 0;
  for (size_t off = 0; off < TOTAL; off += PIECE)
    sum += hex2bin (b.hex.data (), &b.out[off], PIECE);
  return sum;
}

size_t
run_escape (buffers &b)
{
  size_t sum = 0;
  for (size_t off = 0; off < TOTAL; off += PIECE)
    {
      int units;
      sum += remote_escape_output (&b.raw[off], PIECE, 1, b.out.data (),
				   &units, 2 * PIECE);
    }
  return sum;
}

size_t
run_unescape (buffers &b)
{
  size_t sum = 0;
  for (size_t off = 0; off < TOTAL; off += PIECE)
    sum += remote_unescape_input (b.escaped.data (), b.escaped_len,
				  &b.out[off], PIECE);
  return sum;
}

size_t
run_checksum (buffers &b)
{
  size_t sum = 0;
  for (size_t off = 0; off < TOTAL; off += PIECE)
    sum += remote_checksum (reinterpret_cast<const char *> (&b.raw[off]),
			    PIECE);
  return sum;
}

size_t
run_compress (buffers &b)
{
  // Reply bodies are hex text; compress the hex of each piece in turn.
  size_t sum = 0;
  for (size_t off = 0; off < TOTAL; off += PIECE)
    {
      bin2hex (&b.raw[off], b.body.data (), PIECE / 2);
      sum += remote_compress (b.body.data (), PIECE,
			      reinterpret_cast<char *> (b.out.data ()));
    }
  return sum;
}

struct bench_case
{
  const char *name;
  kernel run;
};

const bench_case cases[] = {
  { "memcpy", run_memcpy },
  { "hex-encode", run_hex_encode },
  { "hex-decode", run_hex_decode },
  { "escape", run_escape },
  { "unescape", run_unescape },
  { "checksum", run_checksum },
  { "compress", run_compress },
};

double
seconds_of (const kernel &run, buffers &b)
{
  // Best of three, so that one disturbed run does not count.
  double best = 1e9;
  for (int i = 0; i < 3; i++)
    {
      auto start = std::chrono::steady_clock::now ();
      volatile size_t sink = run (b);
      (void) sink;
      std::chrono::duration<double> d = std::chrono::steady_clock::now () - start;
      best = std::min (best, d.count ());
    }
  return best;
}

} // namespace

int
main (int argc, char **argv)
{
  buffers b = make_buffers ();
  double base = seconds_of (run_memcpy, b);
  printf ("%-11s %9s %10s %8s\n", "codec", "seconds", "MiB/s", "x memcpy");
  for (const bench_case &c : cases)
    {
      if (argc > 1 && strcmp (argv[1], c.name) != 0)
	continue;
      double s = seconds_of (c.run, b);
      printf ("%-11s %9.4f %10.1f %8.1f\n", c.name, s, TOTAL / MIB / s,
	      s / base);
    }
  return 0;
}
