// Agent bytecode: text form, interpreter and printf.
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

// The source is left with length 0 and no buffer, so its destructor does not free the buffer this
// object now owns.
agent_expr::agent_expr (agent_expr &&other) noexcept
  : length (other.length), bytes (other.bytes)
{
  other.length = 0;
  other.bytes = nullptr;
}

agent_expr &
agent_expr::operator= (agent_expr &&other) noexcept
{
  // Without this test, self-assignment would free the buffer and then keep the freed pointer.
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
  // The new record's bytes come zeroed from its constructor; an empty source skips the copy.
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
  // The NUL that ends the text is not a hex digit, so the scan never passes the end of the string.
  while (n < limit && isxdigit (static_cast<unsigned char> (p[n])))
    n++;
  return n;
}

agent_expr_up
vesk_parse_agent_expr (const char **actparm)
{
  const char *count_text = *actparm;
  ULONGEST count;
  // The text is the count in hex, one separator character, then two hex digits per byte; more than
  // 8 count digits are refused even when leading zeros keep the value small. Example: "3,0a0b27"
  // gives count 3, six digits, three bytes, and *actparm left just after the 27.
  const char *p = unpack_varlen_hex (count_text, &count);
  if (p == count_text)
    error (_("Agent expression has no byte count"));
  // The count comes from the network: check it against the digits that are
  // really there before allocating or decoding anything.
  if (p - count_text > 8 || count > INT_MAX / 2)
    error (_("Agent expression byte count %s is too large"),
	   phex_nz (count, 8));
  // Only a missing character is refused; whatever single character follows the count is skipped as
  // the separator.
  if (*p == '\0')
    error (_("Agent expression ends after its byte count"));
  p++;
  // Digits are counted only up to twice the byte count, so text after the expression is left for
  // the caller.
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
  // Produces only the hex digits, two per byte, without the byte count the parser expects in
  // front.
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

// The number of operand bytes after each opcode, indexed by opcode; entry 0 stands for no opcode.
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
  // Example: if the third entry held 4, the loop would stop at index 2 and the assertion would
  // fail the build.
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++)
    if (values[i] != int (i) + 1)
      return false;
  return true;
}
static_assert (opcodes_are_dense (), "opcode list out of order");

const char *
vesk_agent_op_name (int op)
{
  // Any value outside 1 .. vesk_agent_op_last - 1 gets the name of entry 0.
  if (op <= 0 || op >= vesk_agent_op_last)
    return vesk_agent_op_names[0];
  return vesk_agent_op_names[op];
}

int
agent_op_length (const vesk_byte *bytes, int length, int pc)
{
  // Returns the whole instruction's size in bytes with its opcode, or 0 when PC is outside, the
  // fixed operands overrun, or a printf's inline string overruns; an opcode outside the table
  // counts as one byte.
  if (pc < 0 || pc >= length)
    return 0;
  int op = bytes[pc];
  int len = 1;
  if (op > 0 && op < vesk_agent_op_last)
    len += vesk_agent_op_sizes[op];
  if (pc + len > length)
    return 0;
  // For printf the string length stored at pc + 2 is added to the fixed size, and the total is
  // checked against the expression again.
  if (op == vesk_agent_op_printf)
    len += agent_op_operand (bytes + pc + 2, 2);
  return pc + len > length ? 0 : len;
}

// Indexed by result code, so the texts follow the order of the codes.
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
  // Tested before formatting, so disabled debugging costs no vsnprintf; longer lines are cut to
  // the buffer's 1023 characters.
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

// Example: pushing 5 then 7 leaves sp 2, stack[1] 5 and top 7, with stack[0] holding the initial 0
// cache.
struct ax_machine
{
  eval_agent_expr_context *ctx;
  const agent_expr *expr;
  ULONGEST *rslt;
  // Entries 1 .. sp - 1 hold the values below the top; entry 0 holds the
  // initial cache, which is never a value.
  ULONGEST stack[ax_stack_entries];
  // The number of values on the stack; top holds a value only when sp is above 0.
  int sp = 0;
  ULONGEST top = 0;
  // The opcode being run and the position just after it.
  int op = 0;
  int pc = 0;
  // Whether debug lines are printed.
  bool debug = false;

