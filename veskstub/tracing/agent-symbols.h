// Finding the in-process agent: the addresses of the variables and
// functions it exports, asked of the debugger by name once a library is
// loaded.  The agent counts as found in a process only when every one of
// them is known there; the "qSymbol::" handler starts the look-up, the
// trace module and the Linux target ask whether the agent is loaded.
#ifndef VESKSTUB_AGENT_SYMBOLS_H
#define VESKSTUB_AGENT_SYMBOLS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "vesklib/common-types.h"
#include "veskstub/tracing/fast-tracepoint-state.h"

// In look-up order: the tracing symbols, then the command channel's.
enum class agent_symbol : size_t
{
  tp_heap_buffer,
  jump_pad_buffer,
  jump_pad_buffer_end,
  trampoline_buffer,
  trampoline_buffer_end,
  trampoline_buffer_error,
  collecting,
  collect_ptr,
  stop_tracing,
  flush_trace_buffer,
  about_to_request_buffer_space,
  trace_buffer_is_full,
  stopping_tracepoint,
  expr_eval_result,
  error_tracepoint,
  tracepoints,
  tracing,
  trace_buffer_ctrl,
  trace_buffer_ctrl_curr,
  trace_buffer_lo,
  trace_buffer_hi,
  traceframe_read_count,
  traceframe_write_count,
  traceframes_created,
  trace_state_variables,
  get_raw_reg_ptr,
  get_trace_state_variable_value_ptr,
  set_trace_state_variable_value_ptr,
  ust_loaded,
  ipa_tdesc_idx,
  helper_thread_id,
  cmd_buf,
  capability,
};

inline constexpr size_t agent_symbol_count
  = static_cast<size_t> (agent_symbol::capability) + 1;

// The exported name of SYM.
const char *agent_symbol_name (agent_symbol sym);

// 1 found (*ADDR set), 0 unknown, -1 the debugger could not be asked.
using symbol_lookup = std::function<int (const char *name, CORE_ADDR *addr)>;

// Every address, or none: a look-up stops at the first symbol LOOKUP does
// not find, and the table then holds nothing.
class agent_symbol_table
{
public:
  bool look_up (const symbol_lookup &lookup);
  bool complete () const { return m_complete; }
  CORE_ADDR address (agent_symbol sym) const
  {
    return m_address[static_cast<size_t> (sym)];
  }
  void forget ();

private:
  std::array<CORE_ADDR, agent_symbol_count> m_address {};
  bool m_complete = false;
};

// The agent as the server knows it: found in one process by its symbols.
// A process that ends takes its agent with it; a new one is searched again.
class in_process_agent : public fast_tracepoint_agent
{
public:
  // Asks the debugger for the symbols in the current process unless they
  // are known there already.  True when the agent is loaded afterwards.
  bool look_up_symbols ();
  bool loaded () override;
  const agent_symbol_table &symbols () const { return m_symbols; }

  // Capability bits of `vesk_agent_capability`.
  static constexpr uint32_t fast_trace_capability = 1;
  static constexpr uint32_t static_trace_capability = 2;
  // The agent's capability bits, read once per found agent; 0 (with a
  // warning) when they cannot be read.
  uint32_t capability ();
  // The loaded agent can serve static tracepoints: it says so and its
  // static tracing library is present.
  bool static_tracing ();

private:
  std::optional<uint32_t> read_u32 (agent_symbol sym);

  agent_symbol_table m_symbols;
  int m_pid = 0;
  std::optional<uint32_t> m_capability;
};

#endif
