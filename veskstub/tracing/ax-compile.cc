// The compiler driver: one handler per opcode calls the target's emitters,
// then the jumps are patched once every instruction's code address is known.
#include "veskstub/tracing/ax-compile.h"

#include <array>
#include <initializer_list>

#include "vesklib/errors.h"
#include "vesklib/print-utils.h"

// Each opcode's table entry records the cursor before its handler runs, so the entry's address is
// where that opcode's native code begins.
CORE_ADDR current_insn_ptr;
// Cleared before each opcode; a nonzero value after the handler fails the compile as an unhandled
// opcode even when the handler returned success.
int emit_error;
// Cleared by each compile and given one entry per compiled opcode, but a fused run of opcodes gets
// a single entry, so its inner opcodes are no jump destinations.
std::vector<bytecode_address> bytecode_address_table;
const code_emitter_ops *current_emit_ops;
// The getv and setv handlers emit calls to whatever addresses these hold at compile time.
CORE_ADDR ax_get_trace_state_variable_value_address;
CORE_ADDR ax_set_trace_state_variable_value_address;

namespace {

// Whether some goto or if_goto of EXPR names PC as its destination.
bool
is_goto_target (const agent_expr &expr, int pc)
{
  // A length of 0 marks an instruction that runs past the end; the walk stops there, so jumps
  // after it are not seen.
  for (int at = 0; at < expr.length;)
    {
      int len = agent_op_length (expr.bytes, expr.length, at);
      if (len == 0)
	break;
      int op = expr.bytes[at];
      if ((op == vesk_agent_op_if_goto || op == vesk_agent_op_goto)
	  && int (agent_op_operand (expr.bytes + at + 1, 2)) == pc)
	return true;
      at += len;
    }
  return false;
}

struct compile_state
{
  const agent_expr &expr;
  const code_emitter_ops &ops;
  // The opcode being compiled and the position after it.
  int op;
  int pc;
  // Its entry in bytecode_address_table.
  size_t entry;
  bool done = false;

  // Looked up by index on each call, so no reference into the vector survives a push_back that
  // reallocates it.
  bytecode_address &address () { return bytecode_address_table[entry]; }

  ULONGEST operand (int size)
  {
    ULONGEST value = agent_op_operand (expr.bytes + pc, size);
    pc += size;
    return value;
  }

  // Whether the opcodes after the current one are SEQ (ending in an
  // if_goto that fits), none of them a jump target when CHECK_ALL, else
  // only the if_goto.
  bool followed_by (std::initializer_list<int> seq, bool check_all) const
  {
    // The scan starts after the current opcode. Example: an equal at 4 and an if_goto at 5 match
    // {if_goto} unless some jump names 5; with check_all false, a log_not at 5 may itself be a
    // jump target and only the if_goto at 6 is tested.
    int at = pc;
    size_t i = 0;
    for (int want : seq)
      {
	int len = agent_op_length (expr.bytes, expr.length, at);
	if (len == 0 || expr.bytes[at] != want)
	  return false;
	bool last = ++i == seq.size ();
	if ((check_all || last) && is_goto_target (expr, at))
	  return false;
	at += len;
      }
    return true;
  }

