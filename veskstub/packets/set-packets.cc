// Settings the debugger changes with "Q" packets: the signals passed
// straight to the program, system calls to stop at, all-stop or non-stop
// mode, no-acknowledgement mode, address-space randomization, the agent,
// thread events, the start-up shell and the working directory of programs
// started later.  Each value is decoded whole before anything changes, so
// a malformed packet gets its error reply and leaves every setting as it
// was.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "vesklib/errors.h"
#include "vesklib/signals.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/query-handlers.h"

namespace
{

// A debug line of the remote-protocol debugging switch.
void remote_debug_line (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));

void
remote_debug_line (const char *fmt, ...)
{
  if (!debug_config ().remote_debug)
    return;
  va_list args;
  va_start (args, fmt);
  debug_vprintf (fmt, args);
  va_end (args);
  debug_flush_output ();
}

// "0" or "1", the only values of the on/off settings.
std::optional<bool>
parse_switch (std::string_view value)
{
  if (value == "0")
    return false;
  if (value == "1")
    return true;
  return {};
}

/* Signal tables.  */

// Walks the signal numbers in order: a signal is in the table when it is
// the next number of LIST, which then moves on.  A list out of ascending
// order therefore stops counting at the first number below its
// predecessor.  Numbers beyond the table name signals this server does not
// know; they are never an index.
void
apply_signal_list (int (&table)[VESK_SIGNAL_LAST],
		   const std::vector<ULONGEST> &list)
{
  size_t next = 0;
  for (int sig = 0; sig < VESK_SIGNAL_LAST; sig++)
    {
      bool listed = next < list.size () && list[next] == (ULONGEST) sig;
      table[sig] = listed;
      if (listed)
	next++;
    }
}

// True when ARGS was a well-formed list and TABLE now holds it.
bool
set_signal_table (int (&table)[VESK_SIGNAL_LAST], std::string_view args)
{
  std::optional<std::vector<ULONGEST>> list = parse_hex_list (args, INT_MAX);
  if (!list.has_value ())
    return false;
  apply_signal_list (table, *list);
  return true;
}

/* System calls to catch.  */

// The system calls of "QCatchSyscalls:": none for "0", every one (-2) for
// a bare "1", the listed ones after "1;".  None when malformed.
std::optional<std::vector<int>>
parse_catch_syscalls (std::string_view args)
{
  if (args == "0")
    return std::vector<int> {};
  if (args == "1")
    return std::vector<int> { -2 };
  if (args.substr (0, 2) != "1;")
    return {};
  std::optional<std::vector<ULONGEST>> list
    = parse_hex_list (args.substr (2), INT_MAX);
  if (!list.has_value ())
    return {};
  return std::vector<int> (list->begin (), list->end ());
}

/* The working directory.  */

// The home directory of USER, or of the server's user when USER is empty
// ($HOME first, as a shell does).  None when there is no such user.
std::optional<std::string>
home_directory (const std::string &user)
{
  if (user.empty ())
    {
      const char *home = getenv ("HOME");
      if (home != nullptr && *home != '\0')
	return home;
    }
  passwd *pw = user.empty () ? getpwuid (getuid ()) : getpwnam (user.c_str ());
  if (pw == nullptr || pw->pw_dir == nullptr)
    return {};
  return pw->pw_dir;
}

// DIR with a leading "~" or "~user" replaced by that home directory, and
// nothing else interpreted: no pattern characters, so that a name holding
// "*" or "[" is taken as written.  Raises when there is no such user.
std::string
expand_home (const std::string &dir)
{
  if (dir.empty () || dir[0] != '~')
    return dir;
  size_t slash = dir.find ('/');
  std::string user = dir.substr (1, slash == std::string::npos ? slash
							      : slash - 1);
  std::optional<std::string> home = home_directory (user);
  if (!home.has_value ())
    error (_("Could not find a match for '%s'."),
	   dir.substr (0, slash).c_str ());
  return *home + (slash == std::string::npos ? "" : dir.substr (slash));
}

} // namespace

void
handle_QPassSignals (packet_context &pkt)
{
  event_reporting &reporting = pkt.session.reporting;
  if (!set_signal_table (reporting.pass_signals,
			 packet_argument (pkt, "QPassSignals:")))
    {
      reply_error (pkt);
      return;
    }
  event_reporting_changed (pkt.session);
  reply_ok (pkt);
}

void
handle_QProgramSignals (packet_context &pkt)
{
  event_reporting &reporting = pkt.session.reporting;
  if (!set_signal_table (reporting.program_signals,
			 packet_argument (pkt, "QProgramSignals:")))
    {
      reply_error (pkt);
      return;
    }
  reporting.program_signals_p = 1;
  event_reporting_changed (pkt.session);
  reply_ok (pkt);
}

