// Packets that start, attach, detach, kill and restart programs: "D", "k",
// "R", "vAttach;", "vRun;" and "vKill;".
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/start-attach.h"
#include "veskstub/tracing/trace-state.h"

namespace
{

// The run ends here because the debugger asked for it ("k", or "D" of the
// last process outside extended mode).  What was debugged is already killed
// or detached, so the exit cleanup has nothing left to do.
[[noreturn]] void
end_run ()
{
  fflush (stdout);
  fflush (stderr);
  exit (0);
}

// A hex process id running to the end of TEXT; none when malformed, zero
// or out of range.
std::optional<int>
parse_hex_pid (const char *text)
{
  ULONGEST pid;
  const char *end = unpack_varlen_hex (text, &pid);
  if (end == text || *end != '\0' || pid == 0 || pid > INT_MAX)
    return {};
  return (int) pid;
}

void
kill_every_process ()
{
  for_each_process ([] (process_info *proc)
    {
      int pid = proc->pid;
      kill_process (proc);
      discard_queued_stop_replies (ptid_t (pid));
    });
}

// "D": with multi-process "D;PID" names the process; otherwise the current
// process is meant and PID stays empty.
struct detach_request
{
  std::optional<int> pid;
};

// None when the multi-process form is malformed.
std::optional<detach_request>
parse_detach (const char *packet, bool multi_process)
{
  if (!multi_process)
    return detach_request {};
  if (packet[1] != ';')
    return {};
  std::optional<int> pid = parse_hex_pid (packet + 2);
  if (!pid.has_value ())
    return {};
  return detach_request { pid };
}

process_info *
process_to_detach (const detach_request &req)
{
  if (req.pid.has_value ())
    return find_process_pid (*req.pid);
  return current_thread != nullptr ? current_process () : nullptr;
}

// Tracing or persistent breakpoint commands outlive the debugger: the
// server stays attached and lets the process run in non-stop mode.
bool
stay_attached_after_detach (process_info *proc)
{
  bool tracing = tracing_active () && disconnected_tracing_enabled ();
  bool persistent = has_persistent_commands (proc) != 0;
  if (!tracing && !persistent)
    return false;

  if (tracing)
    fprintf (stderr, "Disconnected tracing in effect, "
	     "leaving veskstub attached to the process\n");
  if (persistent)
    fprintf (stderr, "Persistent commands are present, "
	     "leaving veskstub attached to the process\n");

  server_state &state = run_state ();
  if (!state.non_stop)
    {
      if (debug_config ().debug)
	debug_printf ("Forcing non-stop mode\n");
      state.non_stop = true;
      the_target->start_non_stop (true);
    }
  proc->debugger_detached = 1;
  target_continue_no_signal (minus_one_ptid);
  return true;
}

// "vAttach" and "vRun" add a process only in extended multi-process mode or
// when nothing is being debugged.
bool
may_add_process (const debugger_session &session)
{
  return (run_state ().extended_protocol && session.multi_process)
	 || !have_threads ();
}

bool
refuse_second_process (packet_context &pkt)
{
  if (may_add_process (pkt.session))
    return false;
  fprintf (stderr, "Already debugging a process\n");
  reply_error (pkt);
  return true;
}

std::vector<std::string>
split_at_semicolons (const char *text)
{
  std::vector<std::string> parts;
  const char *start = text;
  for (const char *p = text;; p++)
    if (*p == ';' || *p == '\0')
      {
	parts.emplace_back (start, p - start);
	if (*p == '\0')
	  return parts;
	start = p + 1;
      }
}

// "vRun;PROG;ARG...", each hex-encoded.  An empty program means the stored
// one.  The arguments are kept as sent: the start code quotes them once,
// for the shell that reads them.
struct run_request
{
  std::optional<std::string> program;
  std::vector<std::string> args;
};

// A bad hex digit raises.
run_request
parse_run (const char *text)
{
  std::vector<std::string> parts = split_at_semicolons (text);
  run_request req;
  if (!parts[0].empty ())
    req.program = hex2str (parts[0].c_str ());
  for (size_t i = 1; i < parts.size (); i++)
    req.args.push_back (hex2str (parts[i].c_str ()));
  return req;
}

// Stores the program and arguments to start; false when the request keeps
// the stored program and there is none.
bool
store_run_request (run_request &req)
{
  if (req.program.has_value ())
    set_exec_file (*req.program);
  else if (get_exec_file (false) == nullptr)
    return false;
  run_state ().program_args = std::move (req.args);
  return true;
}

} // namespace

