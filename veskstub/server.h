// The server's front end: start-up, the command line and the session loop
// (main.cc runs them).  The options and the run's state they fill live in
// common/; each debugger's session and the operations shared with packet
// handlers in packets/.
#ifndef VESKSTUB_SERVER_H
#define VESKSTUB_SERVER_H

#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/start-attach.h"
#include "veskstub/protocol/interrupt.h"

// The disableable-packet table as printed by "--disable-packet".
extern const char disable_packet_table[];

// Reports an error that escaped a packet handler or an event handler: the
// message on standard error and, if the packet still needs its reply, "E01".
void report_session_error (const char *message);

// The session loop's serving step: turns the event loop until the stop flag
// rises or no event source is left.  An error that escapes one event is
// reported through report_session_error and the loop goes on.
void serve_until_disconnected ();

// Start-up and the session loop; returns the process exit code.
int run_server (int argc, char **argv);

#endif
