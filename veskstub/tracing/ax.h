// Agent expressions: the bytecode the debugger sends for breakpoint
// conditions and commands and for tracepoint conditions and actions, its
// text form in packets, the interpreter and the agent's printf.  The driver
// that compiles a condition to native code is server-only and lives in
// ax-compile.h.
//
// The same interpreter is built into the server and into the in-process
// agent (IN_PROCESS_AGENT).  It reaches the debugged program only through the
// host hooks declared at the end of this header, which each build supplies.
#ifndef VESKSTUB_AX_H
#define VESKSTUB_AX_H

#include <cstdarg>
#include <memory>
#include <string>

#include "vesklib/common-types.h"

struct regcache;
struct traceframe;
struct tracepoint;

// A bytecode program.  The record is also written field by field into the
// in-process agent's memory as {length, bytes}, so it stays a plain record
// whose byte array it owns.
struct agent_expr
{
  agent_expr () = default;
  // An expression of LENGTH zeroed bytes.
  explicit agent_expr (int length);
  ~agent_expr ();
  agent_expr (agent_expr &&other) noexcept;
  agent_expr &operator= (agent_expr &&other) noexcept;
  agent_expr (const agent_expr &) = delete;
  agent_expr &operator= (const agent_expr &) = delete;

  int length = 0;
  vesk_byte *bytes = nullptr;
};

using agent_expr_up = std::unique_ptr<agent_expr>;

// A copy with its own bytes (breakpoints copied to a forked child).
agent_expr_up clone_agent_expr (const agent_expr &expr);

// Parses the text form: the byte count in hex, one separator character and
// the bytes as hex digit pairs.  *ACTPARM points at the count (after the
// 'X') and is left just after the last digit.  A count that is missing or
// larger than the digits present, or a non-hex digit, raises an error.
agent_expr_up vesk_parse_agent_expr (const char **actparm);

// The bytes as hex digits, the form definitions are reported back in.
std::string vesk_unparse_agent_expr (const agent_expr &expr);

// Opcodes: name, fixed operand bytes, value.  printf's operands are followed
// by a format whose length is its second operand; agent_op_length knows.
#define VESK_AGENT_OPS(X)		\
  X (float, 0, 0x01)			\
  X (add, 0, 0x02)			\
  X (sub, 0, 0x03)			\
  X (mul, 0, 0x04)			\
  X (div_signed, 0, 0x05)		\
  X (div_unsigned, 0, 0x06)		\
  X (rem_signed, 0, 0x07)		\
  X (rem_unsigned, 0, 0x08)		\
  X (lsh, 0, 0x09)			\
  X (rsh_signed, 0, 0x0a)		\
  X (rsh_unsigned, 0, 0x0b)		\
  X (trace, 0, 0x0c)			\
  X (trace_quick, 1, 0x0d)		\
  X (log_not, 0, 0x0e)			\
  X (bit_and, 0, 0x0f)			\
  X (bit_or, 0, 0x10)			\
  X (bit_xor, 0, 0x11)			\
  X (bit_not, 0, 0x12)			\
  X (equal, 0, 0x13)			\
  X (less_signed, 0, 0x14)		\
  X (less_unsigned, 0, 0x15)		\
  X (ext, 1, 0x16)			\
  X (ref8, 0, 0x17)			\
  X (ref16, 0, 0x18)			\
  X (ref32, 0, 0x19)			\
  X (ref64, 0, 0x1a)			\
  X (ref_float, 0, 0x1b)		\
  X (ref_double, 0, 0x1c)		\
  X (ref_long_double, 0, 0x1d)		\
  X (l_to_d, 0, 0x1e)			\
  X (d_to_l, 0, 0x1f)			\
  X (if_goto, 2, 0x20)			\
  X (goto, 2, 0x21)			\
  X (const8, 1, 0x22)			\
  X (const16, 2, 0x23)			\
  X (const32, 4, 0x24)			\
  X (const64, 8, 0x25)			\
  X (reg, 2, 0x26)			\
  X (end, 0, 0x27)			\
  X (dup, 0, 0x28)			\
  X (pop, 0, 0x29)			\
  X (zero_ext, 1, 0x2a)			\
  X (swap, 0, 0x2b)			\
  X (getv, 2, 0x2c)			\
  X (setv, 2, 0x2d)			\
  X (tracev, 2, 0x2e)			\
  X (tracenz, 0, 0x2f)			\
  X (trace16, 2, 0x30)			\
  X (invalid2, 0, 0x31)			\
  X (pick, 1, 0x32)			\
  X (rot, 0, 0x33)			\
  X (printf, 3, 0x34)

enum vesk_agent_op : int
{
#define VESK_AGENT_OP_ENUM(name, size, value) vesk_agent_op_##name = value,
  VESK_AGENT_OPS (VESK_AGENT_OP_ENUM)
#undef VESK_AGENT_OP_ENUM
  vesk_agent_op_last
};

