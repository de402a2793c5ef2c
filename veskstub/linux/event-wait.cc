// Collecting the kernel's events: every waitpid status is pulled as soon as
// it is available and filtered into the LWP it belongs to (kept pending,
// translated, or consumed), then one event is chosen and turned into a
// target_waitstatus.  Also stopping all LWPs with the SIGSTOP protocol and
// letting them run again.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "nat/eintr.h"
#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/event-pipe.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/linux/thread-db.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

bool
lwp_resumed (const lwp_info *lwp)
{
  const thread_info *thread = lwp->thread;
  // A stop the debugger asked for and has not yet seen still counts: the
  // LWP is running until that stop is reported.
  return thread->last_resume_kind != resume_stop
	 || thread->last_status.kind () == TARGET_WAITKIND_IGNORE;
}

} // namespace

// Blocks every signal for the lifetime of the object; a SIGCHLD arriving
// meanwhile stays pending and ends the next sigsuspend.
class scoped_block_signals
{
public:
  scoped_block_signals ()
  {
    sigset_t all;
    sigfillset (&all);
    sigprocmask (SIG_BLOCK, &all, &m_saved);
  }
  ~scoped_block_signals () { sigprocmask (SIG_SETMASK, &m_saved, nullptr); }
  scoped_block_signals (const scoped_block_signals &) = delete;
  scoped_block_signals &operator= (const scoped_block_signals &) = delete;

  // Waits for a signal with the mask the server had, SIGCHLD always let
  // through.
  void suspend () const
  {
    sigset_t mask = m_saved;
    sigdelset (&mask, SIGCHLD);
    sigsuspend (&mask);
  }

private:
  sigset_t m_saved;
};

/* Filtering one status.  */

void
linux_process_target::mark_lwp_dead (lwp_info *lwp, kernel_wait_status wstat)
{
  lwp->status_pending_p = 1;
  lwp->status_pending = wstat;
  if (wstat.exited ())
    lwp->waitstatus.set_exited (wstat.exit_code ());
  else
    lwp->waitstatus.set_signalled (vesk_signal_from_host (wstat.term_signal ()));
  set_lwp_stopped (lwp, 1);
  lwp->stop_expected = 0;
}

lwp_info *
linux_process_target::filter_event (int lwpid, kernel_wait_status wstat)
{
  lwp_info *child = find_lwp_pid (ptid_t (lwpid));

  // A thread other than the leader exec'd after we deleted the leader
  // (it was a zombie): the kernel reports the exec with the leader's id.
  if (child == nullptr && wstat.ptrace_event () == PTRACE_EVENT_EXEC
      && find_process_pid (lwpid) != nullptr)
    {
      threads_debug_printf ("LLW: Re-adding thread group leader LWP %d"
			    "after exec.\n", lwpid);
      child = add_lwp (ptid_t (lwpid, lwpid));
      set_lwp_stopped (child, 1);
      switch_to_thread (child->thread);
    }

  if (child == nullptr)
    {
      // A new child whose first stop came before its parent's event.
      if (wstat.stopped ())
	m_stopped_pids.emplace_front (lwpid, wstat);
      return nullptr;
    }

  set_lwp_stopped (child, 1);
  child->last_status = wstat;

  if (wstat.ended ())
    {
      threads_debug_printf ("LLFE: %d exited.\n", lwpid);
      // It died in the middle of its step-over: the others wait for it.
      if (m_step_over_bkpt == ptid_of (child->thread)
	  && finish_step_over (child))
	unsuspend_all_lwps (child);
      int pid = ptid_of (child->thread).pid ();
      if (m_reporting.thread_events || num_lwps (pid) == 1)
	{
	  mark_lwp_dead (child, wstat);
	  return child;
	}
      delete_lwp (child);
      return nullptr;
    }

  process_info *proc = get_thread_process (child->thread);
  if (proc->tdesc == nullptr)
    {
      if (proc->attached)
	{
	  scoped_restore_current_thread restore;
	  switch_to_thread (child->thread);
	  low_arch_setup ();
	}
      else
	{
	  // The start sequence consumes the exec traps itself.
	  child->status_pending_p = 1;
	  child->status_pending = wstat;
	  return child;
	}
    }

  if (child->must_set_ptrace_flags)
    {
      vesk::linux_enable_event_reporting (lwpid,
					  wanted_ptrace_options (proc));
      child->must_set_ptrace_flags = 0;
    }

  if (wstat.syscall_stop ())
    child->syscall_state
      = child->syscall_state == TARGET_WAITKIND_SYSCALL_ENTRY
	? TARGET_WAITKIND_SYSCALL_RETURN : TARGET_WAITKIND_SYSCALL_ENTRY;
  else
    child->syscall_state = TARGET_WAITKIND_IGNORE;

  if (wstat.ptrace_event () != 0)
    {
      child->stop_pc = get_pc (child);
      if (handle_extended_wait (&child, wstat))
	return nullptr;
    }

  if (wstat.maybe_breakpoint ())
    {
      if (!low_supports_breakpoints () || proc->tdesc == nullptr)
	child->stop_pc = 0;
      else
	save_stop_reason (child);
    }

  if (wstat.stopped_by (SIGSTOP) && child->stop_expected)
    {
      threads_debug_printf ("Expected stop.\n");
      child->stop_expected = 0;
      thread_info *thread = child->thread;
      if (thread->last_resume_kind == resume_stop)
	threads_debug_printf ("LLW: resume_stop SIGSTOP caught for %s.\n",
			      target_pid_to_str (ptid_of (thread)));
      else if (m_stopping_threads != NOT_STOPPING_THREADS)
	{
	  threads_debug_printf ("LLW: SIGSTOP caught for %s "
				"while stopping threads.\n",
				target_pid_to_str (ptid_of (thread)));
	  return nullptr;
	}
      else
	{
	  // Our stop arrived after the debugger resumed the thread.
	  threads_debug_printf ("LLW: %s %s, 0, 0 (discard delayed SIGSTOP)\n",
				child->stepping ? "step" : "continue",
				target_pid_to_str (ptid_of (thread)));
	  resume_one_lwp (child, child->stepping, 0, nullptr);
	  return nullptr;
	}
    }

  child->status_pending_p = 1;
  child->status_pending = wstat;
  return child;
}

