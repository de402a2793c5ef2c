// Thread ids on the wire, and stop events: taken once from the target, then
// encoded as stop replies.
#include "veskstub/packets/stop-reply.h"

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"

namespace
{

// Negative numbers travel as "-" and the magnitude, which for the most
// negative value is computed without overflow.
void
append_signed_hex (std::string &out, int64_t value)
{
  if (value < 0)
    string_appendf (out, "-%lx", (unsigned long) (0 - (uint64_t) value));
  else
    string_appendf (out, "%lx", (unsigned long) value);
}

std::string
ptid_text (ptid_t ptid, bool multi_process)
{
  std::string out;
  if (multi_process)
    {
      out += "p";
      append_signed_hex (out, ptid.pid ());
      out += ".";
    }
  append_signed_hex (out, ptid.lwp ());
  return out;
}

// The magnitude of one id field: hex digits up to the first non-digit.
// None when more digits follow than 64 bits hold.
std::optional<uint64_t>
read_magnitude (const char *p, const char **end)
{
  ULONGEST value;
  try
    {
      *end = unpack_varlen_hex (p, &value);
    }
  catch (const vesk_exception_error &)
    {
      // More than 64 bits: reported as the malformed id it is.
      *end = p;
      return {};
    }
  return value;
}

// One field: hex digits with an optional leading "-" (what ptid_to_wire
// writes for negative ids), which must lie within [MIN, MAX].  None when it
// does not: a wrapped or truncated id could name an unrelated thread.
std::optional<int64_t>
read_id_field (const char *p, const char **end, int64_t min, int64_t max)
{
  bool negative = *p == '-';
  std::optional<uint64_t> magnitude = read_magnitude (p + negative, end);
  if (!magnitude.has_value ())
    return {};
  uint64_t limit = negative ? 0 - (uint64_t) min : (uint64_t) max;
  if (*magnitude > limit)
    return {};
  // Negated in unsigned arithmetic: the magnitude of MIN has no positive
  // int64_t counterpart.
  return negative ? (int64_t) (0 - *magnitude) : (int64_t) *magnitude;
}

[[noreturn]] void
invalid_ptid (const char *text)
{
  error ("invalid remote ptid: %s\n", text);
}

} // namespace

char *
ptid_to_wire (char *buf, ptid_t ptid, bool multi_process)
{
  std::string text = ptid_text (ptid, multi_process);
  memcpy (buf, text.data (), text.size ());
  return buf + text.size ();
}

ptid_t
ptid_from_wire (const char *buf, const char **obuf)
{
  const char *p = buf;
  const char *end;

  if (*p == 'p')
    {
      std::optional<int64_t> pid
	= read_id_field (p + 1, &end, INT32_MIN, INT32_MAX);
      if (!pid.has_value () || *end != '.')
	invalid_ptid (buf);
      std::optional<int64_t> lwp
	= read_id_field (end + 1, &end, INT64_MIN, INT64_MAX);
      if (!lwp.has_value ())
	invalid_ptid (buf);
      if (obuf != nullptr)
	*obuf = end;
      return ptid_t ((int32_t) *pid, *lwp, 0);
    }

  std::optional<int64_t> lwp = read_id_field (p, &end, INT64_MIN, INT64_MAX);
  if (!lwp.has_value ())
    invalid_ptid (buf);
  if (obuf != nullptr)
    *obuf = end;
  // A plain id is relative to the first process.  Under --multi there may
  // be none yet; the packet then gets an error reply.
  process_info *first = get_first_process ();
  if (first == nullptr)
    error (_("No process to look up thread %s in"), buf);
  return ptid_t (first->pid, *lwp, 0);
}

