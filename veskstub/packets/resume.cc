// Execution control: the server-level resume, the resume packets ("c",
// "C", "s", "S", "vCont"), interrupting, and "?", which reports why the
// program is stopped.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/start-attach.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/packets/stop-reply.h"
#include "veskstub/protocol/interrupt.h"

namespace
{

// While an all-stop resume waits, an interrupt byte from the debugger must
// reach the program; at every other time the packet reader sees it.
class interrupt_window
{
public:
  interrupt_window () { interrupt_signal_allow (); }
  ~interrupt_window () { interrupt_signal_block (); }
  interrupt_window (const interrupt_window &) = delete;
  interrupt_window &operator= (const interrupt_window &) = delete;
};

bool
request_addresses (const thread_resume &action, const thread_info *thread)
{
  return action.thread == minus_one_ptid || action.thread == thread->id
	 || (action.thread.pid () == thread->id.pid ()
	     && action.thread.lwp () == -1);
}

// A status the debugger has not seen yet is reported before anything runs.
thread_info *
addressed_thread_with_pending_status (std::span<const thread_resume> actions)
{
  return find_thread ([=] (thread_info *thread)
    {
      return thread->status_pending_p
	     && std::any_of (actions.begin (), actions.end (),
			     [thread] (const thread_resume &action)
			     { return request_addresses (action, thread); });
    });
}

// After a stop in all-stop mode every thread counts as stopped at the
// debugger's request; one that was resumed and has not reported anything
// reads as a plain stop.
void
mark_all_threads_stopped ()
{
  for_each_thread ([] (thread_info *thread)
    {
      thread->last_resume_kind = resume_stop;
      if (thread->last_status.kind () == TARGET_WAITKIND_IGNORE)
	thread->last_status.set_stopped (VESK_SIGNAL_0);
    });
}

bool
is_process_end (target_waitkind kind)
{
  return kind == TARGET_WAITKIND_EXITED || kind == TARGET_WAITKIND_SIGNALLED;
}

// "c", "C", "s" and "S": whether to step, and the signal to pass.
struct single_resume_request
{
  bool step;
  // A host signal number; 0 for none.
  int host_sig;
};

// The host signal a two-digit "C"/"S" argument names; 0 when the host has
// no such signal.  A bad digit raises.
int
host_signal_of_packet (const char *digits)
{
  // The high digit first: past a missing one there is nothing to read.
  int high = fromhex (digits[0]);
  int low = fromhex (digits[1]);
  vesk_signal vsig = (vesk_signal) ((high << 4) | low);
  return vesk_signal_to_host_p (vsig) ? vesk_signal_to_host (vsig) : 0;
}

single_resume_request
parse_single_resume (const char *packet)
{
  char letter = packet[0];
  bool with_signal = letter == 'C' || letter == 'S';
  return { letter == 's' || letter == 'S',
	   with_signal ? host_signal_of_packet (packet + 1) : 0 };
}

// The current thread with the signal, the others as the continue thread
// ("Hc") says.
void
resume_current_thread (packet_context &pkt, const single_resume_request &req)
{
  ptid_t cont_thread = pkt.session.cont_thread;
  bool cont_thread_valid = cont_thread != null_ptid
			   && cont_thread != minus_one_ptid;
  thread_resume actions[2];
  size_t n = 0;

  if (req.step || req.host_sig != 0 || cont_thread_valid)
    {
      // The general thread may have gone away since "Hg" chose it; then
      // there is no thread to give the step or the signal to.
      if (current_thread == nullptr)
	{
	  reply_error (pkt);
	  return;
	}
      actions[n].thread = current_thread->id;
      actions[n].kind = req.step ? resume_step : resume_continue;
      actions[n].sig = req.host_sig;
      n++;
    }
  if (!cont_thread_valid)
    {
      actions[n].thread = minus_one_ptid;
      actions[n].kind = resume_continue;
      n++;
    }
  resume_threads (pkt, std::span (actions, n));
}

/* vCont.  */

// The action letter and its argument, at P; returns the position after it,
// or null when the action is malformed.
const char *
parse_vcont_action (const char *p, thread_resume &action)
{
  char letter = *p++;
  switch (letter)
    {
    case 'c':
    case 'C':
      action.kind = resume_continue;
      break;
    case 's':
    case 'S':
    case 'r':
      action.kind = resume_step;
      break;
    case 't':
      action.kind = resume_stop;
      break;
    default:
      return nullptr;
    }

  if (letter == 'C' || letter == 'S')
    {
      if (!isxdigit ((unsigned char) *p))
	return nullptr;
      ULONGEST sig;
      p = unpack_varlen_hex (p, &sig);
      if (sig > INT_MAX || !vesk_signal_to_host_p ((vesk_signal) sig))
	return nullptr;
      action.sig = vesk_signal_to_host ((vesk_signal) sig);
    }
  else if (letter == 'r')
    {
      ULONGEST start, end;
      p = unpack_varlen_hex (p, &start);
      if (*p != ',')
	return nullptr;
      p = unpack_varlen_hex (p + 1, &end);
      action.step_range_start = start;
      action.step_range_end = end;
    }
  return p;
}

// The entries filled from "vCont;ACTION[:THREAD];...".  An action without a
// thread at the end of the packet applies to every thread not named.  None
// when the packet is malformed.
std::optional<std::vector<thread_resume>>
parse_vcont (const char *p)
{
  size_t n = std::count (p, p + strlen (p), ';');
  std::vector<thread_resume> actions (n);
  thread_resume default_action;
  default_action.thread = null_ptid;
  size_t filled = 0;

  while (*p != '\0')
    {
      if (*p == ';')
	p++;
      if (filled == n)
	return {};
      thread_resume &action = actions[filled];
      action = thread_resume ();
      p = parse_vcont_action (p, action);
      if (p == nullptr)
	return {};

      if (*p == ':')
	{
	  const char *end;
	  action.thread = ptid_from_wire (p + 1, &end);
	  if (end == p + 1 || (*end != ';' && *end != '\0'))
	    return {};
	  p = end;
	  filled++;
	}
      else if (*p == '\0')
	{
	  action.thread = minus_one_ptid;
	  default_action = action;
	}
    }

  if (filled < n)
    actions[filled++] = default_action;
  // Only the entries filled go to the resume: "vCont;c;c" overwrote its
  // first entry and leaves the second unused.
  actions.resize (filled);
  return actions;
}

} // namespace

