// Turning the debugger's resume requests into ptrace resumes of single
// LWPs: a thread with an unreported event is never resumed, and signals
// that cannot be delivered yet are queued on the LWP.  Also the interrupt
// request and the asynchronous (non-stop) mode.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/print-utils.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/event-pipe.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

bool
request_addresses (const thread_resume &request, const thread_info *thread)
{
  ptid_t ptid = request.thread;
  return ptid == minus_one_ptid || ptid == thread->id
	 || (ptid.pid () == thread->id.pid ()
	     && (ptid.is_pid () || ptid.lwp () == -1));
}

bool
has_unreported_fork (const lwp_info *lwp)
{
  const lwp_info *rel = lwp->fork_relative;
  return rel != nullptr && rel->has_pending_status ()
	 && (rel->waitstatus.kind () == TARGET_WAITKIND_FORKED
	     || rel->waitstatus.kind () == TARGET_WAITKIND_VFORKED);
}

// Whether ptrace failed because the LWP is gone (it left its tracing
// stop): then its exit is collected later and the failure is no error.
bool
check_ptrace_stopped_lwp_gone (lwp_info *lp)
{
  vesk_assert (lp->stopped ());
  return !vesk::linux_proc_pid_is_trace_stopped_nowarn
	    ((pid_t) lwpid_of (lp->thread));
}

void
linux_event_handler (int, void *data)
{
  linux_event_pipe_drain ();
  static_cast<linux_process_target *> (data)->report_target_event ();
}

} // namespace

void
linux_process_target::enqueue_pending_signal (lwp_info *lwp, int signal,
					      siginfo_t *info)
{
  pending_signal p;
  p.signal = signal;
  if (info != nullptr)
    p.info = *info;
  lwp->pending_signals.push_back (p);
}

bool
linux_process_target::lwp_signal_can_be_delivered (lwp_info *lwp)
{
  return lwp->collecting_fast_tracepoint
	 == fast_tpoint_collect_result::not_collecting;
}

void
linux_process_target::resume_one_lwp_throw (lwp_info *lwp, int step,
					     int signal, siginfo_t *info)
{
  if (!lwp->stopped ())
    return;
  vesk_assert (lwp->waitstatus.kind () == TARGET_WAITKIND_IGNORE);
  // While threads move out of jump pads, only those moving run.
  vesk_assert (!m_stabilizing_threads
	       || (lwp->collecting_fast_tracepoint
		   != fast_tpoint_collect_result::not_collecting));

  thread_info *thread = lwp->thread;
  process_info *proc = get_thread_process (thread);
  long lwpid = lwpid_of (thread);

  if (signal != 0
      && (lwp->has_pending_status () || !lwp->pending_signals.empty ()
	  || !lwp_signal_can_be_delivered (lwp)))
    {
      enqueue_pending_signal (lwp, signal, info);
      signal = 0;
    }

  if (lwp->has_pending_status ())
    {
      threads_debug_printf ("Not resuming lwp %ld (%s, stop %s); has pending "
			    "status\n", lwpid, step ? "step" : "continue",
			    lwp->stop_expected ? "expected" : "not expected");
      return;
    }

  scoped_restore_current_thread restore (thread);

  if (lwp->bp_reinsert != 0)
    {
      threads_debug_printf ("  pending reinsert at 0x%s\n",
			    paddress (lwp->bp_reinsert));
      if (supports_hardware_single_step ()
	  && lwp->collecting_fast_tracepoint
	     == fast_tpoint_collect_result::not_collecting)
	{
	  if (step == 0)
	    warning (_("BAD - reinserting but not stepping."));
	  if (lwp->suspended)
	    warning (_("BAD - reinserting and suspended(%d)."),
		     lwp->suspended);
	}
      step = maybe_hw_step (thread);
    }

  if (lwp->collecting_fast_tracepoint
      == fast_tpoint_collect_result::before_insn)
    threads_debug_printf ("lwp %ld wants to get out of fast tracepoint jump "
			  "pad (exit-jump-pad-bkpt)\n", lwpid);
  else if (lwp->collecting_fast_tracepoint
	   == fast_tpoint_collect_result::at_insn)
    {
      threads_debug_printf ("lwp %ld wants to get out of fast tracepoint "
			    "jump pad single-stepping\n", lwpid);
      if (!supports_hardware_single_step ())
	internal_error (__FILE__, __LINE__,
			"moving out of jump pad single-stepping not "
			"implemented on this target");
      step = 1;
    }

  if (!thread->while_stepping.empty ())
    {
      threads_debug_printf ("lwp %ld has a while-stepping action -> forcing "
			    "step.\n", lwpid);
      step = single_step (lwp);
    }

  if (proc->tdesc != nullptr && low_supports_breakpoints ())
    {
      lwp->stop_pc = current_pc (lwp);
      threads_debug_printf ("  %s from pc 0x%lx\n",
			    step ? "step" : "continue", (long) lwp->stop_pc);
    }

  if (!lwp->pending_signals.empty () && lwp_signal_can_be_delivered (lwp))
    {
      pending_signal &p = lwp->pending_signals.front ();
      signal = p.signal;
      if (p.info.si_signo != 0)
	vesk::ptrace_request (PTRACE_SETSIGINFO, lwpid, nullptr, &p.info);
      lwp->pending_signals.pop_front ();
    }

  threads_debug_printf ("Resuming lwp %ld (%s, signal %d, stop %s)\n", lwpid,
			step ? "step" : "continue", signal,
			lwp->stop_expected ? "expected" : "not expected");

  low_prepare_to_resume (lwp);
  regcache_invalidate_thread (thread);
  lwp->stepping = step;
  int request = step ? PTRACE_SINGLESTEP
		: !proc->syscalls_to_catch.empty () ? PTRACE_SYSCALL
		: PTRACE_CONT;
  vesk::ptrace_result r = vesk::ptrace_request (request, lwpid, nullptr,
						(void *) (long) signal);
  if (!r.ok ())
    {
      errno = r.error;
      perror_with_name ("resuming thread");
    }
  set_lwp_stopped (lwp, 0);
  lwp->stop_reason = TARGET_STOPPED_BY_NO_REASON;
  thread->at_first_stop = false;
}

