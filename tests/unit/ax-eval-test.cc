// The agent-expression interpreter: every opcode against a stack before and
// after, the result codes, the bounds on stack, operands, jumps, run time and
// printf's string reads, and the text form of expressions.
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "unit/ax-fake-host.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/common/debug.h"

namespace {

using bytes = std::vector<vesk_byte>;

vesk_byte
op (vesk_agent_op o)
{
  // Opcode enumerators are not bytes, so the byte vectors below need this cast.
  return vesk_byte (o);
}

// const64 VALUE.
bytes
push (ULONGEST value)
{
  // const64 takes eight operand bytes, so every pushed value costs nine bytes of code.
  bytes b = { op (vesk_agent_op_const64) };
  // Emits the most significant byte first, matching the interpreter's big-endian operands.
  // push(0x0102030405060708) yields 01 02 03 04 05 06 07 08 after the opcode.
  for (int shift = 56; shift >= 0; shift -= 8)
    b.push_back (vesk_byte (value >> shift));
  return b;
}

// Joins byte vectors in argument order.
bytes
cat (std::initializer_list<bytes> parts)
{
  bytes all;
  for (const bytes &p : parts)
    all.insert (all.end (), p.begin (), p.end ());
  return all;
}

// Pushes in vector order, so the first value ends at the bottom of the stack and the last on top.
bytes
pushes (const std::vector<ULONGEST> &values)
{
  bytes b;
  for (ULONGEST v : values)
    b = cat ({ b, push (v) });
  return b;
}

// Used to append N pops, which digs down to a chosen stack entry.
bytes
repeat (vesk_byte b, int n)
{
  return bytes (n, b);
}

// Terminator appended to the code of most cases; without it the interpreter runs off the end and
// fails.
const bytes end = { vesk_byte (vesk_agent_op_end) };

// Evaluation result plus the returned value. The value is present only on success with a result
// wanted.
struct eval_outcome
{
  expr_eval_result result;
  // Empty for every failure, so value comparisons also check that nothing was returned.
  std::optional<ULONGEST> value;
};

eval_outcome
run (const bytes &code, bool want_result = true)
{
  // The host used during evaluation is whatever fake_host state the caller set up before this
  // call.
  agent_expr expr = make_expr (code);
  eval_agent_expr_context ctx;
  // The sentinel stays if the interpreter does not write the result, which the check below relies
  // on.
  ULONGEST value = 0xdeadbeef;
  expr_eval_result r
    = vesk_eval_agent_expr (&ctx, &expr, want_result ? &value : nullptr);
  if (r == expr_result_ok && want_result)
    return { r, value };
  // The value is stored only on success.
  EXPECT_EQ (value, 0xdeadbeefu);
  return { r, std::nullopt };
}

// One opcode (with its operands) applied to a stack, bottom value first:
// either the stack it leaves or the result code it ends with.
struct op_case
{
  // Case name, which doubles as the gtest test name.
  const char *name;
  // Stack before the opcode, bottom first, built by pushing each value.
  std::vector<ULONGEST> before;
  // The opcode and its operand bytes, without the final end.
  bytes code;
  // Expected stack afterwards, bottom first; ignored when result is not ok.
  std::vector<ULONGEST> after;
  // Set for cases that must fail; they are then checked by result code only.
  expr_eval_result result = expr_result_ok;
};

// Prints the case name when gtest reports a parameter.
void
PrintTo (const op_case &c, std::ostream *os)
{
  *os << c.name;
}

// Most negative signed 64-bit value, for the division overflow cases.
constexpr ULONGEST min64 = ULONGEST (1) << 63;
// Unsigned form of -1.
constexpr ULONGEST all_ones = ~ULONGEST (0);

ULONGEST
neg (ULONGEST v)
{
  // Unsigned negation gives two's complement, e.g. neg(7) is 0xfffffffffffffff9, the unsigned
  // spelling of -7.
  return -v;
}

// Signed division truncates toward zero: -7/2 is -3 and -7%2 is -1. MIN/-1 yields MIN and
// remainder 0 rather than failing. Shift counts wrap modulo 64: 65 shifts by 1 and 64 by 0. ext 0
// yields 0, and ext 40 of 0x8000000000 sign-extends from bit 39. pick N copies the entry N below
// the top. A not-taken if_goto pops its 0 and never checks the 0x7fff target. Every short-stack
// case fails with stack_underflow.
const op_case op_cases[] = {
  { "Add", { 7, 5 }, { op (vesk_agent_op_add) }, { 12 } },
  { "AddKeepsValuesBelow", { 1, 7, 5 }, { op (vesk_agent_op_add) }, { 1, 12 } },
  { "AddWraps", { all_ones, 2 }, { op (vesk_agent_op_add) }, { 1 } },
  { "Sub", { 7, 5 }, { op (vesk_agent_op_sub) }, { 2 } },
  { "Mul", { 7, 5 }, { op (vesk_agent_op_mul) }, { 35 } },
  { "DivSignedTruncates", { neg (7), 2 }, { op (vesk_agent_op_div_signed) },
    { neg (3) } },
  { "DivSignedMinByMinusOne", { min64, neg (1) },
    { op (vesk_agent_op_div_signed) }, { min64 } },
  { "DivUnsigned", { all_ones, 2 }, { op (vesk_agent_op_div_unsigned) },
    { all_ones >> 1 } },
  { "RemSignedTakesSignOfLeft", { neg (7), 2 },
    { op (vesk_agent_op_rem_signed) }, { neg (1) } },
  { "RemSignedMinByMinusOne", { min64, neg (1) },
    { op (vesk_agent_op_rem_signed) }, { 0 } },
  { "RemUnsigned", { 17, 5 }, { op (vesk_agent_op_rem_unsigned) }, { 2 } },
  { "DivByZero", { 5, 0 }, { op (vesk_agent_op_div_signed) }, {},
    expr_result_divide_by_zero },
  { "DivUnsignedByZero", { 5, 0 }, { op (vesk_agent_op_div_unsigned) }, {},
    expr_result_divide_by_zero },
  { "RemByZero", { 5, 0 }, { op (vesk_agent_op_rem_signed) }, {},
    expr_result_divide_by_zero },
  { "RemUnsignedByZero", { 5, 0 }, { op (vesk_agent_op_rem_unsigned) }, {},
    expr_result_divide_by_zero },
  { "Lsh", { 1, 4 }, { op (vesk_agent_op_lsh) }, { 16 } },
  { "LshBy65ShiftsBy1", { 1, 65 }, { op (vesk_agent_op_lsh) }, { 2 } },
  { "RshSignedKeepsSign", { neg (8), 1 }, { op (vesk_agent_op_rsh_signed) },
    { neg (4) } },
  { "RshUnsigned", { neg (8), 1 }, { op (vesk_agent_op_rsh_unsigned) },
    { neg (8) >> 1 } },
  { "RshBy64IsNoShift", { 0x80, 64 }, { op (vesk_agent_op_rsh_unsigned) },
    { 0x80 } },
  { "LogNotZero", { 0 }, { op (vesk_agent_op_log_not) }, { 1 } },
  { "LogNotNonzero", { 9 }, { op (vesk_agent_op_log_not) }, { 0 } },
  { "BitAnd", { 0xc, 0xa }, { op (vesk_agent_op_bit_and) }, { 0x8 } },
  { "BitOr", { 0xc, 0xa }, { op (vesk_agent_op_bit_or) }, { 0xe } },
  { "BitXor", { 0xc, 0xa }, { op (vesk_agent_op_bit_xor) }, { 0x6 } },
  { "BitNot", { 0 }, { op (vesk_agent_op_bit_not) }, { all_ones } },
  { "EqualTrue", { 3, 3 }, { op (vesk_agent_op_equal) }, { 1 } },
  { "EqualFalse", { 3, 4 }, { op (vesk_agent_op_equal) }, { 0 } },
  { "LessSigned", { neg (1), 0 }, { op (vesk_agent_op_less_signed) }, { 1 } },
  { "LessUnsigned", { neg (1), 0 }, { op (vesk_agent_op_less_unsigned) },
    { 0 } },
  { "Ext8", { 0x80 }, { op (vesk_agent_op_ext), 8 },
    { 0xffffffffffffff80 } },
  { "Ext40", { 0x8000000000 }, { op (vesk_agent_op_ext), 40 },
    { 0xffffff8000000000 } },
  { "Ext8Positive", { 0x17f }, { op (vesk_agent_op_ext), 8 }, { 0x7f } },
  { "Ext64Unchanged", { 0x1234 }, { op (vesk_agent_op_ext), 64 }, { 0x1234 } },
  { "Ext0IsZero", { 0x1234 }, { op (vesk_agent_op_ext), 0 }, { 0 } },
  { "ZeroExt8", { 0x1234 }, { op (vesk_agent_op_zero_ext), 8 }, { 0x34 } },
  { "ZeroExt64Unchanged", { all_ones }, { op (vesk_agent_op_zero_ext), 64 },
    { all_ones } },
  { "Const8", {}, { op (vesk_agent_op_const8), 0xfe }, { 0xfe } },
  { "Const16BigEndian", {}, { op (vesk_agent_op_const16), 0x12, 0x34 },
    { 0x1234 } },
  { "Const32", {}, { op (vesk_agent_op_const32), 0xff, 0, 0, 1 },
    { 0xff000001 } },
  { "Const64", {}, push (0x0102030405060708), { 0x0102030405060708 } },
  { "Dup", { 4 }, { op (vesk_agent_op_dup) }, { 4, 4 } },
  { "Pop", { 4, 5 }, { op (vesk_agent_op_pop) }, { 4 } },
  { "Swap", { 1, 2 }, { op (vesk_agent_op_swap) }, { 2, 1 } },
  { "SwapKeepsValuesBelow", { 9, 1, 2 }, { op (vesk_agent_op_swap) },
    { 9, 2, 1 } },
  { "Pick0IsDup", { 1, 2 }, { op (vesk_agent_op_pick), 0 }, { 1, 2, 2 } },
  { "Pick1", { 1, 2 }, { op (vesk_agent_op_pick), 1 }, { 1, 2, 1 } },
  { "PickDeepest", { 7, 8, 9 }, { op (vesk_agent_op_pick), 2 },
    { 7, 8, 9, 7 } },
  { "Rot", { 1, 2, 3 }, { op (vesk_agent_op_rot) }, { 3, 1, 2 } },
  { "RotKeepsValuesBelow", { 0, 1, 2, 3 }, { op (vesk_agent_op_rot) },
    { 0, 3, 1, 2 } },
  { "IfGotoNotTaken", { 5, 0 }, { op (vesk_agent_op_if_goto), 0x7f, 0xff },
    { 5 } },

  // Short stacks: every opcode checks its depth before touching an entry.
  { "AddOnOne", { 5 }, { op (vesk_agent_op_add) }, {},
    expr_result_stack_underflow },
  { "AddOnNone", {}, { op (vesk_agent_op_add) }, {},
    expr_result_stack_underflow },
  { "EqualOnOne", { 5 }, { op (vesk_agent_op_equal) }, {},
    expr_result_stack_underflow },
  { "DivOnNone", {}, { op (vesk_agent_op_div_signed) }, {},
    expr_result_stack_underflow },
  { "PopOnNone", {}, { op (vesk_agent_op_pop) }, {},
    expr_result_stack_underflow },
  { "DupOnNone", {}, { op (vesk_agent_op_dup) }, {},
    expr_result_stack_underflow },
  { "SwapOnOne", { 1 }, { op (vesk_agent_op_swap) }, {},
    expr_result_stack_underflow },
  { "RotOnTwo", { 1, 2 }, { op (vesk_agent_op_rot) }, {},
    expr_result_stack_underflow },
  { "PickPastBottom", { 1, 2 }, { op (vesk_agent_op_pick), 2 }, {},
    expr_result_stack_underflow },
  { "PickFarPastBottom", { 1 }, { op (vesk_agent_op_pick), 255 }, {},
    expr_result_stack_underflow },
  { "LogNotOnNone", {}, { op (vesk_agent_op_log_not) }, {},
    expr_result_stack_underflow },
  { "BitNotOnNone", {}, { op (vesk_agent_op_bit_not) }, {},
    expr_result_stack_underflow },
  { "ExtOnNone", {}, { op (vesk_agent_op_ext), 8 }, {},
    expr_result_stack_underflow },
  { "ZeroExtOnNone", {}, { op (vesk_agent_op_zero_ext), 8 }, {},
    expr_result_stack_underflow },
  { "RefOnNone", {}, { op (vesk_agent_op_ref32) }, {},
    expr_result_stack_underflow },
  { "IfGotoOnNone", {}, { op (vesk_agent_op_if_goto), 0, 0 }, {},
    expr_result_stack_underflow },
  { "TraceOnOne", { 1 }, { op (vesk_agent_op_trace) }, {},
    expr_result_stack_underflow },
  { "TraceQuickOnNone", {}, { op (vesk_agent_op_trace_quick), 4 }, {},
    expr_result_stack_underflow },
  { "TracenzOnOne", { 1 }, { op (vesk_agent_op_tracenz) }, {},
    expr_result_stack_underflow },
  { "SetvOnNone", {}, { op (vesk_agent_op_setv), 0, 1 }, {},
    expr_result_stack_underflow },
  { "PrintfShortOfArgs", { 0, 0 },
    { op (vesk_agent_op_printf), 3, 0, 1, 0 }, {},
    expr_result_stack_underflow },

  // Bytes the interpreter does not run.
  { "Float", {}, { op (vesk_agent_op_float) }, {},
    expr_result_unhandled_opcode },
  { "RefFloat", { 0 }, { op (vesk_agent_op_ref_float) }, {},
    expr_result_unhandled_opcode },
  { "RefDouble", { 0 }, { op (vesk_agent_op_ref_double) }, {},
    expr_result_unhandled_opcode },
  { "RefLongDouble", { 0 }, { op (vesk_agent_op_ref_long_double) }, {},
    expr_result_unhandled_opcode },
  { "LToD", { 0 }, { op (vesk_agent_op_l_to_d) }, {},
    expr_result_unhandled_opcode },
  { "DToL", { 0 }, { op (vesk_agent_op_d_to_l) }, {},
    expr_result_unhandled_opcode },
  { "Trace16", { 0 }, { op (vesk_agent_op_trace16), 0, 0 }, {},
    expr_result_unhandled_opcode },
  { "ZeroByte", {}, { 0x00 }, {}, expr_result_unrecognized_opcode },
  { "Invalid2", {}, { op (vesk_agent_op_invalid2) }, {},
    expr_result_unrecognized_opcode },
  { "FirstByteAfterPrintf", {}, { 0x35 }, {},
    expr_result_unrecognized_opcode },
  { "ByteFF", {}, { 0xff }, {}, expr_result_unrecognized_opcode },
};

// Resets the fake host before each opcode case, so no memory, register or variable state carries
// over.
class AxOp : public testing::TestWithParam<op_case>
{
protected:
  // reset returns the host, but these cases need no host setup.
  void SetUp () override { fake_host::reset (); }
};

// Checks a single opcode by reading back every stack entry, one run per entry, plus a final run
// that checks the depth.
TEST_P (AxOp, StackAfterOrResult)
{
  const op_case &c = GetParam ();
  // Builds the starting stack from "before", bottom first.
  bytes prologue = pushes (c.before);
  // Failing cases only compare the result code; their stack is never examined.
  if (c.result != expr_result_ok)
    {
      EXPECT_EQ (run (cat ({ prologue, c.code, end })).result, c.result);
      return;
    }
  // Entry i from the top is the result after popping i entries; one pop
  // more than the expected depth leaves nothing to return.
  int depth = c.after.size ();
  // Each run appends i pops, so end returns the entry i from the top. For Swap, {1,2} becomes
  // {2,1}: i=0 returns 1 and i=1 returns 2.
  for (int i = 0; i < depth; i++)
    {
      eval_outcome o
	= run (cat ({ prologue, c.code,
		      repeat (op (vesk_agent_op_pop), i), end }));
      // ASSERT because the value is dereferenced on the next line.
      ASSERT_EQ (o.result, expr_result_ok) << "entry " << i << " from the top";
      EXPECT_EQ (*o.value, c.after[depth - 1 - i])
	<< "entry " << i << " from the top";
    }
  // Popping exactly the expected depth must leave nothing, so end fails with empty_stack; an extra
  // entry would instead return ok.
  eval_outcome o = run (cat ({ prologue, c.code,
			       repeat (op (vesk_agent_op_pop), depth), end }));
  EXPECT_EQ (o.result, expr_result_empty_stack) << "depth is not " << depth;
}

// Names every instantiated test after its case.
INSTANTIATE_TEST_SUITE_P (
  Cases, AxOp, testing::ValuesIn (op_cases),
  [] (const testing::TestParamInfo<op_case> &info) {
    return std::string (info.param.name);
  });

// Whole expressions and their result codes.
struct program_case
{
  // Case name, used as the test name.
  const char *name;
  // A complete expression, including its end when it has one.
  bytes code;
  // Expected result code of the whole evaluation.
  expr_eval_result result;
  // Expected value; left empty for failures, where run returns none.
  std::optional<ULONGEST> value = std::nullopt;
};

void
PrintTo (const program_case &c, std::ostream *os)
{
  *os << c.name;
}

// The stack holds 98 entries: a 99th push, or a pick at depth 98, overflows. GotoSkips jumps over
// "const8 1" to offset 5. IfGotoTaken pops its 1 and jumps to offset 8. Operands that would run
// past the expression's length make the opcode unrecognized. A jump target equal to the length, 4
// in GotoToLength, is already invalid. A goto to itself at offset 0 never ends on its own and is
// stopped by the instruction budget.
const program_case program_cases[] = {
  { "Empty", {}, expr_result_empty_expression },
  { "EndAloneWantsResult", end, expr_result_empty_stack },
  { "ConstEnd", cat ({ push (42), end }), expr_result_ok, 42 },
  { "DivideByZeroFromPaper",
    { op (vesk_agent_op_const8), 5, op (vesk_agent_op_const8), 0,
      op (vesk_agent_op_div_signed), op (vesk_agent_op_end) },
    expr_result_divide_by_zero },
  { "NinetyEightPushes", cat ({ pushes (std::vector<ULONGEST> (98, 1)), end }),
    expr_result_ok, 1 },
  { "NinetyNinthPushOverflows",
    cat ({ pushes (std::vector<ULONGEST> (99, 1)), end }),
    expr_result_stack_overflow },
  { "PickAtDepth98Overflows",
    cat ({ pushes (std::vector<ULONGEST> (98, 1)),
	   { op (vesk_agent_op_pick), 0 }, end }),
    expr_result_stack_overflow },
  { "GotoSkips",
    { op (vesk_agent_op_goto), 0, 5, op (vesk_agent_op_const8), 1,
      op (vesk_agent_op_const8), 2, op (vesk_agent_op_end) },
    expr_result_ok, 2 },
  { "IfGotoTaken",
    { op (vesk_agent_op_const8), 1, op (vesk_agent_op_if_goto), 0, 8,
      op (vesk_agent_op_const8), 1, op (vesk_agent_op_end),
      op (vesk_agent_op_const8), 2, op (vesk_agent_op_end) },
    expr_result_ok, 2 },
  // A jump into an instruction's operand runs that byte: here const8's
  // operand is the end opcode.
  { "JumpIntoOperand",
    { op (vesk_agent_op_const8), 7, op (vesk_agent_op_goto), 0, 6,
      op (vesk_agent_op_const8), op (vesk_agent_op_end) },
    expr_result_ok, 7 },

  // Operands and jumps must stay inside the expression.
  { "Const8WithoutOperand", { op (vesk_agent_op_const8) },
    expr_result_unrecognized_opcode },
  { "Const64ShortOperand", { op (vesk_agent_op_const64), 1, 2, 3 },
    expr_result_unrecognized_opcode },
  { "RegShortOperand", { op (vesk_agent_op_reg), 0 },
    expr_result_unrecognized_opcode },
  { "GotoShortOperand", { op (vesk_agent_op_goto), 0 },
    expr_result_unrecognized_opcode },
  { "PrintfShortOperands", { op (vesk_agent_op_printf), 0, 0 },
    expr_result_unrecognized_opcode },
  { "PrintfFormatPastEnd",
    { op (vesk_agent_op_const8), 0, op (vesk_agent_op_const8), 0,
      op (vesk_agent_op_printf), 0, 0x10, 0x00, 'a', 0 },
    expr_result_unrecognized_opcode },
  { "RunsOffTheEnd", { op (vesk_agent_op_const8), 1 },
    expr_result_unrecognized_opcode },
  { "GotoToLength", { op (vesk_agent_op_goto), 0, 4, op (vesk_agent_op_end) },
    expr_result_invalid_goto },
  { "GotoFarAway", { op (vesk_agent_op_goto), 0xff, 0xff,
		     op (vesk_agent_op_end) },
    expr_result_invalid_goto },
  { "IfGotoTakenPastEnd",
    { op (vesk_agent_op_const8), 1, op (vesk_agent_op_if_goto), 0, 6,
      op (vesk_agent_op_end) },
    expr_result_invalid_goto },
  { "BackwardLoopHitsBudget", { op (vesk_agent_op_goto), 0, 0 },
    expr_result_instruction_limit },
};

// Resets the fake host before each whole-expression case.
class AxProgram : public testing::TestWithParam<program_case>
{
protected:
  void SetUp () override { fake_host::reset (); }
};

// Runs the expression once, wanting a result.
TEST_P (AxProgram, Result)
{
  const program_case &c = GetParam ();
  eval_outcome o = run (c.code);
  EXPECT_EQ (o.result, c.result);
  // Also checks that failures return no value at all.
  EXPECT_EQ (o.value, c.value);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, AxProgram, testing::ValuesIn (program_cases),
  [] (const testing::TestParamInfo<program_case> &info) {
    return std::string (info.param.name);
  });

// Unlike EndAloneWantsResult, an empty stack at end is fine when no value is asked for.
TEST (AxEval, EndWithoutResultWantedSucceedsOnEmptyStack)
{
  fake_host::reset ();
  // false passes a null result pointer to the interpreter.
  EXPECT_EQ (run (end, false).result, expr_result_ok);
}

TEST (AxEval, BudgetLeavesLongFiniteLoopsAlone)
{
  // Fresh host; the loop touches no memory or registers.
  fake_host::reset ();
  // Counts down from 1000: about 6000 instructions.
  bytes code = {
    op (vesk_agent_op_const16), 0x03, 0xe8,		// 0: n = 1000
    op (vesk_agent_op_const8), 1, op (vesk_agent_op_sub),	// 3: n - 1
    op (vesk_agent_op_dup), op (vesk_agent_op_if_goto), 0, 3,	// 6: loop
    op (vesk_agent_op_end),					// 10
  };
  // Stays inside the instruction budget even though it runs thousands of steps.
  eval_outcome o = run (code);
  ASSERT_EQ (o.result, expr_result_ok);
  // When n reaches 0, if_goto pops the duplicate and falls through, leaving the final 0 as the
  // result.
  EXPECT_EQ (*o.value, 0u);
}

// Registers: scalars are zero-extended; anything else fails the evaluation.
struct reg_case
{
  // Case name, used as the test name.
  const char *name;
  // Register number, written into the reg operand high byte first.
  int regno;
  // Expected result code of the evaluation.
  expr_eval_result result;
  // Expected zero-extended value on success, otherwise empty.
  std::optional<ULONGEST> value;
};

void
PrintTo (const reg_case &c, std::ostream *os)
{
  *os << c.name;
}

// Registers 0 to 3 hold 8, 4, 2 and 1 bytes of the same little-endian pattern. Register 4 is 16
// bytes, register 5 is 3 bytes, and 6 and above lie past the host's register list. Only the four
// scalar sizes are read.
const reg_case reg_cases[] = {
  { "Size8", 0, expr_result_ok, 0x8877665544332211 },
  { "Size4", 1, expr_result_ok, 0x44332211 },
  { "Size2", 2, expr_result_ok, 0x2211 },
  { "Size1", 3, expr_result_ok, 0x11 },
  { "VectorRegister", 4, expr_result_unhandled_opcode, std::nullopt },
  { "OddSize", 5, expr_result_unhandled_opcode, std::nullopt },
  { "PastTheDescription", 6, expr_result_unhandled_opcode, std::nullopt },
  { "FarPastTheDescription", 0xffff, expr_result_unhandled_opcode,
    std::nullopt },
};

// No fixture state; each case sets up its own registers.
class AxReg : public testing::TestWithParam<reg_case>
{};

TEST_P (AxReg, Value)
{
  const reg_case &c = GetParam ();
  // reset returns the host so its registers can be filled in.
  fake_host &h = fake_host::reset ();
  // Low byte first, so the 8-byte register reads as 0x8877665544332211 and the 2-byte one as
  // 0x2211.
  bytes le = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
  // Index in this list is the register number: sizes 8, 4, 2, 1, 16 and 3.
  h.regs = { le, bytes (le.begin (), le.begin () + 4),
	     bytes (le.begin (), le.begin () + 2),
	     bytes (le.begin (), le.begin () + 1), bytes (16, 0xaa),
	     bytes (3, 0xbb) };
  // reg takes a two-byte big-endian operand, so 0xffff becomes ff ff.
  eval_outcome o = run ({ op (vesk_agent_op_reg), vesk_byte (c.regno >> 8),
			  vesk_byte (c.regno), op (vesk_agent_op_end) });
  EXPECT_EQ (o.result, c.result);
  EXPECT_EQ (o.value, c.value);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, AxReg, testing::ValuesIn (reg_cases),
  [] (const testing::TestParamInfo<reg_case> &info) {
    return std::string (info.param.name);
  });

// Fixture with eight readable bytes at the fake host's base address; everything outside that
// window is unreadable.
class AxMemory : public testing::Test
{
protected:
  void SetUp () override
  {
    fake_host &h = fake_host::reset ();
    // Distinct byte values make the byte order and offset of every read visible in the result.
    h.memory = { 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8 };
  }