  // Consumes the ops before the if_goto and the if_goto itself, which the
  // fused emitter replaces.  With ENTRY_MOVES the entry stands for the
  // if_goto from now on.
  void fuse_through_if_goto (int ops_before, bool entry_moves)
  {
    // Skips one byte per preceding opcode, so the skipped opcodes carry no operands. Example:
    // equal, log_not, if_goto at 4, 5, 6 with ops_before 1: pc 5 becomes 6, the entry's pc may
    // become 6, then pc 7 reads the 2-byte destination and ends at 9.
    pc += ops_before;
    if (entry_moves)
      address ().pc = pc;
    pc++;
    address ().goto_pc = operand (2);
  }
};

using fused_emitter = void (*code_emitter_ops::*) (int *, int *);

// The fused emitter reports where its displacement field lies in the code it wrote; that goes into
// the current entry for patch_gotos, and the skipped opcodes get no entries of their own.
int
emit_fused (compile_state &s, const char *what, int ops_before,
	    fused_emitter emitter, bool entry_moves = false)
{
  ax_debug ("Combining %s", what);
  s.fuse_through_if_goto (ops_before, entry_moves);
  (s.ops.*emitter) (&s.address ().from_offset, &s.address ().from_size);
  return expr_result_ok;
}

int
compile_cannot (compile_state &s)
{
  ax_debug ("Cannot compile op 0x%x\n", s.op);
  return expr_result_unhandled_opcode;
}

int
compile_unrecognized (compile_state &s)
{
  ax_debug ("Agent expression op 0x%x not recognized\n", s.op);
  return expr_result_unrecognized_opcode;
}

template<void (*code_emitter_ops::*EMIT) ()>
int
compile_plain (compile_state &s)
{
  (s.ops.*EMIT) ();
  return expr_result_ok;
}

// The fused equal's entry takes the if_goto's position, so a jump to the
// equal itself then finds no destination and the compile fails.
int
compile_equal (compile_state &s)
{
  // Both emitters may be null and are tested first; the log_not form tests only its if_goto for
  // being a jump target.
  if (s.ops.emit_equal_goto != nullptr
      && s.followed_by ({ vesk_agent_op_if_goto }, true))
    return emit_fused (s, "equal & if_goto", 0,
		       &code_emitter_ops::emit_equal_goto, true);
  if (s.ops.emit_not_equal_goto != nullptr
      && s.followed_by ({ vesk_agent_op_log_not, vesk_agent_op_if_goto },
			false))
    return emit_fused (s, "equal & log_not & if_goto", 1,
		       &code_emitter_ops::emit_not_equal_goto, true);
  s.ops.emit_equal ();
  return expr_result_ok;
}

int
compile_less_signed (compile_state &s)
{
  // With log_not in between, the jump is taken on !(a < b), that is a >= b, hence the
  // greater-or-equal emitter; the entry stays on the less_signed.
  if (s.followed_by ({ vesk_agent_op_if_goto }, true))
    return emit_fused (s, "less_signed & if_goto", 0,
		       &code_emitter_ops::emit_less_goto);
  if (s.followed_by ({ vesk_agent_op_log_not, vesk_agent_op_if_goto }, true))
    return emit_fused (s, "less_signed & log_not & if_goto", 1,
		       &code_emitter_ops::emit_greater_equal_goto);
  s.ops.emit_less_signed ();
  return expr_result_ok;
}

int
compile_swap (compile_state &s)
{
  // swap then less_signed tests b < a, which is a > b; a further log_not turns it into a <= b, and
  // ops_before counts the opcodes consumed after the swap.
  if (s.followed_by ({ vesk_agent_op_less_signed, vesk_agent_op_if_goto },
		     true))
    return emit_fused (s, "swap & less_signed & if_goto", 1,
		       &code_emitter_ops::emit_greater_goto);
  if (s.followed_by ({ vesk_agent_op_less_signed, vesk_agent_op_log_not,
		       vesk_agent_op_if_goto }, true))
    return emit_fused (s, "swap & less_signed & log_not & if_goto", 2,
		       &code_emitter_ops::emit_less_equal_goto);
  s.ops.emit_swap ();
  return expr_result_ok;
}

template<void (*code_emitter_ops::*EMIT) (int)>
int
compile_extend (compile_state &s)
{
  // Extending to 64 bits or more leaves a 64-bit value as it is, so nothing is emitted for it.
  int n = s.operand (1);
  if (n < 64)
    (s.ops.*EMIT) (n);
  return expr_result_ok;
}

template<int SIZE>
int
compile_ref (compile_state &s)
{
  s.ops.emit_ref (SIZE);
  return expr_result_ok;
}

template<void (*code_emitter_ops::*EMIT) (int *, int *)>
int
compile_jump (compile_state &s)
{
  // The destination is stored now and the emitter leaves a displacement for patch_gotos to fill,
  // since a forward destination has no code address until later opcodes are compiled.
  s.address ().goto_pc = s.operand (2);
  (s.ops.*EMIT) (&s.address ().from_offset, &s.address ().from_size);
  return expr_result_ok;
}

template<int SIZE>
int
compile_const (compile_state &s)
{
  // Handlers that push a new value flush the cached top first so it stays below the new one; setv
  // keeps the top in place and does not flush.
  s.ops.emit_flush ();
  s.ops.emit_const (LONGEST (s.operand (SIZE)));
  return expr_result_ok;
}

int
compile_reg (compile_state &s)
{
  s.ops.emit_flush ();
  s.ops.emit_reg (s.operand (2));
  return expr_result_ok;
}

int
compile_getv (compile_state &s)
{
  s.ops.emit_flush ();
  s.ops.emit_call_int_1 (ax_get_trace_state_variable_value_address,
			 s.operand (2));
  return expr_result_ok;
}

int
compile_setv (compile_state &s)
{
  s.ops.emit_call_void_2 (ax_set_trace_state_variable_value_address,
			  s.operand (2));
  return expr_result_ok;
}

int
compile_end (compile_state &s)
{
  ax_debug ("At end of expression\n");
  // Setting done ends the driver loop, so any bytes after the end opcode are never compiled.
  s.ops.emit_stack_adjust (1);
  s.done = true;
  return expr_result_ok;
}

using compile_handler = int (*) (compile_state &s);

// Every byte value starts as unrecognized, so any opcode byte indexes a handler; opcodes listed
// nowhere, such as pick, rot, tracenz and printf, stay unrecognized.
constexpr std::array<compile_handler, 256>
make_compile_table ()
{
  using ops = code_emitter_ops;
  std::array<compile_handler, 256> t {};
  for (compile_handler &h : t)
    h = compile_unrecognized;
  for (int op : { vesk_agent_op_div_signed, vesk_agent_op_div_unsigned,
		  vesk_agent_op_rem_signed, vesk_agent_op_rem_unsigned,
		  vesk_agent_op_trace, vesk_agent_op_trace_quick,
		  vesk_agent_op_tracev, vesk_agent_op_float,
		  vesk_agent_op_ref_float, vesk_agent_op_ref_double,
		  vesk_agent_op_ref_long_double, vesk_agent_op_l_to_d,
		  vesk_agent_op_d_to_l, vesk_agent_op_trace16 })
    t[op] = compile_cannot;
  t[vesk_agent_op_add] = compile_plain<&ops::emit_add>;
  t[vesk_agent_op_sub] = compile_plain<&ops::emit_sub>;
  t[vesk_agent_op_mul] = compile_plain<&ops::emit_mul>;
  t[vesk_agent_op_lsh] = compile_plain<&ops::emit_lsh>;
  t[vesk_agent_op_rsh_signed] = compile_plain<&ops::emit_rsh_signed>;
  t[vesk_agent_op_rsh_unsigned] = compile_plain<&ops::emit_rsh_unsigned>;
  t[vesk_agent_op_log_not] = compile_plain<&ops::emit_log_not>;
  t[vesk_agent_op_bit_and] = compile_plain<&ops::emit_bit_and>;
  t[vesk_agent_op_bit_or] = compile_plain<&ops::emit_bit_or>;
  t[vesk_agent_op_bit_xor] = compile_plain<&ops::emit_bit_xor>;
  t[vesk_agent_op_bit_not] = compile_plain<&ops::emit_bit_not>;
  t[vesk_agent_op_less_unsigned] = compile_plain<&ops::emit_less_unsigned>;
  t[vesk_agent_op_pop] = compile_plain<&ops::emit_pop>;
  // The flushed top stays as the new top: that is the copy.
  t[vesk_agent_op_dup] = compile_plain<&ops::emit_flush>;
  t[vesk_agent_op_equal] = compile_equal;
  t[vesk_agent_op_less_signed] = compile_less_signed;
  t[vesk_agent_op_swap] = compile_swap;
  t[vesk_agent_op_ext] = compile_extend<&ops::emit_ext>;
  t[vesk_agent_op_zero_ext] = compile_extend<&ops::emit_zero_ext>;
  t[vesk_agent_op_ref8] = compile_ref<1>;
  t[vesk_agent_op_ref16] = compile_ref<2>;
  t[vesk_agent_op_ref32] = compile_ref<4>;
  t[vesk_agent_op_ref64] = compile_ref<8>;
  t[vesk_agent_op_if_goto] = compile_jump<&ops::emit_if_goto>;
  t[vesk_agent_op_goto] = compile_jump<&ops::emit_goto>;
  t[vesk_agent_op_const8] = compile_const<1>;
  t[vesk_agent_op_const16] = compile_const<2>;
  t[vesk_agent_op_const32] = compile_const<4>;
  t[vesk_agent_op_const64] = compile_const<8>;
  t[vesk_agent_op_reg] = compile_reg;
  t[vesk_agent_op_getv] = compile_getv;
  t[vesk_agent_op_setv] = compile_setv;
  t[vesk_agent_op_end] = compile_end;
  return t;
}

constexpr std::array<compile_handler, 256> compile_handlers
  = make_compile_table ();

// Points every emitted jump at the code of its bytecode destination.
expr_eval_result
patch_gotos (const code_emitter_ops &ops)
{
  // Newest entry first, the order the table is kept in.
  for (auto it = bytecode_address_table.rbegin ();
       it != bytecode_address_table.rend (); ++it)
    {
      const bytecode_address &from = *it;
      // A goto_pc of -1 marks an entry that is no jump. A destination must equal some entry's pc:
      // one inside an instruction or on an opcode consumed by fusion finds none and fails the
      // whole compile.
      if (from.goto_pc < 0)
	continue;
      const bytecode_address *to = nullptr;
      for (const bytecode_address &candidate : bytecode_address_table)
	if (candidate.pc == from.goto_pc)
	  {
	    to = &candidate;
	    break;
	  }
      if (to == nullptr)
	{
	  ax_debug ("Destination of goto %d not found\n", from.goto_pc);
	  return expr_result_invalid_goto;
	}
      ax_debug ("Want to jump from %s to %s\n",
		paddress (from.address), paddress (to->address));
      // from_offset counts from the start of the jump's own code, so the patched field lies at
      // that address plus the offset and is from_size bytes wide.
      ops.patch_goto (from.address + from.from_offset, to->address,
		      from.from_size);
    }
  return expr_result_ok;
}

} // namespace

