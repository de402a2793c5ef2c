// Stopping every LWP with the SIGSTOP protocol and letting them run
// again: the server holds the threads this way to step one over a
// breakpoint, to report an all-stop event, and around memory accesses in
// non-stop mode.
#include <cerrno>
#include <csignal>

#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"

void
linux_process_target::send_sigstop (lwp_info *lwp)
{
  int pid = (int) lwpid_of (lwp->thread);
  // One SIGSTOP in flight is enough; a second would stop the thread again
  // after we collected the first.
  if (lwp->stop_expected)
    {
      threads_debug_printf ("Have pending sigstop for lwp %d\n", pid);
      return;
    }
  threads_debug_printf ("Sending sigstop to lwp %d\n", pid);
  lwp->stop_expected = 1;
  int err = vesk::tkill (pid, SIGSTOP);
  if (err == ENOSYS)
    {
      errno = err;
      perror_with_name ("tkill");
    }
}

void
linux_process_target::stop_all_lwps (int suspend, lwp_info *except)
{
  vesk_assert (m_stopping_threads == NOT_STOPPING_THREADS);
  threads_debug_printf ("stop_all_lwps (%s, except=%s)\n",
			suspend ? "stop-and-suspend" : "stop",
			except != nullptr
			? target_pid_to_str (ptid_of (except->thread)) : "none");

  m_stopping_threads = suspend ? STOPPING_AND_SUSPENDING_THREADS
		       : STOPPING_THREADS;
  try
    {
      for_each_thread ([&] (thread_info *thread)
	{
	  lwp_info *lwp = get_thread_lwp (thread);
	  if (lwp == except)
	    return;
	  if (suspend)
	    {
	      lwp->suspended++;
	      if (lwp->suspended > 4)
		threads_debug_printf ("LWP %ld has a suspiciously high suspend "
				      "count, suspended=%d\n",
				      lwpid_of (thread), lwp->suspended);
	    }
	  if (!lwp->stopped ())
	    send_sigstop (lwp);
	});
      wait_for_sigstop ();
    }
  catch (...)
    {
      m_stopping_threads = NOT_STOPPING_THREADS;
      throw;
    }
  m_stopping_threads = NOT_STOPPING_THREADS;
  threads_debug_printf ("stop_all_lwps done, setting stopping_threads "
			"back to !stopping\n");
}

void
linux_process_target::unstop_all_lwps (int unsuspend, lwp_info *except)
{
  if (except != nullptr)
    threads_debug_printf ("unstopping all lwps, except=(LWP %ld)\n",
			  lwpid_of (except->thread));
  else
    threads_debug_printf ("unstopping all lwps\n");

  for_each_thread ([&] (thread_info *thread)
    {
      lwp_info *lwp = get_thread_lwp (thread);
      if (unsuspend && lwp != except)
	{
	  lwp->suspended--;
	  if (lwp->suspended < 0)
	    internal_error (__FILE__, __LINE__,
			    "unsuspend LWP %ld, suspended=%d\n",
			    lwpid_of (thread), lwp->suspended);
	}
      proceed_one_lwp (thread, except);
    });
  threads_debug_printf ("unstop_all_lwps done\n");
}

// In non-stop mode the threads around the memory may be running: they are
// held (frozen, so that no event of theirs moves them) for the access.
int
linux_process_target::prepare_to_access_memory ()
{
  if (run_state ().non_stop)
    pause_all (true);
  return 0;
}

void
linux_process_target::done_accessing_memory ()
{
  if (run_state ().non_stop)
    unpause_all (true);
}

void
linux_process_target::pause_all (bool freeze)
{
  stop_all_lwps (freeze, nullptr);
}

void
linux_process_target::unpause_all (bool unfreeze)
{
  unstop_all_lwps (unfreeze, nullptr);
}
