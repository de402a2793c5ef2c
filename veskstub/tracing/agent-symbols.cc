/*
 * Finds the in-process agent's symbols and reads its state from the debugged process.
 * agent_symbol_table asks a lookup callback for every name in turn and keeps the addresses only
 * when all of them resolve. in_process_agent ties that table to one process id. It drops the table
 * and the cached capability word once that process is gone or a different process is current.
 * static_tracing then combines the capability bit with the agent's ust_loaded word.
 */
#include "veskstub/tracing/agent-symbols.h"

#include <cstring>

#include "vesklib/errors.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/model/inferiors.h"

namespace
{

// Indexed by the agent_symbol value, so the names must stay in the order of that enumeration.
constexpr std::array<const char *, agent_symbol_count> symbol_names = {
  "vesk_agent_vesk_tp_heap_buffer",
  "vesk_agent_vesk_jump_pad_buffer",
  "vesk_agent_vesk_jump_pad_buffer_end",
  "vesk_agent_vesk_trampoline_buffer",
  "vesk_agent_vesk_trampoline_buffer_end",
  "vesk_agent_vesk_trampoline_buffer_error",
  "vesk_agent_collecting",
  "vesk_agent_vesk_collect_ptr",
  "vesk_agent_stop_tracing",
  "vesk_agent_flush_trace_buffer",
  "vesk_agent_about_to_request_buffer_space",
  "vesk_agent_trace_buffer_is_full",
  "vesk_agent_stopping_tracepoint",
  "vesk_agent_expr_eval_result",
  "vesk_agent_error_tracepoint",
  "vesk_agent_tracepoints",
  "vesk_agent_tracing",
  "vesk_agent_trace_buffer_ctrl",
  "vesk_agent_trace_buffer_ctrl_curr",
  "vesk_agent_trace_buffer_lo",
  "vesk_agent_trace_buffer_hi",
  "vesk_agent_traceframe_read_count",
  "vesk_agent_traceframe_write_count",
  "vesk_agent_traceframes_created",
  "vesk_agent_trace_state_variables",
  "vesk_agent_get_raw_reg_ptr",
  "vesk_agent_get_trace_state_variable_value_ptr",
  "vesk_agent_set_trace_state_variable_value_ptr",
  "vesk_agent_ust_loaded",
  "vesk_agent_ipa_tdesc_idx",
  "vesk_agent_helper_thread_id",
  "vesk_agent_cmd_buf",
  "vesk_agent_capability",
};

} // namespace

const char *
agent_symbol_name (agent_symbol sym)
{
  return symbol_names[static_cast<size_t> (sym)];
}

bool
agent_symbol_table::look_up (const symbol_lookup &lookup)
{
  // Cleared first, so a failed lookup leaves the table incomplete rather than holding a previous
  // process's addresses.
  forget ();
  // Addresses are gathered locally and stored only once every name is found; the first missing
  // name ends the walk.
  std::array<CORE_ADDR, agent_symbol_count> found {};
  for (size_t i = 0; i < agent_symbol_count; i++)
    if (lookup (symbol_names[i], &found[i]) != 1)
      {
	if (debug_config ().debug != 0)
	  debug_printf ("symbol `%s' not found\n", symbol_names[i]);
	return false;
      }
  m_address = found;
  m_complete = true;
  return true;
}

void
agent_symbol_table::forget ()
{
  m_address = {};
  m_complete = false;
}

bool
in_process_agent::look_up_symbols ()
{
  if (current_thread == nullptr)
    return false;
  int pid = current_process ()->pid;
  // The same process with a complete table needs no new round of lookups through the debugger.
  if (loaded () && m_pid == pid)
    return true;
  // Until every symbol is known, the agent of an earlier process must not
  // answer for this one.
  m_pid = pid;
  // The capability belongs to the previous agent, so it is read again from the new process.
  m_capability.reset ();
  return m_symbols.look_up ([] (const char *name, CORE_ADDR *addr) {
    return look_up_symbol_via_debugger (name, addr, 1);
  });
}

bool
in_process_agent::loaded ()
{
  // Forgotten as soon as its process is seen gone, so that a later
  // process given the same id does not inherit it.
  if (m_symbols.complete () && find_process_pid (m_pid) == nullptr)
    {
      m_symbols.forget ();
      m_capability.reset ();
    }
  return m_symbols.complete ();
}

std::optional<uint32_t>
in_process_agent::read_u32 (agent_symbol sym)
{
  unsigned char buf[sizeof (uint32_t)];
  if (read_inferior_memory (m_symbols.address (sym), buf, sizeof buf) != 0)
    return std::nullopt;
  uint32_t value;
  // memcpy copies the bytes in host order and avoids an unaligned load.
  memcpy (&value, buf, sizeof value);
  return value;
}

uint32_t
in_process_agent::capability ()
{
  if (!m_capability.has_value ())
    {
      std::optional<uint32_t> bits = read_u32 (agent_symbol::capability);
      if (!bits.has_value ())
	{
	  warning ("Error reading capability of agent");
	  // Nothing is cached on failure, so the next call reads the word again.
	  return 0;
	}
      m_capability = bits;
    }
  return *m_capability;
}

bool
in_process_agent::static_tracing ()
{
  if (!loaded ())
    {
      warning ("In-process agent not loaded");
      return false;
    }
  // Without the static-trace capability bit, ust_loaded is never read.
  if ((capability () & static_trace_capability) == 0)
    return false;
  std::optional<uint32_t> ust = read_u32 (agent_symbol::ust_loaded);
  if (!ust.has_value ())
    {
      warning ("Error reading ust_loaded in lib");
      return false;
    }
  return *ust != 0;
}
