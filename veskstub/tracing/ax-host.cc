// The server's definitions of the agent-expression hooks that read the
// debugged program's registers and memory and gate the debug output.
//
// Registers come from the context's register cache, laid out by the
// process's target description; memory is read through the target with
// planted breakpoints hidden, as the debugger would see it.  The recording
// hooks hand over to the recorder of the collection in progress
// (trace-collection.h).
#include <climits>

#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/tracepoints.h"

int
agent_register_size (eval_agent_expr_context *ctx, int regno)
{
  if (ctx == nullptr || ctx->regcache == nullptr)
    return -1;
  const target_desc *tdesc = ctx->regcache->tdesc;
  // The number comes from the debugger's bytecode: look it up only inside
  // the description.
  if (regno < 0 || size_t (regno) >= tdesc->reg_defs.size ())
    return -1;
  return register_size (tdesc, regno);
}

void
agent_collect_register (eval_agent_expr_context *ctx, int regno, void *buf)
{
  collect_register (ctx->regcache, regno, buf);
}

int
agent_read_memory (CORE_ADDR memaddr, vesk_byte *myaddr, int len)
{
  return read_inferior_memory (memaddr, myaddr, len);
}

bool
agent_debug_p ()
{
  return debug_config ().debug != 0;
}

// The recording forms write into the frame being collected; conditions
// and commands run without one and have nothing to record.
int
agent_mem_read (eval_agent_expr_context *ctx, vesk_byte *to, CORE_ADDR from,
		ULONGEST len)
{
  if (to == nullptr)
    return ctx != nullptr && ctx->recorder != nullptr
	     ? !ctx->recorder->record_memory (from, len)
	     : 0;
  if (len > (ULONGEST) INT_MAX)
    return 1;
  return read_inferior_memory (from, to, (int) len) != 0;
}

int
agent_mem_read_string (eval_agent_expr_context *ctx, vesk_byte *,
		       CORE_ADDR from, ULONGEST len)
{
  return ctx != nullptr && ctx->recorder != nullptr
	   ? !ctx->recorder->record_string (from, len)
	   : 0;
}

int
agent_tsv_read (eval_agent_expr_context *ctx, int n)
{
  return ctx != nullptr && ctx->recorder != nullptr
	   ? !ctx->recorder->record_variable (n)
	   : 0;
}

LONGEST
agent_get_trace_state_variable_value (int num)
{
  return get_trace_state_variable_value (server_tracing (), num);
}

void
agent_set_trace_state_variable_value (int num, LONGEST val)
{
  set_trace_state_variable_value (server_tracing (), num, val);
}
