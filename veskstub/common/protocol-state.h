// The protocol state the packet handlers read and write: what the current
// debugger negotiated (one value, replaced by a fresh one whenever a
// debugger connects) and what carries over from one debugger to the next.
#ifndef VESKSTUB_COMMON_PROTOCOL_STATE_H
#define VESKSTUB_COMMON_PROTOCOL_STATE_H

#include <memory>
#include <utility>
#include <vector>

#include "vesklib/ptid.h"
#include "vesklib/signals.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/common/waitstatus.h"

// What one debugger connection negotiated.  Nothing of it may outlive the
// connection: the session loop assigns a fresh value for every debugger.
struct target_desc;

struct connection_state
{
  ptid_t cont_thread = null_ptid;
  int multi_process = 0;
  int report_fork_events = 0;
  int report_vfork_events = 0;
  int report_exec_events = 0;
  int swbreak_feature = 0;
  int hwbreak_feature = 0;
  int vCont_supported = 0;
  // No-acknowledgement mode: frames are neither acknowledged nor awaited.
  int noack_mode = 0;
  int current_traceframe = -1;
  bool memory_tagging_feature = false;
  // By process id, the description this debugger last read: a thread's
  // vector length may change after it, and "g" and "G" keep to the layout
  // the debugger knows.
  std::vector<std::pair<int, const target_desc *>> described;
};

struct protocol_state
{
  connection_state conn;
  ptid_t general_thread = null_ptid;
  int report_thread_events = 0;
  int disable_randomization = 1;
  // Indexed by vesk_signal number.
  int pass_signals[VESK_SIGNAL_LAST] {};
  int program_signals[VESK_SIGNAL_LAST] {};
  int program_signals_p = 0;
  target_waitstatus last_status;
  ptid_t last_ptid = null_ptid;
  // Received packets are decoded in place and replies overwrite them.
  std::unique_ptr<char[]> own_buf = std::make_unique<char[]> (PBUFSIZ + 1);
  // Set by connection_prepare: 1 for TCP and stdio, 0 for a device; decides
  // whether no-acknowledgement mode is offered.
  int transport_is_reliable = 0;
};

protocol_state &get_client_state ();

// The description the debugger read for process PID; null if none.
inline const target_desc *
described_description (const connection_state &conn, int pid)
{
  for (const auto &[p, tdesc] : conn.described)
    if (p == pid)
      return tdesc;
  return nullptr;
}

inline void
note_described (connection_state &conn, int pid, const target_desc *tdesc)
{
  for (auto &[p, known] : conn.described)
    if (p == pid)
      {
	known = tdesc;
	return;
      }
  conn.described.emplace_back (pid, tdesc);
}

// Starts the state of a new debugger: everything per connection goes back
// to its initial value in one assignment.
inline void
reset_connection_state (protocol_state &cs)
{
  cs.conn = connection_state {};
}

#endif
