// Decoding waitpid statuses.
#include "veskstub/common/kernel-wait-status.h"

#include <csignal>
#include <sys/wait.h>

#include "vesklib/common-utils.h"
#include "vesklib/signals.h"

namespace
{

// The stop signal of a system-call stop under PTRACE_O_TRACESYSGOOD.
const int syscall_sigtrap = SIGTRAP | 0x80;

} // namespace

bool kernel_wait_status::exited () const { return WIFEXITED (m_raw); }
bool kernel_wait_status::signalled () const { return WIFSIGNALED (m_raw); }
bool kernel_wait_status::stopped () const { return WIFSTOPPED (m_raw); }
int kernel_wait_status::exit_code () const { return WEXITSTATUS (m_raw); }
int kernel_wait_status::term_signal () const { return WTERMSIG (m_raw); }
int kernel_wait_status::stop_signal () const { return WSTOPSIG (m_raw); }

bool
kernel_wait_status::stopped_by (int host_signal) const
{
  return stopped () && stop_signal () == host_signal;
}

int
kernel_wait_status::ptrace_event () const
{
  // The kernel reports an event stop as a SIGTRAP stop with the event
  // number in the bits above the signal.
  return stopped_by (SIGTRAP) ? m_raw >> 16 : 0;
}

bool
kernel_wait_status::syscall_stop () const
{
  return stopped_by (syscall_sigtrap);
}

bool
kernel_wait_status::maybe_breakpoint () const
{
  return stopped_by (SIGTRAP) || stopped_by (SIGILL) || stopped_by (SIGSEGV);
}

std::string
kernel_wait_status::to_string () const
{
  if (stopped ())
    {
      if (syscall_stop ())
	return "Stopped (syscall)";
      return string_printf ("Stopped (signal) (%s)",
			    vesk_signal_to_name
			      (vesk_signal_from_host (stop_signal ())));
    }
  if (signalled ())
    return string_printf ("Terminated (%s)",
			  vesk_signal_to_name
			    (vesk_signal_from_host (term_signal ())));
  return string_printf ("Exited (%d)", exit_code ());
}
