// Threads inside fast-tracepoint jump pads.  A thread that stops in a pad
// holds the agent's collecting lock, or is about to execute the copy of the
// instruction the jump replaced; it must neither take a signal there nor
// be left there while the debugger looks at it.  Signals that arrive in a
// pad are deferred and reported once the thread is out; stabilize_threads
// moves every stopped thread out before the debugger sees a stop.
//
// Nothing here acts (or asks the kernel anything) while no in-process
// agent is loaded.
#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <vector>

#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/event-selection.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"

namespace
{

// The kernel keeps one instance of a standard signal pending, but queues
// every real-time one; deferral does the same.
const int first_realtime_signal = 32;

// A signal stop as waitpid would have reported it.
kernel_wait_status
stop_status_of_signal (int sig)
{
  return kernel_wait_status ((sig << 8) | 0x7f);
}

// Signals caused by the instruction at the PC: deferring them would only
// re-execute the instruction.
bool
synchronous_signal (int sig)
{
  return sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV;
}

// A stop for a signal, not a trap or a system-call stop.
bool
signal_stop (kernel_wait_status wstat)
{
  return wstat.stopped () && !wstat.stopped_by (SIGTRAP)
	 && !wstat.syscall_stop ();
}

// Clears a flag on every way out of a stabilization.
class scoped_flag
{
public:
  explicit scoped_flag (bool &flag) : m_flag (flag) { m_flag = true; }
  ~scoped_flag () { m_flag = false; }
  scoped_flag (const scoped_flag &) = delete;
  scoped_flag &operator= (const scoped_flag &) = delete;

private:
  bool &m_flag;
};

// THREAD's LWP, which stabilization may look at or move: stopped, and
// held by nothing else.
lwp_info *
stopped_unsuspended_lwp (thread_info *thread)
{
  lwp_info *lwp = get_thread_lwp (thread);
  if (lwp->suspended != 0)
    internal_error (__FILE__, __LINE__, "LWP %ld is suspended, suspended=%d\n",
		    lwpid_of (thread), lwp->suspended);
  vesk_assert (lwp->stopped ());
  return lwp;
}

} // namespace

bool
linux_process_target::jump_pads_active ()
{
  return supports_fast_tracepoints () && m_agent->loaded ();
}

bool
linux_process_target::moving_out_of_jump_pad (const lwp_info *lwp) const
{
  return m_stabilizing_threads
	 && lwp->collecting_fast_tracepoint
	    != fast_tpoint_collect_result::not_collecting;
}

fast_tpoint_collect_result
linux_process_target::lwp_collecting_state
  (lwp_info *lwp, CORE_ADDR pc, fast_tpoint_collect_status *status)
{
  CORE_ADDR thread_area;
  if (low_get_thread_area ((int) lwpid_of (lwp->thread), &thread_area) == -1)
    return fast_tpoint_collect_result::not_collecting;
  return m_agent->collecting (thread_area, pc, status);
}

bool
linux_process_target::stopped_for_client (lwp_info *lwp)
{
  thread_info *thread = lwp->thread;
  if (thread->last_resume_kind == resume_step
      || lwp->stop_reason == TARGET_STOPPED_BY_WATCHPOINT)
    return true;
  if (lwp->stop_reason != TARGET_STOPPED_BY_SW_BREAKPOINT
      && lwp->stop_reason != TARGET_STOPPED_BY_HW_BREAKPOINT)
    return false;
  scoped_restore_current_thread restore;
  switch_to_thread (thread);
  return client_breakpoint_at (lwp->stop_pc);
}

void
linux_process_target::enqueue_one_deferred_signal (lwp_info *lwp,
						   kernel_wait_status wstat)
{
  int sig = wstat.stop_signal ();
  long lwpid = lwpid_of (lwp->thread);
  threads_debug_printf ("Deferring signal %d for LWP %ld.\n", sig, lwpid);
  for (const pending_signal &p : lwp->pending_signals_to_report)
    threads_debug_printf ("   Already queued %d\n", p.signal);
  threads_debug_printf ("   (no more currently queued signals)\n");

  if (sig < first_realtime_signal)
    for (const pending_signal &p : lwp->pending_signals_to_report)
      if (p.signal == sig)
	{
	  threads_debug_printf ("Not requeuing already queued non-RT signal "
				"%d for LWP %ld\n", sig, lwpid);
	  return;
	}

  pending_signal p;
  p.signal = sig;
  // Left all zero when the kernel has none for this stop.
  vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid, nullptr, &p.info);
  lwp->pending_signals_to_report.push_back (p);
}

