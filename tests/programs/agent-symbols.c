/* A library that exports the in-process agent's variables and functions
   with their sizes and nothing behind them: loading it lets the server find
   an agent by its symbols without any collection running.  */
#include <stdint.h>

#define EXPORT __attribute__ ((visibility ("default"), used))

EXPORT uint64_t vesk_agent_vesk_tp_heap_buffer;
EXPORT uint64_t vesk_agent_vesk_jump_pad_buffer;
EXPORT uint64_t vesk_agent_vesk_jump_pad_buffer_end;
EXPORT uint64_t vesk_agent_vesk_trampoline_buffer;
EXPORT uint64_t vesk_agent_vesk_trampoline_buffer_end;
EXPORT uint64_t vesk_agent_vesk_trampoline_buffer_error;
EXPORT uint64_t vesk_agent_collecting;
EXPORT uint64_t vesk_agent_vesk_collect_ptr;
EXPORT uint32_t vesk_agent_trace_buffer_is_full;
EXPORT uint64_t vesk_agent_stopping_tracepoint;
EXPORT int32_t vesk_agent_expr_eval_result;
EXPORT uint64_t vesk_agent_error_tracepoint;
EXPORT uint64_t vesk_agent_tracepoints;
EXPORT int32_t vesk_agent_tracing;
EXPORT unsigned char vesk_agent_trace_buffer_ctrl[96];
EXPORT uint32_t vesk_agent_trace_buffer_ctrl_curr;
EXPORT uint64_t vesk_agent_trace_buffer_lo;
EXPORT uint64_t vesk_agent_trace_buffer_hi;
EXPORT uint32_t vesk_agent_traceframe_read_count;
EXPORT uint32_t vesk_agent_traceframe_write_count;
EXPORT uint32_t vesk_agent_traceframes_created;
EXPORT uint64_t vesk_agent_trace_state_variables;
EXPORT uint64_t vesk_agent_get_raw_reg_ptr;
EXPORT uint64_t vesk_agent_get_trace_state_variable_value_ptr;
EXPORT uint64_t vesk_agent_set_trace_state_variable_value_ptr;
EXPORT int32_t vesk_agent_ust_loaded;
EXPORT int32_t vesk_agent_ipa_tdesc_idx;
EXPORT char vesk_agent_cmd_buf[1024];
EXPORT int32_t vesk_agent_helper_thread_id;
EXPORT uint32_t vesk_agent_capability = 2;

/* The server plants breakpoints on these; they must stay distinct
   functions, so each has a body the compiler cannot fold.  */
EXPORT void
vesk_agent_stop_tracing (void)
{
  __asm__ volatile ("" ::: "memory");
}

EXPORT void
vesk_agent_flush_trace_buffer (void)
{
  __asm__ volatile ("nop" ::: "memory");
}

EXPORT void
vesk_agent_about_to_request_buffer_space (void)
{
  __asm__ volatile ("nop; nop" ::: "memory");
}