  void push (ULONGEST value)
  {
    // The old top moves into the array at sp, even when at sp 0 it is only the initial cache.
    stack[sp++] = top;
    top = value;
  }

  // Drops the top; the value below becomes the top.
  void drop ()
  {
    sp--;
    // At sp -1 nothing is read and the main loop then reports the underflow; when sp reaches 0,
    // top reloads the initial cache from entry 0.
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
    ULONGEST value = agent_op_operand (expr->bytes + pc, size);
    pc += size;
    return value;
  }

  // Whether the stack holds fewer than N values.
  bool short_of (int n) const { return sp < n; }
};

// Returns its code so that handlers can end with return stack_underflow ().
int
stack_underflow ()
{
  ax_debug ("Expression stack underflow");
  return expr_result_stack_underflow;
}

using ax_handler = int (*) (ax_machine &m);

// Opcodes the interpreter knows but does not run, such as the floating-point ones.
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
  // Example: sub with 10 below 3: sp 2 becomes 1 and top becomes fn_sub (stack[1] = 10, 3) = 7.
  m.sp--;
  m.top = F (m.stack[m.sp], m.top);
  return ax_continue;
}

ULONGEST fn_add (ULONGEST a, ULONGEST b) { return a + b; }
ULONGEST fn_sub (ULONGEST a, ULONGEST b) { return a - b; }
ULONGEST fn_mul (ULONGEST a, ULONGEST b) { return a * b; }
// Shift counts are taken modulo 64 because shifting a 64-bit value by 64 or more is undefined in
// C++; a count of 65 shifts by 1.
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
  // The signed conversion makes the shift copy the sign bit: 0xFFFFFFFFFFFFFFF0 shifted by 4 gives
  // all ones.
  return ULONGEST (LONGEST (a) >> (b % 64));
}

