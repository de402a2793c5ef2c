// Breakpoint conditions and commands: the bytecode the debugger attaches to
// its "Z" breakpoints, copied and run here on behalf of the breakpoint
// manager, which only stores it (ax-host-options.cc parses it).  Conditions
// and commands run with the current thread's registers, no trace frame and
// no tracepoint.
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

void
free_bytecode (agent_expr *expr)
{
  std::default_delete<agent_expr> () (expr);
}

agent_expr *
clone_bytecode (const agent_expr &expr)
{
  return clone_agent_expr (expr).release ();
}

const breakpoint_expr_ops bytecode_ops = { free_bytecode, clone_bytecode };

eval_agent_expr_context
breakpoint_context ()
{
  eval_agent_expr_context ctx;
  ctx.regcache = get_thread_regcache (current_thread, 1);
  return ctx;
}

// One breakpoint's conditions: true when one fails to evaluate or is
// nonzero, or when there are none.
bool
conditions_hold (breakpoint *bp)
{
  if (bp->conditions.empty ())
    return true;
  eval_agent_expr_context ctx = breakpoint_context ();
  for (const breakpoint_expr_up &cond : bp->conditions)
    {
      ULONGEST value = 0;
      if (vesk_eval_agent_expr (&ctx, cond.get (), &value) != expr_result_ok)
	return true;
      if (value != 0)
	return true;
    }
  return false;
}

// Runs BP's commands until one yields nonzero; false on an evaluation
// error.
bool
run_commands (breakpoint *bp)
{
  eval_agent_expr_context ctx = breakpoint_context ();
  for (const breakpoint_command &c : bp->commands)
    {
      ULONGEST value = 0;
      if (vesk_eval_agent_expr (&ctx, c.cmd.get (), &value) != expr_result_ok)
	return false;
      if (value != 0)
	break;
    }
  return true;
}

} // namespace

breakpoint_expr_up
breakpoint_bytecode (agent_expr_up expr)
{
  return breakpoint_expr_up (expr.release (),
			     breakpoint_expr_deleter { &bytecode_ops });
}

bool
client_condition_holds_at (CORE_ADDR addr)
{
  if (breakpoint *bp = find_client_breakpoint (client_bkpt_Z0, addr))
    if (conditions_hold (bp))
      return true;
  if (breakpoint *bp = find_client_breakpoint (client_bkpt_Z1, addr))
    return conditions_hold (bp);
  return false;
}

bool
execute_breakpoint_commands (CORE_ADDR addr)
{
  if (breakpoint *bp = find_client_breakpoint (client_bkpt_Z0, addr))
    if (!run_commands (bp))
      return false;
  if (breakpoint *bp = find_client_breakpoint (client_bkpt_Z1, addr))
    return run_commands (bp);
  return true;
}
