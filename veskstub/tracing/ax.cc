// Agent bytecode: text form, interpreter, printf and compiler driver.
#include "veskstub/tracing/ax.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/format-pieces.h"
#include "vesklib/print-utils.h"
#include "vesklib/protocol-encoding.h"
#ifndef IN_PROCESS_AGENT
#include "veskstub/common/debug.h"
#endif

// ---------------------------------------------------------------------------
// The expression record and its text form.

agent_expr::agent_expr (int len)
  : length (len),
    bytes (static_cast<vesk_byte *> (xzalloc (len)))
{}

agent_expr::~agent_expr ()
{
  xfree (bytes);
}

agent_expr::agent_expr (agent_expr &&other) noexcept
  : length (other.length), bytes (other.bytes)
{
  other.length = 0;
  other.bytes = nullptr;
}

agent_expr &
agent_expr::operator= (agent_expr &&other) noexcept
{
  if (this != &other)
    {
      xfree (bytes);
      length = other.length;
      bytes = other.bytes;
      other.length = 0;
      other.bytes = nullptr;
    }
  return *this;
}

agent_expr_up
clone_agent_expr (const agent_expr &expr)
{
  auto copy = std::make_unique<agent_expr> (expr.length);
  if (expr.length > 0)
    memcpy (copy->bytes, expr.bytes, expr.length);
  return copy;
}

#ifndef IN_PROCESS_AGENT

// Number of hex digits at P, looking no further than LIMIT characters.
static size_t
count_hex_digits (const char *p, size_t limit)
{
  size_t n = 0;
  while (n < limit && isxdigit (static_cast<unsigned char> (p[n])))
    n++;
  return n;
}

agent_expr_up
vesk_parse_agent_expr (const char **actparm)
{
  const char *count_text = *actparm;
  ULONGEST count;
  const char *p = unpack_varlen_hex (count_text, &count);
  if (p == count_text)
    error (_("Agent expression has no byte count"));
  // The count comes from the network: check it against the digits that are
  // really there before allocating or decoding anything.
  if (p - count_text > 8 || count > INT_MAX / 2)
    error (_("Agent expression byte count %s is too large"),
	   phex_nz (count, 8));
  if (*p == '\0')
    error (_("Agent expression ends after its byte count"));
  p++;
  size_t digits = count_hex_digits (p, 2 * count);
  if (digits < 2 * count)
    error (_("Agent expression of %d bytes has only %d hex digits"),
	   int (count), int (digits));

  auto expr = std::make_unique<agent_expr> (int (count));
  hex2bin (p, expr->bytes, expr->length);
  *actparm = p + 2 * count;
  return expr;
}

std::string
vesk_unparse_agent_expr (const agent_expr &expr)
{
  return bin2hex (expr.bytes, expr.length);
}

#endif

// ---------------------------------------------------------------------------
// Opcode tables.

const char *const vesk_agent_op_names[vesk_agent_op_last] = {
  "?undef?",
#define VESK_AGENT_OP_NAME(name, size, value) #name,
  VESK_AGENT_OPS (VESK_AGENT_OP_NAME)
#undef VESK_AGENT_OP_NAME
};

const unsigned char vesk_agent_op_sizes[vesk_agent_op_last] = {
  0,
#define VESK_AGENT_OP_SIZE(name, size, value) size,
  VESK_AGENT_OPS (VESK_AGENT_OP_SIZE)
#undef VESK_AGENT_OP_SIZE
};

// The tables are indexed by value: the list must run 1, 2, ... without holes.
static constexpr bool
opcodes_are_dense ()
{
  const int values[] = {
#define VESK_AGENT_OP_VALUE(name, size, value) value,
    VESK_AGENT_OPS (VESK_AGENT_OP_VALUE)
#undef VESK_AGENT_OP_VALUE
  };
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
    if (values[i] != int (i) + 1)
      return false;
  return true;
}
static_assert (opcodes_are_dense (), "opcode list out of order");