ULONGEST
fn_less_signed (ULONGEST a, ULONGEST b)
{
  // Example: all ones is -1 here, so it is less than 1, while the unsigned comparison says it is
  // not.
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

// B is never zero here: op_division tests it before calling.
ULONGEST fn_div_unsigned (ULONGEST a, ULONGEST b) { return a / b; }
ULONGEST fn_rem_unsigned (ULONGEST a, ULONGEST b) { return a % b; }

template<ULONGEST (*F) (ULONGEST, ULONGEST)>
int
op_division (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  // The depth test comes first, so with fewer than two values the cached top is never taken as the
  // divisor.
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
  // Zero becomes 1 and any nonzero value becomes 0.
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
      // Example: n 8 and top 0xF0: sign 0x80, field 0xF0, field ^ sign 0x70, minus 0x80 gives
      // -0x10, all ones above bit 7. Widths of 64 or more leave the top as it is.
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
  // A width of 64 or more keeps every bit, and shifting by 64 would be undefined, so the mask is
  // skipped.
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
  // The value is zero-extended into the 64-bit top: ref8 of a byte 0xFF gives 255, not -1.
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
  // The length is the top and the address lies below it; both are popped. A null destination makes
  // agent_mem_read record the range rather than read it, and its status is not checked.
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
  // The length comes from the operand and the address stays on the stack.
  ULONGEST len = m.operand (1);
  agent_mem_read (m.ctx, nullptr, m.top, len);
  return ax_continue;
}

int
op_tracenz (ax_machine &m)
{
  if (m.short_of (2))
    return stack_underflow ();
  // The byte limit is the top and the string's address lies below it; both are popped.
  ULONGEST limit = m.pop ();
  CORE_ADDR addr = m.pop ();
  agent_mem_read_string (m.ctx, nullptr, addr, limit);
  return ax_continue;
}

int
op_tracev (ax_machine &m)
{
  // Uses no stack, so there is no depth test; the 2-byte operand is the variable number.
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
  // The operand is read before the test so pc is past it when the jump is not taken, and the
  // condition is dropped on both paths. Example: a top of 0 falls through to the next instruction.
  int target = m.operand (2);
  int status = m.top != 0 ? jump_to (m, target) : ax_continue;
  m.drop ();
  return status;
}

int
op_goto (ax_machine &m)
{
  // Unconditional, and the stack is left untouched.
  return jump_to (m, m.operand (2));
}

template<int SIZE>
int
op_const (ax_machine &m)
{
  // The operand is pushed unsigned: const8 0xFF pushes 255.
  m.push (m.operand (SIZE));
  return ax_continue;
}

int
op_reg (ax_machine &m)
{
  int regno = m.operand (2);
  // The slot is pushed before the size checks; a failed check ends the evaluation anyway.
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
  // Example: size 4 with buffer bytes 78 56 34 12 gives 0x12345678.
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
  // A null RSLT means the caller wants no value, so an empty stack is then no error.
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
  // The value below the top sits at sp - 1, where the top takes its place.
  ULONGEST below = m.stack[m.sp - 1];
  m.stack[m.sp - 1] = m.top;
  m.top = below;
  return ax_continue;
}

int
op_pick (ax_machine &m)
{
  int n = m.operand (1);
  // n 0 copies the top. Example: a below b, sp 2, n 1: stack[2] gets b, top becomes stack[1] = a
  // and sp becomes 3, giving a b a.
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
  // Needs no value on the stack; the pushed value is the variable's current one.
  m.push (agent_get_trace_state_variable_value (n));
  return ax_continue;
}

int
op_setv (ax_machine &m)
{
  if (m.short_of (1))
    return stack_underflow ();
  // The top is passed but not popped, so the value stays for later instructions.
  agent_set_trace_state_variable_value (m.operand (2), m.top);
  return ax_continue;
}

int
op_printf (ax_machine &m)
{
  // Layout: a 1-byte argument count, a 2-byte format length, then the format bytes inline; the
  // stack holds fn on top, chan below it, then the arguments, the first of which lies just below
  // chan.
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

  // The last format byte must be NUL so the format is a C string within the expression; a format
  // of 0 bytes or without that NUL is reported through error().
  if (slen == 0 || format[slen - 1] != '\0')
    error (_("Unterminated format string in printf bytecode"));
  ax_printf (fn, chan, format, nargs, args);
  return ax_continue;
}

constexpr std::array<ax_handler, 256>
make_handler_table ()
{
  // Every byte value starts as unrecognized so any fetched opcode indexes a handler; the
  // floating-point opcodes and trace16 are known but unhandled.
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
  // An opcode outside the table counts as having no operands and reaches op_unrecognized; a
  // printf's format string is checked by op_printf itself.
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

  // executed counts instructions already run, so at most ax_instruction_budget instructions run
  // and backward jumps cannot loop forever.
  for (long executed = 0;; executed++)
    {
      if (executed == ax_instruction_budget)
	{
	  ax_debug ("Expression exceeded %ld instructions",
		    ax_instruction_budget);
	  return expr_result_instruction_limit;
	}
      // Reached only by running past the last instruction, since jump_to refuses targets at or
      // beyond the length.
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

      // ax_continue goes on; any other value is the final result, including success from op_end.
      int status = ax_handlers[m.op] (m);
      if (status != ax_continue)
	return expr_eval_result (status);

      // Tested after every instruction; no handler grows sp by more than one.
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
  // Bytes are read one at a time so the string ends at the first unreadable byte, and SIZE - 1
  // leaves room for the NUL. Example: SIZE 5 holds at most 4 characters.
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
      // A literal piece has no directive, so printf ignores the extra 0 argument.
      printf (piece.text, 0);
      break;
    case arg_int:
      printf (piece.text, int (arg));
      break;
    case arg_long:
    case arg_size_t:
      // long and size_t directives both take the value as long.
      printf (piece.text, long (arg));
      break;
    case arg_long_long:
      error (_("long long not supported in agent printf"));
    case arg_string:
      // A null address prints "(null)" without reading target memory; other strings are cut at
      // ax_printf_string_limit characters.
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
  // Directives are counted before anything is printed, so a mismatch is reported before any
  // output.
  if (directives != nargs)
    error (_("Wrong number of arguments for specified format-string"));

  int i = 0;
  for (const format_piece &piece : pieces)
    {
      ax_debug ("current substring is '%s', class is %d", piece.text,
		piece.arg_class);
      // Each directive takes the next argument in order, args[0] first.
      if (piece.arg_class == arg_literal)
	print_piece (piece, 0);
      else
	print_piece (piece, args[i++]);
    }
  // Flushed so the text leaves stdout's buffer at once.
  fflush (stdout);
}