  // Evaluates "push ADDR; ref op; end". value_or(0) keeps the helper returning after a failed
  // EXPECT.
  ULONGEST ref (vesk_agent_op size_op, CORE_ADDR addr)
  {
    eval_outcome o = run (cat ({ push (addr), { op (size_op) }, end }));
    EXPECT_EQ (o.result, expr_result_ok);
    return o.value.value_or (0);
  }
};

// Reads are little-endian: ref16 at base takes f1 then f2, giving 0xf2f1, and ref32 at base+4
// gives 0xf8f7f6f5.
TEST_F (AxMemory, RefReadsTargetOrderZeroExtended)
{
  CORE_ADDR base = fake_host::get ().base;
  EXPECT_EQ (ref (vesk_agent_op_ref8, base + 1), 0xf2u);
  EXPECT_EQ (ref (vesk_agent_op_ref16, base), 0xf2f1u);
  EXPECT_EQ (ref (vesk_agent_op_ref32, base + 4), 0xf8f7f6f5u);
  EXPECT_EQ (ref (vesk_agent_op_ref64, base), 0xf8f7f6f5f4f3f2f1u);
}

// A failed read pushes 0 and the evaluation still succeeds, as the EXPECT inside ref requires.
TEST_F (AxMemory, UnreadableRefGivesZeroAndContinues)
{
  // Address 0x10 is outside the eight-byte window.
  EXPECT_EQ (ref (vesk_agent_op_ref64, 0x10), 0u);
  // Partly outside the window.
  EXPECT_EQ (ref (vesk_agent_op_ref32, fake_host::get ().base + 6), 0u);
}

// trace pops a length and an address, and tracenz does the same, recording a block marked as a
// string. trace_quick takes its length from its operand and keeps the address on the stack. tracev
// records only the variable number.
TEST_F (AxMemory, TraceOpsRecordBlocksAndVariables)
{
  fake_host &h = fake_host::get ();
  bytes code = cat ({ push (0x1000), push (16), { op (vesk_agent_op_trace) },
		      push (0x2000), { op (vesk_agent_op_trace_quick), 4 },
		      push (0x3000), push (64),
		      { op (vesk_agent_op_tracenz),
			op (vesk_agent_op_tracev), 0, 7 },
		      end });
  // Afterwards the stack holds only 0x2000: trace consumed 0x1000 and 16, and tracenz consumed
  // 0x3000 and 64.
  eval_outcome o = run (code);
  ASSERT_EQ (o.result, expr_result_ok);
  // trace_quick keeps its address on the stack.
  EXPECT_EQ (*o.value, 0x2000u);
  // Three blocks, one each for trace, trace_quick and tracenz; tracev appears only in
  // tsvs_recorded.
  ASSERT_EQ (h.recorded.size (), 3u);
  EXPECT_EQ (h.recorded[0].addr, 0x1000u);
  EXPECT_EQ (h.recorded[0].len, 16u);
  EXPECT_EQ (h.recorded[1].addr, 0x2000u);
  EXPECT_EQ (h.recorded[1].len, 4u);
  EXPECT_EQ (h.recorded[2].addr, 0x3000u);
  EXPECT_EQ (h.recorded[2].len, 64u);
  EXPECT_TRUE (h.recorded[2].string);
  EXPECT_EQ (h.tsvs_recorded, std::vector<int> { 7 });
}

TEST_F (AxMemory, GetvAndSetv)
{
  fake_host &h = fake_host::get ();
  // getv 3 reads this value through the host: 40 + 2 gives 42.
  h.variables[3] = 40;
  bytes code = { op (vesk_agent_op_getv), 0, 3, op (vesk_agent_op_const8), 2,
		 op (vesk_agent_op_add), op (vesk_agent_op_setv), 0, 4,
		 op (vesk_agent_op_end) };
  // setv 4 stores 42 and leaves it on the stack, which becomes the returned value.
  eval_outcome o = run (code);
  ASSERT_EQ (o.result, expr_result_ok);
  EXPECT_EQ (*o.value, 42u);
  EXPECT_EQ (h.variables[4], 42);
}

// printf through the bytecode: ARGS are pushed last first, then channel and
// function.
bytes
printf_code (const std::vector<ULONGEST> &args, const std::string &format,
	     bool terminate = true)
{
  // Arguments go in last first, so the first argument lies deepest below the channel and function.
  bytes b;
  for (auto it = args.rbegin (); it != args.rend (); ++it)
    b = cat ({ b, push (*it) });
  // The two zero pushes sit on top, right under the printf opcode.
  b = cat ({ b, push (0), push (0) });
  // The length operand counts the NUL when there is one; "%d" gives 3.
  int slen = format.size () + (terminate ? 1 : 0);
  b.push_back (op (vesk_agent_op_printf));
  // printf's first operand is the argument count.
  b.push_back (args.size ());
  // The next two bytes are the string length, high byte first.
  b.push_back (slen >> 8);
  b.push_back (slen);
  b.insert (b.end (), format.begin (), format.end ());
  if (terminate)
    b.push_back (0);
  // The trailing push gives end a value to return, so a successful printf evaluates ok.
  return cat ({ b, push (1), end });
}

// Fixture for printf; the host is reset so each test fills memory itself.
class AxPrintf : public testing::Test
{
protected:
  void SetUp () override { fake_host::reset (); }

