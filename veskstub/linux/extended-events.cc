// Fork, vfork, clone, exec and vfork-done: the new child or thread gets
// its records (its first stop taken from the early stops or waited for),
// an exec replaces the process's records, and the parent keeps the
// translated event pending for the report.
#include "veskstub/linux/extended-events.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include "nat/eintr.h"
#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/linux/thread-db.h"

kernel_wait_status
linux_process_target::wait_for_new_child (long new_pid)
{
  if (std::optional<kernel_wait_status> early
	= m_early_child_stops.take ((int) new_pid))
    return *early;

  int raw;
  pid_t ret = vesk::waitpid (new_pid, &raw, __WALL);
  kernel_wait_status status (raw);
  if (ret == -1)
    perror_with_name ("waiting for new child");
  else if (ret != new_pid)
    warning (_("wait returned unexpected PID %d"), (int) ret);
  else if (!status.stopped ())
    warning (_("wait returned unexpected status 0x%x"), (unsigned) raw);
  return status;
}

lwp_info *
linux_process_target::new_fork_child (lwp_info *parent, long new_pid,
				      kernel_wait_status status)
{
  thread_info *parent_thr = parent->thread;
  threads_debug_printf ("HEW: Got fork event from LWP %ld, new child is %d\n",
			lwpid_of (parent_thr), (int) new_pid);
  process_info *parent_proc = get_thread_process (parent_thr);
  process_info *child_proc = add_linux_process (new_pid,
						parent_proc->attached);
  lwp_info *child = add_lwp (ptid_t (new_pid, new_pid));
  set_lwp_stopped (child, 1);
  child->last_status = status;
  child->must_set_ptrace_flags = 1;
  child->drop_pending ();
  thread_info *child_thr = child->thread;
  child_thr->last_resume_kind = resume_stop;
  child_thr->last_status.set_stopped (VESK_SIGNAL_0);

  if (holds_new_lwps (parent))
    {
      threads_debug_printf ("HEW: leaving child suspended\n");
      child->suspended = 1;
    }
  // Descriptions are never freed and the child has the parent's
  // registers; it shares the parent's.
  child_proc->tdesc = parent_proc->tdesc;
  copy_breakpoints_to_child (child_thr, parent_thr);
  low_new_fork (parent_proc, child_proc);
  return child;
}

// A clone or fork made while the others are held (stopped and suspended,
// PARENT stepping over a breakpoint, threads moving out of jump pads)
// starts held too: running, it would slip past what holds them.
bool
linux_process_target::holds_new_lwps (const lwp_info *parent) const
{
  return m_stopping_threads == STOPPING_AND_SUSPENDING_THREADS
	 || parent->bp_reinsert != 0 || m_stabilizing_threads;
}

void
linux_process_target::new_clone_lwp (lwp_info *parent, long new_lwpid,
				     kernel_wait_status status)
{
  thread_info *parent_thr = parent->thread;
  threads_debug_printf ("HEW: Got clone event from LWP %ld, new child is "
			"LWP %ld\n", lwpid_of (parent_thr), new_lwpid);
  lwp_info *lwp = add_lwp (ptid_t (ptid_of (parent_thr).pid (), new_lwpid));
  set_lwp_stopped (lwp, 1);
  lwp->last_status = status;
  thread_db_notice_clone (parent_thr, ptid_of (lwp->thread));
  if (holds_new_lwps (parent))
    lwp->suspended = 1;

  // A new thread starts with a SIGSTOP; anything else came first and the
  // SIGSTOP is still on its way.
  if (!status.stopped_by (SIGSTOP))
    {
      lwp->stop_expected = 1;
      lwp->keep_pending (status);
    }
  else if (m_reporting.thread_events)
    {
      lwp->waitstatus.set_thread_created ();
      lwp->keep_pending (status);
    }
}

int
linux_process_target::handle_exec_event (lwp_info **orig_event_lwp,
					 kernel_wait_status wstat)
{
  lwp_info *event_lwp = *orig_event_lwp;
  thread_info *event_thr = event_lwp->thread;
  threads_debug_printf ("HEW: Got exec event from LWP %ld\n",
			lwpid_of (event_thr));

  process_info *proc = get_thread_process (event_thr);
  std::vector<int> syscalls_to_catch = std::move (proc->syscalls_to_catch);
  // An attached process stays attached across its exec: at exit the
  // server must still detach from it rather than kill it.
  int attached = proc->attached;
  ptid_t event_ptid = ptid_of (event_thr);
  mourn (proc);
  switch_to_thread (nullptr);

  proc = add_linux_process (event_ptid.pid (), attached);
  event_lwp = add_lwp (event_ptid);
  event_thr = event_lwp->thread;
  vesk_assert (current_thread == event_thr);
  low_arch_setup ();

  event_lwp->waitstatus.set_execd (pid_to_exec_file (event_ptid.pid ()));
  set_lwp_stopped (event_lwp, 1);
  event_lwp->last_status = wstat;
  event_lwp->keep_pending (wstat);
  event_thr->last_resume_kind = resume_continue;
  event_thr->last_status.set_ignore ();
  event_lwp->syscall_state = TARGET_WAITKIND_SYSCALL_ENTRY;
  proc->syscalls_to_catch = std::move (syscalls_to_catch);
  *orig_event_lwp = event_lwp;
  return 0;
}

int
linux_process_target::handle_extended_wait (lwp_info **orig_event_lwp,
					    kernel_wait_status wstat)
{
  lwp_info *event_lwp = *orig_event_lwp;
  int event = wstat.ptrace_event ();
  vesk_assert (event_lwp->waitstatus.kind () == TARGET_WAITKIND_IGNORE);
  // Every event stop is inside a system call; the next system-call stop
  // is its return.
  event_lwp->syscall_state = TARGET_WAITKIND_SYSCALL_ENTRY;

  if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK
      || event == PTRACE_EVENT_CLONE)
    {
      unsigned long new_pid = 0;
      vesk::ptrace_request (PTRACE_GETEVENTMSG, lwpid_of (event_lwp->thread),
			    nullptr, &new_pid);
      kernel_wait_status status = wait_for_new_child ((long) new_pid);
      if (event == PTRACE_EVENT_CLONE)
	{
	  new_clone_lwp (event_lwp, (long) new_pid, status);
	  return 1;
	}
      lwp_info *child = new_fork_child (event_lwp, (long) new_pid, status);
      if (event == PTRACE_EVENT_FORK
	  && !m_reporting.fork_events)
	{
	  release_unreported_fork_child (child);
	  return 1;
	}
      ptid_t child_ptid ((int) new_pid, (long) new_pid);
      if (event == PTRACE_EVENT_FORK)
	event_lwp->waitstatus.set_forked (child_ptid);
      else
	event_lwp->waitstatus.set_vforked (child_ptid);
      event_lwp->keep_pending (wstat);
      event_lwp->fork_relative = child;
      child->fork_relative = event_lwp;
      return 0;
    }
  if (event == PTRACE_EVENT_VFORK_DONE)
    {
      event_lwp->waitstatus.set_vfork_done ();
      return 0;
    }
  if (event == PTRACE_EVENT_EXEC)
    return handle_exec_event (orig_event_lwp, wstat);
  internal_error (__FILE__, __LINE__, _("unknown ptrace event %d"), event);
}
