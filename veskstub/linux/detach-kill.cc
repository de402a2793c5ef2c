// Releasing processes: detaching (each thread gets the signal it stopped
// with unless the debugger would have kept it), killing with every thread
// reaped, and forgetting a process (mourn).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "nat/eintr.h"
#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/linux/thread-db.h"
#include "veskstub/model/regcache.h"

// A step-over holds every other thread and has a breakpoint out of
// memory: it is brought to its end before anything is released.
void
linux_process_target::complete_ongoing_step_over ()
{
  if (m_step_over_bkpt == null_ptid)
    return;
  threads_debug_printf ("detach: step over in progress, finish it first\n");
  kernel_wait_status wstat;
  int ret = wait_for_event_filtered (minus_one_ptid, null_ptid, &wstat,
				     __WALL);
  vesk_assert (ret == -1);
  lwp_info *lwp = find_lwp_pid (m_step_over_bkpt);
  if (lwp != nullptr)
    {
      finish_step_over (lwp);
      vesk_assert (lwp->has_pending_status ());
      if (lwp->status_pending.stopped_by (SIGTRAP))
	{
	  thread_info *thread = lwp->thread;
	  if (thread->last_resume_kind != resume_step)
	    {
	      threads_debug_printf ("detach: discard step-over SIGTRAP\n");
	      lwp->drop_pending ();
	      resume_one_lwp (lwp, lwp->stepping, 0, nullptr);
	    }
	  else
	    threads_debug_printf ("detach: resume_step, not discarding "
				  "step-over SIGTRAP\n");
	}
    }
  m_step_over_bkpt = null_ptid;
  unsuspend_all_lwps (lwp);
}

namespace
{

// Takes every planted point out of PROC's memory; one that cannot be
// removed is left behind and the others still go.
void
lift_process_breakpoints (process_info *proc)
{
  thread_info *thread = find_thread_process (proc);
  if (thread == nullptr)
    return;
  scoped_restore_current_thread restore;
  switch_to_thread (thread);
  remove_all_breakpoints ();
}

} // namespace

void
linux_process_target::release_unreported_fork_child (lwp_info *child)
{
  thread_info *thread = child->thread;
  process_info *proc = get_thread_process (thread);
  lift_process_breakpoints (proc);
  pid_t pid = (pid_t) lwpid_of (thread);
  threads_debug_printf ("Detaching unreported fork child %d\n", (int) pid);
  vesk::ptrace_request (PTRACE_DETACH, pid, nullptr, nullptr);
  // Its records go; its breakpoints were only copies.
  mourn (proc);
}

int
linux_process_target::get_detach_signal (thread_info *thread)
{
  lwp_info *lp = get_thread_lwp (thread);
  const char *name = target_pid_to_str (ptid_of (thread));

  kernel_wait_status status;
  if (lp->has_pending_status ())
    status = lp->status_pending;
  else
    {
      // The debugger saw no signal for this thread: none to pass on.
      if (thread->last_status.kind () != TARGET_WAITKIND_STOPPED
	  || thread->last_status.sig () == VESK_SIGNAL_0)
	return 0;
      status = lp->last_status;
    }

  if (!status.stopped ())
    {
      threads_debug_printf ("GPS: lwp %s hasn't stopped: no pending signal\n",
			    name);
      return 0;
    }
  if (status.ptrace_event () != 0)
    {
      threads_debug_printf ("GPS: lwp %s had stopped with extended status: "
			    "no pending signal\n", name);
      return 0;
    }

  vesk_signal signo = vesk_signal_from_host (status.stop_signal ());
  if (m_reporting.program_signals_p && !m_reporting.program_signals[signo])
    {
      threads_debug_printf ("GPS: lwp %s had signal %s, but it is in nopass "
			    "state\n", name, vesk_signal_to_string (signo));
      return 0;
    }
  // Without a table, the signals a debugger uses itself stay with it.
  if (!m_reporting.program_signals_p
      && (signo == VESK_SIGNAL_TRAP || signo == VESK_SIGNAL_INT))
    {
      threads_debug_printf ("GPS: lwp %s had signal %s, but we don't know if "
			    "we should pass it. Default to not.\n", name,
			    vesk_signal_to_string (signo));
      return 0;
    }
  threads_debug_printf ("GPS: lwp %s has pending signal %s: delivering "
			"it.\n", name, vesk_signal_to_string (signo));
  return status.stop_signal ();
}

void
linux_process_target::detach_one_lwp (lwp_info *lwp)
{
  thread_info *thread = lwp->thread;
  pid_t lwpid = (pid_t) lwpid_of (thread);

  // The SIGSTOP we sent is still pending; a SIGCONT cancels it, or the
  // released thread would stop again on its own.
  if (lwp->stop_expected)
    {
      threads_debug_printf ("Sending SIGCONT to %s\n",
			    target_pid_to_str (ptid_of (thread)));
      vesk::tkill (lwpid, SIGCONT);
      lwp->stop_expected = 0;
    }

  int sig = get_detach_signal (thread);
  try
    {
      regcache_invalidate_thread (thread);
      low_prepare_to_resume (lwp);
    }
  catch (const vesk_exception_error &)
    {
      if (vesk::linux_proc_pid_is_trace_stopped_nowarn (lwpid))
	throw;
    }

  vesk::ptrace_result r = vesk::ptrace_request (PTRACE_DETACH, lwpid, nullptr,
						(void *) (long) sig);
  if (r.thread_gone ())
    {
      // Not in a tracing stop any more: it exited and is a zombie.
      int status;
      pid_t ret = vesk::waitpid (lwpid, &status, __WALL);
      if (ret == -1)
	warning (_("Couldn't reap LWP %d while detaching: %s"), (int) lwpid,
		 safe_strerror (errno));
      else if (!kernel_wait_status (status).ended ())
	warning (_("Reaping LWP %d while detaching returned unexpected "
		   "status 0x%x"), (int) lwpid, (unsigned) status);
    }
  else if (!r.ok ())
    error (_("Can't detach %s: %s"), target_pid_to_str (ptid_of (thread)),
	   safe_strerror (r.error));
  else
    threads_debug_printf ("PTRACE_DETACH (%s, %s, 0) (OK)\n",
			  target_pid_to_str (ptid_of (thread)),
			  strsignal (sig));
  delete_lwp (lwp);
}

