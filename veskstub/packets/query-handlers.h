// The handlers of the query ("q") and set ("Q") packets, which the tables in
// query-packets.cc name, and the helpers they share: asking the target
// what it supports, and decoding whole packet fields with their bounds.
// Private to the files of these two families.
#ifndef VESKSTUB_QUERY_HANDLERS_H
#define VESKSTUB_QUERY_HANDLERS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/common-types.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/packet-handlers.h"

/* The target.  */

using target_support_op = bool (process_stratum_target::*) ();

// Whether the installed target provides OP; false while none is installed
// (a server started with "--multi" before any program exists still answers
// queries).
bool target_supports (target_support_op op);

// For a table's switch: the packet is unknown when the target lacks OP.
template <target_support_op op>
bool
target_lacks ()
{
  return !target_supports (op);
}

/* Fields.  Each decoder takes the whole field and answers none when the
   field is anything but what its format allows: the handler then replies
   with an error before anything changes.  */

// The packet's text after PREFIX, with the length received (the body may
// hold NUL bytes, which no field accepts).
std::string_view packet_argument (const packet_context &pkt,
				  const char *prefix);
// A hex number of at least one digit that is no larger than MAX.
std::optional<ULONGEST> parse_hex_field (std::string_view text,
					 ULONGEST max = ~(ULONGEST) 0);
// TEXT split at every SEP; empty text gives one empty field.
std::vector<std::string_view> split_fields (std::string_view text, char sep);
// ";"-separated hex numbers, each no larger than MAX; the empty text is the
// empty list and one trailing ";" is allowed.
std::optional<std::vector<ULONGEST>> parse_hex_list (std::string_view text,
						     ULONGEST max);
// Bytes sent as hex digit pairs; none when a digit is missing or not hex.
std::optional<std::vector<vesk_byte>> parse_hex_bytes (std::string_view hex);
// Text sent as hex digit pairs; none as for parse_hex_bytes, and when the
// text would hold a NUL, which no C string can carry.
std::optional<std::string> parse_hex_text (std::string_view hex);
// A thread id (either form) that is the whole field; none otherwise.
std::optional<ptid_t> parse_thread_field (std::string_view text);

// Writes LEAD ("m", "QC") and the thread id of PTID in the connection's
// form.
void reply_thread_id (packet_context &pkt, const char *lead, ptid_t ptid);

/* Handlers by file.  */

// LLDB's host and watchpoint questions (lldb-queries.cc).
void handle_qHostInfo (packet_context &pkt);
void handle_qWatchpointSupportInfo (packet_context &pkt);
void handle_qProcessInfo (packet_context &pkt);
void handle_qMemoryRegionInfo (packet_context &pkt);
void handle_qShlibInfoAddr (packet_context &pkt);

// Thread listing (thread-list-packets.cc).
void handle_qC (packet_context &pkt);
void handle_qfThreadInfo (packet_context &pkt);
void handle_qsThreadInfo (packet_context &pkt);

// Feature negotiation (supported-packets.cc).
void handle_qSupported (packet_context &pkt);

// Monitor commands (monitor-commands.cc).
void handle_qRcmd (packet_context &pkt);

// Memory checksums, searches and tags (memory-queries.cc).
void handle_qCRC (packet_context &pkt);
void handle_qSearch_memory (packet_context &pkt);
void handle_qMemTags (packet_context &pkt);
void handle_QMemTags (packet_context &pkt);

// Process and symbol queries (process-queries.cc).
void handle_qSymbol_start (packet_context &pkt);
void handle_qOffsets (packet_context &pkt);
void handle_qGetTLSAddr (packet_context &pkt);
void handle_qGetTIBAddr (packet_context &pkt);
void handle_qAttached (packet_context &pkt);

// Settings (set-packets.cc).
void handle_QPassSignals (packet_context &pkt);
void handle_QProgramSignals (packet_context &pkt);
void handle_QCatchSyscalls (packet_context &pkt);
void handle_QStartNoAckMode (packet_context &pkt);
void handle_QNonStop (packet_context &pkt);
void handle_QDisableRandomization (packet_context &pkt);
void handle_QAgent (packet_context &pkt);
void handle_QThreadEvents (packet_context &pkt);
void handle_QStartupWithShell (packet_context &pkt);
void handle_QSetWorkingDir (packet_context &pkt);

// The environment of started programs (environment-packets.cc).
void handle_QEnvironmentReset (packet_context &pkt);
void handle_QEnvironmentHexEncoded (packet_context &pkt);
void handle_QEnvironmentUnset (packet_context &pkt);

// Tracepoints: "qT" and "QT" packets (trace-packets.cc).
void handle_trace_query (packet_context &pkt);
void handle_trace_set (packet_context &pkt);

// Branch tracing (btrace-packets.cc).
void handle_Qbtrace (packet_context &pkt);
void handle_Qbtrace_conf (packet_context &pkt);

#endif