void
linux_process_target::resume_one_lwp (lwp_info *lwp, int step, int signal,
				      siginfo_t *info)
{
  try
    {
      resume_one_lwp_throw (lwp, step, signal, info);
    }
  catch (const vesk_exception_error &)
    {
      if (!check_ptrace_stopped_lwp_gone (lwp))
	throw;
      // Its leader exited, or it was killed: count it as running, so that
      // its exit is collected like any other.
      set_lwp_stopped (lwp, 0);
      lwp->stop_reason = TARGET_STOPPED_BY_NO_REASON;
      lwp->drop_pending ();
    }
}

void
linux_process_target::proceed_one_lwp (thread_info *thread, lwp_info *except)
{
  lwp_info *lwp = get_thread_lwp (thread);
  if (lwp == except)
    return;
  long lwpid = lwpid_of (thread);
  threads_debug_printf ("proceed_one_lwp: lwp %ld\n", lwpid);

  if (!lwp->stopped ())
    {
      threads_debug_printf ("   LWP %ld already running\n", lwpid);
      return;
    }
  if (thread->last_resume_kind == resume_stop
      && thread->last_status.kind () != TARGET_WAITKIND_IGNORE
      && !moving_out_of_jump_pad (lwp))
    {
      threads_debug_printf ("   client wants LWP to remain %ld stopped\n",
			    lwpid);
      return;
    }
  if (lwp->has_pending_status ())
    {
      threads_debug_printf ("   LWP %ld has pending status, leaving "
			    "stopped\n", lwpid);
      return;
    }
  vesk_assert (lwp->suspended >= 0);
  if (lwp->suspended)
    {
      threads_debug_printf ("   LWP %ld is suspended\n", lwpid);
      return;
    }

  if (thread->last_resume_kind == resume_stop
      && lwp->pending_signals_to_report.empty ()
      && lwp->collecting_fast_tracepoint
	 == fast_tpoint_collect_result::not_collecting)
    {
      // The debugger asked for a stop we have not produced yet: run into
      // our SIGSTOP, which is then reported.
      threads_debug_printf ("Client wants LWP %ld to stop. Making sure it "
			    "has a SIGSTOP pending\n", lwpid);
      send_sigstop (lwp);
    }

  int step = 0;
  if (thread->last_resume_kind == resume_step)
    {
      threads_debug_printf ("   stepping LWP %ld, client wants it "
			    "stepping\n", lwpid);
      if (!supports_hardware_single_step () && supports_software_single_step ()
	  && !has_single_step_breakpoints (thread))
	{
	  scoped_restore_current_thread restore (thread);
	  single_step (lwp);
	}
      step = maybe_hw_step (thread);
    }
  else if (lwp->bp_reinsert != 0)
    {
      threads_debug_printf ("   stepping LWP %ld, reinsert set\n", lwpid);
      step = maybe_hw_step (thread);
    }
  resume_one_lwp (lwp, step, 0, nullptr);
}

