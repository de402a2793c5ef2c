// The condition and command options of a "Z" packet: bytecode parsed and
// checked before a breakpoint carries it.  Apart from the evaluation, so
// that a test of the packet side can stand in for these entry points.
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

bool
is_opcode (int op)
{
  return op > 0 && op < vesk_agent_op_last && op != vesk_agent_op_invalid2
	 && vesk_agent_op_name (op)[0] != '?';
}

// The checks the interpreter would make only when it reaches a bad spot,
// made up front so that a breakpoint never carries bytecode that cannot
// run: every byte belongs to a known instruction, every jump lands on an
// instruction, and an "end" exists.
bool
bytecode_is_sound (const agent_expr &expr)
{
  std::vector<char> starts (expr.length, 0);
  bool has_end = false;
  int pc = 0;
  while (pc < expr.length)
    {
      int op = expr.bytes[pc];
      int len = agent_op_length (expr.bytes, expr.length, pc);
      if (!is_opcode (op) || len == 0)
	return false;
      starts[pc] = 1;
      has_end = has_end || op == vesk_agent_op_end;
      pc += len;
    }
  for (pc = 0; pc < expr.length;
       pc += agent_op_length (expr.bytes, expr.length, pc))
    {
      int op = expr.bytes[pc];
      if (op != vesk_agent_op_goto && op != vesk_agent_op_if_goto)
	continue;
      ULONGEST target = agent_op_operand (expr.bytes + pc + 1, 2);
      if (target >= (ULONGEST) expr.length || !starts[target])
	return false;
    }
  return has_end;
}

// "X" len "," bytes at *TEXT; null (and a warning) when it does not parse
// or does not pass the checks.
breakpoint_expr_up
parse_breakpoint_expr (const char **text)
{
  const char *p = *text;
  if (*p != 'X')
    return nullptr;
  p++;
  try
    {
      agent_expr_up expr = vesk_parse_agent_expr (&p);
      if (!bytecode_is_sound (*expr))
	return nullptr;
      *text = p;
      return breakpoint_bytecode (std::move (expr));
    }
  catch (const vesk_exception_error &e)
    {
      warning ("%s", e.what ());
      return nullptr;
    }
}

} // namespace

int
attach_breakpoint_condition (breakpoint *bp, const char **text)
{
  breakpoint_expr_up cond = parse_breakpoint_expr (text);
  if (cond == nullptr)
    {
      warning (_("Condition evaluation failed. Assuming unconditional."));
      return 0;
    }
  bp->conditions.push_front (std::move (cond));
  return 1;
}

int
attach_breakpoint_commands (breakpoint *bp, const char **text, int persist)
{
  breakpoint_expr_up cmd = parse_breakpoint_expr (text);
  if (cmd == nullptr)
    {
      warning (_("Command evaluation failed. Disabling."));
      return 0;
    }
  bp->commands.push_front (breakpoint_command { std::move (cmd), persist });
  return 1;
}
