// Choosing the event to report: each collected stop is judged (the
// server's own traps and the signals passed quietly are consumed, the
// threads going on), the event is chosen among all pending ones and
// turned into the target_waitstatus the front end gets.
#include "veskstub/linux/event-selection.h"

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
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

// The LWP stopped inside the range the debugger is range-stepping.
bool
in_step_range (const lwp_info *lwp)
{
  return lwp->stop_pc >= lwp->step_range_start
	 && lwp->stop_pc < lwp->step_range_end;
}

} // namespace

/* Judging one stop.  */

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
trap_facts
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
  if (w.syscall_stop () && !catching_syscall_p (event_child))
    {
      threads_debug_printf ("Ignored syscall for LWP %ld.\n",
			    lwpid_of (event_child->thread));
      resume_one_lwp (event_child, event_child->stepping, 0, nullptr);
      return false;
    }
  if (signal_passed_quietly (event_child, w))
    {
      pass_signal_on (event_child, w.stop_signal (), f.step_over_finished);
      return false;
    }
  if (trap_is_reported (event_child, f))
    return true;
  proceed_past_trap (event_child, f);
  return false;
}

// A signal the debugger said to pass without stopping: unless the
// debugger steps the thread, asked it to stop, or the signal may be a
// breakpoint, the program gets it at once.
bool
linux_process_target::signal_passed_quietly (lwp_info *event_child,
					     kernel_wait_status w)
{
  thread_info *thread = event_child->thread;
  int sig = w.stop_signal ();
  return thread->last_resume_kind != resume_step
	 && m_reporting.pass_signals[vesk_signal_from_host (sig)]
	 && !(sig == SIGSTOP && thread->last_resume_kind == resume_stop)
	 && !w.maybe_breakpoint ()
	 && event_child->waitstatus.kind () == TARGET_WAITKIND_IGNORE;
}

void
linux_process_target::pass_signal_on (lwp_info *event_child, int sig,
				      bool step_over_finished)
{
  long lwpid = lwpid_of (event_child->thread);
  threads_debug_printf ("Ignored signal %d for LWP %ld.\n", sig, lwpid);
  siginfo_t info;
  siginfo_t *info_p = nullptr;
  if (vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid, nullptr, &info).ok ())
    info_p = &info;
  if (step_over_finished)
    {
      // The others were held for the step-over; the signal waits its
      // turn behind any already queued.
      unsuspend_all_lwps (event_child);
      enqueue_pending_signal (event_child, sig, info_p);
      proceed_all_lwps ();
    }
  else
    resume_one_lwp (event_child, event_child->stepping, sig, info_p);
}

// A trap the server's own points do not explain, or one the debugger
// waits for (its step left the range, its watchpoint or breakpoint hit,
// a translated event).  The commands of a client breakpoint hit run here.
bool
linux_process_target::trap_is_reported (lwp_info *event_child,
					const trap_facts &f)
{
  thread_info *thread = event_child->thread;
  CORE_ADDR stop_pc = event_child->stop_pc;
  bool in_range = in_step_range (event_child);
  bool stray_step = event_child->stop_reason == TARGET_STOPPED_BY_SINGLE_STEP
		    && thread->last_resume_kind != resume_step;
  // Conditions and commands belong to a hit of the debugger's breakpoint:
  // a condition that does not hold is no hit, and its commands do not run.
  bool client_hit = f.bp_explains_trap && client_breakpoint_at (stop_pc)
		    && client_condition_holds_at (stop_pc);
  bool client_wants_stop = client_hit && client_commands_absent_at (stop_pc);
  if (client_hit)
    execute_breakpoint_commands (stop_pc);

  return !f.maybe_internal_trap
	 || (thread->last_resume_kind == resume_step && !in_range)
	 || event_child->stop_reason == TARGET_STOPPED_BY_WATCHPOINT
	 || (!in_range && !f.bp_explains_trap && !f.tracepoint_event
	     && !f.step_over_finished && !stray_step)
	 || client_wants_stop
	 || event_child->waitstatus.kind () != TARGET_WAITKIND_IGNORE;
}

// The trap was the server's own business: the thread goes on from where
// it stopped, and so does every other.
void
linux_process_target::proceed_past_trap (lwp_info *event_child,
					 const trap_facts &f)
{
  thread_info *thread = event_child->thread;
  CORE_ADDR stop_pc = event_child->stop_pc;
  if (f.bp_explains_trap)
    threads_debug_printf ("Hit a veskstub breakpoint.\n");
  if (f.step_over_finished)
    threads_debug_printf ("Step-over finished.\n");
  if (f.tracepoint_event)
    threads_debug_printf ("Tracepoint event.\n");
  if (in_step_range (event_child))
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
}