void
linux_process_target::save_stop_reason (lwp_info *lwp)
{
  CORE_ADDR pc = get_pc (lwp);
  CORE_ADDR sw_breakpoint_pc = pc - low_decr_pc_after_break ();
  scoped_restore_current_thread restore (lwp->thread);

  siginfo_t siginfo;
  if (vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid_of (lwp->thread),
			    nullptr, &siginfo).ok ()
      && siginfo.si_signo == SIGTRAP)
    {
      auto watch_or = [&] (target_stop_reason otherwise)
	{
	  if (!low_stopped_by_watchpoint ())
	    return otherwise;
	  lwp->stopped_data_address = low_stopped_data_address ();
	  return TARGET_STOPPED_BY_WATCHPOINT;
	};
      switch (siginfo.si_code)
	{
	case TRAP_BRKPT:
	  lwp->stop_reason = TARGET_STOPPED_BY_SW_BREAKPOINT;
	  break;
	case TRAP_HWBKPT:
	  lwp->stop_reason = watch_or (TARGET_STOPPED_BY_HW_BREAKPOINT);
	  break;
	case TRAP_TRACE:
	  lwp->stop_reason = watch_or (TARGET_STOPPED_BY_SINGLE_STEP);
	  break;
	default:
	  break;
	}
    }

  static const char *const reason_text[] = {
    nullptr, "software breakpoint", "hardware breakpoint",
    "hardware watchpoint", "trace"
  };
  if (lwp->stop_reason == TARGET_STOPPED_BY_SW_BREAKPOINT)
    {
      pc = sw_breakpoint_pc;
      if (low_decr_pc_after_break () != 0)
	low_set_pc (get_thread_regcache (lwp->thread, 1), pc);
    }
  if (lwp->stop_reason != TARGET_STOPPED_BY_NO_REASON)
    threads_debug_printf ("CSBB: %s stopped by %s\n",
			  target_pid_to_str (ptid_of (lwp->thread)),
			  reason_text[lwp->stop_reason]);
  lwp->stop_pc = pc;
}

/* Fork, vfork, clone, exec and vfork-done.  */

