// The Linux target's construction and its one-time set-up.
#include "veskstub/linux/linux-low.h"

#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/event-pipe.h"

void
initialize_low ()
{
  vesk::linux_proc_init_warnings ();
  install_sigchld_handler ();
  // Without ptrace (a sandbox, user-mode emulation) the server still
  // serves a debugger: no event option is then used, and starting and
  // attaching fail with their own reasons when asked for.
  try
    {
      vesk::linux_check_ptrace_features ();
    }
  catch (const vesk_exception_error &ex)
    {
      threads_debug_printf ("ptrace option probe failed: %s\n", ex.what ());
    }
}

linux_process_target::linux_process_target (linux_target_events &events)
  : m_events (events)
{
}

void
linux_process_target::set_fast_tracepoint_agent (fast_tracepoint_agent *agent)
{
  m_agent = agent != nullptr ? agent : &m_absent_agent;
}
