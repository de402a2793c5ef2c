// The compiler driver: which emitters it calls for each opcode, when it
// fuses a comparison with the following if_goto, how it patches jumps, and
// the result codes for what it cannot compile.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "unit/ax-fake-host.h"
#include "unit/ax-recording-emitter.h"

namespace {

using bytes = std::vector<vesk_byte>;
using calls = std::vector<std::string>;

// Start address handed to the recording emitter; each emitter call advances its cursor by 4. In
// EqualIfGotoFused the fused equal_goto is the fifth call, so it sits at 0x1010 and its jump
// operand is patched at 0x1011.
constexpr CORE_ADDR code_start = 0x1000;
// SetUp stores this in ax_get_trace_state_variable_value_address, so a getv compiles to
// emit_call_int_1(0x5000, index).
constexpr CORE_ADDR getv_fn = 0x5000;
// Stored in ax_set_trace_state_variable_value_address, so a setv compiles to
// emit_call_void_2(0x6000, index).
constexpr CORE_ADDR setv_fn = 0x6000;

// Opcode bytes under short names, to keep the layouts below readable.
constexpr vesk_byte ADD = vesk_agent_op_add, EQUAL = vesk_agent_op_equal,
  LESS = vesk_agent_op_less_signed, LOG_NOT = vesk_agent_op_log_not,
  SWAP = vesk_agent_op_swap, IF_GOTO = vesk_agent_op_if_goto,
  GOTO = vesk_agent_op_goto, CONST8 = vesk_agent_op_const8,
  REG = vesk_agent_op_reg, END = vesk_agent_op_end;

// One compile run: the bytecode, the exact emitter call log expected, and the result code. The log
// is compared even when the result is a failure, which shows how far the driver got.
struct compile_case
{
  const char *name;
  bytes code;
  // Call names with their arguments as the recorder prints them, e.g. "emit_const(5)" or
  // "patch_goto(jump address,target address,4)".
  calls log;
  expr_eval_result result = expr_result_ok;
  // When set, the case installs ops_without_equal_goto. The expected logs then show separate
  // comparison and if_goto emitters where the full table gives one fused emitter.
  bool without_equal_goto = false;
};

// Lets gtest print a failing parameter by its name rather than dumping the byte vector and log.
void
PrintTo (const compile_case &c, std::ostream *os)
{
  *os << c.name;
}

// Log prefix for "const8 1, const8 2". Every constant push is preceded by emit_flush, as is a reg
// push.
const calls push1_push2
  = { "emit_flush", "emit_const(1)", "emit_flush", "emit_const(2)" };

// Takes the left log by value, so the shared prefix is copied, then extended and returned.
calls
operator+ (calls a, const calls &b)
{
  // The right-hand calls go after the prefix, in order.
  a.insert (a.end (), b.begin (), b.end ());
  return a;
}

// A breakpoint condition "reg0 == 5 ? 1 : 0":
//   0: reg 0   3: const8 5   5: equal   6: if_goto 14   9: const8 0
//  11: goto 16   14: const8 1   16: end
const bytes reg_equal_condition
  = { REG, 0, 0, CONST8, 5, EQUAL, IF_GOTO, 0, 14, CONST8, 0,
      GOTO, 0, 16, CONST8, 1, END };

// Fusion only happens when no later instruction of the pattern is a jump target; the "JumpTarget"
// cases fall back to separate emitters. Swap and log_not fold into the fused comparison's
// direction. Constants decode big-endian: const16 0x12,0x34 gives 4660, and const64 of all 0xff
// gives -1. ext 64 and zero_ext 200 emit nothing, and dup emits only a flush. A goto into const8's
// operand, or past the end, still emits every instruction but returns invalid_goto with no patch.
// Refused opcodes stop the log where they stand.
const compile_case compile_cases[] = {
  // Each emitter advances the cursor by 4 from 0x1000; patches come newest
  // entry first, at the jump's code address + 1.
  { "EqualIfGotoFused", reg_equal_condition,
    { "emit_flush", "emit_reg(0)", "emit_flush", "emit_const(5)",
      "emit_equal_goto", "emit_flush", "emit_const(0)", "emit_goto",
      "emit_flush", "emit_const(1)", "emit_stack_adjust(1)",
      "patch_goto(0x101d,0x1028,4)", "patch_goto(0x1011,0x1020,4)" } },
  { "EqualIfGotoPlainWithoutFusedEmitter", reg_equal_condition,
    { "emit_flush", "emit_reg(0)", "emit_flush", "emit_const(5)",
      "emit_equal", "emit_if_goto", "emit_flush", "emit_const(0)",
      "emit_goto", "emit_flush", "emit_const(1)", "emit_stack_adjust(1)",
      "patch_goto(0x1021,0x102c,4)", "patch_goto(0x1015,0x1024,4)" },
    expr_result_ok, true },
  // 0,2: consts  4: equal  5: if_goto 11  8: goto 5  11: end
  { "EqualThenIfGotoThatIsAJumpTarget",
    { CONST8, 1, CONST8, 1, EQUAL, IF_GOTO, 0, 11, GOTO, 0, 5, END },
    { "emit_flush", "emit_const(1)", "emit_flush", "emit_const(1)",
      "emit_equal", "emit_if_goto", "emit_goto", "emit_stack_adjust(1)",
      "patch_goto(0x1019,0x1014,4)", "patch_goto(0x1015,0x101c,4)" } },
  // 4: equal  5: log_not  6: if_goto 11  9: const8 7  11: end
  { "EqualLogNotIfGotoFused",
    { CONST8, 1, CONST8, 2, EQUAL, LOG_NOT, IF_GOTO, 0, 11, CONST8, 7, END },
    push1_push2 + calls { "emit_not_equal_goto", "emit_flush",
			  "emit_const(7)", "emit_stack_adjust(1)",
			  "patch_goto(0x1011,0x101c,4)" } },
  { "EqualLogNotIfGotoPlainWithoutFusedEmitter",
    { CONST8, 1, CONST8, 2, EQUAL, LOG_NOT, IF_GOTO, 0, 11, CONST8, 7, END },
    push1_push2 + calls { "emit_equal", "emit_log_not", "emit_if_goto",
			  "emit_flush", "emit_const(7)",
			  "emit_stack_adjust(1)",
			  "patch_goto(0x1019,0x1024,4)" },
    expr_result_ok, true },
  // 4: equal  5: log_not  6: if_goto 12  9: goto 6  12: end
  { "EqualLogNotIfGotoThatIsAJumpTarget",
    { CONST8, 1, CONST8, 2, EQUAL, LOG_NOT, IF_GOTO, 0, 12, GOTO, 0, 6,
      END },
    push1_push2 + calls { "emit_equal", "emit_log_not", "emit_if_goto",
			  "emit_goto", "emit_stack_adjust(1)",
			  "patch_goto(0x101d,0x1018,4)",
			  "patch_goto(0x1019,0x1020,4)" } },
  // 4: less_signed  5: if_goto 10  8: const8 0  10: end
  { "LessSignedIfGotoFused",
    { CONST8, 1, CONST8, 2, LESS, IF_GOTO, 0, 10, CONST8, 0, END },
    push1_push2 + calls { "emit_less_goto", "emit_flush", "emit_const(0)",
			  "emit_stack_adjust(1)",
			  "patch_goto(0x1011,0x101c,4)" } },
  // 4: less_signed  5: log_not  6: if_goto 11  9: const8 0  11: end
  { "LessSignedLogNotIfGotoFused",
    { CONST8, 1, CONST8, 2, LESS, LOG_NOT, IF_GOTO, 0, 11, CONST8, 0, END },
    push1_push2 + calls { "emit_greater_equal_goto", "emit_flush",
			  "emit_const(0)", "emit_stack_adjust(1)",
			  "patch_goto(0x1011,0x101c,4)" } },
  // 4: less_signed  5: log_not  6: if_goto 12  9: goto 5  12: end
  { "LessSignedLogNotIfGotoWithLogNotAJumpTarget",
    { CONST8, 1, CONST8, 2, LESS, LOG_NOT, IF_GOTO, 0, 12, GOTO, 0, 5,
      END },
    push1_push2 + calls { "emit_less_signed", "emit_log_not", "emit_if_goto",
			  "emit_goto", "emit_stack_adjust(1)",
			  "patch_goto(0x101d,0x1014,4)",
			  "patch_goto(0x1019,0x1020,4)" } },
  // 4: swap  5: less_signed  6: if_goto 11  9: const8 0  11: end
  { "SwapLessSignedIfGotoFused",
    { CONST8, 1, CONST8, 2, SWAP, LESS, IF_GOTO, 0, 11, CONST8, 0, END },
    push1_push2 + calls { "emit_greater_goto", "emit_flush", "emit_const(0)",
			  "emit_stack_adjust(1)",
			  "patch_goto(0x1011,0x101c,4)" } },
  // 4: swap  5: less_signed  6: log_not  7: if_goto 12  10: const8 0
  // 12: end
  { "SwapLessSignedLogNotIfGotoFused",
    { CONST8, 1, CONST8, 2, SWAP, LESS, LOG_NOT, IF_GOTO, 0, 12, CONST8, 0,
      END },
    push1_push2 + calls { "emit_less_equal_goto", "emit_flush",
			  "emit_const(0)", "emit_stack_adjust(1)",
			  "patch_goto(0x1011,0x101c,4)" } },
  // The less_signed is a jump target, so the swap stays alone and the
  // less_signed fuses with its if_goto.
  // 4: swap  5: less_signed  6: if_goto 12  9: goto 5  12: end
  { "SwapThenLessSignedThatIsAJumpTarget",
    { CONST8, 1, CONST8, 2, SWAP, LESS, IF_GOTO, 0, 12, GOTO, 0, 5, END },
    push1_push2 + calls { "emit_swap", "emit_less_goto", "emit_goto",
			  "emit_stack_adjust(1)",
			  "patch_goto(0x1019,0x1014,4)",
			  "patch_goto(0x1015,0x101c,4)" } },
  // 0: const8 7  2: goto 6 (const8's operand)  5: const8 0x27  7: end
  { "GotoIntoAnInstruction", { CONST8, 7, GOTO, 0, 6, CONST8, END, END },
    { "emit_flush", "emit_const(7)", "emit_goto", "emit_flush",
      "emit_const(39)", "emit_stack_adjust(1)" },
    expr_result_invalid_goto },
  { "GotoPastTheEnd", { GOTO, 0, 9, END },
    { "emit_goto", "emit_stack_adjust(1)" }, expr_result_invalid_goto },

  // One opcode each.
  { "Add", { ADD, END }, { "emit_add", "emit_stack_adjust(1)" } },
  { "ArithmeticAndLogic",
    { vesk_agent_op_sub, vesk_agent_op_mul, vesk_agent_op_lsh,
      vesk_agent_op_rsh_signed, vesk_agent_op_rsh_unsigned, LOG_NOT,
      vesk_agent_op_bit_and, vesk_agent_op_bit_or, vesk_agent_op_bit_xor,
      vesk_agent_op_bit_not, vesk_agent_op_less_unsigned, vesk_agent_op_pop,
      END },
    { "emit_sub", "emit_mul", "emit_lsh", "emit_rsh_signed",
      "emit_rsh_unsigned", "emit_log_not", "emit_bit_and", "emit_bit_or",
      "emit_bit_xor", "emit_bit_not", "emit_less_unsigned", "emit_pop",
      "emit_stack_adjust(1)" } },
  { "LoneComparisonsAndSwap", { EQUAL, LESS, SWAP, END },
    { "emit_equal", "emit_less_signed", "emit_swap",
      "emit_stack_adjust(1)" } },
  { "DupFlushes", { vesk_agent_op_dup, END },
    { "emit_flush", "emit_stack_adjust(1)" } },
  { "Extensions",
    { vesk_agent_op_ext, 8, vesk_agent_op_ext, 64, vesk_agent_op_zero_ext,
      16, vesk_agent_op_zero_ext, 200, END },
    { "emit_ext(8)", "emit_zero_ext(16)", "emit_stack_adjust(1)" } },
  { "Refs",
    { vesk_agent_op_ref8, vesk_agent_op_ref16, vesk_agent_op_ref32,
      vesk_agent_op_ref64, END },
    { "emit_ref(1)", "emit_ref(2)", "emit_ref(4)", "emit_ref(8)",
      "emit_stack_adjust(1)" } },
  { "Constants",
    { vesk_agent_op_const16, 0x12, 0x34, vesk_agent_op_const32, 0, 1, 0, 0,
      vesk_agent_op_const64, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      END },
    { "emit_flush", "emit_const(4660)", "emit_flush", "emit_const(65536)",
      "emit_flush", "emit_const(-1)", "emit_stack_adjust(1)" } },
  { "Register", { REG, 1, 2, END },
    { "emit_flush", "emit_reg(258)", "emit_stack_adjust(1)" } },
  { "Variables",
    { vesk_agent_op_getv, 0, 3, vesk_agent_op_setv, 0, 4, END },
    { "emit_flush", "emit_call_int_1(0x5000,3)", "emit_call_void_2(0x6000,4)",
      "emit_stack_adjust(1)" } },
  { "StopsAtTheFirstEnd", { END, ADD, END }, { "emit_stack_adjust(1)" } },

  // What the driver refuses.
  { "Empty", {}, {}, expr_result_empty_expression },
  { "DivSigned", { vesk_agent_op_div_signed, END }, {},
    expr_result_unhandled_opcode },
  { "RemUnsigned", { CONST8, 1, vesk_agent_op_rem_unsigned, END },
    { "emit_flush", "emit_const(1)" }, expr_result_unhandled_opcode },
  { "TraceQuick", { vesk_agent_op_trace_quick, 4, END }, {},
    expr_result_unhandled_opcode },
  { "Tracev", { vesk_agent_op_tracev, 0, 1, END }, {},
    expr_result_unhandled_opcode },
  { "RefDouble", { vesk_agent_op_ref_double, END }, {},
    expr_result_unhandled_opcode },
  { "Trace16", { vesk_agent_op_trace16, 0, 1, END }, {},
    expr_result_unhandled_opcode },
  { "Tracenz", { vesk_agent_op_tracenz, END }, {},
    expr_result_unrecognized_opcode },
  { "Pick", { vesk_agent_op_pick, 0, END }, {},
    expr_result_unrecognized_opcode },
  { "Rot", { vesk_agent_op_rot, END }, {}, expr_result_unrecognized_opcode },
  { "Printf", { vesk_agent_op_printf, 0, 0, 1, 0, END }, {},
    expr_result_unrecognized_opcode },
  { "Invalid2", { vesk_agent_op_invalid2, END }, {},
    expr_result_unrecognized_opcode },
  { "ZeroByte", { 0x00, END }, {}, expr_result_unrecognized_opcode },
  { "ByteAfterPrintf", { 0x35, END }, {}, expr_result_unrecognized_opcode },

  // Operands must lie inside the expression, and it must end with "end".
  { "TruncatedConst", { vesk_agent_op_const16, 0x12 }, {},
    expr_result_unrecognized_opcode },
  { "TruncatedIfGotoAfterEqual", { CONST8, 1, CONST8, 1, EQUAL, IF_GOTO, 0 },
    { "emit_flush", "emit_const(1)", "emit_flush", "emit_const(1)",
      "emit_equal" },
    expr_result_unrecognized_opcode },
  { "NoEnd", { CONST8, 1 }, { "emit_flush", "emit_const(1)" },
    expr_result_unrecognized_opcode },
};

// Fixture for the table-driven cases. It has no state of its own; it only resets the globals the
// driver and recorder share.
class AxCompile : public testing::TestWithParam<compile_case>
{
protected:
  // Runs before every case, so the addresses in each expected log start again at 0x1000 and no
  // call log carries over.
  void SetUp () override
  {
    // Restores the fake host that the driver's helpers use between cases.
    fake_host::reset ();
    // Clears the call log and puts the cursor back to code_start.
    recording_emitter::reset (code_start);
    // Global read when a getv is compiled; the Variables case expects 0x5000 in the call log.
    ax_get_trace_state_variable_value_address = getv_fn;
    // Global read when a setv is compiled; the Variables case expects 0x6000 in the call log.
    ax_set_trace_state_variable_value_address = setv_fn;
  }
};

// Compiles one case and checks both the result code and the full ordered log of emitter calls.
TEST_P (AxCompile, EmitterCalls)
{
  const compile_case &c = GetParam ();
  // compile_bytecodes reads its emitter table from this global, so it must be set before each
  // compile.
  current_emit_ops = c.without_equal_goto
		     ? &recording_emitter::ops_without_equal_goto
		     : &recording_emitter::ops;
  agent_expr expr = make_expr (c.code);
  // The result code is checked first; a refused opcode returns its code after whatever came before
  // it was already emitted.
  EXPECT_EQ (compile_bytecodes (expr), c.result);
  // Exact comparison: an extra flush, a missing patch or patches in a different order all fail the
  // case.
  EXPECT_EQ (recording_emitter::log (), c.log);
}

// The case names become test names, so each must be unique and usable as a gtest identifier.
INSTANTIATE_TEST_SUITE_P (
  Cases, AxCompile, testing::ValuesIn (compile_cases),
  [] (const testing::TestParamInfo<compile_case> &info) {
    return std::string (info.param.name);
  });

// Not a fixture test, so it resets the recorder and selects the emitter table itself.
TEST (AxCompileTable, OpAddressesOfTheLastCompile)
{
  recording_emitter::reset (code_start);
  current_emit_ops = &recording_emitter::ops;
  agent_expr expr = make_expr (reg_equal_condition);
  // Uses reg_equal_condition, whose addresses are traced in the EqualIfGotoFused comment.
  ASSERT_EQ (compile_bytecodes (expr), expr_result_ok);

  // goto_pc is the jump target's bytecode offset for jumps and -1 otherwise. The if_goto at 6
  // targets 14, and the goto at 11 targets 16.
  struct row { int pc; CORE_ADDR address; int goto_pc; };
  // The fused equal stands at its if_goto's position.
  std::vector<row> want = {
    { 0, 0x1000, -1 }, { 3, 0x1008, -1 }, { 6, 0x1010, 14 },
    { 9, 0x1014, -1 }, { 11, 0x101c, 16 }, { 14, 0x1020, -1 },
    { 16, 0x1028, -1 },
  };
  // Seven rows for eight instructions, because the fused equal at offset 5 gets no row of its own.
  ASSERT_EQ (bytecode_address_table.size (), want.size ());
  for (size_t i = 0; i < want.size (); i++)
    {
      EXPECT_EQ (bytecode_address_table[i].pc, want[i].pc) << i;
      EXPECT_EQ (bytecode_address_table[i].address, want[i].address) << i;
      EXPECT_EQ (bytecode_address_table[i].goto_pc, want[i].goto_pc) << i;
    }

  // A second compile starts a fresh table.
  agent_expr small = make_expr ({ END });
  // A lone END compiles to emit_stack_adjust only, giving one row.
  ASSERT_EQ (compile_bytecodes (small), expr_result_ok);
  // If old rows were kept, the size here would be eight.
  EXPECT_EQ (bytecode_address_table.size (), 1u);
}

// Checks that an emitter reporting failure ends the compile at once.
TEST (AxCompileTable, EmitterFailureStopsTheCompile)
{
  recording_emitter::reset (code_start);
  // The recorder logs emit_mul and then reports failure. The driver returns unhandled_opcode, so
  // the second add and the final stack adjust never appear.
  recording_emitter::failing_emitter () = "emit_mul";
  current_emit_ops = &recording_emitter::ops;
  agent_expr expr = make_expr ({ ADD, vesk_agent_op_mul, ADD, END });
  EXPECT_EQ (compile_bytecodes (expr), expr_result_unhandled_opcode);
  // The log ends at emit_mul even though emit_add and end follow it in the bytecode.
  EXPECT_EQ (recording_emitter::log (), (calls { "emit_add", "emit_mul" }));
}

// The AArch64 table is written against this layout: one pointer per slot,
// in this order.
#define SLOT(name, n) \
  static_assert (offsetof (code_emitter_ops, name) == n * sizeof (void *));
// Each static_assert fixes one member's offset at compile time, so reordering or inserting a
// member of code_emitter_ops breaks the build here. Together with the size check below, this pins
// exactly 37 pointer slots, numbered 0 to 36.
SLOT (emit_entry, 0)
SLOT (emit_exit, 1)
SLOT (emit_add, 2)
SLOT (emit_sub, 3)
SLOT (emit_mul, 4)
SLOT (emit_lsh, 5)
SLOT (emit_rsh_signed, 6)
SLOT (emit_rsh_unsigned, 7)
SLOT (emit_ext, 8)
SLOT (emit_log_not, 9)
SLOT (emit_bit_and, 10)
SLOT (emit_bit_or, 11)
SLOT (emit_bit_xor, 12)
SLOT (emit_bit_not, 13)
SLOT (emit_equal, 14)
SLOT (emit_less_signed, 15)
SLOT (emit_less_unsigned, 16)
SLOT (emit_ref, 17)
SLOT (emit_if_goto, 18)
SLOT (emit_goto, 19)
SLOT (patch_goto, 20)
SLOT (emit_const, 21)
SLOT (emit_call, 22)
SLOT (emit_reg, 23)
SLOT (emit_pop, 24)
SLOT (emit_flush, 25)
SLOT (emit_zero_ext, 26)
SLOT (emit_swap, 27)
SLOT (emit_stack_adjust, 28)
SLOT (emit_call_int_1, 29)
SLOT (emit_call_void_2, 30)
SLOT (emit_equal_goto, 31)
SLOT (emit_not_equal_goto, 32)
SLOT (emit_less_goto, 33)
SLOT (emit_less_equal_goto, 34)
SLOT (emit_greater_goto, 35)
SLOT (emit_greater_equal_goto, 36)
static_assert (sizeof (code_emitter_ops) == 37 * sizeof (void *));
#undef SLOT

} // namespace