bool
linux_process_target::dequeue_one_deferred_signal (lwp_info *lwp,
						   kernel_wait_status *wstat)
{
  if (lwp->pending_signals_to_report.empty ())
    return false;
  pending_signal p = lwp->pending_signals_to_report.front ();
  lwp->pending_signals_to_report.pop_front ();
  long lwpid = lwpid_of (lwp->thread);
  *wstat = stop_status_of_signal (p.signal);
  // The signal is reported (or delivered) with the siginfo it came with,
  // as the thread's latest stop: a resume that passes it on finds it so.
  if (p.info.si_signo != 0)
    vesk::ptrace_request (PTRACE_SETSIGINFO, lwpid, nullptr, &p.info);
  lwp->last_status = *wstat;
  lwp->stop_reason = TARGET_STOPPED_BY_NO_REASON;

  threads_debug_printf ("Reporting deferred signal %d for LWP %ld.\n",
			p.signal, lwpid);
  for (const pending_signal &q : lwp->pending_signals_to_report)
    threads_debug_printf ("   Still queued %d\n", q.signal);
  threads_debug_printf ("   (no more queued signals)\n");
  return true;
}

void
linux_process_target::remove_exit_jump_pad_bkpt (lwp_info *lwp)
{
  // No other thread may run through the spot while its instruction is
  // being restored.
  stop_all_lwps (1, lwp);
  vesk_assert (lwp->suspended >= 0);
  {
    scoped_restore_current_thread restore;
    switch_to_thread (lwp->thread);
    remove_breakpoint (lwp->exit_jump_pad_bkpt);
  }
  lwp->exit_jump_pad_bkpt = nullptr;
  unstop_all_lwps (1, lwp);
}

// The relocated copy of the tracepoint's instruction faulted: the program
// sees the fault at the tracepoint, where the instruction really is.
void
linux_process_target::move_fault_to_tracepoint (lwp_info *lwp, CORE_ADDR pc,
						CORE_ADDR tpoint_addr)
{
  long lwpid = lwpid_of (lwp->thread);
  siginfo_t info;
  if (vesk::ptrace_request (PTRACE_GETSIGINFO, lwpid, nullptr, &info).ok ()
      && (CORE_ADDR) (uintptr_t) info.si_addr == pc)
    {
      info.si_addr = (void *) (uintptr_t) tpoint_addr;
      vesk::ptrace_request (PTRACE_SETSIGINFO, lwpid, nullptr, &info);
    }
  low_set_pc (get_thread_regcache (lwp->thread, 1), tpoint_addr);
  lwp->stop_pc = tpoint_addr;
  // The thread held the collecting lock and will never release it.
  m_agent->force_unlock_trace_buffer ();
}

bool
linux_process_target::maybe_move_out_of_jump_pad (lwp_info *lwp,
						  const kernel_wait_status *wstat)
{
  if ((wstat != nullptr && !signal_stop (*wstat)) || !jump_pads_active ())
    return false;

  long lwpid = lwpid_of (lwp->thread);
  scoped_restore_current_thread restore;
  switch_to_thread (lwp->thread);
  threads_debug_printf ("Checking whether LWP %ld needs to move out of the "
			"jump pad.\n", lwpid);

  // Read afresh: a stop for a plain signal does not record its PC.
  CORE_ADDR pc = get_pc (lwp);
  fast_tpoint_collect_status status;
  fast_tpoint_collect_result r = lwp_collecting_state (lwp, pc, &status);
  bool collecting = r != fast_tpoint_collect_result::not_collecting;

  if (wstat == nullptr || !synchronous_signal (wstat->stop_signal ()))
    {
      lwp->collecting_fast_tracepoint = r;
      if (collecting)
	{
	  if (r == fast_tpoint_collect_result::before_insn
	      && lwp->exit_jump_pad_bkpt == nullptr)
	    lwp->exit_jump_pad_bkpt
	      = set_internal_breakpoint_at (status.adjusted_insn_addr, nullptr);
	  threads_debug_printf ("Checking whether LWP %ld needs to move out "
				"of the jump pad...it does\n", lwpid);
	  return true;
	}
    }
  else
    {
      // The thread cannot get past a faulting instruction: it is reported
      // now, and no longer counts as collecting.
      lwp->collecting_fast_tracepoint
	= fast_tpoint_collect_result::not_collecting;
      if (collecting && pc >= status.adjusted_insn_addr
	  && pc < status.adjusted_insn_addr_end)
	move_fault_to_tracepoint (lwp, pc, status.tpoint_addr);
      if (lwp->exit_jump_pad_bkpt != nullptr)
	{
	  threads_debug_printf ("Cancelling fast exit-jump-pad: removing "
				"bkpt. stopping all threads momentarily.\n");
	  remove_exit_jump_pad_bkpt (lwp);
	}
    }
  threads_debug_printf ("Checking whether LWP %ld needs to move out of the "
			"jump pad...no\n", lwpid);
  return false;
}

