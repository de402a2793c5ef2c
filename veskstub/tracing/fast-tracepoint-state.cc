// The answers of an absent agent, until someone installs real ones.
#include "veskstub/tracing/fast-tracepoint-state.h"

// One hooks record serves the whole process and is built on first use; each query below reads it,
// and a hook left empty gives the answer of an absent agent.
fast_tracepoint_hooks &
the_fast_tracepoint_hooks ()
{
  static fast_tracepoint_hooks hooks;
  return hooks;
}

bool
agent_loaded_p ()
{
  const fast_tracepoint_hooks &hooks = the_fast_tracepoint_hooks ();
  return hooks.agent_loaded && hooks.agent_loaded ();
}

fast_tpoint_collect_result
fast_tracepoint_collecting (CORE_ADDR thread_area, CORE_ADDR stop_pc,
			    fast_tpoint_collect_status *status)
{
  const fast_tracepoint_hooks &hooks = the_fast_tracepoint_hooks ();
  // With no collecting hook no thread counts as inside a jump pad, and STATUS is left as it was.
  if (!hooks.collecting)
    return fast_tpoint_collect_result::not_collecting;
  return hooks.collecting (thread_area, stop_pc, status);
}

void
force_unlock_trace_buffer ()
{
  const fast_tracepoint_hooks &hooks = the_fast_tracepoint_hooks ();
  if (hooks.force_unlock_trace_buffer)
    hooks.force_unlock_trace_buffer ();
}