kernel_wait_status
linux_process_target::wait_for_new_child (long new_pid)
{
  for (auto it = m_stopped_pids.begin (); it != m_stopped_pids.end (); ++it)
    if (it->first == new_pid)
      {
	kernel_wait_status status = it->second;
	m_stopped_pids.erase (it);
	return status;
      }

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
  child->status_pending_p = 0;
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
      lwp->status_pending_p = 1;
      lwp->status_pending = status;
    }
  else if (m_reporting.thread_events)
    {
      lwp->waitstatus.set_thread_created ();
      lwp->status_pending_p = 1;
      lwp->status_pending = status;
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
  event_lwp->status_pending_p = 1;
  event_lwp->status_pending = wstat;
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
      event_lwp->status_pending_p = 1;
      event_lwp->status_pending = wstat;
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

/* Choosing an event.  */

bool
linux_process_target::thread_still_has_status_pending (thread_info *thread)
{
  lwp_info *lp = get_thread_lwp (thread);
  if (!lp->status_pending_p)
    return false;
  if (thread->last_resume_kind != resume_stop
      && (lp->stop_reason == TARGET_STOPPED_BY_SW_BREAKPOINT
	  || lp->stop_reason == TARGET_STOPPED_BY_HW_BREAKPOINT))
    {
      vesk_assert (lp->last_status.raw () != 0);
      CORE_ADDR pc = get_pc (lp);
      // The debugger moved the thread away from the breakpoint: the stop
      // there is no longer news.
      if (pc != lp->stop_pc)
	{
	  threads_debug_printf ("PC of %ld changed\n", lwpid_of (thread));
	  threads_debug_printf ("discarding pending breakpoint status\n");
	  lp->status_pending_p = 0;
	  return false;
	}
    }
  return true;
}

bool
linux_process_target::status_pending_p_callback (thread_info *thread,
						 ptid_t ptid)
{
  lwp_info *lp = get_thread_lwp (thread);
  if (!thread->id.matches (ptid)
      || !(lwp_resumed (lp) || moving_out_of_jump_pad (lp)))
    return false;
  if (lp->status_pending_p && !thread_still_has_status_pending (thread))
    {
      resume_one_lwp (lp, lp->stepping, 0, nullptr);
      return false;
    }
  return lp->status_pending_p != 0;
}

bool
linux_process_target::take_pending_event (ptid_t filter_ptid,
					  kernel_wait_status *wstatp,
					  int *lwpid)
{
  lwp_info *event_child = nullptr;
  if (filter_ptid == minus_one_ptid || filter_ptid.is_pid ())
    {
      thread_info *thread = find_thread_in_random ([&] (thread_info *t)
	{ return status_pending_p_callback (t, filter_ptid); });
      if (thread != nullptr)
	{
	  event_child = get_thread_lwp (thread);
	  threads_debug_printf ("Got a pending child %ld\n",
				lwpid_of (thread));
	}
    }
  else if (filter_ptid != null_ptid)
    {
      lwp_info *requested = find_lwp_pid (filter_ptid);
      // A signal that reached a thread on its way out of a jump pad waits
      // until it is out.
      if (requested != nullptr && requested->status_pending_p
	  && m_stopping_threads == NOT_STOPPING_THREADS
	  && requested->collecting_fast_tracepoint
	     != fast_tpoint_collect_result::not_collecting)
	{
	  enqueue_one_deferred_signal (requested, requested->status_pending);
	  requested->status_pending_p = 0;
	  requested->status_pending = kernel_wait_status ();
	  resume_one_lwp (requested, 0, 0, nullptr);
	}
      if (requested != nullptr && requested->status_pending_p)
	{
	  if (requested->suspended)
	    internal_error (__FILE__, __LINE__,
			    "requesting an event out of a suspended child?");
	  event_child = requested;
	}
    }
  if (event_child == nullptr)
    return false;

  threads_debug_printf ("Got an event from pending child %ld (%04x)\n",
			lwpid_of (event_child->thread),
			event_child->status_pending.raw ());
  *wstatp = event_child->status_pending;
  event_child->status_pending_p = 0;
  event_child->status_pending = kernel_wait_status ();
  switch_to_thread (event_child->thread);
  *lwpid = (int) lwpid_of (event_child->thread);
  return true;
}

void
linux_process_target::pull_all_events ()
{
  for (;;)
    {
      int raw = 0;
      errno = 0;
      int ret = vesk::waitpid (-1, &raw, __WALL | WNOHANG);
      threads_debug_printf ("LWFE: waitpid(-1, ...) returned %d, %s\n", ret,
			    errno != 0 ? safe_strerror (errno) : "ERRNO-OK");
      if (ret <= 0)
	return;
      kernel_wait_status wstat (raw);
      threads_debug_printf ("LLW: waitpid %ld received %s\n", (long) ret,
			    wstat.to_string ().c_str ());
      filter_event (ret, wstat);
    }
}

void
linux_process_target::resume_stopped_resumed_lwps ()
{
  for_each_thread ([this] (thread_info *thread)
    {
      lwp_info *lp = get_thread_lwp (thread);
      // A thread moving out of a jump pad runs for the server, whatever the
      // debugger was told: an event handled on the way (a clone) must not
      // leave it short of the exit.
      bool runs = thread->last_status.kind () == TARGET_WAITKIND_IGNORE
		  || moving_out_of_jump_pad (lp);
      if (lp->stopped && !lp->suspended && !lp->status_pending_p && runs)
	{
	  int step = thread->last_resume_kind == resume_step
		     && supports_hardware_single_step ();
	  threads_debug_printf ("RSRL: resuming stopped-resumed LWP %s at "
				"0x%s: step=%d\n",
				target_pid_to_str (ptid_of (thread)),
				paddress (lp->stop_pc), step);
	  resume_one_lwp (lp, step, 0, nullptr);
	}
    });
}

void
linux_process_target::check_zombie_leaders ()
{
  for_each_process ([this] (process_info *proc)
    {
      if (proc->priv == nullptr)
	return;
      pid_t leader_pid = proc->pid;
      lwp_info *leader_lp = find_lwp_pid (ptid_t (leader_pid));
      int num = linux_process (proc)->num_lwps;
      if (debug_config ().debug)
	threads_debug_printf ("leader_pid=%d, leader_lp!=NULL=%d, "
			      "num_lwps=%d, zombie=%d\n", (int) leader_pid,
			      leader_lp != nullptr, num,
			      vesk::linux_proc_pid_is_zombie (leader_pid));
      // The leader of a group whose other threads live on: its exit (or
      // another thread's exec) is reported through the others.
      if (leader_lp != nullptr && !leader_lp->stopped && num > 1
	  && vesk::linux_proc_pid_is_zombie (leader_pid))
	{
	  threads_debug_printf ("CZL: Thread group leader %d zombie (it "
				"exited, or another thread execd).\n",
				(int) leader_pid);
	  delete_lwp (leader_lp);
	}
    });
}

bool
linux_process_target::any_running_in (ptid_t wait_ptid)
{
  if (wait_ptid == minus_one_ptid)
    return m_num_running > 0;
  if (wait_ptid.is_pid ())
    {
      process_info *proc = find_process_pid (wait_ptid.pid ());
      return proc != nullptr && proc->priv != nullptr
	     && linux_process (proc)->num_running > 0;
    }
  lwp_info *lwp = find_lwp_pid (wait_ptid);
  return lwp != nullptr && !lwp->stopped;
}

int
linux_process_target::wait_for_event_filtered (ptid_t wait_ptid,
					       ptid_t filter_ptid,
					       kernel_wait_status *wstatp,
					       int options)
{
  int lwpid;
  if (take_pending_event (filter_ptid, wstatp, &lwpid))
    return lwpid;

  // Signals stay blocked from here on: a SIGCHLD that arrives after the
  // last waitpid stays pending and ends the sigsuspend at once, so it is
  // never lost, and no wake-up costs more than the events it brings.
  scoped_block_signals blocked;
  for (;;)
    {
      pull_all_events ();
      if (m_stopping_threads == NOT_STOPPING_THREADS)
	resume_stopped_resumed_lwps ();
      if (filter_ptid != null_ptid
	  && take_pending_event (filter_ptid, wstatp, &lwpid))
	return lwpid;

      check_zombie_leaders ();
      if (!any_running_in (wait_ptid))
	{
	  threads_debug_printf ("LLW: exit (no unwaited-for LWP)\n");
	  return -1;
	}
      if (options & WNOHANG)
	{
	  threads_debug_printf ("WNOHANG set, no event found\n");
	  return 0;
	}
      threads_debug_printf ("sigsuspend'ing\n");
      blocked.suspend ();
    }
}

int
linux_process_target::wait_for_event (ptid_t ptid, kernel_wait_status *wstatp,
				      int options)
{
  return wait_for_event_filtered (ptid, ptid, wstatp, options);
}

void
linux_process_target::select_event_lwp (lwp_info **orig_lp)
{
  thread_info *event_thread = nullptr;
  auto has_pending = [this] (thread_info *thread)
    {
      lwp_info *lp = get_thread_lwp (thread);
      return thread->last_status.kind () == TARGET_WAITKIND_IGNORE
	     && lp->status_pending_p;
    };

  // A thread the debugger single-steps goes first: it would otherwise
  // report the step late, when the debugger no longer expects it.
  if (!run_state ().non_stop)
    {
      event_thread = find_thread ([&] (thread_info *thread)
	{
	  return thread->last_resume_kind == resume_step
		 && has_pending (thread);
	});
      if (event_thread != nullptr)
	threads_debug_printf ("SEL: Select single-step %s\n",
			      target_pid_to_str (ptid_of (event_thread)));
    }
  if (event_thread == nullptr)
    event_thread = find_thread_in_random (has_pending);
  if (event_thread != nullptr)
    *orig_lp = get_thread_lwp (event_thread);
}

/* The event, as the front end sees it.  */

bool
linux_process_target::catching_syscall_p (lwp_info *event_child)
{
  process_info *proc = get_thread_process (event_child->thread);
  if (proc->syscalls_to_catch.empty ())
    return false;
  if (proc->syscalls_to_catch[0] == -2)
    return true;
  int sysno;
  low_get_syscall_trapinfo (get_thread_regcache (event_child->thread, 1),
			    &sysno);
  threads_debug_printf ("get_syscall_trapinfo sysno %d\n", sysno);
  for (int wanted : proc->syscalls_to_catch)
    if (wanted == sysno)
      return true;
  return false;
}

// Steps over the program's own breakpoint instruction, finishes a
// step-over and runs the internal breakpoints' handlers: what the
// server's own points explain of this stop.
linux_process_target::trap_facts
linux_process_target::examine_trap (lwp_info *event_child,
				    kernel_wait_status w)
{
  trap_facts f;
  thread_info *thread = event_child->thread;
  int sig = w.stop_signal ();

  // The step-over stepped onto a breakpoint instruction that belongs to
  // the program (none of ours is planted there): skip it as the program's.
  if (m_step_over_bkpt != null_ptid
      && event_child->stop_reason == TARGET_STOPPED_BY_SW_BREAKPOINT
      && (event_child->stepping
	  || !single_step_breakpoint_inserted_at (event_child->stop_pc)))
    {
      CORE_ADDR pc = event_child->stop_pc;
      int kind = the_target->breakpoint_kind_from_current_state (&pc);
      int len = 0;
      sw_breakpoint_from_kind (kind, &len);
      event_child->stop_pc += len;
      low_set_pc (get_thread_regcache (thread, 1), event_child->stop_pc);
      threads_debug_printf ("step-over for %s executed software "
			    "breakpoint\n",
			    target_pid_to_str (ptid_of (thread)));
      if (!low_breakpoint_at (event_child->stop_pc))
	event_child->stop_reason = TARGET_STOPPED_BY_NO_REASON;
    }

  f.maybe_internal_trap
    = low_supports_breakpoints ()
      && (sig == SIGTRAP
	  || ((sig == SIGILL || sig == SIGSEGV)
	      && low_breakpoint_at (event_child->stop_pc)));
  if (f.maybe_internal_trap)
    {
      f.bp_explains_trap = code_breakpoint_inserted_at (event_child->stop_pc);
      if (f.bp_explains_trap)
	threads_debug_printf ("Hit a veskstub breakpoint.\n");
    }
  f.step_over_finished = finish_step_over (event_child);
  if (f.maybe_internal_trap)
    {
      run_internal_breakpoint_handlers (event_child->stop_pc);
      f.tracepoint_event = handle_tracepoints (event_child);
    }
  return f;
}

bool
linux_process_target::handle_tracepoints (lwp_info *event_child)
{
  if (m_tracepoint_stops == nullptr)
    return false;
  // Collection may stop the run, which pauses every thread: this one is
  // held where it is, its event still being handled.
  vesk_assert (event_child->suspended == 0);
  struct held_lwp
  {
    lwp_info *lwp;
    explicit held_lwp (lwp_info *l) : lwp (l) { lwp->suspended++; }
    ~held_lwp () { lwp->suspended--; }
  } held (event_child);
  thread_info *thread = event_child->thread;
  CORE_ADDR pc = event_child->stop_pc;
  bool event = m_tracepoint_stops->finish_while_step (thread, pc);
  event = m_tracepoint_stops->note_tracepoint_hit (thread, pc) || event;
  if (event)
    threads_debug_printf ("got a tracepoint event\n");
  return event;
}

// Whether the stop reaches the debugger; otherwise the LWP (or all of
// them) resumes here and the event is consumed.
bool
linux_process_target::event_is_wanted (lwp_info *event_child,
				       kernel_wait_status w,
				       const trap_facts &f)
{
  thread_info *thread = event_child->thread;

  if (w.syscall_stop () && !catching_syscall_p (event_child))
    {
      threads_debug_printf ("Ignored syscall for LWP %ld.\n",
			    lwpid_of (thread));
      resume_one_lwp (event_child, event_child->stepping, 0, nullptr);
      return false;
    }

  int sig = w.stop_signal ();
  if (thread->last_resume_kind != resume_step
      && m_reporting.pass_signals[vesk_signal_from_host (sig)]
      && !(sig == SIGSTOP && thread->last_resume_kind == resume_stop)
      && !w.maybe_breakpoint ()
      && event_child->waitstatus.kind () == TARGET_WAITKIND_IGNORE)
    {
      threads_debug_printf ("Ignored signal %d for LWP %ld.\n", sig,
			    lwpid_of (thread));
      siginfo_t info;
      siginfo_t *info_p = nullptr;
      if (vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid_of (thread),
				nullptr, &info).ok ())
	info_p = &info;
      if (f.step_over_finished)
	{
	  // The others were held for the step-over; the signal waits its
	  // turn behind any already queued.
	  unsuspend_all_lwps (event_child);
	  enqueue_pending_signal (event_child, sig, info_p);
	  proceed_all_lwps ();
	}
      else
	resume_one_lwp (event_child, event_child->stepping, sig, info_p);
      return false;
    }

  CORE_ADDR stop_pc = event_child->stop_pc;
  bool in_step_range = stop_pc >= event_child->step_range_start
		       && stop_pc < event_child->step_range_end;
  bool stray_step = event_child->stop_reason == TARGET_STOPPED_BY_SINGLE_STEP
		    && thread->last_resume_kind != resume_step;
  // Conditions and commands belong to a hit of the debugger's breakpoint:
  // a condition that does not hold is no hit, and its commands do not run.
  bool client_hit = f.bp_explains_trap && client_breakpoint_at (stop_pc)
		    && client_condition_holds_at (stop_pc);
  bool client_wants_stop = client_hit && client_commands_absent_at (stop_pc);
  if (client_hit)
    execute_breakpoint_commands (stop_pc);

  bool report = !f.maybe_internal_trap
		|| (thread->last_resume_kind == resume_step && !in_step_range)
		|| event_child->stop_reason == TARGET_STOPPED_BY_WATCHPOINT
		|| (!in_step_range && !f.bp_explains_trap
		    && !f.tracepoint_event && !f.step_over_finished
		    && !stray_step)
		|| client_wants_stop
		|| event_child->waitstatus.kind () != TARGET_WAITKIND_IGNORE;
  if (report)
    return true;

  if (f.bp_explains_trap)
    threads_debug_printf ("Hit a veskstub breakpoint.\n");
  if (f.step_over_finished)
    threads_debug_printf ("Step-over finished.\n");
  if (f.tracepoint_event)
    threads_debug_printf ("Tracepoint event.\n");
  if (in_step_range)
    threads_debug_printf ("Range stepping pc 0x%s [0x%s, 0x%s).\n",
			  paddress (stop_pc),
			  paddress (event_child->step_range_start),
			  paddress (event_child->step_range_end));
  if (low_supports_breakpoints ())
    low_set_pc (get_thread_regcache (thread, 1), stop_pc);
  if (f.step_over_finished)
    unsuspend_all_lwps (event_child);
  else if (supports_software_single_step ()
	   && has_single_step_breakpoints (thread))
    {
      stop_all_lwps (0, event_child);
      remove_single_step_breakpoints (thread);
      unstop_all_lwps (0, event_child);
    }
  threads_debug_printf ("proceeding all threads.\n");
  proceed_all_lwps ();
  return false;
}