// Indexed by opcode, vesk_agent_op_last entries; "?undef?" at 0.
extern const char *const vesk_agent_op_names[vesk_agent_op_last];
extern const unsigned char vesk_agent_op_sizes[vesk_agent_op_last];

// The name of any byte: "?undef?" for bytes that are not opcodes.
const char *vesk_agent_op_name (int op);

// The big-endian unsigned operand of SIZE bytes at AT.
inline ULONGEST
agent_op_operand (const vesk_byte *at, int size)
{
  ULONGEST value = 0;
  for (int i = 0; i < size; i++)
    value = (value << 8) | at[i];
  return value;
}

// The length in bytes of the instruction at PC (opcode, operands and a
// printf's format), or 0 when it does not fit in the LENGTH bytes.
int agent_op_length (const vesk_byte *bytes, int length, int pc);

enum expr_eval_result : int
{
  expr_result_ok = 0,
  expr_result_empty_expression,
  expr_result_empty_stack,
  expr_result_stack_overflow,
  expr_result_stack_underflow,
  expr_result_unhandled_opcode,
  expr_result_unrecognized_opcode,
  expr_result_divide_by_zero,
  expr_result_invalid_goto,
  // An evaluation ran more instructions than any sane condition needs
  // (a backward jump that loops forever).
  expr_result_instruction_limit,
  expr_result_count
};

// Text for every result code (the "terror:" reason of a stopped trace run);
// "in the attic" for success, as the trace status reports it.
const char *expr_eval_result_text (int result);

// Instructions one evaluation may execute before it fails.
constexpr long ax_instruction_budget = 1000000;

// Bytes a printf "%s" reads from the debugged program at most.
constexpr int ax_printf_string_limit = 4096;

// Where the recording forms of the bytecode ("trace", "tracenz",
// "tracev") put what they read: the trace frame being built.  Each returns
// false when nothing more could be recorded.
class trace_recorder
{
public:
  virtual ~trace_recorder () = default;
  virtual bool record_memory (CORE_ADDR addr, ULONGEST len) = 0;
  // Up to and with the first NUL, at most LIMIT bytes.
  virtual bool record_string (CORE_ADDR addr, ULONGEST limit) = 0;
  virtual bool record_variable (int num) = 0;
};

struct eval_agent_expr_context
{
  // Registers for "reg".
  struct regcache *regcache = nullptr;
  // The frame collection records into; none for conditions and commands.
  struct traceframe *tframe = nullptr;
  // The tracepoint being collected, if any.
  struct tracepoint *tpoint = nullptr;
  // Set while a tracepoint's actions run; none for conditions.
  trace_recorder *recorder = nullptr;
};

// Runs EXPR.  The value of the expression is stored in *RSLT only on success
// and only when RSLT is given.  Allocates nothing.
expr_eval_result vesk_eval_agent_expr (eval_agent_expr_context *ctx,
				       const agent_expr *expr,
				       ULONGEST *rslt);

// The printf of the bytecode: prints ARGS through FORMAT to standard output.
// FN and CHAN are accepted and not used.
void ax_printf (CORE_ADDR fn, CORE_ADDR chan, const char *format, int nargs,
		ULONGEST *args);

// Debug output of this module, gated by the host's debug switch.
void ax_debug (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
void ax_vdebug (const char *fmt, va_list args)
  __attribute__ ((format (printf, 1, 0)));

// Host hooks.  The server defines them over the target interface and the
// thread's register cache, the in-process agent over its own memory; unit
// tests link their own.

// With TO: reads LEN bytes at FROM into TO.  Without: records the block in
// the context's trace frame.  Nonzero on failure.
int agent_mem_read (eval_agent_expr_context *ctx, vesk_byte *to,
		    CORE_ADDR from, ULONGEST len);
// Records the string at FROM, up to a NUL or LEN bytes, in the trace frame.
int agent_mem_read_string (eval_agent_expr_context *ctx, vesk_byte *to,
			   CORE_ADDR from, ULONGEST len);
// Records trace state variable N in the trace frame.
int agent_tsv_read (eval_agent_expr_context *ctx, int n);
LONGEST agent_get_trace_state_variable_value (int num);
void agent_set_trace_state_variable_value (int num, LONGEST val);
// The size in bytes of register REGNO of the context's register cache, or
// -1 when the description has no such register.
int agent_register_size (eval_agent_expr_context *ctx, int regno);
// Copies register REGNO's bytes (agent_register_size of them) to BUF.
void agent_collect_register (eval_agent_expr_context *ctx, int regno,
			     void *buf);
// Reads LEN bytes of the debugged program (the agent: its own memory).
// Nonzero on failure.
int agent_read_memory (CORE_ADDR memaddr, vesk_byte *myaddr, int len);
#ifndef IN_PROCESS_AGENT
// Whether general debugging output is on.
bool agent_debug_p ();
#else
// The agent's debugging switch.
extern int debug_agent;
#endif

#endif
