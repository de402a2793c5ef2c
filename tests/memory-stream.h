// Both ends of a byte stream in memory, for driving the framer without a
// descriptor: what the debugger sent waits in INPUT and is read at most
// as much as the framer asks for at a time; what the server wrote is kept
// in OUTPUT.
#ifndef TESTS_MEMORY_STREAM_H
#define TESTS_MEMORY_STREAM_H

#include <algorithm>
#include <cstring>
#include <string>

#include "veskstub/protocol/byte-stream.h"

class memory_stream : public byte_source, public byte_sink
{
public:
  int read (void *buf, int count) override
  {
    size_t n = std::min ((size_t) count, input.size () - pos);
    memcpy (buf, input.data () + pos, n);
    pos += n;
    return (int) n;
  }

  int write (const void *buf, int count) override
  {
    output.append (static_cast<const char *> (buf), count);
    return count;
  }

  // Makes DATA the whole of the input and drops the output.
  void reset (const void *data, size_t size)
  {
    input.assign (static_cast<const char *> (data), size);
    pos = 0;
    output.clear ();
  }

  std::string input;
  size_t pos = 0;
  std::string output;
};

#endif
