// The transport: the kinds of connection to the debugger, one class each,
// each owning its descriptor.  A connection reads and writes bytes and puts
// them in the session record; it knows nothing of packets.  The debugger
// connection (debugger-connection.h) decides the kind from the COMM
// argument, registers the descriptors with the event loop and puts the
// framing on top.
#ifndef VESKSTUB_TRANSPORT_H
#define VESKSTUB_TRANSPORT_H

#include <memory>
#include <netdb.h>
#include <sys/socket.h>

#include "vesklib/netstuff.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/protocol/byte-stream.h"

// One connected debugger: the descriptor packets are read from and written
// to, closed with the object.
class connection : public byte_source, public byte_sink
{
public:
  virtual ~connection () = default;

  connection (const connection &) = delete;
  connection &operator= (const connection &) = delete;

  // The descriptor the event loop watches and the interrupt handler reads.
  int fd () const { return m_fd.get (); }
  // The name its handler is registered under in the event loop.
  virtual const char *handler_name () const = 0;

  int read (void *buf, int count) override;
  // Logged before it goes out: a reply the debugger answers at once must
  // stand in the record before that answer.
  int write (const void *buf, int count) override;
  void flush () override;

protected:
  explicit connection (scoped_fd fd) : m_fd (std::move (fd)) {}

  // Where written bytes go.
  virtual int output_fd () const { return m_fd.get (); }

private:
  scoped_fd m_fd;
};

// The server's own standard input and output.  It reads a close-on-exec
// duplicate of standard input: closing the connection then never closes
// descriptor 0, which the next open () would hand out again, so that
// standard input could turn into some unrelated file.  It writes standard
// output itself.
class stdio_connection final : public connection
{
public:
  // Prints "Remote debugging using stdio".  Raises when standard input
  // cannot be duplicated.
  static std::unique_ptr<stdio_connection> open ();

  const char *handler_name () const override { return "remote-stdio"; }

private:
  explicit stdio_connection (scoped_fd fd) : connection (std::move (fd)) {}
  int output_fd () const override;
};

// A serial line or a FIFO named by its path.
class serial_device final : public connection
{
public:
  // Opens PATH, which must be a character device or a FIFO (anything else
  // is refused with EINVAL); raises "Could not open remote device" on
  // failure.  A terminal line never becomes the server's controlling
  // terminal: its hang-up must read as the end of the connection, not send
  // SIGHUP.
  static std::unique_ptr<serial_device> open (const char *path);

  // Sets the line to raw 8-bit mode and prints "Remote debugging using
  // PATH": the device now carries the protocol.
  void start (const char *path);

  const char *handler_name () const override { return "remote-device"; }

private:
  explicit serial_device (scoped_fd fd) : connection (std::move (fd)) {}
};

// A debugger accepted over TCP.
class tcp_connection final : public connection
{
public:
  // FD came from the peer at ADDR.
  tcp_connection (scoped_fd fd, const sockaddr_storage &addr, socklen_t len)
    : connection (std::move (fd)), m_peer (addr), m_peer_len (len)
  {
  }

  // Prints "Remote debugging from host H, port P".
  void report_peer () const;

  const char *handler_name () const override { return "remote-net"; }

private:
  sockaddr_storage m_peer;
  socklen_t m_peer_len;
};

// The socket listened on for debuggers; it stays open between them.
class tcp_listener
{
public:
  // Resolves COMM ("HOST:PORT", ":PORT"), as PARSED from it with HINT,
  // and listens on it with a backlog of one.  A debugging port lets
  // whoever reaches it run code as this user: it listens on exactly the
  // host that was named, and on every address only when no host (or a
  // wildcard address) was given.  Raises
  // on failure.
  tcp_listener (const char *comm, const parsed_connection_spec &parsed,
		const addrinfo &hint);

  int fd () const { return m_fd.get (); }

  // Prints "Listening on port N" (the port the system chose for 0).
  void announce () const;

  // Takes the waiting debugger, with keep-alive and no delay.  Raises
  // "Accept failed".
  std::unique_ptr<tcp_connection> accept () const;

private:
  scoped_fd m_fd;
};

// Where packets go while no debugger is connected: reads fail with EBADF,
// as from a closed descriptor, and writes too except over standard output,
// which stays open.
class no_connection final : public byte_source, public byte_sink
{
public:
  explicit no_connection (bool stdio) : m_stdio (stdio) {}

  int read (void *buf, int count) override;
  int write (const void *buf, int count) override;
  void flush () override;

private:
  bool m_stdio;
};

#endif
