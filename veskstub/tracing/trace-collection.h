// Collection at trap tracepoint hits and on the single steps after them:
// conditions, pass counts, the frames with their register, memory and
// variable blocks, and the end of the run when a pass count is reached,
// the buffer fills or an evaluation fails.  The server owns one collector
// over its tracing state and gives it to the Linux target, which calls it
// for each thread that stops with a trap.
#ifndef VESKSTUB_TRACE_COLLECTION_H
#define VESKSTUB_TRACE_COLLECTION_H

#include <cstddef>

#include "vesklib/common-types.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/tracepoint-stops.h"
#include "veskstub/tracing/tracepoints.h"

struct regcache;

// The most bytes one 'M' block carries: its length field has 16 bits.
constexpr size_t max_memory_block = 65535;

// Records the blocks of one frame being built.  One hit's memory (ranges
// and strings together) is capped at the buffer's size: more could only
// push every older frame out of a circular buffer and then fail.
class frame_recorder final : public trace_recorder
{
public:
  frame_recorder (tracing_state &state, traceframe &frame, tracepoint &tp);

  // 'M' blocks of at most max_memory_block bytes.  Bytes that cannot be
  // read are recorded as zeros (never as what the buffer held before);
  // false when a block could not be allocated.
  bool record_memory (CORE_ADDR addr, ULONGEST len) override;
  bool record_string (CORE_ADDR addr, ULONGEST limit) override;
  bool record_variable (int num) override;
  // The 'R' block: REGS's registers with the PC replaced by STOP_PC.
  bool record_registers (regcache *regs, CORE_ADDR stop_pc);

private:
  // N bytes of the frame, counted in the tracepoint's usage; null when
  // the buffer has no room.
  vesk_byte *block (size_t n);
  // An 'M' block for LEN (at most max_memory_block) bytes at ADDR, its
  // header written; returns where the bytes go, null when there is no
  // room.
  vesk_byte *memory_block (CORE_ADDR addr, size_t len);
  // Takes up to LEN bytes of the hit's memory allowance.
  ULONGEST claim (ULONGEST len);

  tracing_state &m_state;
  traceframe &m_frame;
  tracepoint &m_tp;
  size_t m_memory_left;
};

class trace_collector final : public tracepoint_stops
{
public:
  explicit trace_collector (tracing_state &state) : m_state (state) {}

  bool finish_while_step (thread_info *thread, CORE_ADDR stop_pc) override;
  bool note_tracepoint_hit (thread_info *thread, CORE_ADDR stop_pc) override;

private:
  // Evaluates TP's condition; an evaluation error counts as false.
  bool condition_holds (tracepoint &tp, regcache *regs);
  // One frame for TP: its actions, or its step actions for a step.
  void collect_frame (tracepoint &tp, regcache *regs, CORE_ADDR stop_pc,
		      bool step);
  // False when the action's expression ran out of instructions: the rest
  // of the frame is not collected.
  bool run_action (const tracepoint_action &action, tracepoint &tp,
		   frame_recorder &recorder, regcache *regs,
		   CORE_ADDR stop_pc);
  // Records the first evaluation error of the run; WHAT names the
  // expression ("condition", "action expression").
  void note_eval_error (tracepoint &tp, const char *what,
			expr_eval_result result);
  // TP reached its pass count: it stops the run unless another did first.
  void check_pass_count (tracepoint &tp);
  // A pass count, a full buffer or an evaluation error stops the run.
  bool stop_pending () const;

  tracing_state &m_state;
};

#endif
