// The connection to the debugger and the packet layer on top of it.
//
// The transport turns the COMM argument into a TCP listening socket, a
// serial device or the server's own standard input and output, reads bytes
// through a small read-ahead buffer, and notices the interrupt byte (0x03)
// while a program runs.  The framing layer sends and receives "$body#xx"
// packets with acknowledgement, run-length compression and notifications.
// The session loop opens and closes the connection; the packet dispatcher
// reads with getpkt and answers with putpkt.
#ifndef VESKSTUB_REMOTE_UTILS_H
#define VESKSTUB_REMOTE_UTILS_H

#include <cstddef>
#include <functional>

#include "veskstub/common/packet-size.h"

// What the layers above the connection let it call: the transport knows
// nothing of packets' meaning or of the target, and reaches them only
// through these.  One instance, reached through transport_config ().
struct transport_settings
{
  // Reads and answers one packet: 0 to keep serving, negative when the
  // connection is gone or an exit was requested.  Called whenever input is
  // available on the connection; the session loop binds it to the session
  // of the debugger being served.
  std::function<int ()> serial_event;
  // Runs after every packet that keeps the connection (the session layer
  // selects the debugger's general thread again).
  std::function<void ()> after_serial_event;
  // The debugger sent the interrupt byte (0x03).  WHILE_SENDING: it came
  // instead of the acknowledgement of a packet being sent.
  void (*interrupt) (bool while_sending) = nullptr;
  // A debugger connected over TCP; stop events must wait until it has
  // chosen all-stop or non-stop mode.
  void (*accepted) () = nullptr;
  // Raised when serial_event reports the end of the connection; the
  // session loop stops turning the event loop.
  bool stop_requested = false;
};

transport_settings &transport_config ();

// Ends the serving of the current connection once the running handler
// returns: the debugger went away or an exit was requested.
void request_event_loop_stop ();

// Called once at start-up, before any program is started: decides the kind
// of connection, and for TCP binds and listens.  Raises on failure.
void connection_prepare (const char *comm);
// Called at the top of every session-loop cycle: registers the connection,
// or the listening socket whose accept registers it.
void connection_open (const char *comm);
// Called when reading a packet fails.
void connection_close ();
bool connection_is_stdio ();
// Whether the connection never loses bytes (TCP and standard input and
// output, not a device), so that acknowledgements may be switched off.
bool connection_is_reliable ();
// Switches acknowledgements off for the rest of the connection (or on
// again); connection_open starts every connection with them on.
void set_noack_mode (bool on);
bool noack_mode ();
bool connection_is_up ();
// Whether another debugger can ever come after this one: not over standard
// input and output, whose end is final.
bool connection_can_reopen ();

// What one read of the connection may bring into the read-ahead buffer:
// room for most of a largest packet, so that a big "M" or "X" arrives in a
// couple of reads rather than eighteen.
constexpr int READAHEAD_SIZE = 16384;

// Next byte of the connection as 0..255, or -1 on end of file or error.
int readchar ();
// Read up to COUNT bytes from the connection (one read, made again when a
// signal interrupts it): the count, 0 at the end, -1 on error.
int raw_read (void *buf, int count);
// Write all COUNT bytes to the connection (standard output for stdio),
// finishing writes that a signal or a full buffer cut short: COUNT, or -1
// when the connection failed.
int raw_write (const void *buf, int count);

// The SIGIO interrupt machinery: an interrupt byte arriving while the
// program runs in all-stop mode is read by the signal handler.
void interrupt_signal_init ();
void interrupt_signal_allow ();
void interrupt_signal_block ();

// What the SIGIO handler prints for a read that failed or a byte other
// than 0x03, which it drops: "input_interrupt, count = %d c = %d " and
// "('%c')\n" or "('\\x%02x')\n".  Built by hand, without the standard I/O
// or allocation, since the handler runs inside the signal.
struct input_interrupt_text
{
  char text[64];
  size_t len;
};
input_interrupt_text format_input_interrupt (int count, unsigned char c);

// Send BUF (NUL-terminated, or COUNT bytes) as a packet and wait for its
// acknowledgement.  1 on success, -1 when the connection failed.
int putpkt (const char *buf);
int putpkt_counted (const char *buf, int count);
// Send a "%" notification; never acknowledged.
int putpkt_notification (const char *buf);
// Read one packet into BUF (PBUFSIZ + 1 bytes), acknowledging it.  Returns
// the body length, or -1 when the connection failed.
int getpkt (char *buf);

#endif