void
handle_QCatchSyscalls (packet_context &pkt)
{
  if (!target_supports (&process_stratum_target::supports_catch_syscall)
      || current_thread == nullptr)
    {
      reply_error (pkt);
      return;
    }
  std::optional<std::vector<int>> syscalls
    = parse_catch_syscalls (packet_argument (pkt, "QCatchSyscalls:"));
  if (!syscalls.has_value ())
    {
      fprintf (stderr, "Unknown catch-syscalls mode requested: %s\n", pkt.buf);
      reply_error (pkt);
      return;
    }
  current_process ()->syscalls_to_catch = std::move (*syscalls);
  reply_ok (pkt);
}

// The flag goes on before "OK" is sent, so that the "OK" itself is not
// waited for; the debugger's "+" for it is dropped by the next read.
void
handle_QStartNoAckMode (packet_context &pkt)
{
  remote_debug_line ("[noack mode enabled]\n");
  set_noack_mode (true);
  reply_ok (pkt);
}

void
handle_QNonStop (packet_context &pkt)
{
  std::optional<bool> non_stop
    = parse_switch (packet_argument (pkt, "QNonStop:"));
  if (!non_stop.has_value ())
    {
      fprintf (stderr, "Unknown non-stop mode requested: %s\n", pkt.buf);
      reply_error (pkt);
      return;
    }
  const char *mode = *non_stop ? "non-stop" : "all-stop";
  if (the_target == nullptr || the_target->start_non_stop (*non_stop) != 0)
    {
      fprintf (stderr, "Setting %s mode failed\n", mode);
      reply_error (pkt);
      return;
    }
  run_state ().non_stop = *non_stop;
  remote_debug_line ("[%s mode enabled]\n", mode);
  reply_ok (pkt);
}

void
handle_QDisableRandomization (packet_context &pkt)
{
  std::optional<ULONGEST> value
    = parse_hex_field (packet_argument (pkt, "QDisableRandomization:"));
  if (!value.has_value ())
    {
      reply_error (pkt);
      return;
    }
  run_state ().disable_randomization = *value != 0;
  remote_debug_line (*value != 0 ? "[address space randomization disabled]\n"
				 : "[address space randomization enabled]\n");
  reply_ok (pkt);
}

void
handle_QAgent (packet_context &pkt)
{
  std::optional<bool> use = parse_switch (packet_argument (pkt, "QAgent:"));
  if (!use.has_value ())
    {
      reply_error_text (pkt, "Unknown QAgent value");
      return;
    }
  run_state ().use_agent = *use;
  remote_debug_line ("[%s agent]\n", *use ? "Enable" : "Disable");
  reply_ok (pkt);
}

void
handle_QThreadEvents (packet_context &pkt)
{
  std::string_view value = packet_argument (pkt, "QThreadEvents:");
  std::optional<bool> report = parse_switch (value);
  if (!report.has_value ())
    {
      std::string text = "Unknown thread-events mode requested: "
			 + std::string (value) + "\n";
      reply_error_text (pkt, text.c_str ());
      return;
    }
  pkt.session.reporting.thread_events = *report;
  event_reporting_changed (pkt.session);
  remote_debug_line ("[thread events are now %s]\n",
		     *report ? "enabled" : "disabled");
  reply_ok (pkt);
}

void
handle_QStartupWithShell (packet_context &pkt)
{
  std::optional<bool> shell
    = parse_switch (packet_argument (pkt, "QStartupWithShell:"));
  if (!shell.has_value ())
    {
      fprintf (stderr, "Unknown value to startup-with-shell: %s\n", pkt.buf);
      reply_error (pkt);
      return;
    }
  run_state ().startup_with_shell = *shell;
  remote_debug_line ("[Inferior will %s started with shell]",
		     *shell ? "be" : "not be");
  reply_ok (pkt);
}

void
handle_QSetWorkingDir (packet_context &pkt)
{
  std::string_view hex = packet_argument (pkt, "QSetWorkingDir:");
  if (hex.empty ())
    {
      set_inferior_cwd (nullptr);
      remote_debug_line ("[Unset the inferior's current directory; will use "
			 "veskstub's cwd]\n");
      reply_ok (pkt);
      return;
    }
  std::optional<std::string> dir = parse_hex_text (hex);
  if (!dir.has_value ())
    {
      reply_error (pkt);
      return;
    }
  std::string expanded = expand_home (*dir);
  set_inferior_cwd (expanded.c_str ());
  remote_debug_line ("[Set the inferior's current directory to %s]\n",
		     expanded.c_str ());
  reply_ok (pkt);
}