ptid_t
linux_process_target::filter_exit_event (lwp_info *event_child,
					 target_waitstatus *ourstatus)
{
  thread_info *thread = event_child->thread;
  ptid_t ptid = ptid_of (thread);
  if (num_lwps (ptid.pid ()) > 1)
    {
      bool reported = m_reporting.thread_events;
      if (reported)
	ourstatus->set_thread_exited (ourstatus->exit_status ());
      else
	ourstatus->set_ignore ();
      // While threads move out of jump pads the end is kept for the next
      // report (stabilize_threads_except marks it again).
      if (!(reported && m_stabilizing_threads))
	delete_lwp (event_child);
    }
  return ptid;
}

ptid_t
linux_process_target::report_event (ptid_t ptid, lwp_info *event_child,
				    kernel_wait_status w,
				    bool step_over_finished,
				    target_waitstatus *ourstatus)
{
  if (event_child->waitstatus.kind () != TARGET_WAITKIND_IGNORE)
    threads_debug_printf ("LWP %ld: extended event with waitstatus %s\n",
			  lwpid_of (event_child->thread),
			  target_waitstatus_to_string
			    (event_child->waitstatus).c_str ());
  else if (event_child->thread->last_resume_kind == resume_step)
    threads_debug_printf (event_child->step_range_start
			  == event_child->step_range_end
			  ? "VESK wanted to single-step, reporting event.\n"
			  : "Out of step range, reporting event.\n");
  else if (event_child->stop_reason == TARGET_STOPPED_BY_WATCHPOINT)
    threads_debug_printf ("Stopped by watchpoint.\n");
  else
    threads_debug_printf ("Hit a non-veskstub trap event.\n");

  if (supports_software_single_step ())
    {
      // The debugger never sees our single-step breakpoints.
      stop_all_lwps (0, event_child);
      if (run_state ().non_stop)
	remove_single_step_breakpoints (event_child->thread);
      else
	for_each_thread ([] (thread_info *t)
	  {
	    if (has_single_step_breakpoints (t))
	      remove_single_step_breakpoints (t);
	  });
      unstop_all_lwps (0, event_child);
    }

  if (!m_stabilizing_threads)
    {
      if (!run_state ().non_stop)
	stop_all_lwps (0, nullptr);
      if (step_over_finished)
	{
	  if (!run_state ().non_stop)
	    unsuspend_all_lwps (event_child);
	  else
	    unstop_all_lwps (1, event_child);
	}
      if (ptid == minus_one_ptid)
	{
	  // Every thread with an event gets the same chance to be the one
	  // reported, so that none starves.
	  event_child->status_pending_p = 1;
	  event_child->status_pending = w;
	  select_event_lwp (&event_child);
	  switch_to_thread (event_child->thread);
	  event_child->status_pending_p = 0;
	  w = event_child->status_pending;
	}
      // The debugger must not find a thread stopped inside a jump pad; the
      // one whose stop it gets stays where the stop happened.
      if (!run_state ().non_stop)
	stabilize_threads_except (event_child);
    }
  else if (step_over_finished)
    unstop_all_lwps (1, event_child);

  thread_info *thread = event_child->thread;
  if (event_child->waitstatus.kind () != TARGET_WAITKIND_IGNORE)
    {
      target_waitkind kind = event_child->waitstatus.kind ();
      if ((kind == TARGET_WAITKIND_FORKED || kind == TARGET_WAITKIND_VFORKED)
	  && event_child->fork_relative != nullptr)
	{
	  event_child->fork_relative->fork_relative = nullptr;
	  event_child->fork_relative = nullptr;
	}
      *ourstatus = std::move (event_child->waitstatus);
      event_child->waitstatus.set_ignore ();
    }
  else
    ourstatus->set_stopped (VESK_SIGNAL_0);

  if (w.syscall_stop ())
    {
      int sysno;
      low_get_syscall_trapinfo (get_thread_regcache (thread, 1), &sysno);
      if (event_child->syscall_state == TARGET_WAITKIND_SYSCALL_RETURN)
	ourstatus->set_syscall_return (sysno);
      else
	ourstatus->set_syscall_entry (sysno);
    }
  else if (thread->last_resume_kind == resume_stop && w.stopped_by (SIGSTOP))
    ourstatus->set_stopped (VESK_SIGNAL_0);
  else if (w.stopped () && ourstatus->kind () == TARGET_WAITKIND_STOPPED)
    ourstatus->set_stopped (vesk_signal_from_host (w.stop_signal ()));

  vesk_assert (m_step_over_bkpt == null_ptid);
  threads_debug_printf ("wait_1 ret = %s, %d, %d\n",
			target_pid_to_str (ptid_of (thread)),
			(int) ourstatus->kind (),
			ourstatus->kind () == TARGET_WAITKIND_STOPPED
			? (int) ourstatus->sig () : 0);
  if (ourstatus->kind () == TARGET_WAITKIND_EXITED)
    return filter_exit_event (event_child, ourstatus);
  return ptid_of (thread);
}