/* Reporting.  */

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
  int pid = collect_event (ptid, target_options, &w);
  if (pid <= 0)
    return report_no_event (pid, any_resumed, target_options, ourstatus);

  lwp_info *event_child = get_thread_lwp (current_thread);
  if (w.ended ())
    return report_lwp_end (event_child, w, ourstatus);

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

// The next event of a thread PTID covers: its LWP id (the thread made
// current), 0 when none came under WNOHANG, -1 when nothing runs.
int
linux_process_target::collect_event (ptid_t ptid,
				     target_wait_flags target_options,
				     kernel_wait_status *w)
{
  int options = ((target_options & TARGET_WNOHANG) ? WNOHANG : 0) | __WALL;
  if (m_step_over_bkpt == null_ptid)
    return wait_for_event (ptid, w, options);
  // Every other thread is held until the step-over ends.
  threads_debug_printf ("step_over_bkpt set [%s], doing a blocking wait\n",
			target_pid_to_str (m_step_over_bkpt));
  return wait_for_event (m_step_over_bkpt, w, options & ~WNOHANG);
}

ptid_t
linux_process_target::report_no_event (int pid, bool any_resumed,
				       target_wait_flags target_options,
				       target_waitstatus *ourstatus)
{
  if (pid == 0 || !any_resumed)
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
  threads_debug_printf ("wait_1 ret = null_ptid, "
			"TARGET_WAITKIND_NO_RESUMED\n");
  ourstatus->set_no_resumed ();
  return null_ptid;
}

// The current thread exited or was killed by a signal.
ptid_t
linux_process_target::report_lwp_end (lwp_info *event_child,
				      kernel_wait_status w,
				      target_waitstatus *ourstatus)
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

ptid_t
linux_process_target::report_event (ptid_t ptid, lwp_info *event_child,
				    kernel_wait_status w,
				    bool step_over_finished,
				    target_waitstatus *ourstatus)
{
  explain_report (event_child);
  if (supports_software_single_step ())
    hide_single_step_breakpoints (event_child);

  if (!m_stabilizing_threads)
    event_child = settle_threads_for_report (ptid, event_child, &w,
					     step_over_finished);
  else if (step_over_finished)
    unstop_all_lwps (1, event_child);

  thread_info *thread = event_child->thread;
  take_translated_event (event_child, ourstatus);
  translate_stop (event_child, w, ourstatus);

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

void
linux_process_target::explain_report (lwp_info *event_child)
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
}

// The debugger never sees our single-step breakpoints.
void
linux_process_target::hide_single_step_breakpoints (lwp_info *event_child)
{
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

// In all-stop mode the debugger takes a reported event as "every thread
// stopped"; which event it gets is chosen among all that are pending.
// Returns the LWP whose event is reported, its status in *W.
lwp_info *
linux_process_target::settle_threads_for_report (ptid_t ptid,
						 lwp_info *event_child,
						 kernel_wait_status *w,
						 bool step_over_finished)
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
      event_child->keep_pending (*w);
      select_event_lwp (&event_child);
      switch_to_thread (event_child->thread);
      *w = event_child->take_pending ();
    }
  // The debugger must not find a thread stopped inside a jump pad; the
  // one whose stop it gets stays where the stop happened.
  if (!run_state ().non_stop)
    stabilize_threads_except (event_child);
  return event_child;
}

// An event translated when it was collected (fork, exec, thread created,
// exit...) goes out as it is; any other starts as a plain stop.
void
linux_process_target::take_translated_event (lwp_info *event_child,
					     target_waitstatus *ourstatus)
{
  target_waitkind kind = event_child->waitstatus.kind ();
  if (kind == TARGET_WAITKIND_IGNORE)
    {
      ourstatus->set_stopped (VESK_SIGNAL_0);
      return;
    }
  // Once reported, a fork's two sides are on their own.
  if ((kind == TARGET_WAITKIND_FORKED || kind == TARGET_WAITKIND_VFORKED)
      && event_child->fork_relative != nullptr)
    {
      event_child->fork_relative->fork_relative = nullptr;
      event_child->fork_relative = nullptr;
    }
  *ourstatus = std::move (event_child->waitstatus);
  event_child->waitstatus.set_ignore ();
}

// A system-call stop reports the call; the stop the debugger asked for
// reports no signal; any other plain stop reports its signal.
void
linux_process_target::translate_stop (lwp_info *event_child,
				      kernel_wait_status w,
				      target_waitstatus *ourstatus)
{
  thread_info *thread = event_child->thread;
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
}

void
linux_process_target::select_event_lwp (lwp_info **orig_lp)
{
  thread_info *event_thread = nullptr;
  auto has_pending = [this] (thread_info *thread)
    {
      lwp_info *lp = get_thread_lwp (thread);
      return thread->last_status.kind () == TARGET_WAITKIND_IGNORE
	     && lp->has_pending_status ();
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
