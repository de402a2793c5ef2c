// The connection to the debugger as the server serves it: the kind of
// transport that the COMM argument names, decided once at start-up, the
// debugger connected over it in each session-loop cycle, and the framing
// on top.  It registers the connection with the event loop and, for each
// packet that arrives, calls the packet dispatcher through the
// connection_events it was built with; the dispatcher reads the packet and
// answers it through this object.
#ifndef VESKSTUB_DEBUGGER_CONNECTION_H
#define VESKSTUB_DEBUGGER_CONNECTION_H

#include <memory>
#include <optional>
#include <string>

#include "veskstub/protocol/framer.h"
#include "veskstub/protocol/interrupt.h"
#include "veskstub/protocol/transport.h"

// What the connection calls upward: the dispatcher.
class connection_events : public interrupt_listener
{
public:
  // Input is waiting on the connection: read one packet and answer it.
  virtual void serve_packet () = 0;
  // A debugger connected over TCP; stop events must wait until it has
  // chosen all-stop or non-stop mode.
  virtual void accepted () = 0;

protected:
  ~connection_events () = default;
};

class debugger_connection
{
public:
  // Decides the kind of connection COMM names ("stdio" or "-", "HOST:PORT",
  // or a device path) before any program is started: for TCP it binds and
  // listens, a device is opened, so that a bad COMM ends the start-up.
  // Prepares the session record too.  Raises on failure.
  debugger_connection (const char *comm, connection_events &events);
  ~debugger_connection ();

  debugger_connection (const debugger_connection &) = delete;
  debugger_connection &operator= (const debugger_connection &) = delete;

  // At the top of every session-loop cycle: registers the connection, or
  // the listening socket whose accept registers it.
  void open ();
  // When the debugger is gone: the connection is unregistered and closed,
  // and what it had buffered dropped.
  void close ();

  bool is_up () const { return m_conn != nullptr; }
  bool is_stdio () const { return m_kind == kind::stdio; }
  // Whether another debugger can ever come after this one: not over
  // standard input and output, whose end is final.
  bool can_reopen () const { return m_kind != kind::stdio; }
  // Whether the connection never loses bytes (TCP and standard input and
  // output, not a device), so that acknowledgements may be switched off.
  bool is_reliable () const { return m_kind != kind::device; }

  // Acknowledgements off for the rest of the connected debugger's
  // connection (or on again); every connection starts with them on, since
  // each gets a framer of its own.  Without a debugger there is nothing to
  // switch.
  void set_noack_mode (bool on);
  bool noack_mode () const;

  // The framer's operations on the connected debugger (see framer.h).
  // Without one, reads fail and so do writes, except to standard output.
  int putpkt (const char *buf);
  int putpkt_counted (const char *buf, int count);
  int putpkt_notification (const char *buf);
  int getpkt (char *buf);

private:
  enum class kind
  {
    stdio,
    tcp,
    device,
  };

  static void handle_serial_event (int err, void *self);
  static void handle_accept_event (int err, void *self);
  static void readchar_callback (void *self);

  void take (std::unique_ptr<connection> conn);
  void serve ();
  void sync_readchar_timer ();
  // The framer of the connected debugger, or the one over no_connection.
  framer &framing () { return m_framer ? *m_framer : m_idle_framer; }
  int after (int result);

  std::string m_comm;
  kind m_kind;
  connection_events &m_events;
  // The socket listened on (TCP); with --once it closes at the first
  // accept.
  std::unique_ptr<tcp_listener> m_listener;
  // The device opened at start-up; the first connection takes it over.
  std::unique_ptr<serial_device> m_prepared_device;

  no_connection m_none;
  framer m_idle_framer;
  std::unique_ptr<connection> m_conn;
  std::unique_ptr<framer> m_framer;
  std::optional<interrupt_watch> m_watch;

  // A packet handler runs: the re-dispatch timer is set when it returns.
  bool m_serving = false;
  // Pending zero-delay timer that comes back to buffered bytes, or -1.
  int m_readchar_timer = -1;
};

#endif
