// Monitor commands ("qRcmd,"): the text the user typed after "monitor",
// hex-encoded.  The target sees each command first (its thread-library
// commands); the server's own switch its debug output or end the run.
// Text for the user goes back as console output packets before the reply.
#include <cstring>
#include <string>

#include "vesklib/event-loop.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/packets/query-handlers.h"

namespace
{

// The help text goes out in these pieces, one console packet each.
const char *const help_pieces[] = {
  "The following monitor commands are supported:\n",
  "  set debug <0|1>\n",
  "    Enable general debugging messages\n",
  "  set debug-hw-points <0|1>\n",
  "    Enable h/w breakpoint/watchpoint debugging messages\n",
  "  set remote-debug <0|1>\n",
  "    Enable remote protocol debugging messages\n",
  "  set event-loop-debug <0|1>\n",
  "    Enable event loop debugging messages\n",
  "  set debug-format option1[,option2,...]\n",
  "    Add additional information to debugging messages\n",
  "    Options: all, none",
  ", timestamp",
  "\n",
  "  exit\n",
  "    Quit Veskstub\n",
};

void
send_help ()
{
  for (const char *piece : help_pieces)
    send_console_output (piece);
}

/* "set NAME 1" and "set NAME 0".  */

struct debug_switch
{
  const char *name;
  void (*set) (bool on);
  const char *enabled;
  const char *disabled;
};

const debug_switch debug_switches[] = {
  { "set debug", [] (bool on) { debug_config ().debug = on; },
    "Debug output enabled.\n", "Debug output disabled.\n" },
  { "set debug-hw-points",
    [] (bool on) { debug_config ().show_debug_regs = on; },
    "H/W point debugging output enabled.\n",
    "H/W point debugging output disabled.\n" },
  { "set remote-debug", [] (bool on) { debug_config ().remote_debug = on; },
    "Protocol debug output enabled.\n", "Protocol debug output disabled.\n" },
  // The event loop knows levels; "on" is all of its output.
  { "set event-loop-debug", [] (bool on) { debug_event_loop = on ? 2 : 0; },
    "Event loop debug output enabled.\n",
    "Event loop debug output disabled.\n" },
};

// True when COMMAND is one of the switches; it is then applied.
bool
run_debug_switch (const std::string &command)
{
  for (const debug_switch &s : debug_switches)
    for (bool on : { true, false })
      if (command == std::string (s.name) + (on ? " 1" : " 0"))
	{
	  s.set (on);
	  send_console_output (on ? s.enabled : s.disabled);
	  return true;
	}
  return false;
}

/* The other commands.  */

struct monitor_command
{
  const char *name;
  // The command is the name followed by an argument (else exactly it).
  bool takes_argument;
  void (*run) (packet_context &pkt, const char *arg);
};

void
set_debug_format (packet_context &pkt, const char *list)
{
  debug_format_result result = parse_debug_format_options (list, true);
  if (!result.text.empty ())
    send_console_output (result.text.c_str ());
  if (!result.ok)
    {
      send_help ();
      reply_error (pkt);
    }
}

const monitor_command monitor_commands[] = {
  { "set debug-format ", true, set_debug_format },
  { "set debug-file", false,
    [] (packet_context &, const char *) { set_debug_output_file (nullptr); } },
  { "set debug-file ", true,
    [] (packet_context &, const char *path) { set_debug_output_file (path); } },
  { "help", false, [] (packet_context &, const char *) { send_help (); } },
  // The session loop ends once this packet's "OK" is sent.
  { "exit", false, [] (packet_context &, const char *)
    { run_state ().exit_requested = true; } },
};

const monitor_command *
find_monitor_command (const std::string &command)
{
  for (const monitor_command &c : monitor_commands)
    {
      size_t len = strlen (c.name);
      if (c.takes_argument ? command.compare (0, len, c.name) == 0
			   : command == c.name)
	return &c;
    }
  return nullptr;
}

void
run_server_command (packet_context &pkt, const std::string &command)
{
  if (run_debug_switch (command))
    return;
  if (const monitor_command *c = find_monitor_command (command))
    {
      c->run (pkt, command.c_str () + strlen (c->name));
      return;
    }
  send_console_output ("Unknown monitor command.\n\n");
  send_help ();
  reply_error (pkt);
}

} // namespace

void
handle_qRcmd (packet_context &pkt)
{
  std::optional<std::string> command
    = parse_hex_text (packet_argument (pkt, "qRcmd,"));
  if (!command.has_value ())
    {
      reply_error (pkt);
      return;
    }

  reply_ok (pkt);
  // The target may keep or change the text it is given.
  if (the_target != nullptr
      && the_target->handle_monitor_command (command->data ()))
    return;
  run_server_command (pkt, *command);
}