thread_info *
linux_process_target::find_step_over_candidate ()
{
  return find_thread ([this] (thread_info *thread)
		      { return thread_needs_step_over (thread); });
}

void
linux_process_target::proceed_all_lwps ()
{
  if (low_supports_breakpoints ())
    if (thread_info *need = find_step_over_candidate ())
      {
	threads_debug_printf ("proceed_all_lwps: found thread %ld needing a "
			      "step-over\n", lwpid_of (need));
	start_step_over (get_thread_lwp (need));
	return;
      }
  threads_debug_printf ("Proceeding, no step-over needed\n");
  for_each_thread ([this] (thread_info *thread)
		   { proceed_one_lwp (thread, nullptr); });
}

int
linux_process_target::maybe_hw_step (thread_info *thread)
{
  if (supports_hardware_single_step ())
    return 1;
  // Software single-step: the breakpoints at the next PCs do the stepping.
  vesk_assert (has_single_step_breakpoints (thread));
  return 0;
}

int
linux_process_target::single_step (lwp_info *lwp)
{
  if (supports_hardware_single_step ())
    return 1;
  if (supports_software_single_step ())
    {
      regcache *regcache = get_thread_regcache (lwp->thread, 1);
      for (CORE_ADDR pc : low_get_next_pcs (regcache))
	set_single_step_breakpoint (pc, ptid_of (lwp->thread));
      return 0;
    }
  threads_debug_printf ("stepping is not implemented on this target");
  return 0;
}

bool
linux_process_target::thread_needs_step_over (thread_info *thread)
{
  lwp_info *lwp = get_thread_lwp (thread);
  long lwpid = lwpid_of (thread);
  if (get_thread_process (thread)->tdesc == nullptr)
    return false;
  if (!lwp->stopped ())
    {
      threads_debug_printf ("Need step over [LWP %ld]? Ignoring, not "
			    "stopped\n", lwpid);
      return false;
    }
  if (thread->last_resume_kind == resume_stop)
    {
      threads_debug_printf ("Need step over [LWP %ld]? Ignoring, should "
			    "remain stopped\n", lwpid);
      return false;
    }
  vesk_assert (lwp->suspended >= 0);
  if (lwp->suspended)
    {
      threads_debug_printf ("Need step over [LWP %ld]? Ignoring, "
			    "suspended\n", lwpid);
      return false;
    }
  if (lwp->has_pending_status ())
    {
      threads_debug_printf ("Need step over [LWP %ld]? Ignoring, has pending "
			    "status.\n", lwpid);
      return false;
    }

  scoped_restore_current_thread restore (thread);
  CORE_ADDR pc = get_pc (lwp);
  // The debugger moved the thread: the breakpoint it stopped on is not in
  // its way any more.
  if (pc != lwp->stop_pc)
    {
      threads_debug_printf ("Need step over [LWP %ld]? Cancelling, PC was "
			    "changed. Old stop_pc was 0x%s, PC is now 0x%s\n",
			    lwpid, paddress (lwp->stop_pc), paddress (pc));
      return false;
    }
  if (supports_software_single_step () && !lwp->pending_signals.empty ()
      && lwp_signal_can_be_delivered (lwp))
    {
      threads_debug_printf ("Need step over [LWP %ld]? Ignoring, has pending "
			    "signals.\n", lwpid);
      return false;
    }
  if (!code_breakpoint_inserted_at (pc) && !fast_tracepoint_jump_at (pc))
    {
      threads_debug_printf ("Need step over [LWP %ld]? No, no breakpoint "
			    "found at 0x%s\n", lwpid, paddress (pc));
      return false;
    }
  // A breakpoint the debugger wants to see: it will be hit and reported.
  if (client_condition_holds_at (pc) && client_commands_absent_at (pc))
    {
      threads_debug_printf ("Need step over [LWP %ld]? yes, but found VESK "
			    "breakpoint at 0x%s; skipping step over\n", lwpid,
			    paddress (pc));
      return false;
    }
  threads_debug_printf ("Need step over [LWP %ld]? yes, found breakpoint at "
			"0x%s\n", lwpid, paddress (pc));
  return true;
}