const char *
vesk_agent_op_name (int op)
{
  if (op <= 0 || op >= vesk_agent_op_last)
    return vesk_agent_op_names[0];
  return vesk_agent_op_names[op];
}

// Big-endian unsigned operand of SIZE bytes at BYTES.
static ULONGEST
read_operand (const vesk_byte *bytes, int size)
{
  ULONGEST value = 0;
  for (int i = 0; i < size; i++)
    value = (value << 8) | bytes[i];
  return value;
}

int
agent_op_length (const vesk_byte *bytes, int length, int pc)
{
  if (pc < 0 || pc >= length)
    return 0;
  int op = bytes[pc];
  int len = 1;
  if (op > 0 && op < vesk_agent_op_last)
    len += vesk_agent_op_sizes[op];
  if (pc + len > length)
    return 0;
  if (op == vesk_agent_op_printf)
    len += read_operand (bytes + pc + 2, 2);
  return pc + len > length ? 0 : len;
}

static const char *const expr_eval_result_texts[] = {
  "in the attic",
  "empty expression",
  "empty stack",
  "stack overflow",
  "stack underflow",
  "unhandled opcode",
  "unrecognized opcode",
  "divide by zero",
  "invalid goto",
  "instruction limit reached",
};
static_assert (sizeof (expr_eval_result_texts)
	       / sizeof (expr_eval_result_texts[0]) == expr_result_count,
	       "every result code needs a text");

const char *
expr_eval_result_text (int result)
{
  if (result < 0 || result >= expr_result_count)
    return "unknown result";
  return expr_eval_result_texts[result];
}

// ---------------------------------------------------------------------------
// Debug output.

static bool
ax_debug_enabled ()
{
#ifdef IN_PROCESS_AGENT
  return debug_agent != 0;
#else
  return agent_debug_p ();
#endif
}

void
ax_vdebug (const char *fmt, va_list args)
{
  if (!ax_debug_enabled ())
    return;
  char buf[1024];
  vsnprintf (buf, sizeof buf, fmt, args);
#ifdef IN_PROCESS_AGENT
  fprintf (stderr, "ipa/ax: %s\n", buf);
#else
  debug_printf ("veskstub/ax: %s\n", buf);
#endif
}

void
ax_debug (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  ax_vdebug (fmt, args);
  va_end (args);
}

// ---------------------------------------------------------------------------
// Interpreter.

namespace {

// The stack holds 100 entries; a depth of 99 is an overflow, so a push (which
// stores the cached top at index sp) never writes past the array.
constexpr int ax_stack_entries = 100;
constexpr int ax_stack_limit = 99;
// A handler's "go on with the next instruction".
constexpr int ax_continue = -1;

struct ax_machine
{
  eval_agent_expr_context *ctx;
  const agent_expr *expr;
  ULONGEST *rslt;
  // Entries 1 .. sp - 1 hold the values below the top; entry 0 holds the
  // initial cache, which is never a value.
  ULONGEST stack[ax_stack_entries];
  int sp = 0;
  ULONGEST top = 0;
  // The opcode being run and the position just after it.
  int op = 0;
  int pc = 0;
  // Whether debug lines are printed.
  bool debug = false;

  void push (ULONGEST value)
  {
    stack[sp++] = top;
    top = value;
  }

  // Drops the top; the value below becomes the top.
  void drop ()
  {
    sp--;
    if (sp >= 0)
      top = stack[sp];
  }

  ULONGEST pop ()
  {
    ULONGEST value = top;
    drop ();
    return value;
  }

  // The operand of SIZE bytes at pc; the loop has checked that it fits.
  ULONGEST operand (int size)
  {
    ULONGEST value = read_operand (expr->bytes + pc, size);
    pc += size;
    return value;
  }