ptid_t
linux_process_target::wait_1 (ptid_t ptid, target_waitstatus *ourstatus,
			      target_wait_flags target_options)
{
  threads_debug_printf ("wait_1: [%s]\n", target_pid_to_str (ptid));
  ourstatus->set_ignore ();

  bool any_resumed = m_num_running > 0
		     || find_thread ([this] (thread_info *t)
			  { return status_pending_p_callback (t, minus_one_ptid); })
			!= nullptr;

  kernel_wait_status w;
  int options = ((target_options & TARGET_WNOHANG) ? WNOHANG : 0) | __WALL;
  int pid;
  if (m_step_over_bkpt == null_ptid)
    pid = wait_for_event (ptid, &w, options);
  else
    {
      // Every other thread is held until the step-over ends.
      threads_debug_printf ("step_over_bkpt set [%s], doing a blocking "
			    "wait\n", target_pid_to_str (m_step_over_bkpt));
      pid = wait_for_event (m_step_over_bkpt, &w, options & ~WNOHANG);
    }

  if (pid == 0 || (pid == -1 && !any_resumed))
    {
      // Nothing runs that could report: a blocking wait would never end,
      // so it hears that nothing is resumed.
      if (!(target_options & TARGET_WNOHANG))
	{
	  ourstatus->set_no_resumed ();
	  return null_ptid;
	}
      threads_debug_printf ("wait_1 ret = null_ptid, "
			    "TARGET_WAITKIND_IGNORE\n");
      return null_ptid;
    }
  if (pid == -1)
    {
      threads_debug_printf ("wait_1 ret = null_ptid, "
			    "TARGET_WAITKIND_NO_RESUMED\n");
      ourstatus->set_no_resumed ();
      return null_ptid;
    }

  lwp_info *event_child = get_thread_lwp (current_thread);
  if (w.ended ())
    {
      if (w.exited ())
	{
	  ourstatus->set_exited (w.exit_code ());
	  threads_debug_printf ("wait_1 ret = %s, exited with retcode %d\n",
				target_pid_to_str (ptid_of (current_thread)),
				w.exit_code ());
	}
      else
	{
	  ourstatus->set_signalled (vesk_signal_from_host (w.term_signal ()));
	  threads_debug_printf ("wait_1 ret = %s, terminated with signal %d\n",
				target_pid_to_str (ptid_of (current_thread)),
				w.term_signal ());
	}
      event_child->waitstatus.set_ignore ();
      ptid_t event_ptid = ourstatus->kind () == TARGET_WAITKIND_EXITED
			  ? filter_exit_event (event_child, ourstatus)
			  : ptid_of (current_thread);
      // In all-stop mode the debugger takes any reported event as "every
      // thread stopped"; the other threads and processes must be.
      // Not while threads move out of jump pads: the others are stopped
      // already, and the moving ones must finish.
      if (!run_state ().non_stop && !m_stabilizing_threads
	  && ourstatus->kind () != TARGET_WAITKIND_IGNORE)
	stop_all_lwps (0, nullptr);
      return event_ptid;
    }

  trap_facts facts = examine_trap (event_child, w);
  if (defer_signal_in_jump_pad (event_child, w, facts))
    return null_ptid;
  if (event_child->collecting_fast_tracepoint
	!= fast_tpoint_collect_result::not_collecting
      && follow_jump_pad_exit (event_child, &w, &facts))
    {
      ourstatus->set_stopped (VESK_SIGNAL_0);
      threads_debug_printf ("wait_1 ret = %s, stopped while stabilizing "
			    "threads\n",
			    target_pid_to_str (ptid_of (event_child->thread)));
      return ptid_of (event_child->thread);
    }
  if (!event_is_wanted (event_child, w, facts))
    return null_ptid;
  return report_event (ptid, event_child, w, facts.step_over_finished,
		       ourstatus);
}

