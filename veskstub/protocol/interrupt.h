// The interrupt byte (0x03) that the debugger sends while a program runs
// in all-stop mode.  No packet is being read then, so the byte is taken by
// a SIGIO handler: the connection's descriptor raises SIGIO when it becomes
// readable, and SIGIO is unblocked only while a resume waits for the
// program to stop (the resume path allows it, the dispatcher blocks it
// again before reading the next packet).
#ifndef VESKSTUB_INTERRUPT_H
#define VESKSTUB_INTERRUPT_H

#include <cstddef>

// Told that the debugger sent the interrupt byte.  WHILE_SENDING: it came
// in place of the acknowledgement of a packet being sent.  The SIGIO
// handler calls it inside the signal.
class interrupt_listener
{
public:
  virtual void interrupt (bool while_sending) = 0;

protected:
  ~interrupt_listener () = default;
};

// At start-up: blocks SIGIO and installs its handler.
void interrupt_signal_init ();
// Unblocks SIGIO (if it is blocked) and blocks it again (if it is not).
void interrupt_signal_allow ();
void interrupt_signal_block ();

// While it lives, the SIGIO handler reads the interrupt byte from FD and
// tells LISTENER.  Makes this process the owner of FD's I/O signal.  One at
// a time: the connection being served.  SIGIO must be blocked when it ends.
class interrupt_watch
{
public:
  interrupt_watch (int fd, interrupt_listener &listener);
  ~interrupt_watch ();

  interrupt_watch (const interrupt_watch &) = delete;
  interrupt_watch &operator= (const interrupt_watch &) = delete;

private:
  friend void interrupt_signal_init ();
  // The SIGIO handler.
  static void handle_signal (int);

  int m_fd;
  interrupt_listener &m_listener;
};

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

#endif
