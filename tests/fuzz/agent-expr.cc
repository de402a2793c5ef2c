// Fuzz target: agent expressions, the bytecode the debugger sends for
// breakpoint conditions and commands and tracepoint actions.  The input is
// either the text form the packets carry, parsed and checked to unparse to
// the same bytes, or raw bytecode; the expression is then evaluated against
// a fake debugged program (memory, registers, trace state variables) and,
// on request, compiled through an emitter table that only records.
//
// Input: one byte of switches (bit 0: the rest is the text form, else raw
// bytecode; bit 1: compile as well), then the expression.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unit/ax-fake-host.h"
#include "unit/ax-recording-emitter.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"

namespace
{

void
set_up_host ()
{
  fake_host &h = fake_host::reset ();
  h.memory.resize (256);
  for (size_t i = 0; i < h.memory.size (); i++)
    h.memory[i] = (vesk_byte) (i * 7);
  // A NUL-terminated string for printf's "%s" at the start of memory.
  memcpy (h.memory.data (), "text\0", 5);
  for (size_t size : { 8, 8, 4, 16, 2, 1 })
    h.regs.emplace_back (size, (vesk_byte) size);
  h.variables[1] = 42;
}

// The text form of EXPR as a definition packet carries it, parsed back.
void
check_round_trip (const agent_expr &expr)
{
  std::string text = string_printf ("%x,", expr.length)
		     + vesk_unparse_agent_expr (expr);
  const char *p = text.c_str ();
  agent_expr_up again = vesk_parse_agent_expr (&p);
  if (again->length != expr.length || *p != '\0'
      || (expr.length > 0
	  && memcmp (again->bytes, expr.bytes, expr.length) != 0))
    {
      fprintf (stderr, "agent expression does not survive unparsing: %s\n",
	       text.c_str ());
      abort ();
    }
}

void
compile (const agent_expr &expr)
{
  recording_emitter::reset (0x1000);
  emit_error = 0;
  current_emit_ops = &recording_emitter::ops;
  compile_bytecodes (expr);
  current_emit_ops = nullptr;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  // The bytecode's printf writes to standard output.
  static FILE *quiet = freopen ("/dev/null", "w", stdout);
  (void) quiet;
  set_up_host ();

  bool text_form = data[0] & 1;
  bool also_compile = data[0] & 2;
  agent_expr_up expr;
  if (text_form)
    {
      std::string text (reinterpret_cast<const char *> (data) + 1, size - 1);
      const char *p = text.c_str ();
      try
	{
	  expr = vesk_parse_agent_expr (&p);
	}
      catch (const vesk_exception_error &)
	{
	  return 0;
	}
      if (p < text.c_str () || p > text.c_str () + text.size ())
	abort ();
      check_round_trip (*expr);
    }
  else
    {
      expr = std::make_unique<agent_expr> ((int) (size - 1));
      if (size > 1)
	memcpy (expr->bytes, data + 1, size - 1);
    }

  // printf raises for a format it cannot print; the callers report that as
  // the condition's or command's error.
  try
    {
      eval_agent_expr_context ctx;
      ULONGEST value = 0;
      expr_eval_result r = vesk_eval_agent_expr (&ctx, expr.get (), &value);
      if (r < expr_result_ok || r >= expr_result_count
	  || expr_eval_result_text (r) == nullptr)
	abort ();
    }
  catch (const vesk_exception_error &)
    {
    }
  if (also_compile)
    compile (*expr);
  return 0;
}
