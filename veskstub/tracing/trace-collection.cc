// Collection at trap tracepoint hits and while-stepping steps.
#include "veskstub/tracing/trace-collection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vesklib/print-utils.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"

namespace
{

// Strings are read in pieces of this size: one read per piece, byte by
// byte only where a piece runs into memory that cannot be read.
constexpr size_t string_read_piece = 256;

// Reads LEN bytes at ADDR into BUF; unreadable bytes read as zeros.
void
read_or_zero (CORE_ADDR addr, vesk_byte *buf, size_t len)
{
  // read_inferior_memory reports success as 0; on any failure the whole range is zeroed, so a
  // memory block always holds LEN bytes, with no mix of read and unread ones.
  if (read_inferior_memory (addr, buf, (int) len) == 0)
    return;
  trace_debug ("Memory at 0x%s (%d bytes) is not readable, recording "
	       "zeros", paddress (addr), (int) len);
  memset (buf, 0, len);
}

// Appends to OUT the bytes at ADDR up to and with the first NUL, at most
// LIMIT of them; stops at the first byte that cannot be read.  True when
// it found the NUL.
bool
read_string_piece (CORE_ADDR addr, size_t limit, std::vector<vesk_byte> &out)
{
  vesk_byte piece[string_read_piece];
  // OUT starts empty, so its size is also how many bytes of the string were taken so far and where
  // the next piece begins.
  while (out.size () < limit)
    {
      size_t want = std::min (limit - out.size (), sizeof piece);
      CORE_ADDR at = addr + out.size ();
      size_t got = want;
      // When the whole piece cannot be read, bytes are read one by one, and GOT stops at the first
      // unreadable byte.
      if (read_inferior_memory (at, piece, (int) want) != 0)
	for (got = 0; got < want; got++)
	  if (read_inferior_memory (at + got, piece + got, 1) != 0)
	    break;
      const vesk_byte *nul = std::find (piece, piece + got, 0);
      // TAKE keeps the NUL itself: for a piece "ab\0x…" with GOT 256, the NUL is at index 2 and
      // TAKE is 3.
      size_t take = nul != piece + got ? nul - piece + 1 : got;
      out.insert (out.end (), piece, piece + take);
      // A short take means either the NUL or an unreadable byte ended the piece; only the first
      // counts as a found NUL.
      if (take < want)
	return take > 0 && piece[take - 1] == 0;
    }
  return false;
}

const char *
thread_name (thread_info *thread)
{
  return target_pid_to_str (thread->id);
}

} // namespace

/* Frame blocks.  */

frame_recorder::frame_recorder (tracing_state &state, traceframe &frame,
				tracepoint &tp)
  : m_state (state), m_frame (frame), m_tp (tp),
    m_memory_left (state.buffer.size ())
{
}

// The tracepoint's usage grows only by blocks that were actually allocated.
vesk_byte *
frame_recorder::block (size_t n)
{
  vesk_byte *b = m_state.buffer.add_block (m_frame, n);
  if (b != nullptr)
    m_tp.traceframe_usage += n;
  return b;
}

vesk_byte *
frame_recorder::memory_block (CORE_ADDR addr, size_t len)
{
  // An 'M' block is the letter, the address as 8 bytes, the length as 2 bytes, then the bytes
  // themselves: 11 + LEN bytes in all.
  vesk_byte *b = block (1 + 8 + 2 + len);
  if (b == nullptr)
    return nullptr;
  uint64_t where = addr;
  // The length field has 16 bits; the callers split memory into pieces of at most max_memory_block
  // before they get here.
  uint16_t size = (uint16_t) len;
  b[0] = 'M';
  memcpy (b + 1, &where, 8);
  memcpy (b + 9, &size, 2);
  // The caller fills the payload after the 11 header bytes.
  return b + 11;
}

ULONGEST
frame_recorder::claim (ULONGEST len)
{
  // M_MEMORY_LEFT starts at the buffer's size, so the memory that one hit records can never exceed
  // the ring: asking for 100 bytes with 40 left grants 40 and leaves 0.
  ULONGEST granted = std::min<ULONGEST> (len, m_memory_left);
  if (granted < len)
    trace_debug ("Collection of tracepoint %d capped at %s more bytes",
		 m_tp.number, pulongest (granted));
  m_memory_left -= granted;
  return granted;
}

