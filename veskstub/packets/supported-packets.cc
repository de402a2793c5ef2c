// Feature negotiation ("qSupported"): each feature the debugger announces
// switches the matching per-connection feature on where the target can
// serve it, and the reply lists, in a fixed order, what this server and its
// target can do.  The debugger sends it first on every connection, so it
// also starts the per-debugger state of the target afresh.
#include <cstring>
#include <string>
#include <vector>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "veskstub/common/run-state.h"
#include "veskstub/packets/hostio.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/tracing/tracepoints.h"

namespace
{

using P = process_stratum_target;

// What one "qSupported" packet announced: the session's features, and
// what counts for this packet only.
struct negotiation
{
  debugger_session &session;
  // The debugger can relocate instructions ("qRelocInsn:"), which fast
  // tracepoints need; it counts for this packet only.
  bool reloc_insn = false;
  // Features this server does not know, for the target.
  std::vector<std::string> unknown;
};

/* Announced by the debugger.  */

struct announced_feature
{
  const char *name;
  void (*accept) (negotiation &n);
};

// A feature goes on only where the target can serve it.
template <target_support_op op, auto field>
void
accept_if_served (negotiation &n)
{
  if (target_supports (op))
    n.session.*field = 1;
}

// Likewise for the events the target reports.
template <target_support_op op, auto event>
void
accept_event_if_served (negotiation &n)
{
  if (target_supports (op))
    n.session.reporting.*event = true;
}

using S = debugger_session;
using E = event_reporting;

const announced_feature announced_features[] = {
  { "multiprocess+",
    accept_if_served<&P::supports_multi_process, &S::multi_process> },
  { "qRelocInsn+", [] (negotiation &n) { n.reloc_insn = true; } },
  { "swbreak+",
    accept_if_served<&P::supports_stopped_by_sw_breakpoint,
		     &S::swbreak_feature> },
  { "hwbreak+",
    accept_if_served<&P::supports_stopped_by_hw_breakpoint,
		     &S::hwbreak_feature> },
  { "fork-events+",
    accept_event_if_served<&P::supports_fork_events, &E::fork_events> },
  { "vfork-events+",
    accept_event_if_served<&P::supports_vfork_events, &E::vfork_events> },
  { "exec-events+",
    accept_event_if_served<&P::supports_exec_events, &E::exec_events> },
  { "vContSupported+",
    [] (negotiation &n) { n.session.vCont_supported = 1; } },
  // Thread events are switched by "QThreadEvents:", not here.
  { "QThreadEvents+", [] (negotiation &) {} },
  { "no-resumed+",
    [] (negotiation &n) { n.session.report_no_resumed = true; } },
  { "memory-tagging+",
    accept_if_served<&P::supports_memory_tagging, &S::memory_tagging_feature> },
};

void
accept_feature (negotiation &n, std::string_view feature)
{
  for (const announced_feature &known : announced_features)
    if (feature == known.name)
      {
	known.accept (n);
	return;
      }
  n.unknown.emplace_back (feature);
}

// Empty features (";;") announce nothing.
void
negotiate (negotiation &n, std::string_view list)
{
  for (std::string_view feature : split_fields (list, ';'))
    if (!feature.empty ())
      accept_feature (n, feature);
}

void
hand_unknown_features_to_target (const negotiation &n)
{
  if (the_target == nullptr)
    return;
  std::vector<const char *> features;
  for (const std::string &feature : n.unknown)
    features.push_back (feature.c_str ());
  the_target->process_qsupported (features);
}

/* Offered by the server.  */

struct offered_feature
{
  const char *text;
  bool (*offered) (const negotiation &n);
};

bool
always (const negotiation &)
{
  return true;
}

template <target_support_op op>
bool
with (const negotiation &)
{
  return target_supports (op);
}

template <target_support_op op>
bool
without (const negotiation &)
{
  return !target_supports (op);
}

// Conditions are only worth evaluating with a real step operation.
bool
with_single_step (const negotiation &)
{
  return target_supports (&P::supports_hardware_single_step)
	 || target_supports (&P::supports_software_single_step);
}

// Without acknowledgements a lost byte on a serial line would go unnoticed.
bool
with_reliable_transport (const negotiation &)
{
  return run_state ().transport_is_reliable;
}

// In reply order, after the packet size and the settings packets that are
// always there.
const offered_feature offered_features[] = {
  { ";QCatchSyscalls+", with<&P::supports_catch_syscall> },
  { ";qXfer:libraries-svr4:read+;augmented-libraries-svr4-read+",
    with<&P::supports_qxfer_libraries_svr4> },
  { ";qXfer:libraries:read+", without<&P::supports_qxfer_libraries_svr4> },
  { ";qXfer:auxv:read+", with<&P::supports_read_auxv> },
  { ";qXfer:siginfo:read+;qXfer:siginfo:write+",
    with<&P::supports_qxfer_siginfo> },
  { ";qXfer:fdpic:read+", with<&P::supports_read_loadmap> },
  { ";qXfer:features:read+", always },
  { ";QStartNoAckMode+", with_reliable_transport },
  { ";qXfer:osdata:read+", with<&P::supports_qxfer_osdata> },
  { ";multiprocess+", with<&P::supports_multi_process> },
  { ";fork-events+", with<&P::supports_fork_events> },
  { ";vfork-events+", with<&P::supports_vfork_events> },
  { ";exec-events+", with<&P::supports_exec_events> },
  { ";QNonStop+", with<&P::supports_non_stop> },
  { ";QDisableRandomization+", with<&P::supports_disable_randomization> },
  { ";qXfer:threads:read+", always },
  { ";ConditionalTracepoints+;TraceStateVariables+;TracepointSource+"
    ";DisconnectedTracing+", with<&P::supports_tracepoints> },
  { ";InstallInTrace+", with<&P::supports_tracepoints> },
  { ";qXfer:traceframe-info:read+;EnableDisableTracepoints+;QTBuffer:size+",
    with<&P::supports_tracepoints> },
  // Fast and static tracepoints (and the static-marker object) are offered
  // once the server can install them through the in-process agent.
  { ";tracenz+", with<&P::supports_tracepoints> },
  { ";ConditionalBreakpoints+", with_single_step },
  { ";BreakpointCommands+", always },
  { ";QAgent+", with<&P::supports_agent> },
  { ";Qbtrace:bts+;Qbtrace-conf:bts:size+;Qbtrace:pt+;Qbtrace-conf:pt:size+"
    ";Qbtrace:off+;qXfer:btrace:read+;qXfer:btrace-conf:read+", always },
  { ";swbreak+", with<&P::supports_stopped_by_sw_breakpoint> },
  { ";hwbreak+", with<&P::supports_stopped_by_hw_breakpoint> },
  { ";qXfer:exec-file:read+", with<&P::supports_pid_to_exec_file> },
  { ";vContSupported+;QThreadEvents+;no-resumed+", always },
  { ";memory-tagging+", with<&P::supports_memory_tagging> },
};

std::string
supported_reply (const negotiation &n)
{
  std::string reply
    = string_printf ("PacketSize=%x;QPassSignals+;QProgramSignals+;"
		     "QStartupWithShell+;QEnvironmentHexEncoded+;"
		     "QEnvironmentReset+;QEnvironmentUnset+;QSetWorkingDir+",
		     PBUFSIZ - 1);
  for (const offered_feature &feature : offered_features)
    if (feature.offered (n))
      reply += feature.text;
  return reply;
}

// The reply ends the negotiation; whatever the target and host I/O keep per
// debugger starts again here.
void
start_new_debugger ()
{
  reset_file_io_for_new_debugger ();
  if (the_target != nullptr)
    the_target->handle_new_debugger_connection ();
}

} // namespace

void
handle_qSupported (packet_context &pkt)
{
  std::string_view args = packet_argument (pkt, "qSupported");
  negotiation n { pkt.session, false, {} };
  if (!args.empty ())
    {
      // The table names "qSupported" exactly or with ":".
      negotiate (n, args.substr (1));
      event_reporting_changed (pkt.session);
      hand_unknown_features_to_target (n);
    }

  std::string reply = supported_reply (n);
  vesk_assert (reply.size () < PBUFSIZ);
  strcpy (pkt.buf, reply.c_str ());
  start_new_debugger ();
}