  // Whether the stack holds fewer than N values.
  bool short_of (int n) const { return sp < n; }
};

int
stack_underflow ()
{
  ax_debug ("Expression stack underflow");
  return expr_result_stack_underflow;
}

using ax_handler = int (*) (ax_machine &m);

int
op_unhandled (ax_machine &m)
{
  ax_debug ("Agent expression op 0x%x valid, but not handled", m.op);
  return expr_result_unhandled_opcode;
}

int
op_unrecognized (ax_machine &m)
{
  ax_debug ("Agent expression op 0x%x not recognized", m.op);
  return expr_result_unrecognized_opcode;
}

// Binary operators: the value below the top is the left operand.
template<ULONGEST (*F) (ULONGEST, ULONGEST)>
int
op_binary (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  m.sp--;
  m.top = F (m.stack[m.sp], m.top);
  return ax_continue;
}

ULONGEST fn_add (ULONGEST a, ULONGEST b) { return a + b; }
ULONGEST fn_sub (ULONGEST a, ULONGEST b) { return a - b; }
ULONGEST fn_mul (ULONGEST a, ULONGEST b) { return a * b; }
ULONGEST fn_lsh (ULONGEST a, ULONGEST b) { return a << (b % 64); }
ULONGEST fn_rsh_unsigned (ULONGEST a, ULONGEST b) { return a >> (b % 64); }
ULONGEST fn_bit_and (ULONGEST a, ULONGEST b) { return a & b; }
ULONGEST fn_bit_or (ULONGEST a, ULONGEST b) { return a | b; }
ULONGEST fn_bit_xor (ULONGEST a, ULONGEST b) { return a ^ b; }
ULONGEST fn_equal (ULONGEST a, ULONGEST b) { return a == b; }
ULONGEST fn_less_unsigned (ULONGEST a, ULONGEST b) { return a < b; }

ULONGEST
fn_rsh_signed (ULONGEST a, ULONGEST b)
{
  return ULONGEST (LONGEST (a) >> (b % 64));
}

ULONGEST
fn_less_signed (ULONGEST a, ULONGEST b)
{
  return LONGEST (a) < LONGEST (b);
}

// Division by a nonzero B.  The most negative value divided by -1 overflows
// in C++; two's complement wraps it to itself, with remainder 0.
ULONGEST
fn_div_signed (ULONGEST a, ULONGEST b)
{
  if (LONGEST (b) == -1)
    return -a;
  return ULONGEST (LONGEST (a) / LONGEST (b));
}

ULONGEST
fn_rem_signed (ULONGEST a, ULONGEST b)
{
  if (LONGEST (b) == -1)
    return 0;
  return ULONGEST (LONGEST (a) % LONGEST (b));
}

ULONGEST fn_div_unsigned (ULONGEST a, ULONGEST b) { return a / b; }
ULONGEST fn_rem_unsigned (ULONGEST a, ULONGEST b) { return a % b; }

template<ULONGEST (*F) (ULONGEST, ULONGEST)>
int
op_division (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  if (m.top == 0)
    {
      ax_debug ("Attempted to divide by zero");
      return expr_result_divide_by_zero;
    }
  return op_binary<F> (m);
}

int
op_log_not (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  m.top = m.top == 0;
  return ax_continue;
}

int
op_bit_not (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  m.top = ~m.top;
  return ax_continue;
}

int
op_ext (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  unsigned n = m.operand (1);
  // A zero-bit field has no sign bit to extend; its value is 0.
  if (n == 0)
    m.top = 0;
  else if (n < 64)
    {
      ULONGEST sign = ULONGEST (1) << (n - 1);
      ULONGEST field = m.top & ((ULONGEST (1) << n) - 1);
      m.top = (field ^ sign) - sign;
    }
  return ax_continue;
}

int
op_zero_ext (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  unsigned n = m.operand (1);
  if (n < 64)
    m.top &= (ULONGEST (1) << n) - 1;
  return ax_continue;
}

// Target memory is read in target byte order, which is the host's.
template<typename T>
int
op_ref (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  // A failed read is not reported; the value is then 0.
  T value = 0;
  agent_mem_read (m.ctx, reinterpret_cast<vesk_byte *> (&value), m.top,
		  sizeof value);
  m.top = value;
  return ax_continue;
}

int
op_trace (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  ULONGEST len = m.pop ();
  CORE_ADDR addr = m.pop ();
  agent_mem_read (m.ctx, nullptr, addr, len);
  return ax_continue;
}

int
op_trace_quick (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  ULONGEST len = m.operand (1);
  agent_mem_read (m.ctx, nullptr, m.top, len);
  return ax_continue;
}

int
op_tracenz (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  ULONGEST limit = m.pop ();
  CORE_ADDR addr = m.pop ();
  agent_mem_read_string (m.ctx, nullptr, addr, limit);
  return ax_continue;
}

int
op_tracev (ax_machine &m)
{
  agent_tsv_read (m.ctx, m.operand (2));
  return ax_continue;
}

// Jumps stay inside the expression; a target inside an instruction is
// allowed and runs from that byte.
int
jump_to (ax_machine &m, int target)
{
  if (target >= m.expr->length)
    {
      ax_debug ("Jump to %d is outside the expression of %d bytes", target,
		m.expr->length);
      return expr_result_invalid_goto;
    }
  m.pc = target;
  return ax_continue;
}

int
op_if_goto (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  int target = m.operand (2);
  int status = m.top != 0 ? jump_to (m, target) : ax_continue;
  m.drop ();
  return status;
}

int
op_goto (ax_machine &m)
{
  return jump_to (m, m.operand (2));
}

template<int SIZE>
int
op_const (ax_machine &m)
{
  m.push (m.operand (SIZE));
  return ax_continue;
}

int
op_reg (ax_machine &m)
{
  int regno = m.operand (2);
  m.push (0);
  // Only scalar registers fit a stack entry; a register the description
  // lacks or a vector register fails the evaluation, never the server.
  int size = agent_register_size (m.ctx, regno);
  if (size < 0)
    {
      ax_debug ("Register %d is not in the target description", regno);
      return expr_result_unhandled_opcode;
    }
  if (size != 1 && size != 2 && size != 4 && size != 8)
    {
      ax_debug ("Register %d has unhandled size %d", regno, size);
      return expr_result_unhandled_opcode;
    }
  unsigned char buf[8] = {};
  agent_collect_register (m.ctx, regno, buf);
  ULONGEST value = 0;
  // Little-endian: the low-order bytes come first.
  for (int i = size - 1; i >= 0; i--)
    value = (value << 8) | buf[i];
  m.top = value;
  return ax_continue;
}

int
op_end (ax_machine &m)
{
  // Formatting the top costs more than the whole condition: only when the
  // line is printed.
  if (m.debug)
    ax_debug ("At end of expression, sp=%d, stack top cache=0x%s", m.sp,
	      phex_nz (m.top, 8));
  if (m.rslt != nullptr)
    {
      if (m.sp <= 0)
	{
	  ax_debug ("Stack is empty, nothing to return");
	  return expr_result_empty_stack;
	}
      *m.rslt = m.top;
    }
  return expr_result_ok;
}

int
op_dup (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  m.push (m.top);
  return ax_continue;
}

int
op_pop (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  m.drop ();
  return ax_continue;
}

int
op_swap (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  ULONGEST below = m.stack[m.sp - 1];
  m.stack[m.sp - 1] = m.top;
  m.top = below;
  return ax_continue;
}

int
op_pick (ax_machine &m)
{
  int n = m.operand (1);
  if (m.short_of (n + 1))
    return stack_underflow ();
  // Entry sp - n is the value n below the top once the top is stored.
  m.stack[m.sp] = m.top;
  m.top = m.stack[m.sp - n];
  m.sp++;
  return ax_continue;
}

int
op_rot (ax_machine &m)
{
  if (m.short_of (3))
    return stack_underflow ();
  // a b c -> c a b
  ULONGEST a = m.stack[m.sp - 2];
  ULONGEST b = m.stack[m.sp - 1];
  m.stack[m.sp - 2] = m.top;
  m.stack[m.sp - 1] = a;
  m.top = b;
  return ax_continue;
}

int
op_getv (ax_machine &m)
{
  int n = m.operand (2);
  m.push (agent_get_trace_state_variable_value (n));
  return ax_continue;
}

int
op_setv (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  agent_set_trace_state_variable_value (m.operand (2), m.top);
  return ax_continue;
}

int
op_printf (ax_machine &m)
{
  int nargs = m.operand (1);
  int slen = m.operand (2);
  if (m.pc + slen > m.expr->length)
    {
      ax_debug ("printf format of %d bytes runs past the expression", slen);
      return expr_result_unrecognized_opcode;
    }
  const char *format = reinterpret_cast<const char *> (m.expr->bytes + m.pc);
  m.pc += slen;
  if (m.short_of (nargs + 2))
    return stack_underflow ();

  CORE_ADDR fn = m.pop ();
  CORE_ADDR chan = m.pop ();
  // The depth check bounds nargs by the stack size.
  ULONGEST args[ax_stack_entries];
  for (int i = 0; i < nargs; i++)
    args[i] = m.pop ();

  if (slen == 0 || format[slen - 1] != '\0')
    error (_("Unterminated format string in printf bytecode"));
  ax_printf (fn, chan, format, nargs, args);
  return ax_continue;
}

constexpr std::array<ax_handler, 256>
make_handler_table ()
{
  std::array<ax_handler, 256> t {};
  for (ax_handler &h : t)
    h = op_unrecognized;
  t[vesk_agent_op_float] = op_unhandled;
  t[vesk_agent_op_add] = op_binary<fn_add>;
  t[vesk_agent_op_sub] = op_binary<fn_sub>;
  t[vesk_agent_op_mul] = op_binary<fn_mul>;
  t[vesk_agent_op_div_signed] = op_division<fn_div_signed>;
  t[vesk_agent_op_div_unsigned] = op_division<fn_div_unsigned>;
  t[vesk_agent_op_rem_signed] = op_division<fn_rem_signed>;
  t[vesk_agent_op_rem_unsigned] = op_division<fn_rem_unsigned>;
  t[vesk_agent_op_lsh] = op_binary<fn_lsh>;
  t[vesk_agent_op_rsh_signed] = op_binary<fn_rsh_signed>;
  t[vesk_agent_op_rsh_unsigned] = op_binary<fn_rsh_unsigned>;
  t[vesk_agent_op_trace] = op_trace;
  t[vesk_agent_op_trace_quick] = op_trace_quick;
  t[vesk_agent_op_log_not] = op_log_not;
  t[vesk_agent_op_bit_and] = op_binary<fn_bit_and>;
  t[vesk_agent_op_bit_or] = op_binary<fn_bit_or>;
  t[vesk_agent_op_bit_xor] = op_binary<fn_bit_xor>;
  t[vesk_agent_op_bit_not] = op_bit_not;
  t[vesk_agent_op_equal] = op_binary<fn_equal>;
  t[vesk_agent_op_less_signed] = op_binary<fn_less_signed>;
  t[vesk_agent_op_less_unsigned] = op_binary<fn_less_unsigned>;
  t[vesk_agent_op_ext] = op_ext;
  t[vesk_agent_op_ref8] = op_ref<uint8_t>;
  t[vesk_agent_op_ref16] = op_ref<uint16_t>;
  t[vesk_agent_op_ref32] = op_ref<uint32_t>;
  t[vesk_agent_op_ref64] = op_ref<uint64_t>;
  t[vesk_agent_op_ref_float] = op_unhandled;
  t[vesk_agent_op_ref_double] = op_unhandled;
  t[vesk_agent_op_ref_long_double] = op_unhandled;
  t[vesk_agent_op_l_to_d] = op_unhandled;
  t[vesk_agent_op_d_to_l] = op_unhandled;
  t[vesk_agent_op_if_goto] = op_if_goto;
  t[vesk_agent_op_goto] = op_goto;
  t[vesk_agent_op_const8] = op_const<1>;
  t[vesk_agent_op_const16] = op_const<2>;
  t[vesk_agent_op_const32] = op_const<4>;
  t[vesk_agent_op_const64] = op_const<8>;
  t[vesk_agent_op_reg] = op_reg;
  t[vesk_agent_op_end] = op_end;
  t[vesk_agent_op_dup] = op_dup;
  t[vesk_agent_op_pop] = op_pop;
  t[vesk_agent_op_zero_ext] = op_zero_ext;
  t[vesk_agent_op_swap] = op_swap;
  t[vesk_agent_op_getv] = op_getv;
  t[vesk_agent_op_setv] = op_setv;
  t[vesk_agent_op_tracev] = op_tracev;
  t[vesk_agent_op_tracenz] = op_tracenz;
  t[vesk_agent_op_trace16] = op_unhandled;
  t[vesk_agent_op_pick] = op_pick;
  t[vesk_agent_op_rot] = op_rot;
  t[vesk_agent_op_printf] = op_printf;
  return t;
}

constexpr std::array<ax_handler, 256> ax_handlers = make_handler_table ();

// Whether the fixed operands of the opcode just fetched lie inside the
// expression.
bool
operands_fit (const ax_machine &m)
{
  int size = m.op < vesk_agent_op_last ? vesk_agent_op_sizes[m.op] : 0;
  return m.pc + size <= m.expr->length;
}

} // namespace

