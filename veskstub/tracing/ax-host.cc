// The server's definitions of the agent-expression hooks that read the
// debugged program's registers and memory and gate the debug output.
//
// Registers come from the context's register cache, laid out by the
// process's target description; memory is read through the target with
// planted breakpoints hidden, as the debugger would see it.  The recording
// hooks (trace frames and trace state variables) belong to the tracepoint
// module.
#include <climits>

#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/tracing/ax.h"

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

// Conditions and commands run without a trace frame: reads with a
// destination go to the program, and the recording forms have nothing to
// record into.
int
agent_mem_read (eval_agent_expr_context *ctx, vesk_byte *to, CORE_ADDR from,
		ULONGEST len)
{
  if (to == nullptr)
    return ctx != nullptr && ctx->tframe != nullptr ? 1 : 0;
  if (len > (ULONGEST) INT_MAX)
    return 1;
  return read_inferior_memory (from, to, (int) len) != 0;
}

int
agent_mem_read_string (eval_agent_expr_context *ctx, vesk_byte *,
		       CORE_ADDR, ULONGEST)
{
  return ctx != nullptr && ctx->tframe != nullptr ? 1 : 0;
}

int
agent_tsv_read (eval_agent_expr_context *ctx, int)
{
  return ctx != nullptr && ctx->tframe != nullptr ? 1 : 0;
}

// No trace state variable can be defined yet: every one reads as 0 and
// keeps no value.
LONGEST
agent_get_trace_state_variable_value (int)
{
  return 0;
}

void
agent_set_trace_state_variable_value (int, LONGEST)
{
}
