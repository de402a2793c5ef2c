// Where a stopped thread stands in a fast tracepoint's collection, as the
// in-process agent's state tells it, and the agent's collecting lock.  The
// Linux target asks its fast_tracepoint_agent before it reports or delivers
// a signal to a thread (one that sits in a jump pad must first leave it).
// The target holds the answers of an absent agent until the tracepoint code
// (or a test) gives it one that was found in the debugged process.
#ifndef VESKSTUB_FAST_TRACEPOINT_STATE_H
#define VESKSTUB_FAST_TRACEPOINT_STATE_H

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

// The in-process agent as the target asks it.  The defaults are the
// answers of an absent agent: not loaded, no thread collecting.
class fast_tracepoint_agent
{
public:
  virtual ~fast_tracepoint_agent () = default;

  // The agent was found in the debugged process.
  virtual bool loaded () { return false; }

  // The collection state of the thread whose thread pointer is
  // THREAD_AREA, stopped at STOP_PC; STATUS is filled unless the result is
  // not_collecting.
  virtual fast_tpoint_collect_result
  collecting (CORE_ADDR, CORE_ADDR, fast_tpoint_collect_status *)
  {
    return fast_tpoint_collect_result::not_collecting;
  }

  // Frees the agent's collecting lock: the holder faulted in the pad and
  // will never release it.
  virtual void force_unlock_trace_buffer () {}
};

#endif
