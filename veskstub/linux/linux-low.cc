// Installing the Linux target at start-up.
#include "veskstub/linux/linux-low.h"

#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/event-pipe.h"

void
initialize_low ()
{
  set_target (the_linux_target);
  vesk::linux_proc_init_warnings ();
  install_sigchld_handler ();
  initialize_low_arch ();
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