expr_eval_result
vesk_eval_agent_expr (eval_agent_expr_context *ctx, const agent_expr *expr,
		      ULONGEST *rslt)
{
  if (expr->length == 0)
    {
      ax_debug ("empty agent expression");
      return expr_result_empty_expression;
    }

  ax_machine m;
  m.ctx = ctx;
  m.expr = expr;
  m.rslt = rslt;
  m.debug = ax_debug_enabled ();

  for (long executed = 0;; executed++)
    {
      if (executed == ax_instruction_budget)
	{
	  ax_debug ("Expression exceeded %ld instructions",
		    ax_instruction_budget);
	  return expr_result_instruction_limit;
	}
      if (m.pc >= expr->length)
	{
	  ax_debug ("Expression ran past its end without an end op");
	  return expr_result_unrecognized_opcode;
	}
      m.op = expr->bytes[m.pc++];
      if (m.debug)
	ax_debug ("About to interpret byte 0x%x", m.op);
      if (!operands_fit (m))
	{
	  ax_debug ("Operands of op 0x%x run past the expression", m.op);
	  return expr_result_unrecognized_opcode;
	}

      int status = ax_handlers[m.op] (m);
      if (status != ax_continue)
	return expr_eval_result (status);

      if (m.sp >= ax_stack_limit)
	{
	  ax_debug ("Expression stack overflow");
	  return expr_result_stack_overflow;
	}
      if (m.sp < 0)
	return expr_eval_result (stack_underflow ());
      if (m.debug)
	ax_debug ("Op %s -> sp=%d, top=0x%s", vesk_agent_op_name (m.op), m.sp,
		  phex_nz (m.top, 8));
    }
}

