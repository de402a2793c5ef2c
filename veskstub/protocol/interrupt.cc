// The SIGIO handler and the signal mask around it.
#include "veskstub/protocol/interrupt.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/protocol/session-record.h"

namespace {

// The watch the handler serves.  A signal handler reaches nothing but
// globals; the watch sets and clears it, with SIGIO blocked whenever a
// connection ends.
interrupt_watch *volatile armed_watch = nullptr;

bool sigio_allowed = false;

// Everything below runs inside the SIGIO handler: only write(2) of bytes
// at hand, and text built by hand without the standard I/O or allocation.

template<size_t N>
void
signal_safe_print (const char (&text)[N])
{
  vesk::write_all (STDERR_FILENO, text, N - 1);
}

char *
append_text (char *p, const char *text)
{
  while (*text != '\0')
    *p++ = *text++;
  return p;
}

char *
append_decimal (char *p, long value)
{
  unsigned long magnitude = value < 0 ? 0ul - (unsigned long) value
				      : (unsigned long) value;
  if (value < 0)
    *p++ = '-';
  char digits[20];
  int n = 0;
  do
    {
      digits[n++] = (char) ('0' + magnitude % 10);
      magnitude /= 10;
    }
  while (magnitude != 0);
  while (n > 0)
    *p++ = digits[--n];
  return p;
}

void
set_sigio_blocked (bool blocked)
{
  sigset_t set;
  sigemptyset (&set);
  sigaddset (&set, SIGIO);
  sigprocmask (blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  sigio_allowed = !blocked;
}

} // namespace

// Tests with a zero-timeout select that the connection is really readable,
// then takes exactly one byte.
void
interrupt_watch::handle_signal (int)
{
  int saved_errno = errno;
  interrupt_watch *watch = armed_watch;
  int fd = watch != nullptr ? watch->m_fd : -1;
  fd_set readset;
  FD_ZERO (&readset);
  if (fd >= 0 && fd < FD_SETSIZE)
    {
      FD_SET (fd, &readset);
      timeval immediately = { 0, 0 };
      if (select (fd + 1, &readset, nullptr, nullptr, &immediately) > 0)
	{
	  unsigned char c = 0;
	  int cc = vesk::read (fd, &c, 1);
	  if (cc == 1)
	    session_record_signal_byte (c);
	  if (cc == 1 && c == '\003')
	    watch->m_listener.interrupt (false);
	  else if (cc == 0)
	    signal_safe_print ("client connection closed\n");
	  else
	    {
	      input_interrupt_text msg = format_input_interrupt (cc, c);
	      vesk::write_all (STDERR_FILENO, msg.text, msg.len);
	    }
	}
    }
  errno = saved_errno;
}

interrupt_watch::interrupt_watch (int fd, interrupt_listener &listener)
  : m_fd (fd), m_listener (listener)
{
  fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_ASYNC);
  fcntl (fd, F_SETOWN, getpid ());
  armed_watch = this;
}

interrupt_watch::~interrupt_watch ()
{
  if (armed_watch == this)
    armed_watch = nullptr;
}

void
interrupt_signal_init ()
{
  set_sigio_blocked (true);
  struct sigaction action {};
  action.sa_handler = interrupt_watch::handle_signal;
  sigemptyset (&action.sa_mask);
  sigaction (SIGIO, &action, nullptr);
}

void
interrupt_signal_allow ()
{
  if (!sigio_allowed)
    set_sigio_blocked (false);
}

void
interrupt_signal_block ()
{
  if (sigio_allowed)
    set_sigio_blocked (true);
}

input_interrupt_text
format_input_interrupt (int count, unsigned char c)
{
  input_interrupt_text out;
  char *p = append_text (out.text, "input_interrupt, count = ");
  p = append_decimal (p, count);
  p = append_text (p, " c = ");
  p = append_decimal (p, c);
  if (c >= 0x20 && c < 0x7f)
    {
      p = append_text (p, " ('");
      *p++ = (char) c;
    }
  else
    {
      p = append_text (p, " ('\\x");
      p = pack_hex_byte (p, c);
    }
  p = append_text (p, "')\n");
  *p = '\0';
  out.len = p - out.text;
  return out;
}