bool
frame_recorder::record_memory (CORE_ADDR addr, ULONGEST len)
{
  // The budget is claimed once, before splitting; LEN 2*max_memory_block + 5 becomes three blocks,
  // the last one 5 bytes long.
  len = claim (len);
  while (len > 0)
    {
      size_t piece = (size_t) std::min<ULONGEST> (len, max_memory_block);
      vesk_byte *data = memory_block (addr, piece);
      // When the ring has no room, the pieces already recorded stay in the frame and the rest is
      // dropped.
      if (data == nullptr)
	return false;
      read_or_zero (addr, data, piece);
      trace_debug ("%d bytes recorded", (int) piece);
      addr += piece;
      len -= piece;
    }
  return true;
}

bool
frame_recorder::record_string (CORE_ADDR addr, ULONGEST limit)
{
  while (limit > 0)
    {
      // The budget is claimed a piece at a time, so a short string costs only what it used once
      // the unused part is given back below.
      size_t piece
	= (size_t) claim (std::min<ULONGEST> (limit, max_memory_block));
      if (piece == 0)
	return true;
      std::vector<vesk_byte> bytes;
      bool ended = read_string_piece (addr, piece, bytes);
      // What the string did not use stays for the rest of the hit.
      m_memory_left += piece - bytes.size ();
      // Nothing was read: the string's first byte cannot be read, and no block is written.
      if (bytes.empty ())
	return true;
      vesk_byte *data = memory_block (addr, bytes.size ());
      if (data == nullptr)
	return false;
      memcpy (data, bytes.data (), bytes.size ());
      // The string ended at a NUL or an unreadable byte inside this piece; otherwise it goes on at
      // ADDR + PIECE.
      if (ended || bytes.size () < piece)
	return true;
      addr += piece;
      limit -= piece;
    }
  return true;
}

bool
frame_recorder::record_variable (int num)
{
  // The value is fetched before the block is taken. A 'V' block is the letter, the variable number
  // as int32, then the 8-byte value: 13 bytes.
  LONGEST value = get_trace_state_variable_value (m_state, num);
  vesk_byte *b = block (1 + 4 + 8);
  if (b == nullptr)
    return false;
  int32_t n = num;
  b[0] = 'V';
  memcpy (b + 1, &n, 4);
  memcpy (b + 5, &value, 8);
  trace_debug ("Variable %d recorded", num);
  return true;
}

bool
frame_recorder::record_registers (regcache *regs, CORE_ADDR stop_pc)
{
  // The block's size comes from the target description; whatever later walks the frame must pass
  // the same size as REGS_SIZE.
  size_t size = regs->tdesc->registers_size;
  vesk_byte *b = block (1 + size);
  if (b == nullptr)
    {
      trace_debug ("Trace buffer block allocation failed, skipping");
      return false;
    }
  b[0] = 'R';
  memcpy (b + 1, regs->registers, size);
  // The thread's PC may already be past a breakpoint instruction; the
  // frame says where the tracepoint is.
  trace_debug ("Storing stop pc (0x%s) in regblock", paddress (stop_pc));
  // The view is built over the block's own copy, so setting the PC changes only what was recorded,
  // not the thread's registers.
  regcache view;
  init_register_cache (&view, regs->tdesc, b + 1);
  regcache_write_pc (&view, stop_pc);
  return true;
}

/* Collection.  */

void
trace_collector::note_eval_error (tracepoint &tp, const char *what,
				  expr_eval_result result)
{
  trace_debug ("Tracepoint %d at %s %s eval reports error %d", tp.number,
	       paddress (tp.address), what, (int) result);
  // An expression that loops forever is the debugger's mistake in one
  // expression, not a fault of the run: that hit loses it, the run goes
  // on.
  if (result == expr_result_instruction_limit)
    return;
  // Only the first error is kept, together with its tracepoint; later errors in the same run do
  // not replace it.
  if (m_state.eval_result == expr_result_ok)
    {
      m_state.eval_result = result;
      m_state.error_tracepoint = tracepoint_key { tp.number, tp.address };
    }
}