// ---------------------------------------------------------------------------
// printf.

// Reads the string at ADDR into BUF (SIZE bytes, NUL-terminated), stopping at
// its NUL, at an unreadable byte or when BUF is full.
static void
read_target_string (CORE_ADDR addr, char *buf, int size)
{
  int n = 0;
  for (; n < size - 1; n++)
    {
      vesk_byte c;
      if (agent_read_memory (addr + n, &c, 1) != 0 || c == '\0')
	break;
      buf[n] = c;
    }
  buf[n] = '\0';
}

static void
print_piece (const format_piece &piece, ULONGEST arg)
{
  switch (piece.arg_class)
    {
    case arg_literal:
      printf (piece.text, 0);
      break;
    case arg_int:
      printf (piece.text, int (arg));
      break;
    case arg_long:
    case arg_size_t:
      printf (piece.text, long (arg));
      break;
    case arg_long_long:
      error (_("long long not supported in agent printf"));
    case arg_string:
      if (arg == 0)
	printf (piece.text, "(null)");
      else
	{
	  char str[ax_printf_string_limit + 1];
	  read_target_string (arg, str, sizeof str);
	  printf (piece.text, str);
	}
      break;
    default:
      error (_("Format directive in '%s' not supported in agent printf"),
	     piece.text);
    }
}