bool
linux_process_target::stuck_in_jump_pad (thread_info *thread)
{
  lwp_info *lwp = stopped_unsuspended_lwp (thread);
  if (!jump_pads_active () || !stopped_for_client (lwp))
    return false;
  fast_tpoint_collect_status status;
  return lwp_collecting_state (lwp, get_pc (lwp), &status)
	 != fast_tpoint_collect_result::not_collecting;
}

void
linux_process_target::move_out_of_jump_pad (thread_info *thread)
{
  lwp_info *lwp = stopped_unsuspended_lwp (thread);

  const kernel_wait_status *wstat
    = lwp->has_pending_status () ? &lwp->status_pending : nullptr;
  if (!stopped_for_client (lwp) && maybe_move_out_of_jump_pad (lwp, wstat))
    {
      long lwpid = lwpid_of (thread);
      threads_debug_printf ("LWP %ld needs stabilizing (in jump pad)\n",
			    lwpid);
      if (wstat != nullptr)
	{
	  kernel_wait_status pending = lwp->take_pending ();
	  enqueue_one_deferred_signal (lwp, pending);
	  threads_debug_printf ("Signal %d for LWP %ld deferred (in jump "
				"pad)\n", pending.stop_signal (), lwpid);
	}
      resume_one_lwp (lwp, 0, 0, nullptr);
      return;
    }
  // Everything else stays where it is while the others move.
  lwp->suspended++;
}

void
linux_process_target::stabilize_threads ()
{
  stabilize_threads_except (nullptr);
}