bool
trace_collector::condition_holds (tracepoint &tp, regcache *regs)
{
  // A tracepoint without a condition collects at every hit.
  if (tp.cond == nullptr)
    return true;
  eval_agent_expr_context ctx;
  ctx.regcache = regs;
  ctx.tpoint = &tp;
  ULONGEST value = 0;
  expr_eval_result result = vesk_eval_agent_expr (&ctx, tp.cond.get (),
						  &value);
  // An evaluation error counts as a false condition, so that hit collects nothing.
  if (result != expr_result_ok)
    {
      note_eval_error (tp, "condition", result);
      return false;
    }
  trace_debug ("Tracepoint %d at 0x%s condition evals to %s", tp.number,
	       paddress (tp.address), pulongest (value));
  return value != 0;
}

bool
trace_collector::run_action (const tracepoint_action &action, tracepoint &tp,
			     frame_recorder &recorder, regcache *regs,
			     CORE_ADDR stop_pc)
{
  // Returns false only when an expression action hit the instruction limit, which ends the rest of
  // this frame's actions.
  switch (action.type ())
    {
    case 'M':
      {
	const memory_action &m = std::get<memory_action> (action.what);
	trace_debug ("Want to collect %s bytes at 0x%s (basereg %d)",
		     pulongest (m.len), paddress (m.addr), m.basereg);
	// No address means the base register is not in the description; a memory action that runs out
	// of ring space still lets the next actions run.
	if (std::optional<CORE_ADDR> addr = memory_action_address (m, regs))
	  recorder.record_memory (*addr, m.len);
	else
	  trace_debug ("Register %d is not in the description, skipping",
		       m.basereg);
	return true;
      }
    case 'R':
      trace_debug ("Want to collect registers");
      recorder.record_registers (regs, stop_pc);
      return true;
    case 'X':
      {
	trace_debug ("Want to evaluate expression");
	eval_agent_expr_context ctx;
	ctx.regcache = regs;
	ctx.tpoint = &tp;
	// The recorder is passed so that the expression can add its own blocks to this frame.
	ctx.recorder = &recorder;
	expr_eval_result result = vesk_eval_agent_expr
	  (&ctx, std::get<expression_action> (action.what).expr.get (),
	   nullptr);
	if (result != expr_result_ok)
	  note_eval_error (tp, "action expression", result);
	return result != expr_result_instruction_limit;
      }
    case 'L':
      trace_debug ("warning: collecting static trace data, but static "
		   "tracepoints are not supported");
      return true;
    }
  trace_debug ("unknown trace action '%c', ignoring", action.type ());
  return true;
}

void
trace_collector::collect_frame (tracepoint &tp, regcache *regs,
				CORE_ADDR stop_pc, bool step)
{
  // With no room for even a header, the frame is lost; buffer_full is set only while tracing, so
  // that stop_pending stops the run.
  std::optional<traceframe> frame = m_state.buffer.add_frame (tp.number);
  if (!frame.has_value ())
    {
      if (m_state.tracing)
	m_state.buffer_full = true;
      return;
    }
  frame_recorder recorder (m_state, *frame, tp);
  // While-stepping frames use the step actions, and trap hits use the ordinary ones.
  const std::vector<tracepoint_action> &actions
    = step ? tp.step_actions : tp.actions;
  for (const tracepoint_action &action : actions)
    {
      trace_debug ("Tracepoint %d at 0x%s about to do %saction '%s'",
		   tp.number, paddress (tp.address), step ? "step " : "",
		   action.text.c_str ());
      if (!run_action (action, tp, recorder, regs, stop_pc))
	{
	  trace_debug ("Tracepoint %d at 0x%s: collection ended early",
		       tp.number, paddress (tp.address));
	  break;
	}
    }
  // The frame is finished even after an early end, so the blocks recorded so far stay in the ring.
  m_state.buffer.finish_frame (*frame);
}

void
trace_collector::check_pass_count (tracepoint &tp)
{
  // A pass count of 0 means no limit; the first tracepoint to reach its limit is the one recorded.
  if (tp.pass_count > 0 && tp.hit_count >= tp.pass_count
      && !m_state.stopping_tracepoint.has_value ())
    m_state.stopping_tracepoint = tracepoint_key { tp.number, tp.address };
}

bool
trace_collector::stop_pending () const
{
  return m_state.stopping_tracepoint.has_value () || m_state.buffer_full
	 || m_state.eval_result != expr_result_ok;
}

