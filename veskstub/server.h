// The server's front end: start-up, the command line and the session loop
// (main.cc runs them).  The options and the run's state they fill live in
// common/; each debugger's session and the operations shared with packet
// handlers in packets/.
#ifndef VESKSTUB_SERVER_H
#define VESKSTUB_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/start-attach.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/protocol/interrupt.h"
#include "veskstub/tracing/trace-collection.h"

// The disableable-packet table as printed by "--disable-packet".
extern const char disable_packet_table[];

// Reports an error that escaped a packet handler or an event handler: the
// message on standard error and, if the packet still needs its reply, "E01".
void report_session_error (const char *message);

// The session loop's serving step: turns the event loop until the stop flag
// rises or no event source is left.  An error that escapes one event is
// reported through report_session_error and the loop goes on.
void serve_until_disconnected ();

// The server as main () builds it: it owns the process table, the
// breakpoint manager and the stop-notification queue's clean-up that
// observe it, the trace collector, the AArch64 Linux target (which reports
// its events here),
// the dispatcher and, once the command line names it, the connection.
class server final : public linux_target_events
{
public:
  server ();
  ~server ();
  server (const server &) = delete;
  server &operator= (const server &) = delete;

  // Start-up and the session loop over ARGS (the words after the program
  // name); returns the process exit code.
  int run (std::vector<std::string> args);

  /* What the target reports.  */
  void target_event_ready () override;
  bool stop_reply_queued (ptid_t ptid) override;

  // The connection COMM names, prepared once.
  void prepare_connection (const std::string &comm);
  // The session loop; returns only by raising.
  [[noreturn]] void session_loop ();

private:
  // One cycle of the session loop: SESSION's debugger connects and is
  // served until it goes away.
  void serve_debugger (debugger_session &session);

  process_table m_processes;
  breakpoint_manager m_breakpoints { m_processes };
  stop_notification_cleanup m_stop_cleanup { m_processes };
  // Collects trap tracepoint hits inside the target's event handling;
  // declared first so that it outlives the target.
  trace_collector m_collector { server_tracing () };
  // Found through the debugger's symbols; the target and the trace state
  // both ask it, so it outlives the target too.
  in_process_agent m_agent;
  std::unique_ptr<linux_process_target> m_target;
  packet_dispatcher m_dispatcher;
  std::unique_ptr<debugger_connection> m_connection;
  // The session of the debugger being served, which hears of the target's
  // events; none between debuggers.
  debugger_session *m_serving = nullptr;
};

// Start-up and the session loop; returns the process exit code.
int run_server (int argc, char **argv);

#endif