ptid_t
linux_process_target::wait (ptid_t ptid, target_waitstatus *ourstatus,
			    target_wait_flags target_options)
{
  bool async_p = linux_event_pipe_open ();
  if (async_p)
    linux_event_pipe_drain ();
  ptid_t event_ptid;
  do
    event_ptid = wait_1 (ptid, ourstatus, target_options);
  while ((target_options & TARGET_WNOHANG) == 0 && event_ptid == null_ptid
	 && ourstatus->kind () == TARGET_WAITKIND_IGNORE);
  if (async_p && (target_options & TARGET_WNOHANG) != 0
      && event_ptid != null_ptid)
    async_file_mark ();
  return event_ptid;
}

/* Stopping and restarting everything.  */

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

bool
linux_process_target::wait_for_lwp_stop (long lwpid,
					 const scoped_block_signals &blocked)
{
  for (;;)
    {
      lwp_info *lwp = find_lwp_pid (ptid_t (lwpid));
      if (lwp == nullptr || lwp->stopped)
	return true;
      process_info *proc = get_thread_process (lwp->thread);
      bool leader = lwpid == proc->pid;
      // A thread other than a leader always reports its stop or its exit,
      // and one that vanishes (another thread's exec took over the group)
      // ends the wait with an error: it can be waited for outright.  A
      // leader that exits before its threads reports nothing until they
      // are gone, so it is polled, looking at its state at each SIGCHLD.
      int raw;
      int ret = vesk::waitpid (lwpid, &raw, __WALL | (leader ? WNOHANG : 0));
      if (ret == lwpid)
	{
	  kernel_wait_status wstat (raw);
	  threads_debug_printf ("LLW: waitpid %ld received %s\n", lwpid,
				wstat.to_string ().c_str ());
	  filter_event (ret, wstat);
	  continue;
	}
      if (ret < 0)
	return false;
      if (linux_process (proc)->num_lwps > 1
	  && vesk::linux_proc_pid_is_zombie_nowarn (lwpid))
	return false;
      blocked.suspend ();
    }
}

