// The server-wide settings: one object, alive for the whole run, filled from
// the command line and changed by packets and monitor commands.  Every layer
// reads its switches here (the debug switches included), so that no module
// keeps a setting of its own.
#ifndef VESKSTUB_COMMON_SETTINGS_H
#define VESKSTUB_COMMON_SETTINGS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/environ.h"

// Packets that the command line can switch off.
struct disabled_packets
{
  bool vCont = false;
  bool Tthread = false;
  bool qC = false;
  bool qfThreadInfo = false;
  bool T = false;
};

struct server_settings
{
  bool attach_mode = false;
  bool multi_mode = false;
  // "--once": close the listening socket at the first accept and end the
  // run with the first connection.
  bool once = false;
  bool selftest = false;
  // Words given between "--wrapper" and "--", joined by single blanks.
  std::string wrapper_command;
  disabled_packets disabled;
  // General debugging ("--debug", "set debug 1").
  int debug = 0;
  // Remote-protocol debugging: packet traffic on the debug stream.
  int remote_debug = 0;
  // Prefix each debug line with a monotonic timestamp.
  bool debug_timestamps = false;
  // "--record=FILE": every connection's traffic is logged for replay, the
  // first connection's in FILE, later ones' in FILE.1, FILE.2, ...
  std::optional<std::string> record_file;
  // Hardware breakpoint and watchpoint debugging ("set debug-hw-points 1").
  bool show_debug_regs = false;
  // The in-process agent may be used ("QAgent:1").
  bool use_agent = false;
  bool startup_with_shell = true;
  // Set by the "!" packet; never cleared, not even on reconnection.
  bool extended_protocol = false;
  // Set by the monitor command "exit".
  bool exit_requested = false;
  bool non_stop = false;
  // Set while a packet is being handled and its reply is still due.
  bool response_needed = false;
  int exit_code = 0;
  std::optional<std::string> program_path;
  std::vector<std::string> program_args;
  // The process that the target's interrupt request signals: the last one
  // attached to or started.
  int signal_pid = 0;
  // Data of the memory packets.
  std::unique_ptr<unsigned char[]> mem_buf;
  // The debugger asked for "no-resumed" events.
  bool report_no_resumed = false;
  // The environment of programs started from now on: the server's own at
  // start-up, edited by the environment packets.
  vesk_environ inferior_environment;
  // The debugger talks over the server's standard input and output, which
  // a started program must then not inherit.
  bool remote_is_stdio = false;
};

server_settings &server_config ();

// Parses the "--debug-format=" list and the monitor command
// "set debug-format": TEXT is what the caller prints (the error message on
// failure; for the monitor also the message of every word applied).
struct debug_format_result
{
  bool ok;
  std::string text;
};
debug_format_result parse_debug_format_options (const char *arg,
						bool is_monitor);

// The exec wrapper for started programs; null when none was given.
const char *get_exec_wrapper ();
// The program to start; raises "No executable file specified." when none
// is stored and ERR is set, else returns null.
const char *get_exec_file (bool err);
// Stores the program to start.  A bare name of a regular file in the current
// directory becomes absolute; anything else is kept as given (looked up in
// the search path when the program starts).
void set_exec_file (const std::string &name);

#endif