void
linux_process_target::start_step_over (lwp_info *lwp)
{
  thread_info *thread = lwp->thread;
  threads_debug_printf ("Starting step-over on LWP %ld.  Stopping all "
			"threads\n", lwpid_of (thread));
  stop_all_lwps (1, lwp);
  if (lwp->suspended != 0)
    internal_error (__FILE__, __LINE__, "LWP %ld suspended=%d\n",
		    lwpid_of (thread), lwp->suspended);
  threads_debug_printf ("Done stopping all threads for step-over.\n");

  // Every other thread is held, so none can run through the spot while
  // the breakpoint is out of memory.
  int step;
  {
    scoped_restore_current_thread restore (thread);
    CORE_ADDR pc = get_pc (lwp);
    lwp->bp_reinsert = pc;
    lift_breakpoints_at (pc);
    if (fast_tracepoint_jump_at (pc))
      lift_fast_tracepoint_jumps_at (pc);
    step = single_step (lwp);
  }
  resume_one_lwp (lwp, step, 0, nullptr);
  m_step_over_bkpt = ptid_of (thread);
}

bool
linux_process_target::finish_step_over (lwp_info *lwp)
{
  if (lwp->bp_reinsert == 0)
    return false;
  threads_debug_printf ("Finished step over.\n");
  scoped_restore_current_thread restore (lwp->thread);
  replant_breakpoints_at (lwp->bp_reinsert);
  if (fast_tracepoint_jump_at (lwp->bp_reinsert))
    replant_fast_tracepoint_jumps_at (lwp->bp_reinsert);
  lwp->bp_reinsert = 0;
  if (!supports_hardware_single_step ())
    {
      vesk_assert (has_single_step_breakpoints (current_thread));
      remove_single_step_breakpoints (current_thread);
    }
  m_step_over_bkpt = null_ptid;
  return true;
}

void
linux_process_target::unsuspend_all_lwps (lwp_info *except)
{
  for_each_thread ([&] (thread_info *thread)
    {
      lwp_info *lwp = get_thread_lwp (thread);
      if (lwp == except)
	return;
      lwp->suspended--;
      if (lwp->suspended < 0)
	internal_error (__FILE__, __LINE__, "unsuspend LWP %ld, suspended=%d\n",
			lwpid_of (thread), lwp->suspended);
    });
}