expr_eval_result
compile_bytecodes (const agent_expr &expr)
{
  if (expr.length == 0)
    {
      ax_debug ("empty agent expression\n");
      return expr_result_empty_expression;
    }
  vesk_assert (current_emit_ops != nullptr);

  // Entries of a previous compile would otherwise match destinations in patch_gotos.
  bytecode_address_table.clear ();
  compile_state s { expr, *current_emit_ops, 0, 0, 0 };
  while (!s.done)
    {
      if (s.pc >= expr.length)
	{
	  ax_debug ("Expression ran past its end without an end op\n");
	  return expr_result_unrecognized_opcode;
	}
      s.op = expr.bytes[s.pc];
      ax_debug ("About to compile op 0x%x, pc=%d\n", s.op, s.pc);
      // A goto_pc of -1 marks the entry as no jump until a jump handler sets it.
      bytecode_address_table.push_back ({ s.pc, current_insn_ptr, -1, 0, 0 });
      s.entry = bytecode_address_table.size () - 1;
      emit_error = 0;
      // This covers the fixed operands and a printf's inline string, so handlers read operand
      // bytes without bounds checks of their own.
      if (agent_op_length (expr.bytes, expr.length, s.pc) == 0)
	{
	  ax_debug ("Operands of op 0x%x run past the expression\n", s.op);
	  return expr_result_unrecognized_opcode;
	}
      s.pc++;

      int status = compile_handlers[s.op] (s);
      if (status != expr_result_ok)
	return expr_eval_result (status);
      if (emit_error != 0)
	{
	  ax_debug ("Error %d while emitting code for %s\n", emit_error,
		    vesk_agent_op_name (s.op));
	  return expr_result_unhandled_opcode;
	}
      ax_debug ("Op %s compiled\n", vesk_agent_op_name (s.op));
    }

  // Patching waits until every opcode has an address, since forward jumps point at code compiled
  // later.
  return patch_gotos (*current_emit_ops);
}
