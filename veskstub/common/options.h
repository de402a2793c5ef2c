// The options the command line fixed for the whole run: one value, built by
// the command-line parser and installed by start-up before anything reads
// it, never written afterwards.  What packets and monitor commands change
// later lives with its owner: the debug switches in debug.h, the rest in
// run-state.h.
#ifndef VESKSTUB_COMMON_OPTIONS_H
#define VESKSTUB_COMMON_OPTIONS_H

#include <optional>
#include <string>

// Packets that the command line can switch off ("--disable-packet=").
struct disabled_packets
{
  // Every vCont packet, and "vCtrlC".
  bool vCont = false;
  // The thread in "T" stop replies.
  bool Tthread = false;
  // Querying the current thread.
  bool qC = false;
  // The thread listing, "qfThreadInfo" and "qsThreadInfo".
  bool qfThreadInfo = false;
  // Every "T" stop reply.
  bool T = false;
};

struct command_line_options
{
  bool multi_mode = false;
  // "--once": close the listening socket at the first accept and end the
  // run with the first connection.
  bool once = false;
  bool selftest = false;
  // Words given between "--wrapper" and "--", joined by single blanks.
  std::string wrapper_command;
  disabled_packets disabled;
  // "--record=FILE": every connection's traffic is logged for replay, the
  // first connection's in FILE, later ones' in FILE.1, FILE.2, ...
  std::optional<std::string> record_file;
};

// The options in force: the defaults until start-up installs the parsed
// ones.
const command_line_options &command_line ();
// Start-up installs what the parser built, once, before the connection is
// prepared; tests install the options they exercise.
void install_command_line (command_line_options options);

#endif
