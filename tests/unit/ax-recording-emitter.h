// An emitter table that writes no code: each operation appends its name and
// arguments to a log and advances the code cursor by one 4-byte word, so a
// test sees exactly which emitters the compiler driver called, in order, and
// where each instruction's code would start.  Jump emitters report their
// displacement at offset 1, size 4.
#ifndef TESTS_UNIT_AX_RECORDING_EMITTER_H
#define TESTS_UNIT_AX_RECORDING_EMITTER_H

#include <string>
#include <vector>

#include "vesklib/common-utils.h"
#include "veskstub/tracing/ax-compile.h"

namespace recording_emitter {

inline std::vector<std::string> &
log ()
{
  static std::vector<std::string> calls;
  return calls;
}

// When nonzero, the emitter named here sets emit_error to it.
inline std::string &
failing_emitter ()
{
  static std::string name;
  return name;
}

inline void
record (const std::string &call)
{
  log ().push_back (call);
  current_insn_ptr += 4;
  if (call.rfind (failing_emitter (), 0) == 0 && !failing_emitter ().empty ())
    emit_error = 2;
}

inline void
record_jump (const char *name, int *offset_p, int *size_p)
{
  record (name);
  *offset_p = 1;
  *size_p = 4;
}

inline void
reset (CORE_ADDR cursor)
{
  log ().clear ();
  failing_emitter ().clear ();
  current_insn_ptr = cursor;
}

// Designated initializers must follow declaration order, so the compiler
// checks that every slot gets its own recorder.
#define RECORD_PLAIN(name) .name = [] () { record (#name); }
#define RECORD_INT(name) \
  .name = [] (int n) { record (string_printf (#name "(%d)", n)); }
#define RECORD_JUMP(name) \
  .name = [] (int *o, int *s) { record_jump (#name, o, s); }

// Slot order of code_emitter_ops.
inline const code_emitter_ops ops = {
  RECORD_PLAIN (emit_entry),
  RECORD_PLAIN (emit_exit),
  RECORD_PLAIN (emit_add),
  RECORD_PLAIN (emit_sub),
  RECORD_PLAIN (emit_mul),
  RECORD_PLAIN (emit_lsh),
  RECORD_PLAIN (emit_rsh_signed),
  RECORD_PLAIN (emit_rsh_unsigned),
  RECORD_INT (emit_ext),
  RECORD_PLAIN (emit_log_not),
  RECORD_PLAIN (emit_bit_and),
  RECORD_PLAIN (emit_bit_or),
  RECORD_PLAIN (emit_bit_xor),
  RECORD_PLAIN (emit_bit_not),
  RECORD_PLAIN (emit_equal),
  RECORD_PLAIN (emit_less_signed),
  RECORD_PLAIN (emit_less_unsigned),
  RECORD_INT (emit_ref),
  RECORD_JUMP (emit_if_goto),
  RECORD_JUMP (emit_goto),
  .patch_goto = [] (CORE_ADDR from, CORE_ADDR to, int size) {
    // Patching rewrites code already emitted: the cursor stays.
    log ().push_back (string_printf ("patch_goto(0x%llx,0x%llx,%d)",
				     (unsigned long long) from,
				     (unsigned long long) to, size));
  },
  .emit_const = [] (LONGEST num) {
    record (string_printf ("emit_const(%lld)", (long long) num));
  },
  .emit_call = [] (CORE_ADDR fn) {
    record (string_printf ("emit_call(0x%llx)", (unsigned long long) fn));
  },
  RECORD_INT (emit_reg),
  RECORD_PLAIN (emit_pop),
  RECORD_PLAIN (emit_flush),
  RECORD_INT (emit_zero_ext),
  RECORD_PLAIN (emit_swap),
  RECORD_INT (emit_stack_adjust),
  .emit_call_int_1 = [] (CORE_ADDR fn, int arg) {
    record (string_printf ("emit_call_int_1(0x%llx,%d)",
			   (unsigned long long) fn, arg));
  },
  .emit_call_void_2 = [] (CORE_ADDR fn, int arg) {
    record (string_printf ("emit_call_void_2(0x%llx,%d)",
			   (unsigned long long) fn, arg));
  },
  RECORD_JUMP (emit_equal_goto),
  RECORD_JUMP (emit_not_equal_goto),
  RECORD_JUMP (emit_less_goto),
  RECORD_JUMP (emit_less_equal_goto),
  RECORD_JUMP (emit_greater_goto),
  RECORD_JUMP (emit_greater_equal_goto),
};

// The same without the two optional fused operations.
inline const code_emitter_ops ops_without_equal_goto = [] {
  code_emitter_ops o = ops;
  o.emit_equal_goto = nullptr;
  o.emit_not_equal_goto = nullptr;
  return o;
} ();

#undef RECORD_PLAIN
#undef RECORD_INT
#undef RECORD_JUMP

} // namespace recording_emitter

#endif