  // Returns what printf wrote to stdout and also expects the evaluation to succeed.
  std::string print (const std::vector<ULONGEST> &args,
		     const std::string &format)
  {
    testing::internal::CaptureStdout ();
    eval_outcome o = run (printf_code (args, format));
    std::string out = testing::internal::GetCapturedStdout ();
    EXPECT_EQ (o.result, expr_result_ok);
    return out;
  }

  // Returns the text of the vesk_exception_error the run throws, or "(no error)". Captured stdout
  // is read and dropped, so each test starts with a clean capture.
  std::string error_of (const bytes &code)
  {
    testing::internal::CaptureStdout ();
    std::string message = "(no error)";
    try
      {
	run (code);
      }
    catch (const vesk_exception_error &ex)
      {
	message = ex.what ();
      }
    // Ends the capture that was begun above, on both the throwing and the non-throwing path.
    testing::internal::GetCapturedStdout ();
    return message;
  }
};

// Covers %d with a negative value, %lx, %s read from target memory, %zu and a literal %%.
TEST_F (AxPrintf, PrintsEachClass)
{
  fake_host &h = fake_host::get ();
  std::string s = "hello";
  // The string lives at base, NUL-terminated by the next push, so %s of h.base prints "hello".
  h.memory.assign (s.begin (), s.end ());
  h.memory.push_back (0);
  EXPECT_EQ (print ({ neg (5), 0x1234567890, h.base, 7 },
		    "d=%d l=%lx s=%s z=%zu 100%%\n"),
	     "d=-5 l=1234567890 s=hello z=7 100%\n");
}

// A zero string address prints "(null)", still padded by the width: 6 characters in a field of 8.
TEST_F (AxPrintf, NullStringPrintsNullThroughThePiece)
{
  EXPECT_EQ (print ({ 0 }, "[%8s]"), "[  (null)]");
}

// The string reader stops at the first unreadable byte.
TEST_F (AxPrintf, UnreadableStringPrintsWhatWasRead)
{
  fake_host &h = fake_host::get ();
  h.memory = { 'a', 'b' };
  // No NUL before the end of readable memory.
  EXPECT_EQ (print ({ h.base }, "<%s>"), "<ab>");
  // 0x20 is outside the window, so nothing is printed between the brackets.
  EXPECT_EQ (print ({ 0x20 }, "<%s>"), "<>");
}

// Memory holds three times the limit with no NUL, yet exactly ax_printf_string_limit characters
// are printed.
TEST_F (AxPrintf, StringReadIsBounded)
{
  fake_host &h = fake_host::get ();
  h.memory.assign (3 * ax_printf_string_limit, 'x');
  std::string out = print ({ h.base }, "%s");
  EXPECT_EQ (out, std::string (ax_printf_string_limit, 'x'));
  // byte_reads shows the reader never fetches past the limit.
  EXPECT_LE (h.byte_reads, ax_printf_string_limit);
}

// Each error case throws from inside printf, and error_of returns the message text.
TEST_F (AxPrintf, Errors)
{
  EXPECT_EQ (error_of (printf_code ({ 1 }, "%d %s")),
	     "Wrong number of arguments for specified format-string");
  EXPECT_EQ (error_of (printf_code ({ 1 }, "%lld")),
	     "long long not supported in agent printf");
  EXPECT_EQ (error_of (printf_code ({ 1 }, "%p")),
	     "Format directive in '%p' not supported in agent printf");
  EXPECT_EQ (error_of (printf_code ({ 1 }, "%f")),
	     "Format directive in '%f' not supported in agent printf");
  EXPECT_EQ (error_of (printf_code ({ 1 }, "%d", false)),
	     "Unterminated format string in printf bytecode");
  // An empty string with no NUL is also refused.
  EXPECT_EQ (error_of (printf_code ({}, "", false)),
	     "Unterminated format string in printf bytecode");
}

// Index 0 has no opcode, and vesk_agent_op_last (0x35) is one past the final opcode, so both names
// are "?undef?", as is a negative index.
TEST (AxTables, NamesAndSizes)
{
  EXPECT_STREQ (vesk_agent_op_names[0], "?undef?");
  EXPECT_STREQ (vesk_agent_op_names[vesk_agent_op_float], "float");
  EXPECT_STREQ (vesk_agent_op_names[vesk_agent_op_goto], "goto");
  EXPECT_STREQ (vesk_agent_op_names[vesk_agent_op_printf], "printf");
  EXPECT_EQ (vesk_agent_op_last, 0x35);
  EXPECT_STREQ (vesk_agent_op_name (0x35), "?undef?");
  EXPECT_STREQ (vesk_agent_op_name (-1), "?undef?");
  // The sizes table counts operand bytes only: 8 for const64, 2 for reg and 1 for trace_quick.
  EXPECT_EQ (vesk_agent_op_sizes[vesk_agent_op_const64], 8);
  EXPECT_EQ (vesk_agent_op_sizes[vesk_agent_op_reg], 2);
  EXPECT_EQ (vesk_agent_op_sizes[vesk_agent_op_trace_quick], 1);
}

// const16 at 0 is 3 bytes. printf at 3 is 1 + 1 + 2 + the 2-byte string = 6. The 0x00 at 9 still
// counts as 1. const32 at 10 has only one operand byte left, and offset 12 is the end; both give
// 0.
TEST (AxTables, InstructionLengths)
{
  bytes code = { op (vesk_agent_op_const16), 1, 2, op (vesk_agent_op_printf),
		 0, 0, 2, 'x', 0, 0x00, op (vesk_agent_op_const32), 1 };
  EXPECT_EQ (agent_op_length (code.data (), code.size (), 0), 3);
  EXPECT_EQ (agent_op_length (code.data (), code.size (), 3), 6);
  EXPECT_EQ (agent_op_length (code.data (), code.size (), 9), 1);
  EXPECT_EQ (agent_op_length (code.data (), code.size (), 10), 0);
  EXPECT_EQ (agent_op_length (code.data (), code.size (), 12), 0);
}

TEST (AxTables, EveryResultHasItsOwnText)
{
  // Collects every text, so a duplicate text fails the insert.
  std::set<std::string> seen;
  // Walks every result code below expr_result_count.
  for (int r = 0; r < expr_result_count; r++)
    {
      const char *text = expr_eval_result_text (r);
      ASSERT_NE (text, nullptr);
      EXPECT_TRUE (seen.insert (text).second) << "result " << r;
    }
  EXPECT_STREQ (expr_eval_result_text (expr_result_ok), "in the attic");
  EXPECT_STREQ (expr_eval_result_text (expr_result_divide_by_zero),
		"divide by zero");
  // An out-of-range code gets a fallback text instead of null.
  EXPECT_STREQ (expr_eval_result_text (expr_result_count), "unknown result");
  // Checks the relative order of these two enumerators.
  EXPECT_GT (expr_result_instruction_limit, expr_result_invalid_goto);
}

// The text form.
TEST (AxText, ParsesCountSeparatorAndBytes)
{
  // The count is hex, followed by one separator and twice that many hex digits; parsing stops
  // right after the digits.
  const char *text = "3,220527;rest";
  const char *p = text;
  agent_expr_up expr = vesk_parse_agent_expr (&p);
  ASSERT_EQ (expr->length, 3);
  EXPECT_EQ (bytes (expr->bytes, expr->bytes + 3), (bytes { 0x22, 0x05, 0x27 }));
  EXPECT_STREQ (p, ";rest");
  // Unparse writes the bytes only, without the count.
  EXPECT_EQ (vesk_unparse_agent_expr (*expr), "220527");
}

TEST (AxText, SeparatorIsNotChecked)
{
  // Any separator character is skipped, and upper-case digits are accepted; unparse writes lower
  // case.
  const char *p = "2:AbCd";
  agent_expr_up expr = vesk_parse_agent_expr (&p);
  EXPECT_EQ (vesk_unparse_agent_expr (*expr), "abcd");
  EXPECT_EQ (*p, '\0');
}

TEST (AxText, ZeroCountGivesEmptyExpression)
{
  // Count 0 needs no digits; the pointer still moves past the separator.
  const char *p = "0,";
  agent_expr_up expr = vesk_parse_agent_expr (&p);
  EXPECT_EQ (expr->length, 0);
  EXPECT_EQ (*p, '\0');
}

struct bad_text_case
{
  const char *name;
  const char *text;
};

void
PrintTo (const bad_text_case &c, std::ostream *os)
{
  *os << c.name;
}

// Each text must throw. Counts larger than the digits present, or larger than any int, are refused
// before any bytes are read.
const bad_text_case bad_text_cases[] = {
  { "Empty", "" },
  { "NoCount", ",2205" },
  { "EndsAfterCount", "2" },
  { "CountLargerThanDigits", "5,2205" },
  { "OddDigitCount", "2,220" },
  { "CountFarLargerThanPacket", "7fffffff,00" },
  { "CountBeyondEveryInt", "10000000000000001,00" },
  { "NonHexDigit", "2,22zz" },
};

class AxBadText : public testing::TestWithParam<bad_text_case>
{};

// Each bad text must throw and leave the caller's pointer where it was.
TEST_P (AxBadText, Refused)
{
  // Only the text itself is readable: the parser must not look further.
  std::string copy = GetParam ().text;
  // The copy holds the text and its NUL in a buffer of exactly that size.
  std::vector<char> exact (copy.begin (), copy.end ());
  exact.push_back ('\0');
  const char *p = exact.data ();
  EXPECT_THROW (vesk_parse_agent_expr (&p), vesk_exception_error);
  // On failure the parse pointer is not advanced at all.
  EXPECT_EQ (p, exact.data ());
}

INSTANTIATE_TEST_SUITE_P (
  Cases, AxBadText, testing::ValuesIn (bad_text_cases),
  [] (const testing::TestParamInfo<bad_text_case> &info) {
    return std::string (info.param.name);
  });

// A clone gets its own byte buffer; a move hands over the pointer and leaves the source empty.
TEST (AxExpr, CloneCopiesBytesAndMoveTransfersThem)
{
  agent_expr a = make_expr ({ 1, 2, 3 });
  agent_expr_up b = clone_agent_expr (a);
  ASSERT_EQ (b->length, 3);
  // Different buffers, so changing one expression does not affect the other.
  EXPECT_NE (b->bytes, a.bytes);
  EXPECT_EQ (bytes (b->bytes, b->bytes + 3), (bytes { 1, 2, 3 }));
  vesk_byte *raw = a.bytes;
  agent_expr c (std::move (a));
  EXPECT_EQ (c.bytes, raw);
  // The moved-from object ends with a null pointer and length 0.
  EXPECT_EQ (a.bytes, nullptr);
  EXPECT_EQ (a.length, 0);
}

} // namespace

