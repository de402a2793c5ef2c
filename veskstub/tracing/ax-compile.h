// The compiler driver: turns an agent expression (a fast tracepoint's
// condition) into native code through the emitter table the target supplies,
// so that the condition runs in the jump pad without the interpreter.
//
// Server only: the in-process agent runs the code the server compiled and
// never compiles itself, so its build leaves this module out.  The tracepoint
// module sets the code cursor and the emitter table and calls
// compile_bytecodes between the table's entry and exit emitters.
#ifndef VESKSTUB_AX_COMPILE_H
#define VESKSTUB_AX_COMPILE_H

#include <vector>

#include "vesklib/common-types.h"
#include "veskstub/tracing/ax.h"

// The target supplies the emitters, each of which appends native code at the
// code cursor and may set emit_error.
struct code_emitter_ops
{
  void (*emit_entry) ();
  void (*emit_exit) ();
  void (*emit_add) ();
  void (*emit_sub) ();
  void (*emit_mul) ();
  void (*emit_lsh) ();
  void (*emit_rsh_signed) ();
  void (*emit_rsh_unsigned) ();
  void (*emit_ext) (int n);
  void (*emit_log_not) ();
  void (*emit_bit_and) ();
  void (*emit_bit_or) ();
  void (*emit_bit_xor) ();
  void (*emit_bit_not) ();
  void (*emit_equal) ();
  void (*emit_less_signed) ();
  void (*emit_less_unsigned) ();
  void (*emit_ref) (int size);
  void (*emit_if_goto) (int *offset_p, int *size_p);
  void (*emit_goto) (int *offset_p, int *size_p);
  void (*patch_goto) (CORE_ADDR from, CORE_ADDR to, int size);
  void (*emit_const) (LONGEST num);
  void (*emit_call) (CORE_ADDR fn);
  void (*emit_reg) (int reg);
  void (*emit_pop) ();
  void (*emit_flush) ();
  void (*emit_zero_ext) (int n);
  void (*emit_swap) ();
  void (*emit_stack_adjust) (int n);
  void (*emit_call_int_1) (CORE_ADDR fn, int arg1);
  // Calls FN with ARG1 and the top of the stack, which stays.
  void (*emit_call_void_2) (CORE_ADDR fn, int arg1);
  // The fused compare-and-branch forms.  The first two may be null.
  void (*emit_equal_goto) (int *offset_p, int *size_p);
  void (*emit_not_equal_goto) (int *offset_p, int *size_p);
  void (*emit_less_goto) (int *offset_p, int *size_p);
  void (*emit_less_equal_goto) (int *offset_p, int *size_p);
  void (*emit_greater_goto) (int *offset_p, int *size_p);
  void (*emit_greater_equal_goto) (int *offset_p, int *size_p);
};

// One compiled instruction: where its code starts and, for a jump, the
// bytecode target and where in the code the displacement is patched.
struct bytecode_address
{
  int pc;
  CORE_ADDR address;
  int goto_pc;
  int from_offset;
  int from_size;
};

// The compiler's state: where the next instruction goes, the failure code the
// emitters set, and the addresses of the instructions of the last compile
// (in compile order; the goto fix-up walks it newest first).
extern CORE_ADDR current_insn_ptr;
extern int emit_error;
extern std::vector<bytecode_address> bytecode_address_table;

// The emitter table the compiler uses; null when the target has none.
extern const code_emitter_ops *current_emit_ops;

// Compiles EXPR at current_insn_ptr through current_emit_ops.  The caller
// emits the entry before and the exit after a successful compile.
expr_eval_result compile_bytecodes (const agent_expr &expr);

// The addresses of the variable accessors compiled "getv"/"setv" call (the
// agent's functions; set by whoever knows where the agent is loaded).
extern CORE_ADDR ax_get_trace_state_variable_value_address;
extern CORE_ADDR ax_set_trace_state_variable_value_address;

#endif