int
linux_process_target::detach (process_info *proc)
{
  complete_ongoing_step_over ();
  stop_all_lwps (0, nullptr);
  stabilize_threads ();
  thread_db_detach (proc);

  // A released program that meets one of our breakpoint instructions
  // dies of the SIGTRAP.
  lift_process_breakpoints (proc);

  int pid = proc->pid;
  // The leader goes last: detaching it first would let the kernel report
  // its group's exit before the other threads are released.
  for_each_thread (pid, [&] (thread_info *thread)
    {
      if (lwpid_of (thread) != pid)
	detach_one_lwp (get_thread_lwp (thread));
    });
  if (lwp_info *leader = find_lwp_pid (ptid_t (pid)))
    detach_one_lwp (leader);

  // The kernel keeps a job-control stop in force while a process is
  // traced and puts released threads back into it; the process ran under
  // the debugger, so it runs on now as well.
  if (linux_process (proc)->job_stopped_at_attach)
    ::kill (pid, SIGCONT);

  mourn (proc);
  unstop_all_lwps (0, nullptr);
  return 0;
}

void
linux_process_target::kill_one_lwp (lwp_info *lwp)
{
  pid_t lwpid = (pid_t) lwpid_of (lwp->thread);
  const char *name = target_pid_to_str (ptid_of (lwp->thread));
  int err = vesk::tkill (lwpid, SIGKILL);
  threads_debug_printf ("LKL:  kill_lwp (SIGKILL) %s, 0, 0 (%s)\n", name,
			err != 0 ? safe_strerror (err) : "OK");
  // SIGKILL alone may leave a thread stopped at an event; PTRACE_KILL
  // resumes it into the kill.
  vesk::ptrace_result r = vesk::ptrace_request (PTRACE_KILL, lwpid);
  threads_debug_printf ("LKL:  PTRACE_KILL %s, 0, 0 (%s)\n", name,
			r.ok () ? "OK" : safe_strerror (r.error));
}

void
linux_process_target::kill_wait_lwp (lwp_info *lwp)
{
  ptid_t ptid = ptid_of (lwp->thread);
  pid_t lwpid = (pid_t) ptid.lwp ();
  threads_debug_printf ("kwl: killing lwp %d, for pid: %d\n", (int) lwpid,
			ptid.pid ());
  int wstat, res;
  do
    {
      kill_one_lwp (lwp);
      res = vesk::waitpid (lwpid, &wstat, 0);
      if (res == -1 && errno == ECHILD)
	res = vesk::waitpid (lwpid, &wstat, __WCLONE);
    }
  while (res > 0 && kernel_wait_status (wstat).stopped ());

  if (res < 0 && errno != ECHILD)
    perror_with_name ("kill_wait_lwp");
}

int
linux_process_target::kill (process_info *proc)
{
  int pid = proc->pid;
  stop_all_lwps (0, nullptr);

  // The other threads first: the kernel reports the leader's death only
  // once every other thread of its group is reaped.
  for_each_thread (pid, [&] (thread_info *thread)
    {
      if (lwpid_of (thread) == pid)
	{
	  threads_debug_printf ("lkop: is last of process %s\n",
				target_pid_to_str (ptid_of (thread)));
	  return;
	}
      kill_wait_lwp (get_thread_lwp (thread));
    });

  if (lwp_info *leader = find_lwp_pid (ptid_t (pid)))
    kill_wait_lwp (leader);
  else
    {
      // The leader exited before the others and we dropped it; its zombie
      // is still ours to reap now that the group is gone.
      threads_debug_printf ("lk_1: cannot find lwp for pid: %d\n", pid);
      int status;
      while (vesk::waitpid (pid, &status, __WALL) == pid
	     && kernel_wait_status (status).stopped ())
	;
    }

  mourn (proc);
  unstop_all_lwps (0, nullptr);
  return 0;
}

void
linux_process_target::mourn (process_info *proc)
{
  for_each_thread (proc->pid, [this] (thread_info *thread)
    { delete_lwp (get_thread_lwp (thread)); });
  thread_db_mourn (proc);
  if (linux_process_private *priv = linux_process (proc))
    {
      low_delete_process (priv->arch_private);
      priv->arch_private = nullptr;
    }
  proc->priv.reset ();
  remove_process (proc);
}

void
linux_process_target::join (int pid)
{
  int status, ret;
  do
    {
      ret = vesk::waitpid (pid, &status, 0);
      if (ret != -1 && kernel_wait_status (status).ended ())
	break;
    }
  while (ret != -1 || errno != ECHILD);
}