void
ax_printf (CORE_ADDR fn, CORE_ADDR chan, const char *format, int nargs,
	   ULONGEST *args)
{
  (void) fn;
  (void) chan;
  ax_debug ("Printf of \"%s\" with %d args", format, nargs);

  const char *f = format;
  format_pieces pieces (&f);
  int directives = 0;
  for (const format_piece &piece : pieces)
    if (piece.arg_class != arg_literal)
      directives++;
  if (directives != nargs)
    error (_("Wrong number of arguments for specified format-string"));

  int i = 0;
  for (const format_piece &piece : pieces)
    {
      ax_debug ("current substring is '%s', class is %d", piece.text,
		piece.arg_class);
      if (piece.arg_class == arg_literal)
	print_piece (piece, 0);
      else
	print_piece (piece, args[i++]);
    }
  fflush (stdout);
}

// ---------------------------------------------------------------------------
// Compiler driver.  Only the server compiles: the agent runs what it built.

#ifndef IN_PROCESS_AGENT

CORE_ADDR current_insn_ptr;
int emit_error;
std::vector<bytecode_address> bytecode_address_table;
const code_emitter_ops *current_emit_ops;
CORE_ADDR ax_get_trace_state_variable_value_address;
CORE_ADDR ax_set_trace_state_variable_value_address;

