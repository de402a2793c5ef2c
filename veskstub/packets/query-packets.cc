// Query ("q") and set ("Q") packets: the tables that the letter table hands
// every "q" and "Q" packet to.  Each table is checked in order and the
// first entry that names the packet serves it; a packet without one gets
// the empty reply, which tells the debugger that it is not supported.  The
// handlers live beside this file, one family per file (query-handlers.h).
#include "veskstub/common/options.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/packets/xfer-packets.h"

namespace
{

using enum packet_match;
using P = process_stratum_target;

bool
qC_switched_off ()
{
  return command_line ().disabled.qC;
}

bool
thread_list_switched_off ()
{
  return command_line ().disabled.qfThreadInfo;
}

const packet_entry query_packets[] = {
  { "qC", exact, true, qC_switched_off, handle_qC },
  { "qSymbol::", exact, false, nullptr, handle_qSymbol_start },
  { "qfThreadInfo", exact, true, thread_list_switched_off,
    handle_qfThreadInfo },
  { "qsThreadInfo", exact, true, thread_list_switched_off,
    handle_qsThreadInfo },
  { "qOffsets", exact, true, target_lacks<&P::supports_read_offsets>,
    handle_qOffsets },
  { "qSupported", exact, false, nullptr, handle_qSupported },
  { "qSupported:", prefix, false, nullptr, handle_qSupported },
  { "qGetTLSAddr:", prefix, true, target_lacks<&P::supports_get_tls_address>,
    handle_qGetTLSAddr },
  { "qGetTIBAddr:", prefix, false, target_lacks<&P::supports_get_tib_address>,
    handle_qGetTIBAddr },
  { "qRcmd,", prefix, false, nullptr, handle_qRcmd },
  { "qSearch:memory:", prefix, true, nullptr, handle_qSearch_memory },
  // Without a process id the question is about the current process.
  { "qAttached", exact, true, nullptr, handle_qAttached },
  { "qAttached:", prefix, false, nullptr, handle_qAttached },
  { "qCRC:", prefix, true, nullptr, handle_qCRC },
  { "qHostInfo", exact, false, nullptr, handle_qHostInfo },
  // The count comes from the current thread's registers.
  { "qWatchpointSupportInfo", prefix, true, nullptr,
    handle_qWatchpointSupportInfo },
  // LLDB's questions about the current process.
  { "qProcessInfo", exact, true, nullptr, handle_qProcessInfo },
  { "qMemoryRegionInfo:", prefix, true, nullptr, handle_qMemoryRegionInfo },
  { "qShlibInfoAddr", exact, true, nullptr, handle_qShlibInfoAddr },
  // The transfer objects, served from their own table; an object it does
  // not know gets the empty reply.
  { "qXfer:", prefix, false, nullptr, handle_qXfer },
  // The tracepoint queries, served from their own table.
  { "qT", prefix, false, target_lacks<&P::supports_tracepoints>,
    handle_trace_query },
  { "qMemTags:", prefix, true, target_lacks<&P::supports_memory_tagging>,
    handle_qMemTags },
};

const packet_entry set_packets[] = {
  { "QPassSignals:", prefix, false, nullptr, handle_QPassSignals },
  { "QProgramSignals:", prefix, false, nullptr, handle_QProgramSignals },
  { "QCatchSyscalls:", prefix, true, nullptr, handle_QCatchSyscalls },
  { "QEnvironmentReset", exact, false, nullptr, handle_QEnvironmentReset },
  { "QEnvironmentHexEncoded:", prefix, false, nullptr,
    handle_QEnvironmentHexEncoded },
  { "QEnvironmentUnset:", prefix, false, nullptr, handle_QEnvironmentUnset },
  { "QStartNoAckMode", exact, false, nullptr, handle_QStartNoAckMode },
  { "QNonStop:", prefix, false, nullptr, handle_QNonStop },
  { "QDisableRandomization:", prefix, false, nullptr,
    handle_QDisableRandomization },
  { "QAgent:", prefix, false, nullptr, handle_QAgent },
  { "Qbtrace:", prefix, false, nullptr, handle_Qbtrace },
  { "Qbtrace-conf:", prefix, false, nullptr, handle_Qbtrace_conf },
  { "QThreadEvents:", prefix, false, nullptr, handle_QThreadEvents },
  // The tracepoint settings, served from their own table; after the one
  // setting outside it whose name also begins with "QT".
  { "QT", prefix, false, target_lacks<&P::supports_tracepoints>,
    handle_trace_set },
  { "QStartupWithShell:", prefix, false, nullptr, handle_QStartupWithShell },
  { "QSetWorkingDir:", prefix, false, nullptr, handle_QSetWorkingDir },
  { "QMemTags:", prefix, true, target_lacks<&P::supports_memory_tagging>,
    handle_QMemTags },
};

} // namespace

bool
target_supports (target_support_op op)
{
  return the_target != nullptr && (the_target->*op) ();
}

void
handle_query (packet_context &pkt)
{
  serve_packet (query_packets, pkt);
}

void
handle_general_set (packet_context &pkt)
{
  serve_packet (set_packets, pkt);
}