void
linux_process_target::wait_for_sigstop ()
{
  ptid_t saved_tid = current_thread != nullptr ? ptid_of (current_thread)
		     : null_ptid;
  threads_debug_printf ("wait_for_sigstop: pulling events\n");

  // Each thread is waited for by its own id: waitpid (-1) makes the kernel
  // look at every traced thread on every call, which would make stopping
  // N threads cost N * N.  Leaders go last, since a leader that exited
  // reports nothing before its threads are gone.
  std::vector<long> running;
  for_each_thread ([&] (thread_info *thread)
    {
      if (!get_thread_lwp (thread)->stopped && lwpid_of (thread) != thread->id.pid ())
	running.push_back (lwpid_of (thread));
    });
  for_each_thread ([&] (thread_info *thread)
    {
      if (!get_thread_lwp (thread)->stopped && lwpid_of (thread) == thread->id.pid ())
	running.push_back (lwpid_of (thread));
    });
  {
    scoped_block_signals blocked;
    for (long lwpid : running)
      wait_for_lwp_stop (lwpid, blocked);
  }

  // Whatever is left (new children, vanished threads, zombie leaders) goes
  // through the general collection; the null filter leaves every event
  // pending and the call returns once no LWP is left running.
  kernel_wait_status wstat;
  int ret = wait_for_event_filtered (minus_one_ptid, null_ptid, &wstat,
				     __WALL);
  vesk_assert (ret == -1);

  lwp_info *saved = saved_tid != null_ptid ? find_lwp_pid (saved_tid)
		    : nullptr;
  if (saved != nullptr && thread_alive (saved_tid))
    switch_to_thread (saved->thread);
  else
    {
      threads_debug_printf ("Previously current thread died.\n");
      switch_to_thread (nullptr);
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
	  if (!lwp->stopped)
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

