// The server's front end: the per-connection protocol state that the packet
// handlers read and write, the server-wide settings taken from the command
// line and changed by packets, and the entry points of start-up and the
// session loop (main.cc runs them).
#ifndef VESKSTUB_SERVER_H
#define VESKSTUB_SERVER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/ptid.h"
#include "vesklib/signals.h"
#include "veskstub/waitstatus.h"

// PBUFSIZ, the size of every packet buffer, comes from the connection
// layer, which also keeps the connection's flags (no-acknowledgement mode,
// transport reliability), the debug switches, the once flag and the event
// loop's stop flag in transport_config ().
#include "veskstub/remote-utils.h"

// What one debugger connection negotiated, plus the state the handlers keep
// between packets.  Fields marked "per connection" are reset whenever a new
// debugger connects (reset_connection_state); the others carry over.
struct protocol_state
{
  ptid_t cont_thread = null_ptid;		// per connection
  ptid_t general_thread = null_ptid;
  int multi_process = 0;			// per connection
  int report_fork_events = 0;			// per connection
  int report_vfork_events = 0;			// per connection
  int report_exec_events = 0;			// per connection
  int report_thread_events = 0;
  int swbreak_feature = 0;			// per connection
  int hwbreak_feature = 0;			// per connection
  int vCont_supported = 0;			// per connection
  int disable_randomization = 1;
  // Indexed by vesk_signal number.
  int pass_signals[VESK_SIGNAL_LAST] {};
  int program_signals[VESK_SIGNAL_LAST] {};
  int program_signals_p = 0;
  target_waitstatus last_status;
  ptid_t last_ptid = null_ptid;
  // Received packets are decoded in place and replies overwrite them.
  std::unique_ptr<char[]> own_buf = std::make_unique<char[]> (PBUFSIZ + 1);
  // No-acknowledgement mode (per connection) and transport reliability
  // are transport_config ().noack_mode and .transport_is_reliable.
  int current_traceframe = -1;			// per connection
  bool memory_tagging_feature = false;		// per connection
};

protocol_state &get_client_state ();
// Clears the per-connection fields for a new debugger.
void reset_connection_state (protocol_state &cs);

// Packets that the command line can switch off.
struct disabled_packets
{
  bool vCont = false;
  bool Tthread = false;
  bool qC = false;
  bool qfThreadInfo = false;
  bool T = false;
};

// Settings that live for the whole run.
struct server_settings
{
  bool attach_mode = false;
  bool multi_mode = false;
  // The once flag is transport_config ().once.
  bool selftest = false;
  // Words given between "--wrapper" and "--", joined by single blanks.
  std::string wrapper_command;
  disabled_packets disabled;
  // General and remote-protocol debugging are transport_config ().debug
  // and .remote_debug.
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
};

server_settings &server_config ();

// Raised by the connection's handler when the debugger went away or an exit
// was requested; the session loop then stops turning the event loop.
void request_event_loop_stop ();

// The disableable-packet table as printed by "--disable-packet".
extern const char disable_packet_table[];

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

// Starts the stored program with the stored arguments through the target,
// which records the program's first stop as the last status.  Returns the
// target's result; raises when no program is stored or no target can start
// one.
int create_stored_inferior ();

// Attaches to PID (also for vAttach): 0 on success, -1 when the target
// could not attach.  Raises when the process is already attached.
int attach_inferior (int pid);

// Reports an error that escaped a packet handler or an event handler: the
// message on standard error and, if the packet still needs its reply, "E01".
void report_session_error (const char *message);

// The session loop's serving step: turns the event loop until the stop flag
// rises or no event source is left.  An error that escapes one event is
// reported through report_session_error and the loop goes on.
void serve_until_disconnected ();

// The connection's handler: reads one packet, dispatches it and sends the
// reply.  Returns 0 to keep serving, -1 when the connection is gone or an
// exit was requested.
int process_serial_event ();

// Start-up and the session loop; returns the process exit code.
int run_server (int argc, char **argv);

#endif