bool
trace_collector::note_tracepoint_hit (thread_info *thread, CORE_ADDR stop_pc)
{
  if (!m_state.tracing)
    return false;
  // Fetched at the first tracepoint here: the other traps of a run (the
  // debugger's breakpoints, steps) need no registers from us.
  regcache *regs = nullptr;
  bool at_tracepoint = false;
  // Every enabled, non-static tracepoint at STOP_PC collects at this hit, in list order.
  for (tracepoint &tp : m_state.tracepoints)
    {
      if (!tp.enabled || tp.address != stop_pc
	  || tp.type == static_tracepoint)
	continue;
      at_tracepoint = true;
      // The registers are fetched once and shared by all tracepoints at this address.
      if (regs == nullptr)
	regs = get_thread_regcache (thread, 1);
      trace_debug ("Thread %s at address of tracepoint %d at 0x%s",
		   thread_name (thread), tp.number, paddress (tp.address));
      if (!condition_holds (tp, regs))
	{
	  // A failed condition may have set eval_result, which ends the run here.
	  if (stop_pending ())
	    {
	      stop_tracing (m_state, false);
	      break;
	    }
	  continue;
	}
      // Only hits whose condition held are counted.
      tp.hit_count++;
      // A tracepoint with while-stepping has its pass count checked once its steps are done, in
      // finish_while_step.
      if (tp.step_count == 0)
	check_pass_count (tp);
      trace_debug ("Making new traceframe for tracepoint %d at 0x%s, hit %s",
		   tp.number, paddress (tp.address), pulongest (tp.hit_count));
      collect_frame (tp, regs, stop_pc, false);
      if (stop_pending ())
	{
	  // Later tracepoints here belong to a run that has ended.
	  stop_tracing (m_state, false);
	  break;
	}
      // The new stepping state begins with 0 steps done; each later single-step of this thread
      // adds one frame for it.
      if (tp.step_count > 0)
	thread->while_stepping.push_front ({ (int) tp.number, tp.address, 0 });
    }
  // True whenever a tracepoint sits at STOP_PC, even when tracing stopped part-way through them.
  return at_tracepoint;
}

bool
trace_collector::finish_while_step (thread_info *thread, CORE_ADDR stop_pc)
{
  std::list<wstep_state> &states = thread->while_stepping;
  if (states.empty ())
    return false;
  // With tracing over, the pending steps are dropped, but the step is still reported as one of
  // ours.
  if (!m_state.tracing)
    {
      states.clear ();
      return true;
    }
  trace_debug ("Thread %s finished a single-step for tracepoint %d at 0x%s",
	       thread_name (thread), states.front ().tp_number,
	       paddress (states.front ().tp_address));
  regcache *regs = get_thread_regcache (thread, 1);
  // Each stepping state of the thread records a frame for this same step.
  for (auto it = states.begin (); it != states.end ();)
    {
      tracepoint *tp = find_tracepoint (m_state, { (uint32_t) it->tp_number,
						   it->tp_address });
      // The tracepoint no longer exists, so its stepping state is dropped without a frame.
      if (tp == nullptr)
	{
	  trace_debug ("NO TRACEPOINT %d at 0x%s FOR THREAD %s!",
		       it->tp_number, paddress (it->tp_address),
		       thread_name (thread));
	  it = states.erase (it);
	  continue;
	}
      it->steps_done++;
      trace_debug ("Making new step traceframe for tracepoint %d at 0x%s, "
		   "step %d of %s, hit %s", tp->number,
		   paddress (tp->address), it->steps_done,
		   pulongest (tp->step_count), pulongest (tp->hit_count));
      collect_frame (*tp, regs, stop_pc, true);
      // With a step count of 3, frames are made at steps 1, 2 and 3, and the state is removed
      // after the third.
      if ((uint64_t) it->steps_done >= tp->step_count)
	{
	  trace_debug ("Thread %s done stepping for tracepoint %d at 0x%s",
		       thread_name (thread), tp->number,
		       paddress (tp->address));
	  it = states.erase (it);
	  check_pass_count (*tp);
	}
      else
	++it;
      // The check comes after the iterator has moved on, so breaking out leaves the list valid.
      if (stop_pending ())
	{
	  stop_tracing (m_state, false);
	  break;
	}
    }
  return true;
}
