// Where a stopped thread stands in a fast tracepoint's collection, as the
// in-process agent's state tells it, and the agent's collecting lock.  The
// Linux target asks this before it reports or delivers a signal to a
// thread (one that sits in a jump pad must first leave it); the tracepoint
// code answers once the agent is found.  Until then the agent counts as not
// loaded and no thread as collecting.  Tests and the tracepoint code
// install their answers through the hooks.
#ifndef VESKSTUB_FAST_TRACEPOINT_STATE_H
#define VESKSTUB_FAST_TRACEPOINT_STATE_H

#include <functional>

#include "vesklib/common-types.h"

enum class fast_tpoint_collect_result : int
{
  not_collecting = 0,
  // Still before the relocated instruction: run to a breakpoint on it.
  before_insn = 1,
  // At or past it, still inside the pad: single-step out.
  at_insn = 2,
};

// The tracepoint a collecting thread works for, and where the copy of the
// instruction the jump replaced lies in its pad: [adjusted start, end).
struct fast_tpoint_collect_status
{
  int tpoint_num = 0;
  CORE_ADDR tpoint_addr = 0;
  CORE_ADDR adjusted_insn_addr = 0;
  CORE_ADDR adjusted_insn_addr_end = 0;
};

// The in-process agent was found in the debugged process.
bool agent_loaded_p ();

// The collection state of the thread whose thread pointer is THREAD_AREA,
// stopped at STOP_PC; STATUS is filled unless the result is not_collecting.
fast_tpoint_collect_result
fast_tracepoint_collecting (CORE_ADDR thread_area, CORE_ADDR stop_pc,
			    fast_tpoint_collect_status *status);

// Frees the agent's collecting lock: the holder faulted in the pad and
// will never release it.
void force_unlock_trace_buffer ();

struct fast_tracepoint_hooks
{
  std::function<bool ()> agent_loaded;
  std::function<fast_tpoint_collect_result (CORE_ADDR, CORE_ADDR,
					    fast_tpoint_collect_status *)>
    collecting;
  std::function<void ()> force_unlock_trace_buffer;
};

// Empty hooks give the answers of an absent agent.
fast_tracepoint_hooks &the_fast_tracepoint_hooks ();

#endif