void
resume_threads (packet_context &pkt, std::span<thread_resume> actions)
{
  server_state &state = run_state ();

  if (state.non_stop)
    {
      the_target->resume (actions.data (), actions.size ());
      reply_ok (pkt);
      return;
    }

  if (thread_info *pending = addressed_thread_with_pending_status (actions))
    {
      pending->status_pending_p = 0;
      state.last_status = pending->last_status;
      state.last_ptid = pending->id;
      reply_stop (pkt, take_stop (pkt.session, state.last_ptid,
				  state.last_status));
      return;
    }

  {
    interrupt_window interruptible;
    the_target->resume (actions.data (), actions.size ());
    state.last_ptid = wait_for_target_event (minus_one_ptid, &state.last_status,
					     0, announce_exits ());

    target_waitkind kind = state.last_status.kind ();
    if (kind == TARGET_WAITKIND_NO_RESUMED && !pkt.session.report_no_resumed)
      {
	reply_error_text (pkt, "No unwaited-for children left.");
	return;
      }
    if (!is_process_end (kind) && kind != TARGET_WAITKIND_NO_RESUMED
	&& current_thread != nullptr)
      current_thread->last_status = state.last_status;

    mark_all_threads_stopped ();
    reply_stop (pkt, take_stop (pkt.session, state.last_ptid,
				state.last_status));
  }

  if (is_process_end (state.last_status.kind ())
      && find_process_pid (state.last_ptid.pid ()) != nullptr)
    target_mourn_process (state.last_ptid);
}

void
handle_resume (packet_context &pkt)
{
  resume_current_thread (pkt, parse_single_resume (pkt.buf));
}

void
handle_vCont (packet_context &pkt)
{
  std::optional<std::vector<thread_resume>> actions
    = parse_vcont (pkt.buf + strlen ("vCont"));
  if (!actions.has_value ())
    {
      reply_error (pkt);
      return;
    }
  resume_threads (pkt, *actions);
}

void
handle_vCont_query (packet_context &pkt)
{
  std::string reply = "vCont;c;C;t";
  // The server can step even without the target's help by planting
  // breakpoints; only a debugger that announced vContSupported is told the
  // truth about a target that cannot step at all.
  bool can_step = the_target != nullptr
		  && (the_target->supports_hardware_single_step ()
		      || the_target->supports_software_single_step ());
  if (can_step || !pkt.session.vCont_supported)
    reply += ";s;S";
  if (the_target != nullptr && the_target->supports_range_stepping ())
    reply += ";r";
  strcpy (pkt.buf, reply.c_str ());
}

void
handle_vCtrlC (packet_context &pkt)
{
  if (the_target != nullptr)
    the_target->request_interrupt ();
  reply_ok (pkt);
}

/* "?".  */

namespace
{

bool
is_plain_stop (const target_waitstatus &status)
{
  return status.kind () == TARGET_WAITKIND_STOPPED
	 && (status.sig () == VESK_SIGNAL_0 || status.sig () == VESK_SIGNAL_TRAP);
}

// The thread whose stop "?" reports: the last one the debugger heard of,
// else one with a stop it has not heard of, else the first.
thread_info *
thread_to_report ()
{
  const server_state &state = run_state ();
  target_waitkind kind = state.last_status.kind ();
  if (!is_process_end (kind) && kind != TARGET_WAITKIND_IGNORE)
    if (thread_info *last = find_thread_ptid (state.last_ptid))
      return last;
  if (thread_info *pending = find_thread ([] (thread_info *thread)
					   { return thread->status_pending_p != 0; }))
    return pending;
  return get_first_thread ();
}

} // namespace

void
handle_status (packet_context &pkt)
{
  for_each_process ([] (process_info *proc) { proc->debugger_detached = 0; });

  if (run_state ().non_stop)
    {
      handle_status_non_stop (pkt);
      return;
    }

  if (the_target != nullptr)
    {
      the_target->pause_all (false);
      the_target->stabilize_threads ();
    }
  mark_all_threads_stopped ();
  // Stops with a real signal are reported one by one at the next resumes.
  for_each_thread ([] (thread_info *thread)
    {
      if (!is_plain_stop (thread->last_status))
	thread->status_pending_p = 1;
    });

  thread_info *tp = thread_to_report ();
  if (tp == nullptr)
    {
      strcpy (pkt.buf, "W00");
      return;
    }

  tp->status_pending_p = 0;
  pkt.session.general_thread = tp->id;
  switch_to_thread (tp);
  if (tp->last_status.kind () == TARGET_WAITKIND_IGNORE)
    internal_error (__FILE__, __LINE__, _("%s: Assertion `%s' failed."),
		    "void handle_status(char *)",
		    "tp->last_status.kind != TARGET_WAITKIND_IGNORE");
  reply_stop (pkt, take_stop (pkt.session, tp->id, tp->last_status));
}
