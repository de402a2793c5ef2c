// Collecting the kernel's events: every waitpid status is pulled as soon as
// it is available and filtered into the LWP it belongs to (kept pending,
// translated, or consumed); a wait takes a pending event matching its
// filter, or sleeps until SIGCHLD brings one.
#include "veskstub/linux/event-collection.h"

#include <cerrno>
#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "nat/eintr.h"
#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"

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

/* Filtering one status.  */

void
linux_process_target::mark_lwp_dead (lwp_info *lwp, kernel_wait_status wstat)
{
  set_lwp_stopped (lwp, 1);
  lwp->keep_pending (wstat);
  if (wstat.exited ())
    lwp->waitstatus.set_exited (wstat.exit_code ());
  else
    lwp->waitstatus.set_signalled
      (vesk_signal_from_host (wstat.term_signal ()));
  lwp->stop_expected = 0;
}

lwp_info *
linux_process_target::filter_event (int lwpid, kernel_wait_status wstat)
{
  lwp_info *child = lwp_of_event (lwpid, wstat);
  if (child == nullptr)
    return nullptr;

  set_lwp_stopped (child, 1);
  child->last_status = wstat;
  if (wstat.ended ())
    return filter_lwp_end (child, wstat);
  if (!describe_process_at_stop (child))
    {
      // The start sequence consumes the exec traps itself.
      child->keep_pending (wstat);
      return child;
    }
  if (child->must_set_ptrace_flags)
    {
      process_info *proc = get_thread_process (child->thread);
      vesk::linux_enable_event_reporting (lwpid,
					  wanted_ptrace_options (proc));
      child->must_set_ptrace_flags = 0;
    }
  note_syscall_state (child, wstat);

  if (wstat.ptrace_event () != 0)
    {
      child->stop_pc = get_pc (child);
      if (handle_extended_wait (&child, wstat))
	return nullptr;
    }
  if (wstat.maybe_breakpoint ())
    {
      // Read from CHILD's process afresh: an exec replaced the record.
      if (!pc_readable (child))
	child->stop_pc = 0;
      else
	save_stop_reason (child);
    }
  if (wstat.stopped_by (SIGSTOP) && child->stop_expected
      && consume_expected_sigstop (child))
    return nullptr;

  child->keep_pending (wstat);
  return child;
}

lwp_info *
linux_process_target::lwp_of_event (int lwpid, kernel_wait_status wstat)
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

  // A new child whose first stop came before its parent's event.
  if (child == nullptr && wstat.stopped ())
    m_early_child_stops.remember (lwpid, wstat);
  return child;
}

lwp_info *
linux_process_target::filter_lwp_end (lwp_info *child,
				      kernel_wait_status wstat)
{
  threads_debug_printf ("LLFE: %ld exited.\n", lwpid_of (child->thread));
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

bool
linux_process_target::describe_process_at_stop (lwp_info *child)
{
  process_info *proc = get_thread_process (child->thread);
  if (proc->tdesc != nullptr)
    return true;
  if (!proc->attached)
    return false;
  scoped_restore_current_thread restore;
  switch_to_thread (child->thread);
  low_arch_setup ();
  return true;
}

void
linux_process_target::note_syscall_state (lwp_info *child,
					  kernel_wait_status wstat)
{
  // System-call stops come in pairs, entry then return; any other stop
  // leaves the call.
  if (wstat.syscall_stop ())
    child->syscall_state
      = child->syscall_state == TARGET_WAITKIND_SYSCALL_ENTRY
	? TARGET_WAITKIND_SYSCALL_RETURN : TARGET_WAITKIND_SYSCALL_ENTRY;
  else
    child->syscall_state = TARGET_WAITKIND_IGNORE;
}

bool
linux_process_target::consume_expected_sigstop (lwp_info *child)
{
  threads_debug_printf ("Expected stop.\n");
  child->stop_expected = 0;
  thread_info *thread = child->thread;
  if (thread->last_resume_kind == resume_stop)
    {
      threads_debug_printf ("LLW: resume_stop SIGSTOP caught for %s.\n",
			    target_pid_to_str (ptid_of (thread)));
      return false;
    }
  if (m_stopping_threads != NOT_STOPPING_THREADS)
    {
      threads_debug_printf ("LLW: SIGSTOP caught for %s "
			    "while stopping threads.\n",
			    target_pid_to_str (ptid_of (thread)));
      return true;
    }
  // Our stop arrived after the debugger resumed the thread.
  threads_debug_printf ("LLW: %s %s, 0, 0 (discard delayed SIGSTOP)\n",
			child->stepping ? "step" : "continue",
			target_pid_to_str (ptid_of (thread)));
  resume_one_lwp (child, child->stepping, 0, nullptr);
  return true;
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

/* Taking a pending event.  */

bool
linux_process_target::thread_still_has_status_pending (thread_info *thread)
{
  lwp_info *lp = get_thread_lwp (thread);
  if (!lp->has_pending_status ())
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
	  lp->drop_pending ();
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
  if (lp->has_pending_status () && !thread_still_has_status_pending (thread))
    {
      resume_one_lwp (lp, lp->stepping, 0, nullptr);
      return false;
    }
  return lp->has_pending_status ();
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
      if (requested != nullptr && requested->has_pending_status ()
	  && m_stopping_threads == NOT_STOPPING_THREADS
	  && requested->collecting_fast_tracepoint
	     != fast_tpoint_collect_result::not_collecting)
	{
	  enqueue_one_deferred_signal (requested, requested->take_pending ());
	  resume_one_lwp (requested, 0, 0, nullptr);
	}
      if (requested != nullptr && requested->has_pending_status ())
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
  *wstatp = event_child->take_pending ();
  switch_to_thread (event_child->thread);
  *lwpid = (int) lwpid_of (event_child->thread);
  return true;
}

/* Waiting.  */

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
      if (lp->stopped () && !lp->suspended && !lp->has_pending_status ()
	  && runs)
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
      if (leader_lp != nullptr && !leader_lp->stopped () && num > 1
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
  return lwp != nullptr && !lwp->stopped ();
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

bool
linux_process_target::wait_for_lwp_stop (long lwpid,
					 const scoped_block_signals &blocked)
{
  for (;;)
    {
      lwp_info *lwp = find_lwp_pid (ptid_t (lwpid));
      if (lwp == nullptr || lwp->stopped ())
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
      if (!get_thread_lwp (thread)->stopped ()
	  && lwpid_of (thread) != thread->id.pid ())
	running.push_back (lwpid_of (thread));
    });
  for_each_thread ([&] (thread_info *thread)
    {
      if (!get_thread_lwp (thread)->stopped ()
	  && lwpid_of (thread) == thread->id.pid ())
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