void
linux_process_target::stabilize_threads_except (lwp_info *except)
{
  // Without an agent no thread can be in a pad.
  if (!jump_pads_active ())
    return;
  if (thread_info *stuck = find_thread ([this] (thread_info *thread)
				{ return stuck_in_jump_pad (thread); }))
    {
      threads_debug_printf ("can't stabilize, LWP %ld is stuck in jump "
			    "pad\n", lwpid_of (stuck));
      return;
    }

  {
    scoped_restore_current_thread restore;
    scoped_flag stabilizing (m_stabilizing_threads);
    for_each_thread ([&] (thread_info *thread)
      {
	if (get_thread_lwp (thread) == except)
	  get_thread_lwp (thread)->suspended++;
	else
	  move_out_of_jump_pad (thread);
      });

    // Every thread is held once before the others are released: those
    // that stayed are already; a moved one is once wait_1 hands back its
    // stop, which can also be a stop already pending (a thread's end that
    // came in beside another's), so a stopped thread is not enough.
    auto awaited = [] (thread_info *thread)
      {
	const lwp_info *lwp = get_thread_lwp (thread);
	return !lwp->stopped ()
	       || (lwp->has_pending_status () && lwp->suspended == 0);
      };
    // The end of a process, or of a thread the debugger hears of, is news
    // for it: pending again for the next report, but only once the others
    // are out, or every wait meanwhile would hand the same end back.
    std::vector<ptid_t> ended;
    while (find_thread (awaited) != nullptr)
      {
	target_waitstatus ourstatus;
	ptid_t ptid = wait_1 (minus_one_ptid, &ourstatus, 0);
	lwp_info *lwp = find_lwp_pid (ptid);
	if (lwp == nullptr)
	  continue;
	lwp->suspended++;
	if (ourstatus.kind () == TARGET_WAITKIND_EXITED
	    || ourstatus.kind () == TARGET_WAITKIND_SIGNALLED
	    || ourstatus.kind () == TARGET_WAITKIND_THREAD_EXITED)
	  ended.push_back (ptid);
	if (ourstatus.kind () != TARGET_WAITKIND_STOPPED)
	  continue;
	// A stop the debugger asked for and has not seen is reported later,
	// like any signal that arrived meanwhile.
	thread_info *thread = lwp->thread;
	bool stop_requested
	  = thread->last_resume_kind == resume_stop
	    && thread->last_status.kind () == TARGET_WAITKIND_IGNORE;
	if (ourstatus.sig () != VESK_SIGNAL_0 || stop_requested)
	  enqueue_one_deferred_signal
	    (lwp, stop_status_of_signal (vesk_signal_to_host (ourstatus.sig ())));
      }
    // By ptid: an exec on the way may have replaced the records.
    for (ptid_t p : ended)
      if (lwp_info *dead = find_lwp_pid (p))
	mark_lwp_dead (dead, dead->last_status);
    unsuspend_all_lwps (nullptr);
  }

  if (debug_config ().debug)
    if (thread_info *stuck = find_thread ([this] (thread_info *thread)
				  { return stuck_in_jump_pad (thread); }))
      threads_debug_printf ("couldn't stabilize, LWP %ld got stuck in jump "
			    "pad\n", lwpid_of (stuck));
}

bool
linux_process_target::defer_signal_in_jump_pad (lwp_info *lwp,
						kernel_wait_status w,
						const trap_facts &f)
{
  if (!signal_stop (w) || !jump_pads_active ())
    return false;
  long lwpid = lwpid_of (lwp->thread);
  threads_debug_printf ("Got signal %d for LWP %ld.  Check if we need to "
			"defer or adjust it.\n", w.stop_signal (), lwpid);
  // A thread the debugger steps reports what it meets, pad or not.
  if (lwp->thread->last_resume_kind == resume_step
      || !maybe_move_out_of_jump_pad (lwp, &w))
    return false;

  threads_debug_printf ("Signal %d for LWP %ld deferred (in jump pad)\n",
			w.stop_signal (), lwpid);
  enqueue_one_deferred_signal (lwp, w);
  // The others were held for this thread's step-over; they go on too.
  if (f.step_over_finished)
    unsuspend_all_lwps (lwp);
  resume_one_lwp (lwp, lwp->stepping, 0, nullptr);
  return true;
}

bool
linux_process_target::follow_jump_pad_exit (lwp_info *lwp,
					    kernel_wait_status *w,
					    trap_facts *f)
{
  threads_debug_printf ("LWP %ld was trying to move out of the jump pad "
			"(%d). Check if we're already there.\n",
			lwpid_of (lwp->thread),
			(int) lwp->collecting_fast_tracepoint);
  f->tracepoint_event = true;

  fast_tpoint_collect_status status;
  lwp->collecting_fast_tracepoint
    = lwp_collecting_state (lwp, get_pc (lwp), &status);
  if (lwp->collecting_fast_tracepoint
      != fast_tpoint_collect_result::before_insn
      && lwp->exit_jump_pad_bkpt != nullptr)
    {
      threads_debug_printf ("No longer need exit-jump-pad bkpt; removing it."
			    "stopping all threads momentarily.\n");
      remove_exit_jump_pad_bkpt (lwp);
    }
  if (lwp->collecting_fast_tracepoint
      != fast_tpoint_collect_result::not_collecting)
    return false;

  threads_debug_printf ("fast tracepoint finished collecting "
			"successfully.\n");
  if (dequeue_one_deferred_signal (lwp, w))
    {
      threads_debug_printf ("dequeued one signal.\n");
      // From here on the event is that signal, not the trap that brought
      // the thread out of the pad.
      *f = trap_facts { .step_over_finished = f->step_over_finished };
      return false;
    }
  threads_debug_printf ("no deferred signals.\n");
  return m_stabilizing_threads;
}
