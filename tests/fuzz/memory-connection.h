// The server's "stdio" connection over two in-memory files: the debugger's
// bytes are what standard input reads, up to end of file, and whatever the
// server writes to standard output is kept for the harness to check.  The
// connection layer, the framing and the dispatcher run unchanged; only the
// descriptors behind them are not a terminal or a socket.
#ifndef TESTS_FUZZ_MEMORY_CONNECTION_H
#define TESTS_FUZZ_MEMORY_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "veskstub/protocol/debugger-connection.h"

class memory_connection
{
public:
  // The process's one connection, made on first use: the two in-memory
  // files take the place of standard input and output, and the "stdio"
  // connection is prepared over them, calling EVENTS for its packets.
  static memory_connection &instance (connection_events &events);

  // Makes DATA the whole of the next input; drops earlier output.  Bytes the
  // connection still buffers from the previous input are drained first.
  void feed (const uint8_t *data, size_t size);
  void feed (const std::string &data);

  // Everything the server wrote since the last feed.
  std::string output () const;

  debugger_connection &link () { return *m_link; }

private:
  explicit memory_connection (connection_events &events);

  int m_in;
  int m_out;
  std::unique_ptr<debugger_connection> m_link;
};

// Aborts with a message unless WIRE is a sequence of acknowledgements ("+",
// "-") and frames ("$" or "%", body, "#", two hex digits) whose checksums
// hold: the debugger must always be able to stay in step with the server.
void check_server_output (const std::string &wire);

// "$BODY#xx" with BODY's checksum.
std::string frame_packet (const std::string &body);

#endif