void
handle_detach (packet_context &pkt)
{
  std::optional<detach_request> req = parse_detach (pkt.buf,
						   pkt.session.multi_process);
  process_info *proc = req.has_value () ? process_to_detach (*req) : nullptr;
  if (proc == nullptr)
    {
      reply_error (pkt);
      return;
    }
  if (stay_attached_after_detach (proc))
    {
      reply_ok (pkt);
      return;
    }

  int pid = proc->pid;
  fprintf (stderr, "Detaching from process %d\n", pid);
  stop_tracing ();
  if (the_target->detach (proc) != 0)
    {
      reply_error (pkt);
      return;
    }
  discard_queued_stop_replies (ptid_t (pid));
  reply_ok (pkt);

  server_state &state = run_state ();
  if (state.extended_protocol || get_first_process () != nullptr)
    {
      state.last_status.set_exited (0);
      state.last_ptid = ptid_t (pid);
      switch_to_thread (nullptr);
      return;
    }

  // Nothing is left to debug: the debugger hears "OK" before the server
  // goes, and the server goes only once the process is gone.
  putpkt (pkt.buf);
  connection_close ();
  the_target->join (pid);
  end_run ();
}

void
handle_kill (packet_context &pkt)
{
  no_reply (pkt);
  if (!have_threads ())
    return;

  fprintf (stderr, "Killing all inferiors\n");
  kill_every_process ();
  if (!run_state ().extended_protocol)
    end_run ();
  run_state ().last_status.set_exited (VESK_SIGNAL_KILL);
}

void
handle_restart (packet_context &pkt)
{
  server_state &state = run_state ();
  if (!state.extended_protocol)
    {
      reply_empty (pkt);
      return;
    }

  no_reply (pkt);
  if (have_threads ())
    kill_every_process ();
  fprintf (stderr, "Veskstub restarting\n");
  if (get_exec_file (false) == nullptr)
    {
      state.last_status.set_exited (VESK_SIGNAL_KILL);
      return;
    }
  pkt.session.cont_thread = null_ptid;
  create_stored_inferior ();
  pkt.session.general_thread
    = state.last_status.kind () == TARGET_WAITKIND_STOPPED ? state.last_ptid
							   : null_ptid;
}

void
handle_vAttach (packet_context &pkt)
{
  if (refuse_second_process (pkt))
    return;

  std::optional<int> pid = parse_hex_pid (pkt.buf + strlen ("vAttach;"));
  if (!pid.has_value () || attach_inferior (*pid) != 0)
    {
      reply_error (pkt);
      return;
    }
  // Libraries loaded before the attach are not news to the debugger.
  if (process_info *proc = find_process_pid (*pid))
    proc->dlls_changed = false;

  server_state &state = run_state ();
  if (state.non_stop)
    reply_ok (pkt);
  else
    reply_stop (pkt, take_stop (pkt.session, state.last_ptid,
				state.last_status));
}

void
handle_vRun (packet_context &pkt)
{
  if (refuse_second_process (pkt))
    return;

  run_request req = parse_run (pkt.buf + strlen ("vRun;"));
  if (!store_run_request (req))
    {
      reply_error (pkt);
      return;
    }
  pkt.session.cont_thread = null_ptid;
  server_state &state = run_state ();
  if (!create_stored_inferior ()
      || state.last_status.kind () != TARGET_WAITKIND_STOPPED)
    {
      reply_error (pkt);
      return;
    }
  reply_stop (pkt, take_stop (pkt.session, state.last_ptid, state.last_status));
  if (state.non_stop)
    pkt.session.general_thread = state.last_ptid;
}

void
handle_vKill (packet_context &pkt)
{
  if (!have_threads ())
    {
      fprintf (stderr, "No process to kill\n");
      reply_error (pkt);
      return;
    }

  server_state &state = run_state ();
  std::optional<int> pid
    = pkt.session.multi_process ? parse_hex_pid (pkt.buf + strlen ("vKill;"))
				: std::optional<int> (state.signal_pid);
  process_info *proc = pid.has_value () ? find_process_pid (*pid) : nullptr;
  if (proc == nullptr || kill_process (proc) != 0)
    {
      reply_error (pkt);
      return;
    }
  state.last_ptid = ptid_t (*pid);
  state.last_status.set_signalled (VESK_SIGNAL_KILL);
  discard_queued_stop_replies (ptid_t (*pid));
  reply_ok (pkt);
}