void
linux_process_target::set_resume_request (thread_info *thread,
					  thread_resume *resume, size_t n)
{
  lwp_info *lwp = get_thread_lwp (thread);
  long lwpid = lwpid_of (thread);

  for (size_t ndx = 0; ndx < n; ndx++)
    {
      if (!request_addresses (resume[ndx], thread))
	continue;

      if (resume[ndx].kind == resume_stop
	  && thread->last_resume_kind == resume_stop)
	{
	  threads_debug_printf ("already %s LWP %ld at VESK's request\n",
				thread->last_status.kind ()
				== TARGET_WAITKIND_STOPPED
				? "stopped" : "stopping", lwpid);
	  continue;
	}
      // A wildcard resume leaves threads that already run alone.
      if (resume[ndx].kind != resume_stop
	  && thread->last_resume_kind != resume_stop)
	{
	  threads_debug_printf ("already %s LWP %ld at VESK's request\n",
				thread->last_resume_kind == resume_step
				? "stepping" : "continuing", lwpid);
	  continue;
	}
      // The debugger has not seen the fork yet and would not know the
      // other side is running.
      if (has_unreported_fork (lwp))
	{
	  threads_debug_printf ("not resuming LWP %ld: has queued stop "
				"reply\n", lwpid);
	  continue;
	}
      if (m_events.stop_reply_queued (thread->id))
	{
	  threads_debug_printf ("not resuming LWP %ld: has queued stop "
				"reply\n", lwpid);
	  continue;
	}

      lwp->resume = &resume[ndx];
      thread->last_resume_kind = lwp->resume->kind;
      lwp->step_range_start = lwp->resume->step_range_start;
      lwp->step_range_end = lwp->resume->step_range_end;
      // A signal held back while the thread left a jump pad is the next
      // thing it reports.
      if (lwp->stopped () && !lwp->has_pending_status ()
	  && !lwp->pending_signals_to_report.empty ())
	{
	  threads_debug_printf ("Dequeueing deferred signal %d for LWP %ld, "
				"leaving status pending.\n",
				lwp->pending_signals_to_report.front ().signal,
				lwpid);
	  kernel_wait_status deferred;
	  dequeue_one_deferred_signal (lwp, &deferred);
	  lwp->keep_pending (deferred);
	}
      return;
    }
  lwp->resume = nullptr;
}

bool
linux_process_target::resume_status_pending (thread_info *thread)
{
  lwp_info *lwp = get_thread_lwp (thread);
  return lwp->resume != nullptr && thread_still_has_status_pending (thread);
}

void
linux_process_target::resume_one_thread (thread_info *thread,
					 bool leave_all_stopped)
{
  lwp_info *lwp = get_thread_lwp (thread);
  if (lwp->resume == nullptr)
    return;
  long lwpid = lwpid_of (thread);

  if (lwp->resume->kind == resume_stop)
    {
      threads_debug_printf ("resume_stop request for LWP %ld\n", lwpid);
      if (!lwp->stopped ())
	{
	  threads_debug_printf ("stopping LWP %ld\n", lwpid);
	  send_sigstop (lwp);
	}
      else
	{
	  // It may have stopped for something of ours the debugger never
	  // sees; the SIGSTOP makes the stop it asked for reportable.
	  threads_debug_printf ("already stopped LWP %ld\n", lwpid);
	  if (lwp->pending_signals_to_report.empty ())
	    send_sigstop (lwp);
	}
      lwp->resume = nullptr;
      thread->last_status.set_ignore ();
      return;
    }

  bool leave_pending = lwp->suspended || lwp->has_pending_status ()
		       || leave_all_stopped;
  if (lwp->resume->sig != 0)
    {
      siginfo_t info;
      siginfo_t *info_p = nullptr;
      // The same signal the thread stopped with: deliver it with its own
      // siginfo, not a made-up one.
      if (lwp->last_status.stopped_by (lwp->resume->sig)
	  && vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid, nullptr,
				   &info).ok ())
	info_p = &info;
      enqueue_pending_signal (lwp, lwp->resume->sig, info_p);
    }

  if (!leave_pending)
    {
      threads_debug_printf ("resuming LWP %ld\n", lwpid);
      proceed_one_lwp (thread, nullptr);
    }
  else
    threads_debug_printf ("leaving LWP %ld stopped\n", lwpid);

  thread->last_status.set_ignore ();
  lwp->resume = nullptr;
}

void
linux_process_target::resume (thread_resume *resume_info, size_t n)
{
  for_each_thread ([&] (thread_info *thread)
    { set_resume_request (thread, resume_info, n); });

  // In all-stop mode an unreported event is reported before anything
  // runs, so nothing is resumed at all.
  bool any_pending = !run_state ().non_stop
		     && find_thread ([this] (thread_info *thread)
			  { return resume_status_pending (thread); }) != nullptr;
  thread_info *need_step_over = nullptr;
  if (!any_pending && low_supports_breakpoints ())
    need_step_over = find_step_over_candidate ();
  bool leave_all_stopped = any_pending || need_step_over != nullptr;
  if (need_step_over != nullptr)
    threads_debug_printf ("Not resuming all, need step over\n");
  else if (any_pending)
    threads_debug_printf ("Not resuming, all-stop and found an LWP with "
			  "pending status\n");
  else
    threads_debug_printf ("Resuming, no pending status or step over "
			  "needed\n");

  for_each_thread ([&] (thread_info *thread)
    { resume_one_thread (thread, leave_all_stopped); });

  if (need_step_over != nullptr)
    start_step_over (get_thread_lwp (need_step_over));

  if (linux_event_pipe_open ())
    async_file_mark ();
}

