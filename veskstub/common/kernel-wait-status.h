// A status as waitpid returns it, decoded by name: exited, killed by a
// signal, or stopped, and for a stop its signal and the ptrace event the
// kernel packs above it.  The Linux target keeps these per LWP until it
// turns them into a target_waitstatus; the raw int goes back only to the
// kernel's own calls.
#ifndef VESKSTUB_COMMON_KERNEL_WAIT_STATUS_H
#define VESKSTUB_COMMON_KERNEL_WAIT_STATUS_H

#include <string>

class kernel_wait_status
{
public:
  // Zero reads as "exited with code 0": what a status nobody collected yet
  // holds.
  constexpr kernel_wait_status () = default;
  constexpr explicit kernel_wait_status (int raw) : m_raw (raw) {}

  int raw () const { return m_raw; }

  bool exited () const;
  bool signalled () const;
  bool stopped () const;
  // It is gone: exited or killed.
  bool ended () const { return exited () || signalled (); }

  int exit_code () const;
  int term_signal () const;
  // The stop signal as the kernel gives it; a system-call stop reads as
  // SIGTRAP | 0x80.
  int stop_signal () const;
  // A stop with exactly this signal.
  bool stopped_by (int host_signal) const;

  // PTRACE_EVENT_* of an event stop, 0 for any other status.
  int ptrace_event () const;
  // A system-call stop (PTRACE_O_TRACESYSGOOD).
  bool syscall_stop () const;
  // A stop the architecture may have caused with a breakpoint instruction.
  bool maybe_breakpoint () const;

  // "Stopped (signal) (SIGTRAP)", "Exited (0)"...; for debug output.
  std::string to_string () const;

  bool operator== (const kernel_wait_status &) const = default;

private:
  int m_raw = 0;
};

#endif