namespace {

// Whether some goto or if_goto of EXPR names PC as its destination.
bool
is_goto_target (const agent_expr &expr, int pc)
{
  for (int at = 0; at < expr.length;)
    {
      int len = agent_op_length (expr.bytes, expr.length, at);
      if (len == 0)
	break;
      int op = expr.bytes[at];
      if ((op == vesk_agent_op_if_goto || op == vesk_agent_op_goto)
	  && int (read_operand (expr.bytes + at + 1, 2)) == pc)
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

  bytecode_address &address () { return bytecode_address_table[entry]; }

  ULONGEST operand (int size)
  {
    ULONGEST value = read_operand (expr.bytes + pc, size);
    pc += size;
    return value;
  }

  // Whether the opcodes after the current one are SEQ (ending in an
  // if_goto that fits), none of them a jump target when CHECK_ALL, else
  // only the if_goto.
  bool followed_by (std::initializer_list<int> seq, bool check_all) const
  {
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
    pc += ops_before;
    if (entry_moves)
      address ().pc = pc;
    pc++;
    address ().goto_pc = operand (2);
  }
};

using fused_emitter = void (*code_emitter_ops::*) (int *, int *);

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
  s.address ().goto_pc = s.operand (2);
  (s.ops.*EMIT) (&s.address ().from_offset, &s.address ().from_size);
  return expr_result_ok;
}

template<int SIZE>
int
compile_const (compile_state &s)
{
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
  s.ops.emit_stack_adjust (1);
  s.done = true;
  return expr_result_ok;
}

using compile_handler = int (*) (compile_state &s);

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
      bytecode_address_table.push_back ({ s.pc, current_insn_ptr, -1, 0, 0 });
      s.entry = bytecode_address_table.size () - 1;
      emit_error = 0;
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

  return patch_gotos (*current_emit_ops);
}

#endif
