// The state of the run that start-up, packets and monitor commands change:
// the modes the debugger switches, the program to start and how, the last
// event the target reported, and the packet buffers.  One object, alive for
// the whole run.  What one debugger negotiated is not here but in its
// session (packets/debugger-session.h); the options the command line fixed
// are in options.h, the debug switches in debug.h.
#ifndef VESKSTUB_COMMON_RUN_STATE_H
#define VESKSTUB_COMMON_RUN_STATE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/environ.h"
#include "vesklib/ptid.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/common/waitstatus.h"

struct server_state
{
  /* The program to start, and how.  */
  std::optional<std::string> program_path;
  std::vector<std::string> program_args;
  // The environment of programs started from now on: the server's own at
  // start-up, edited by the environment packets.
  vesk_environ inferior_environment;
  // Through the shell ("--startup-with-shell", "QStartupWithShell:").
  bool startup_with_shell = true;
  // With address-space randomization off ("--disable-randomization",
  // "QDisableRandomization:").
  bool disable_randomization = true;

  /* Modes the debuggers switch.  */
  // Set by the "!" packet; never cleared, not even on reconnection.
  bool extended_protocol = false;
  bool non_stop = false;
  // The in-process agent may be used ("QAgent:1").
  bool use_agent = false;

  /* The connection, once it is prepared.  */
  // The debugger talks over the server's standard input and output, which
  // a started program must then not inherit.
  bool remote_is_stdio = false;
  // The connection never loses bytes (TCP or standard input and output):
  // no-acknowledgement mode is offered.
  bool transport_is_reliable = false;

  /* Packets and events.  */
  // Received packets are decoded in place and replies overwrite them.
  std::unique_ptr<char[]> own_buf = std::make_unique<char[]> (PBUFSIZ + 1);
  // Data of the memory packets.
  std::unique_ptr<unsigned char[]> mem_buf;
  // Set while a packet is being handled and its reply is still due.
  bool response_needed = false;
  // The last event the target reported, and its thread.
  target_waitstatus last_status;
  ptid_t last_ptid = null_ptid;
  // The process that the target's interrupt request signals: the last one
  // attached to or started.
  int signal_pid = 0;

  /* The end of the run.  */
  // Set by the monitor command "exit".
  bool exit_requested = false;
  int exit_code = 0;
};

server_state &run_state ();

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
