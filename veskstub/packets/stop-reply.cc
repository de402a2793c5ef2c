// Thread ids and stop replies.
#include "veskstub/packets/stop-reply.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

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

void
append_signed_hex (std::string &out, int64_t value)
{
  if (value < 0)
    string_appendf (out, "-%lx", (unsigned long) -value);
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

// One field: "-1" or hex digits up to the first non-digit.  A leading "-"
// is accepted before any number, mirroring what ptid_to_wire writes.
int64_t
read_id_field (const char *p, const char **end)
{
  bool negative = *p == '-';
  if (negative)
    p++;
  ULONGEST value;
  *end = unpack_varlen_hex (p, &value);
  return negative ? -(int64_t) value : (int64_t) value;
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
      int64_t pid = read_id_field (p + 1, &end);
      if (*end != '.')
	error ("invalid remote ptid: %s\n", buf);
      int64_t lwp = read_id_field (end + 1, &end);
      if (obuf != nullptr)
	*obuf = end;
      return ptid_t ((int32_t) pid, lwp, 0);
    }

  int64_t lwp = read_id_field (p, &end);
  if (obuf != nullptr)
    *obuf = end;
  // A plain id is relative to the first process.  Under --multi there may
  // be none yet; the packet then gets an error reply.
  process_info *first = get_first_process ();
  if (first == nullptr)
    error (_("No process to look up thread %s in"), buf);
  return ptid_t (first->pid, lwp, 0);
}

namespace
{

// The stop reason: a watchpoint, else a breakpoint the debugger knows how to
// interpret.
void
append_stop_reason (std::string &out, const stop_reply_context &ctx)
{
  if (the_target->stopped_by_watchpoint ())
    {
      CORE_ADDR addr = the_target->stopped_data_address ();
      string_appendf (out, "watch:%016lx;", (unsigned long) addr);
    }
  else if (ctx.swbreak_feature && the_target->stopped_by_sw_breakpoint ())
    out += "swbreak:;";
  else if (ctx.hwbreak_feature && the_target->stopped_by_hw_breakpoint ())
    out += "hwbreak:;";
}

void
append_expedited_registers (std::string &out)
{
  regcache *rc = get_thread_regcache (current_thread, 1);
  const target_desc *tdesc = rc->tdesc;
  if (tdesc->expedite_regs == nullptr)
    return;
  for (const char *const *name = tdesc->expedite_regs; *name != nullptr; name++)
    {
      int regno = find_regno (tdesc, *name);
      std::string hex (2 * register_size (tdesc, regno) + 1, '\0');
      collect_register_as_string (rc, regno, hex.data ());
      hex.pop_back ();
      string_appendf (out, "%02x:%s;", regno, hex.c_str ());
    }
}

void
append_stop_fields (std::string &out, ptid_t ptid,
		    const stop_reply_context &ctx)
{
  scoped_restore_current_thread restore;
  switch_to_thread (find_thread_ptid (ptid));

  // Without the thread there are no registers or stop reason to report.
  if (current_thread != nullptr)
    {
      append_stop_reason (out, ctx);
      append_expedited_registers (out);
    }

  if (!ctx.disable_Tthread)
    {
      if (!ctx.non_stop && ctx.general_thread != nullptr)
	*ctx.general_thread = ptid;
      out += "thread:" + ptid_text (ptid, ctx.multi_process) + ";";
      int core = the_target->core_of_thread (ptid);
      if (core != -1)
	string_appendf (out, "core:%x;", core);
    }

  if (current_thread != nullptr)
    {
      process_info *proc = current_process ();
      if (proc != nullptr && proc->dlls_changed)
	{
	  out += "library:;";
	  proc->dlls_changed = false;
	}
    }
}

// The leading part of a "T" reply for an event the debugger may have asked
// to see; unwanted events are reported as plain SIGTRAP stops.
std::string
t_reply_head (ptid_t, target_waitstatus &status, const stop_reply_context &ctx)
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
      if (ctx.report_exec_events)
	{
	  std::string path = status.release_execd_pathname ();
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

std::string
resume_reply (ptid_t ptid, target_waitstatus &status,
	      const stop_reply_context &ctx)
{
  switch (status.kind ())
    {
    case TARGET_WAITKIND_EXITED:
      if (ctx.multi_process)
	return string_printf ("W%x;process:%x", status.exit_status (),
			      ptid.pid ());
      return string_printf ("W%02x", status.exit_status ());
    case TARGET_WAITKIND_SIGNALLED:
      if (ctx.multi_process)
	return string_printf ("X%x;process:%x", (int) status.sig (),
			      ptid.pid ());
      return string_printf ("X%02x", (int) status.sig ());
    case TARGET_WAITKIND_THREAD_EXITED:
      return string_printf ("w%x;", status.exit_status ())
	     + ptid_text (ptid, ctx.multi_process);
    case TARGET_WAITKIND_NO_RESUMED:
      return "N";
    default:
      break;
    }

  if (!is_t_kind (status.kind ()))
    error (_("unhandled waitkind"));

  std::string out = t_reply_head (ptid, status, ctx);
  if (ctx.disable_T)
    {
      vesk_assert (out[0] == 'T');
      vesk_assert (isxdigit (out[1]) && isxdigit (out[2]));
      return "S" + out.substr (1, 2);
    }
  append_stop_fields (out, ptid, ctx);
  return out;
}

} // namespace

void
prepare_resume_reply (char *buf, ptid_t ptid, target_waitstatus &status,
		      const stop_reply_context &ctx)
{
  if (ctx.debug)
    debug_printf ("Writing resume reply for %s:%d\n",
		  target_pid_to_str (ptid), (int) status.kind ());

  std::string reply = resume_reply (ptid, status, ctx);
  // The reply buffer holds PBUFSIZ bytes plus one.
  if (reply.size () > PBUFSIZ)
    error (_("Stop reply too long for the packet buffer"));
  memcpy (buf, reply.c_str (), reply.size () + 1);
}