namespace
{

bool
is_t_kind (target_waitkind kind)
{
  switch (kind)
    {
    case TARGET_WAITKIND_STOPPED:
    case TARGET_WAITKIND_FORKED:
    case TARGET_WAITKIND_VFORKED:
    case TARGET_WAITKIND_VFORK_DONE:
    case TARGET_WAITKIND_EXECD:
    case TARGET_WAITKIND_THREAD_CREATED:
    case TARGET_WAITKIND_SYSCALL_ENTRY:
    case TARGET_WAITKIND_SYSCALL_RETURN:
      return true;
    default:
      return false;
    }
}

// A "T" reply carries the stop fields unless T replies are switched off
// (then it is "S" and the signal).
bool
reply_has_stop_fields (target_waitkind kind, const stop_reply_context &ctx)
{
  return is_t_kind (kind) && !ctx.disable_T;
}

bool
reply_names_thread (target_waitkind kind, const stop_reply_context &ctx)
{
  return reply_has_stop_fields (kind, ctx) && !ctx.disable_Tthread;
}

// The reply reports an exec with the new program's path name.
bool
reply_reports_exec (const target_waitstatus &status,
		    const stop_reply_context &ctx)
{
  return status.kind () == TARGET_WAITKIND_EXECD && ctx.report_exec_events;
}

/* Reading the stopped thread.  */

std::vector<expedited_register>
read_expedited_registers (thread_info *thread)
{
  std::vector<expedited_register> out;
  regcache *rc = get_thread_regcache (thread, 1);
  const target_desc *tdesc = rc->tdesc;
  if (tdesc->expedite_regs == nullptr)
    return out;
  for (const char *const *name = tdesc->expedite_regs; *name != nullptr; name++)
    {
      int regno = find_regno (tdesc, *name);
      std::string hex (2 * register_size (tdesc, regno) + 1, '\0');
      collect_register_as_string (rc, regno, hex.data ());
      hex.pop_back ();
      out.push_back ({ regno, std::move (hex) });
    }
  return out;
}

// The target answers the stop-reason questions for the current thread.
stopped_thread_state
read_stopped_thread (thread_info *thread)
{
  scoped_restore_current_thread restore;
  switch_to_thread (thread);

  stopped_thread_state state;
  if (the_target->stopped_by_watchpoint ())
    state.watch_address = the_target->stopped_data_address ();
  state.sw_breakpoint = the_target->stopped_by_sw_breakpoint ();
  state.hw_breakpoint = the_target->stopped_by_hw_breakpoint ();
  state.registers = read_expedited_registers (thread);
  process_info *proc = get_thread_process (thread);
  state.libraries_changed = proc != nullptr && proc->dlls_changed;
  state.first_stop = thread->at_first_stop;
  return state;
}

// The event as read from the target; nothing is changed yet.
stop_event
read_stop_event (ptid_t ptid, const target_waitstatus &status,
		 const stop_reply_context &ctx)
{
  stop_event event;
  event.ptid = ptid;
  event.status = status;
  if (!reply_has_stop_fields (status.kind (), ctx))
    return event;
  // Without the thread there are no registers or stop reason to report.
  if (thread_info *thread = find_thread_ptid (ptid))
    event.thread = read_stopped_thread (thread);
  if (reply_names_thread (status.kind (), ctx))
    event.core = the_target->core_of_thread (ptid);
  return event;
}

/* Encoding.  */

// LLDB takes a SIGTRAP for a hit of whatever breakpoint sits at the PC, and
// it plants one at a static program's entry point, which is where starting
// the program stopped it: it would then resume the program at once.  A stop
// reason of its own kind makes it stop there; other debuggers skip fields
// they do not know.  The text is what LLDB shows as the reason.
const char FIRST_STOP_REASON[] = "reason:exception;description:";
const char FIRST_STOP_DESCRIPTION[] = "signal SIGTRAP";

// The stop reason: a watchpoint, else a breakpoint the debugger knows how to
// interpret, else the stop that starting or attaching made.
void
append_stop_reason (std::string &out, const stopped_thread_state &state,
		    const stop_reply_context &ctx)
{
  if (state.watch_address.has_value ())
    string_appendf (out, "watch:%016lx;", (unsigned long) *state.watch_address);
  else if (ctx.swbreak_feature && state.sw_breakpoint)
    out += "swbreak:;";
  else if (ctx.hwbreak_feature && state.hw_breakpoint)
    out += "hwbreak:;";
  else if (state.first_stop)
    out += FIRST_STOP_REASON
	   + bin2hex ((const vesk_byte *) FIRST_STOP_DESCRIPTION,
		      (int) strlen (FIRST_STOP_DESCRIPTION))
	   + ";";
}

void
append_expedited_registers (std::string &out,
			    const std::vector<expedited_register> &registers)
{
  for (const expedited_register &reg : registers)
    string_appendf (out, "%02x:%s;", reg.regno, reg.hex.c_str ());
}

// An exec the debugger did not ask to hear of still tells LLDB, which
// never asks, that the program it knew is gone: without it LLDB keeps the
// old program's breakpoints and libraries.  Other debuggers skip the field.
bool
reports_unasked_exec (const stop_event &event, const stop_reply_context &ctx)
{
  return event.status.kind () == TARGET_WAITKIND_EXECD
	 && !ctx.report_exec_events;
}

void
append_stop_fields (std::string &out, const stop_event &event,
		    const stop_reply_context &ctx)
{
  if (reports_unasked_exec (event, ctx))
    out += "reason:exec;";
  if (event.thread.has_value ())
    {
      append_stop_reason (out, *event.thread, ctx);
      append_expedited_registers (out, event.thread->registers);
    }

  if (reply_names_thread (event.status.kind (), ctx))
    {
      out += "thread:" + ptid_text (event.ptid, ctx.multi_process) + ";";
      if (event.core != -1)
	string_appendf (out, "core:%x;", event.core);
    }

  if (event.thread.has_value () && event.thread->libraries_changed)
    out += "library:;";
}

// The leading part of a "T" reply for an event the debugger may have asked
// to see; unwanted events are reported as plain SIGTRAP stops.
std::string
t_reply_head (const target_waitstatus &status, const stop_reply_context &ctx)
{
  const int trap = VESK_SIGNAL_TRAP;
  switch (status.kind ())
    {
    case TARGET_WAITKIND_FORKED:
    case TARGET_WAITKIND_VFORKED:
      {
	bool fork = status.kind () == TARGET_WAITKIND_FORKED;
	if (fork ? ctx.report_fork_events : ctx.report_vfork_events)
	  return string_printf ("T%02x%s:", trap, fork ? "fork" : "vfork")
		 + ptid_text (status.child_ptid (), ctx.multi_process) + ";";
	break;
      }
    case TARGET_WAITKIND_VFORK_DONE:
      if (ctx.report_vfork_events)
	return string_printf ("T%02xvforkdone:;", trap);
      break;
    case TARGET_WAITKIND_EXECD:
      if (reply_reports_exec (status, ctx))
	{
	  const std::string &path = status.execd_pathname ();
	  return string_printf ("T%02x%s:", trap, "exec")
		 + bin2hex ((const vesk_byte *) path.data (), (int) path.size ())
		 + ";";
	}
      break;
    case TARGET_WAITKIND_THREAD_CREATED:
      if (ctx.report_thread_events)
	return string_printf ("T%02xcreate:;", trap);
      break;
    case TARGET_WAITKIND_SYSCALL_ENTRY:
    case TARGET_WAITKIND_SYSCALL_RETURN:
      return string_printf ("T%02x%s:%x;", trap,
			    status.kind () == TARGET_WAITKIND_SYSCALL_ENTRY
			    ? "syscall_entry" : "syscall_return",
			    status.syscall_number ());
    case TARGET_WAITKIND_STOPPED:
      return string_printf ("T%02x", (int) status.sig ());
    default:
      break;
    }
  // A stop reported without its event.
  return string_printf ("T%02x", trap);
}

std::string
resume_reply (const stop_event &event, const stop_reply_context &ctx)
{
  const target_waitstatus &status = event.status;
  switch (status.kind ())
    {
    case TARGET_WAITKIND_EXITED:
      // Two digits in the multi-process form too: LLDB reads exactly two
      // and took "W7;process:..." for an exit with status 0.
      if (ctx.multi_process)
	return string_printf ("W%02x;process:%x", status.exit_status (),
			      event.ptid.pid ());
      return string_printf ("W%02x", status.exit_status ());
    case TARGET_WAITKIND_SIGNALLED:
      if (ctx.multi_process)
	return string_printf ("X%02x;process:%x", (int) status.sig (),
			      event.ptid.pid ());
      return string_printf ("X%02x", (int) status.sig ());
    case TARGET_WAITKIND_THREAD_EXITED:
      return string_printf ("w%x;", status.exit_status ())
	     + ptid_text (event.ptid, ctx.multi_process);
    case TARGET_WAITKIND_NO_RESUMED:
      return "N";
    default:
      break;
    }

  if (!is_t_kind (status.kind ()))
    error (_("unhandled waitkind"));

  std::string out = t_reply_head (status, ctx);
  if (ctx.disable_T)
    {
      vesk_assert (out[0] == 'T');
      vesk_assert (isxdigit (out[1]) && isxdigit (out[2]));
      return "S" + out.substr (1, 2);
    }
  append_stop_fields (out, event, ctx);
  return out;
}

} // namespace

stop_event
take_stop_event (ptid_t ptid, target_waitstatus &status,
		 const stop_reply_context &ctx)
{
  stop_event event = read_stop_event (ptid, status, ctx);

  // The debugger hears of the path once; the status that stays behind
  // holds none.
  if (reply_reports_exec (status, ctx))
    status.release_execd_pathname ();
  if (event.thread.has_value () && event.thread->libraries_changed)
    get_thread_process (find_thread_ptid (ptid))->dlls_changed = false;
  if (reply_names_thread (status.kind (), ctx) && !ctx.non_stop
      && ctx.general_thread != nullptr)
    *ctx.general_thread = ptid;
  return event;
}

void
prepare_resume_reply (char *buf, const stop_event &event,
		      const stop_reply_context &ctx)
{
  if (ctx.debug)
    debug_printf ("Writing resume reply for %s:%d\n",
		  target_pid_to_str (event.ptid), (int) event.status.kind ());

  std::string reply = resume_reply (event, ctx);
  // The reply buffer holds PBUFSIZ bytes plus one.
  if (reply.size () > PBUFSIZ)
    error (_("Stop reply too long for the packet buffer"));
  memcpy (buf, reply.c_str (), reply.size () + 1);
}