namespace {

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string
slurp (const std::string &path)
{
  std::string text;
  if (FILE *f = fopen (path.c_str (), "r"))
    {
      char buf[256];
      size_t n;
      while ((n = fread (buf, 1, sizeof buf, f)) > 0)
	text.append (buf, n);
      fclose (f);
    }
  return text;
}

// The first run, with debug off, must add nothing to the file; all four lines come from the second
// run.
TEST (AxDebug, LinesGoToTheDebugStreamOnlyWhenDebugging)
{
  fake_host &h = fake_host::reset ();
  std::string path = testing::TempDir () + "ax-debug.log";
  // Debug output goes to this file until it is reset to nullptr below.
  set_debug_output_file (path.c_str ());
  bytes code = { op (vesk_agent_op_const8), 5, op (vesk_agent_op_end) };
  run (code);
  // The interpreter checks the host's debug flag, so only the second run logs.
  h.debug = true;
  run (code);
  // Restores the default debug output before the file is read back.
  set_debug_output_file (nullptr);
  EXPECT_EQ (slurp (path),
	     "veskstub/ax: About to interpret byte 0x22\n"
	     "veskstub/ax: Op const8 -> sp=1, top=0x5\n"
	     "veskstub/ax: About to interpret byte 0x27\n"
	     "veskstub/ax: At end of expression, sp=1, stack top cache=0x5\n");
  remove (path.c_str ());
}

// A 3000-character message keeps only its first 1023 characters after the "veskstub/ax: " prefix,
// plus the newline.
TEST (AxDebug, LongMessagesAreCutAt1024Bytes)
{
  fake_host &h = fake_host::reset ();
  h.debug = true;
  std::string path = testing::TempDir () + "ax-debug-long.log";
  set_debug_output_file (path.c_str ());
  // Writes straight through ax_debug, without running any bytecode.
  ax_debug ("%s", std::string (3000, 'y').c_str ());
  set_debug_output_file (nullptr);
  EXPECT_EQ (slurp (path),
	     "veskstub/ax: " + std::string (1023, 'y') + "\n");
  remove (path.c_str ());
}

} // namespace