void
linux_process_target::request_interrupt ()
{
  int pid = run_state ().signal_pid;
  // No process to interrupt: a signal to pid 0 or -1 would reach the
  // server's own group or everything it may signal.
  if (pid <= 0)
    return;
  // Like a terminal's interrupt, to the whole group the program leads;
  // a program that shares a group (an attached one, typically) gets it
  // alone, so that its group's other members, and never the server, are
  // left alone.
  pid_t group = getpgid (pid);
  if (group == pid && group != getpgrp ())
    ::kill (-pid, SIGINT);
  else
    ::kill (pid, SIGINT);
}

/* Asynchronous mode.  */

bool
linux_process_target::supports_non_stop ()
{
  return true;
}

bool
linux_process_target::async (bool enable)
{
  bool previous = linux_event_pipe_open ();
  threads_debug_printf ("linux_async (%d), previous=%d\n", enable, previous);
  if (previous == enable)
    return previous;

  sigset_t mask, saved;
  sigemptyset (&mask);
  sigaddset (&mask, SIGCHLD);
  sigprocmask (SIG_BLOCK, &mask, &saved);
  if (enable)
    {
      if (!linux_event_pipe_create ())
	{
	  sigprocmask (SIG_SETMASK, &saved, nullptr);
	  warning (_("creating event pipe failed."));
	  return previous;
	}
      add_file_handler (linux_event_pipe_read_fd (), linux_event_handler,
			this, "linux-low");
      // Events may already wait.
      linux_event_pipe_mark ();
    }
  else
    {
      delete_file_handler (linux_event_pipe_read_fd ());
      linux_event_pipe_close ();
    }
  sigprocmask (SIG_SETMASK, &saved, nullptr);
  return previous;
}

int
linux_process_target::start_non_stop (bool enable)
{
  async (enable);
  return linux_event_pipe_open () != enable ? -1 : 0;
}

void
linux_process_target::async_file_mark ()
{
  linux_event_pipe_mark ();
}

void
linux_process_target::handle_new_debugger_connection ()
{
  // The new debugger may want other events: every LWP gets its options
  // set again, a running one at its next stop.
  for_each_thread ([this] (thread_info *thread)
    {
      lwp_info *lwp = get_thread_lwp (thread);
      if (!lwp->stopped ())
	{
	  lwp->must_set_ptrace_flags = 1;
	  send_sigstop (lwp);
	  return;
	}
      process_info *proc = get_thread_process (thread);
      vesk::linux_enable_event_reporting ((pid_t) lwpid_of (thread),
					  wanted_ptrace_options (proc));
      lwp->must_set_ptrace_flags = 0;
    });
}

void
linux_process_target::set_event_reporting (const event_reporting &reporting)
{
  m_reporting = reporting;
}

int
linux_process_target::wanted_ptrace_options (const process_info *proc) const
{
  // Forks are always traced: a child that inherits planted breakpoints
  // must have them taken out before it runs, even when the debugger does
  // not follow it.  Execs are too: the new program has none of the old
  // one's breakpoints or threads, and a debugger that did not ask for exec
  // events (LLDB never does) still hears of it as a trap.
  int options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK
		| PTRACE_O_TRACEEXEC;
  // A started program goes with the server; an attached one is left alone.
  if (!proc->attached)
    options |= PTRACE_O_EXITKILL;
  if (m_reporting.fork_events)
    options |= PTRACE_O_TRACEFORK;
  if (m_reporting.vfork_events)
    options |= PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE;
  return options;
}

bool
linux_process_target::supports_fork_events ()
{
  return vesk::linux_supports_tracefork ();
}

bool
linux_process_target::supports_vfork_events ()
{
  return vesk::linux_supports_tracefork ();
}

bool
linux_process_target::supports_exec_events ()
{
  return vesk::linux_supports_traceexec ();
}
