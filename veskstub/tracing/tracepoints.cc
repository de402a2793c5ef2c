// The tracepoint and variable tables, the definition grammar, the listing
// cursors, the run's start, stop and status, and the frame readers that
// need the tracepoint table.
#include "veskstub/tracing/tracepoints.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/tracing/fast-tracepoint-state.h"

namespace
{

// Error replies that install_one returns as they are when a fast or static tracepoint is refused.
const char agent_not_loaded_text[]
  = "E.In-process agent library not loaded in process.  Fast and static "
    "tracepoints unavailable.";
const char no_static_tracing_text[]
  = "E.Veskstub was built without static tracepoints support";

/* Packet text.  */

// Reads the fields of a definition one by one; every number is bounded
// where it is read.
class field_reader
{
public:
  // The reader holds only a view, so TEXT must outlive it.
  explicit field_reader (std::string_view text) : m_text (text) {}

  bool at_end () const { return m_pos >= m_text.size (); }
  // At the end of the text peek gives '\0', which read_optional_fields takes as the end of the
  // fields.
  char peek () const { return at_end () ? '\0' : m_text[m_pos]; }
  size_t pos () const { return m_pos; }
  std::string_view from (size_t start) const
  {
    return m_text.substr (start, m_pos - start);
  }
  std::string_view rest () const { return m_text.substr (m_pos); }
  // skip clamps at the end of the text, so skipping past the end is harmless.
  void skip (size_t n) { m_pos = std::min (m_text.size (), m_pos + n); }

  bool eat (char c)
  {
    if (peek () != c)
      return false;
    m_pos++;
    return true;
  }

  // One hex number of 1 to 16 digits, no larger than MAX.
  std::optional<ULONGEST> hex (ULONGEST max = ~(ULONGEST) 0)
  {
    // Reading stops at the first non-hex character and leaves it unread. For example, "1f:" gives
    // 0x1f and leaves the reader on ':'.
    size_t start = m_pos;
    ULONGEST value = 0;
    while (!at_end () && isxdigit ((unsigned char) peek ()))
      {
	// A 17th digit fails the read, so the shifts never push digits out of the 64-bit value.
	if (m_pos - start == 16)
	  return {};
	value = (value << 4) | (ULONGEST) fromhex (peek ());
	m_pos++;
      }
    // No digits, or a value above MAX, fails. The position is left where the digits ended; every
    // caller gives up on failure.
    if (m_pos == start || value > max)
      return {};
    return value;
  }

  // Consumes hex digits without keeping their value; read_action uses it to pass over a register
  // mask.
  void skip_hex ()
  {
    while (!at_end () && isxdigit ((unsigned char) peek ()))
      m_pos++;
  }

  // An expression in its text form ("X" already read); raises when it
  // does not parse.
  agent_expr_up expression ()
  {
    // The parser reads a NUL-terminated string, so the rest of the view is copied first; the
    // number of characters it consumed is then skipped in the view.
    std::string copy (rest ());
    const char *p = copy.c_str ();
    agent_expr_up expr = vesk_parse_agent_expr (&p);
    skip (p - copy.c_str ());
    return expr;
  }

private:
  std::string_view m_text;
  size_t m_pos = 0;
};

// NUMBER ':' ADDRESS ':'
std::optional<tracepoint_key>
read_key (field_reader &r)
{
  // The tracepoint number is bounded to 32 bits so the cast below is exact; the address may use
  // all 64 bits.
  std::optional<ULONGEST> num = r.hex (UINT32_MAX);
  if (!num.has_value () || !r.eat (':'))
    return {};
  std::optional<ULONGEST> addr = r.hex ();
  if (!addr.has_value () || !r.eat (':'))
    return {};
  return tracepoint_key { (uint32_t) *num, *addr };
}

// The longest condition or expression: its hex form must fit a reply
// beside the other fields of a definition piece.
constexpr int max_expression_length = (PBUFSIZ - 128) / 2;

bool
expression_fits (const agent_expr_up &expr)
{
  // LENGTH counts bytes of bytecode; a listing writes each byte as two hex digits.
  return expr->length <= max_expression_length;
}

// The optional fields after a new definition's pass count.
bool
read_optional_fields (field_reader &r, tracepoint_definition &def)
{
  // Each optional field follows a ':'. For example, ":F5" makes a fast tracepoint with orig_size
  // 5, and ":S" makes a static one.
  while (r.eat (':'))
    {
      char field = r.peek ();
      if (field == 'F')
	{
	  r.skip (1);
	  // Bounded to INT_MAX because orig_size is an int.
	  std::optional<ULONGEST> len = r.hex (INT_MAX);
	  if (!len.has_value ())
	    return false;
	  def.tp.type = fast_tracepoint;
	  def.tp.orig_size = (int) *len;
	}
      else if (field == 'S')
	{
	  r.skip (1);
	  def.tp.type = static_tracepoint;
	}
      else if (field == 'X')
	{
	  r.skip (1);
	  def.tp.cond = r.expression ();
	  if (!expression_fits (def.tp.cond))
	    return false;
	}
      else if (field == '-' || field == '\0')
	break;
      else
	{
	  trace_debug ("Unknown optional tracepoint field");
	  // An unknown field still counts as success. The reader stays on its letter, so the caller
	  // finds no '-' and expects no further pieces.
	  return true;
	}
    }
  return true;
}

const char *
type_prefix (tracepoint_type type)
{
  switch (type)
    {
    case fast_tracepoint:
      return "fast ";
    case static_tracepoint:
      return "static ";
    default:
      return "";
    }
}

std::optional<tracepoint_action>
read_memory_action (field_reader &r)
{
  // A leading '-' negates the base register, and -1 means the address is absolute. For example,
  // "M-1,1000,8" collects 8 bytes at 0x1000, and "M6,10,4" collects 4 bytes at register 6's value
  // plus 0x10.
  bool negative = r.eat ('-');
  std::optional<ULONGEST> reg = r.hex (INT32_MAX);
  if (!reg.has_value () || !r.eat (','))
    return {};
  std::optional<ULONGEST> addr = r.hex ();
  if (!addr.has_value () || !r.eat (','))
    return {};
  // The length is bounded by max_memory_action_length when it is read.
  std::optional<ULONGEST> len = r.hex (max_memory_action_length);
  if (!len.has_value ())
    return {};
  // Since REG is at most INT32_MAX, both it and its negation fit in 32 bits.
  memory_action m { *addr, *len, (int32_t) (negative ? -(LONGEST) *reg
						   : (LONGEST) *reg) };
  trace_debug ("Want to collect %s bytes at 0x%s (basereg %d)",
	       pulongest (m.len), paddress (m.addr), m.basereg);
  return tracepoint_action { m, {} };
}

// One action at the reader; none when malformed, and an action without a
// payload of none when the piece ends here.
enum class action_read
{
  // The action was parsed and appended to the list.
  done,
  // Reading ends without an error, and the rest of the piece is dropped.
  stop,
  // The whole piece is rejected.
  malformed,
};

action_read
read_action (field_reader &r, std::vector<tracepoint_action> &out)
{
  // The start is kept so the action's own text, from its letter through its last field, can be
  // stored for listings.
  size_t start = r.pos ();
  char letter = r.peek ();
  r.skip (1);
  std::optional<tracepoint_action> action;
  switch (letter)
    {
    case 'M':
      action = read_memory_action (r);
      if (!action.has_value ())
	return action_read::malformed;
      break;
    case 'R':
      // The register mask is passed over: a registers_action carries no mask.
      r.skip_hex ();
      trace_debug ("Want to collect registers");
      action = tracepoint_action { registers_action {}, {} };
      break;
    case 'L':
      trace_debug ("Want to collect static trace data");
      action = tracepoint_action { static_data_action {}, {} };
      break;
    case 'X':
      {
	trace_debug ("Want to evaluate expression");
	agent_expr_up expr = r.expression ();
	if (!expression_fits (expr))
	  return action_read::malformed;
	action = tracepoint_action { expression_action { std::move (expr) },
				     {} };
      }
      break;
    case 'S':
      // A step marker inside a piece, like an unknown letter, ends the piece with the actions read
      // so far.
      trace_debug ("Unexpected step action, ignoring");
      return action_read::stop;
    default:
      trace_debug ("unknown trace action '%c', ignoring...", letter);
      return action_read::stop;
    }
  // The stored text is what piece_at echoes back when the tracepoint is listed.
  action->text = std::string (r.from (start));
  out.push_back (std::move (*action));
  return action_read::done;
}

/* Listing.  */

std::string
head_piece (const tracepoint &tp)
{
  // The head piece has the form "T<number>:<address>:<E or D>:<step count>:<pass count>", all in
  // hex. For example, tracepoint 1, enabled, with step 0 and pass 3 gives "T1:<address>:E:0:3".
  std::string piece
    = string_printf ("T%x:%s:%c:%lx:%lx", tp.number,
		     phex_nz (tp.address, 8), tp.enabled ? 'E' : 'D',
		     (unsigned long) tp.step_count,
		     (unsigned long) tp.pass_count);
  if (tp.type == static_tracepoint)
    piece += ":S";
  else if (tp.type == fast_tracepoint)
    piece += string_printf (":F%x", tp.orig_size);
  // The condition is written as ":X<bytecode length>,<bytecode in hex>", the same form the
  // definition grammar reads.
  if (tp.cond != nullptr)
    piece += string_printf (":X%x,%s", tp.cond->length,
			    vesk_unparse_agent_expr (*tp.cond).c_str ());
  return piece;
}

// The piece of TP at (PART, INDEX); none when that part has no such
// entry.
std::optional<std::string>
piece_at (const tracepoint &tp, definition_cursor::part part, size_t index)
{
  using part_t = definition_cursor::part;
  std::string addr = phex_nz (tp.address, 8);
  switch (part)
    {
    case part_t::head:
      return head_piece (tp);
    case part_t::action:
    case part_t::step_action:
      {
	const auto &list
	  = part == part_t::action ? tp.actions : tp.step_actions;
	if (index >= list.size ())
	  return {};
	// For example, an 'R' action of tracepoint 2 is listed as "A2:<address>:R"; a step action uses
	// 'S' in place of 'A'.
	return string_printf ("%c%x:%s:%s", part == part_t::action ? 'A' : 'S',
			      tp.number, addr.c_str (),
			      list[index].text.c_str ());
      }
    case part_t::source:
      {
	if (index >= tp.sources.size ())
	  return {};
	const tracepoint_source &src = tp.sources[index];
	// A source piece carries its type, a 0 field, the text's byte length, and the text in hex.
	return string_printf ("Z%x:%s:%s:%x:%x:%s", tp.number, addr.c_str (),
			      src.type.c_str (), 0, (unsigned) src.text.size (),
			      bin2hex ((const vesk_byte *) src.text.data (),
				       (int) src.text.size ())
				.c_str ());
      }
    }
  return {};
}

std::string
variable_line (const trace_state_variable &tsv)
{
  // A variable with no name gives an empty last field; a name is written in hex.
  std::string name
    = tsv.name.has_value ()
	? bin2hex ((const vesk_byte *) tsv.name->data (), (int) tsv.name->size ())
	: std::string ();
  // The fields are number, initial value, 1 or 0 for whether a getter is set, and the name.
  return string_printf ("%x:%s:%x:%s", tsv.number,
			phex_nz (tsv.initial_value, 8), tsv.getter ? 1 : 0,
			name.c_str ());
}

/* Installation.  */

// Every thread of the debugged program held while tracepoints go in or
// out, and let go again.
class paused_threads
{
public:
  paused_threads ()
  {
    if (the_target != nullptr)
      {
	// Threads are paused and then stabilized before any breakpoint is written. Without a target
	// there is nothing to hold.
	the_target->pause_all (false);
	the_target->stabilize_threads ();
      }
  }
  ~paused_threads ()
  {
    // Running in the destructor lets the threads go on every way out of the scope, including early
    // error returns.
    if (the_target != nullptr)
      the_target->unpause_all (false);
  }
  paused_threads (const paused_threads &) = delete;
  paused_threads &operator= (const paused_threads &) = delete;
};

// Declared ahead so that find_trap can recognise traps by this handler's address.
int tracepoint_breakpoint_hit (CORE_ADDR stop_pc);

// The internal breakpoint that stands for a trap tracepoint at ADDR in
// PROC, found again by what it is.
breakpoint *
find_trap (process_info *proc, CORE_ADDR addr)
{
  // Matching on type, handler and address skips other breakpoints that happen to sit at the same
  // address.
  for (breakpoint *bp = proc->breakpoints; bp != nullptr; bp = bp->next)
    if (bp->type == internal_bkpt && bp->handler == tracepoint_breakpoint_hit
	&& bp->raw != nullptr && bp->raw->pc == addr)
      return bp;
  return nullptr;
}

void
uninstall_one (tracepoint &tp)
{
  // installed_in holds the pid of the process the trap was set in; 0 means no trap is set.
  if (tp.installed_in == 0)
    {
      trace_debug ("Tracepoint %d at 0x%s was never installed, nothing to "
		   "clear", tp.number, paddress (tp.address));
      return;
    }
  process_info *proc = find_process_pid (tp.installed_in);
  // Cleared before the lookups, so the tracepoint counts as uninstalled even when its process,
  // breakpoint or threads are gone.
  tp.installed_in = 0;
  if (proc == nullptr)
    return;
  breakpoint *bp = find_trap (proc, tp.address);
  if (bp == nullptr)
    return;
  thread_info *thread = find_any_thread_of_pid (proc->pid);
  if (thread == nullptr)
    return;
  // The removal runs with a thread of the owning process as the current thread; the previous
  // thread is restored when the scope ends.
  scoped_restore_current_thread restore;
  switch_to_thread (thread);
  remove_breakpoint (bp);
}

// Tracepoint-hit collection is not built yet: a trap tracepoint only
// keeps its place, so that the program passes it without the debugger
// hearing of it.
int
tracepoint_breakpoint_hit (CORE_ADDR)
{
  return 0;
}

std::optional<std::string>
install_one (tracepoint &tp)
{
  // Fast and static tracepoints always return an error text. Which text depends on whether the
  // agent is loaded and whether it supports static tracing.
  if (tp.type == fast_tracepoint || tp.type == static_tracepoint)
    {
      if (!server_tracing ().agent_loaded ())
	{
	  trace_debug ("Requested a %s tracepoint, but fast tracepoints "
		       "aren't supported.",
		       tp.type == static_tracepoint ? "static" : "fast");
	  return std::string (agent_not_loaded_text);
	}
      if (tp.type == static_tracepoint
	  && !server_tracing ().agent->static_tracing ())
	{
	  trace_debug ("Requested a static tracepoint, but static "
		       "tracepoints are not supported.");
	  return std::string (no_static_tracing_text);
	}
      // Nothing downloads to a found agent yet.
      return std::string ("E01");
    }
  // A trap needs a current thread. It goes into the current process, whose pid is recorded so
  // uninstall_one can find the process again.
  if (current_thread == nullptr
      || set_internal_breakpoint_at (tp.address, tracepoint_breakpoint_hit)
	   == nullptr)
    return std::string ("E01");
  tp.installed_in = current_process ()->pid;
  return {};
}

/* Status.  */

// The status reply, appended piece by piece without ever growing past a
// packet.
class bounded_reply
{
public:
  void append (std::string_view piece)
  {
    // ROOM is whatever is left before PBUFSIZ - 1 characters, clamped at zero. A longer piece is
    // cut short, and once the reply is full later pieces add nothing.
    size_t room = (PBUFSIZ - 1) - std::min<size_t> (m_text.size (),
						     PBUFSIZ - 1);
    m_text.append (piece.substr (0, room));
  }
  void append_hex (const std::optional<std::string> &text)
  {
    // A missing text adds nothing. A present one is capped at max_trace_note_length bytes before
    // encoding, so it adds at most twice that many hex digits.
    if (text.has_value ())
      append (bin2hex ((const vesk_byte *) text->data (),
		       (int) std::min<size_t> (text->size (),
					       max_trace_note_length)));
  }
  const std::string &text () const { return m_text; }

private:
  std::string m_text;
};

void
append_stop_reason (bounded_reply &reply, const tracing_state &state)
{
  const std::string &reason = state.stop_reason;
  std::string_view error_prefix = "terror:";
  // A "terror:" reason keeps its prefix and hex-encodes the rest, and "tstop" is followed by the
  // user's stop note in hex. Other reasons, such as "tpasscount", "tfull" and "tdisconnected", are
  // copied as they are.
  if (reason.compare (0, error_prefix.size (), error_prefix) == 0)
    {
      reply.append (error_prefix);
      reply.append_hex (reason.substr (error_prefix.size ()));
    }
  else if (reason == "tstop")
    {
      reply.append ("tstop:");
      reply.append_hex (state.stop_note);
    }
  else
    reply.append (reason);
}

} // namespace

char
tracepoint_action::type () const
{
  // The table is indexed by the variant's alternative index. The alternatives must stay in the
  // order memory, registers, expression, static data to match 'M', 'R', 'X', 'L'.
  static const char letters[] = { 'M', 'R', 'X', 'L' };
  return letters[what.index ()];
}

std::optional<CORE_ADDR>
memory_action_address (const memory_action &action, regcache *regs)
{
  // Base register -1 means ADDR is used as it is.
  if (action.basereg == -1)
    return action.addr;
  // Any other negative register, a register beyond the description, or a missing regcache gives no
  // address.
  if (regs == nullptr || action.basereg < 0
      || (size_t) action.basereg >= regs->tdesc->reg_defs.size ())
    return {};
  int size = register_size (regs->tdesc, action.basereg);
  // Only a register of 1 to 8 bytes can serve as a base.
  if (size <= 0 || size > 8)
    return {};
  ULONGEST value = 0;
  vesk_byte buf[8] = {};
  collect_register (regs, action.basereg, buf);
  // The register's SIZE bytes fill the start of a zeroed 64-bit value, and the sum wraps modulo
  // 2^64. For example, a 4-byte register holding 0x2000 with ADDR 0x10 gives 0x2010 on a
  // little-endian host.
  memcpy (&value, buf, size);
  return value + action.addr;
}

LONGEST
get_timestamp ()
{
  timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  // Microseconds on the monotonic clock. For example, 2 s and 500000 ns give 2000500.
  return (LONGEST) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

tracing_state::tracing_state ()
{
  // The built-in variable 1 reads its value from a getter. init_tracing keeps every variable that
  // has a getter, so this one survives re-initialisation.
  trace_state_variable timestamp;
  timestamp.name = "trace_timestamp";
  timestamp.number = 1;
  timestamp.getter = get_timestamp;
  variables.push_front (std::move (timestamp));
}

tracing_state &
server_tracing ()
{
  // There is one state per server process, built on the first call.
  static tracing_state state;
  return state;
}

/* Definitions.  */

std::optional<tracepoint_definition>
parse_tracepoint_definition (std::string_view text, int insn_len)
{
  field_reader r (text);
  std::optional<tracepoint_key> key = read_key (r);
  if (!key.has_value () || r.at_end ())
    return {};
  tracepoint_definition def;
  def.tp.number = key->number;
  def.tp.address = key->address;
  // Any letter other than 'E' leaves the tracepoint disabled; the letter is skipped whatever it
  // is.
  def.tp.enabled = r.peek () == 'E';
  r.skip (1);
  if (!r.eat (':'))
    return {};
  std::optional<ULONGEST> step = r.hex ();
  if (!step.has_value () || !r.eat (':'))
    return {};
  std::optional<ULONGEST> pass = r.hex ();
  if (!pass.has_value ())
    return {};
  def.tp.step_count = *step;
  def.tp.pass_count = *pass;
  // After the pass count only the end of the text, ':' or '-' may follow.
  if (!r.at_end () && r.peek () != ':' && r.peek () != '-')
    return {};
  if (!read_optional_fields (r, def))
    return {};
  // A trailing '-' means that action pieces follow for this tracepoint.
  def.more = r.peek () == '-';
  if (def.more)
    trace_debug ("Also has actions");

  // Every instruction is INSN_LEN bytes: a jump over any other length, or
  // a trap between instructions, would cut an instruction in two.
  if (insn_len > 0)
    {
      // For example, with INSN_LEN 4 an address of 0x1002 is rejected, and a fast tracepoint must
      // give F4: F2 is rejected.
      if (def.tp.address % insn_len != 0)
	return {};
      if (def.tp.type == fast_tracepoint && def.tp.orig_size != insn_len)
	return {};
    }
  return def;
}

std::optional<action_piece>
parse_action_piece (std::string_view text)
{
  field_reader r (text);
  // An action piece starts with '-', then the same number and address key as its definition.
  if (!r.eat ('-'))
    return {};
  std::optional<tracepoint_key> key = read_key (r);
  if (!key.has_value ())
    return {};
  action_piece piece;
  piece.key = *key;
  // An 'S' right after the key marks the piece's actions as step actions.
  piece.stepping = r.eat ('S');
  while (!r.at_end () && r.peek () != '-')
    {
      action_read result = read_action (r, piece.actions);
      if (result == action_read::malformed)
	return {};
      if (result == action_read::stop)
	break;
    }
  // Whether more pieces follow is taken from the last character of the whole text, not from where
  // reading stopped.
  piece.more = !text.empty () && text.back () == '-';
  return piece;
}

tracepoint *
find_tracepoint (tracing_state &state, tracepoint_key key)
{
  // A key matches only when both the number and the address match.
  for (tracepoint &tp : state.tracepoints)
    if (tp.number == key.number && tp.address == key.address)
      return &tp;
  return nullptr;
}

tracepoint *
find_tracepoint_by_number (tracing_state &state, uint32_t number)
{
  // Returns the first tracepoint with that number, whatever its address.
  for (tracepoint &tp : state.tracepoints)
    if (tp.number == number)
      return &tp;
  return nullptr;
}

bool
add_tracepoint (tracing_state &state, tracepoint tp)
{
  // A duplicate key is rejected and leaves the table unchanged.
  if (find_tracepoint (state, { tp.number, tp.address }) != nullptr)
    {
      trace_debug ("Tracepoint error: tracepoint %d at 0x%s already exists",
		   tp.number, paddress (tp.address));
      return false;
    }
  trace_debug ("Defined %stracepoint %d at 0x%s, enabled %d step %lu pass "
	       "%lu", type_prefix (tp.type), tp.number, paddress (tp.address),
	       tp.enabled ? 1 : 0, (unsigned long) tp.step_count,
	       (unsigned long) tp.pass_count);
  // Inserting before the first tracepoint with a higher address keeps the table sorted by address,
  // with tracepoints at the same address in the order they were defined.
  auto after = std::find_if (state.tracepoints.begin (),
			     state.tracepoints.end (),
			     [&] (const tracepoint &other) {
			       return other.address > tp.address;
			     });
  state.tracepoints.insert (after, std::move (tp));
  // A new definition sends the pieces that follow back to the ordinary action list.
  state.step_actions_follow = false;
  return true;
}

bool
add_actions (tracing_state &state, action_piece piece)
{
  tracepoint *tp = find_tracepoint (state, piece.key);
  if (tp == nullptr)
    {
      trace_debug ("Tracepoint error: tracepoint %d at 0x%s not found",
		   piece.key.number, paddress (piece.key.address));
      return false;
    }
  // Once set, the flag stays set until the next add_tracepoint. Later pieces without 'S', for any
  // tracepoint, therefore also go to the step actions.
  if (piece.stepping)
    state.step_actions_follow = true;
  auto &list = state.step_actions_follow ? tp->step_actions : tp->actions;
  for (tracepoint_action &action : piece.actions)
    list.push_back (std::move (action));
  return true;
}

/* Variables.  */

trace_state_variable *
find_trace_state_variable (tracing_state &state, int number)
{
  for (trace_state_variable &tsv : state.variables)
    if (tsv.number == number)
      return &tsv;
  return nullptr;
}

void
define_trace_state_variable (tracing_state &state, int number,
			     LONGEST initial_value,
			     std::optional<std::string> name)
{
  // Redefining a variable keeps its place and its getter, and replaces its name, initial value and
  // current value.
  trace_state_variable *tsv = find_trace_state_variable (state, number);
  if (tsv == nullptr)
    {
      // New variables go to the front, so a listing shows the newest first and the built-in
      // timestamp variable last.
      state.variables.push_front (trace_state_variable {});
      tsv = &state.variables.front ();
      tsv->number = number;
    }
  tsv->name = std::move (name);
  tsv->initial_value = initial_value;
  tsv->value = initial_value;
}

LONGEST
get_trace_state_variable_value (tracing_state &state, int number)
{
  trace_state_variable *tsv = find_trace_state_variable (state, number);
  if (tsv == nullptr)
    {
      trace_debug ("No trace state variable %d, skipping value get", number);
      return 0;
    }
  // With a getter, the stored value is refreshed from it on every read; an unknown variable reads
  // as 0.
  if (tsv->getter)
    tsv->value = tsv->getter ();
  trace_debug ("get_trace_state_variable_value(%d) ==> %s", number,
	       plongest (tsv->value));
  return tsv->value;
}

void
set_trace_state_variable_value (tracing_state &state, int number,
				LONGEST value)
{
  trace_state_variable *tsv = find_trace_state_variable (state, number);
  if (tsv == nullptr)
    {
      trace_debug ("No trace state variable %d, skipping value set", number);
      return;
    }
  tsv->value = value;
}

/* Listing.  */

std::optional<std::string>
first_definition_piece (tracing_state &state)
{
  trace_debug ("Returning first tracepoint definition piece");
  // The cursor is reset first, so an empty table also ends any listing in progress.
  state.definition_at.reset ();
  if (state.tracepoints.empty ())
    return {};
  const tracepoint &tp = state.tracepoints.front ();
  // The cursor keeps the tracepoint's key rather than an iterator, and next_definition_piece looks
  // that key up again on every call.
  state.definition_at
    = definition_cursor { { tp.number, tp.address },
			  definition_cursor::part::head, 0 };
  return head_piece (tp);
}

std::optional<std::string>
next_definition_piece (tracing_state &state)
{
  using part_t = definition_cursor::part;
  trace_debug ("Returning subsequent tracepoint definition piece");
  if (!state.definition_at.has_value ())
    return {};
  definition_cursor &at = *state.definition_at;
  auto it = std::find_if (state.tracepoints.begin (), state.tracepoints.end (),
			  [&] (const tracepoint &tp) {
			    return tp.number == at.key.number
				   && tp.address == at.key.address;
			  });
  // If the cursor's tracepoint has been deleted, the listing ends.
  if (it == state.tracepoints.end ())
    {
      state.definition_at.reset ();
      return {};
    }
  // The next entry of the current part, else the first of a later part.
  const part_t order[] = { part_t::action, part_t::step_action,
			   part_t::source };
  // For example, a tracepoint with two actions, no step actions and one source lists as head, A 0,
  // A 1, then Z 0 (the empty step part is skipped), then the next tracepoint's head.
  size_t index = at.at == part_t::head ? 0 : at.index + 1;
  for (part_t part : order)
    {
      // Skipping the parts before the cursor's part requires the part values to compare in the
      // order head, action, step_action, source.
      if (part < at.at)
	continue;
      if (part != at.at)
	index = 0;
      if (std::optional<std::string> piece = piece_at (*it, part, index))
	{
	  at.at = part;
	  at.index = index;
	  return piece;
	}
    }
  if (++it == state.tracepoints.end ())
    {
      state.definition_at.reset ();
      return {};
    }
  at = definition_cursor { { it->number, it->address }, part_t::head, 0 };
  return head_piece (*it);
}

std::optional<std::string>
first_variable_line (tracing_state &state)
{
  trace_debug ("Returning first trace state variable definition");
  state.variable_at.reset ();
  if (state.variables.empty ())
    return {};
  // The cursor is the number of the variable last listed.
  state.variable_at = state.variables.front ().number;
  return variable_line (state.variables.front ());
}

std::optional<std::string>
next_variable_line (tracing_state &state)
{
  trace_debug ("Returning additional trace state variable definition");
  if (!state.variable_at.has_value ())
    return {};
  auto it = std::find_if (state.variables.begin (), state.variables.end (),
			  [&] (const trace_state_variable &tsv) {
			    return tsv.number == *state.variable_at;
			  });
  // The listing ends when the last-listed variable is gone or was the last one.
  if (it == state.variables.end () || ++it == state.variables.end ())
    {
      state.variable_at.reset ();
      return {};
    }
  state.variable_at = it->number;
  return variable_line (*it);
}

/* The run.  */

void
uninstall_tracepoints (tracing_state &state)
{
  paused_threads paused;
  for (tracepoint &tp : state.tracepoints)
    uninstall_one (tp);
}

std::optional<std::string>
install_tracepoint (tracing_state &, tracepoint &tp)
{
  // TP is installed with every thread held; the tracing state is not consulted.
  paused_threads paused;
  return install_one (tp);
}

std::optional<std::string>
start_tracing (tracing_state &state)
{
  trace_debug ("Starting the trace");
  {
    paused_threads paused;
    for (tracepoint &tp : state.tracepoints)
      {
	// Each tracepoint's counters are cleared before it is installed.
	tp.hit_count = 0;
	tp.traceframe_usage = 0;
	if (std::optional<std::string> error = install_one (tp))
	  {
	    // On the first failure, every tracepoint is uninstalled. uninstall_one skips those with
	    // installed_in 0, so only traps already set in this call are removed.
	    for (tracepoint &done : state.tracepoints)
	      uninstall_one (done);
	    return error;
	  }
      }
  }
  // The run-ending markers are cleared only once every tracepoint is in. The run is marked active
  // after the threads have been let go.
  state.stopping_tracepoint.reset ();
  state.buffer_full = false;
  state.eval_result = expr_result_ok;
  state.error_tracepoint.reset ();
  state.start_time = get_timestamp ();
  state.tracing = true;
  return {};
}

void
stop_tracing (tracing_state &state, bool debugger_gone)
{
  if (!state.tracing)
    {
      trace_debug ("Tracing is already off, ignoring");
      return;
    }
  trace_debug ("Stopping the trace");
  state.tracing = false;
  state.stop_time = get_timestamp ();
  state.stop_reason = "t???";
  state.stop_tpnum = 0;
  // The reasons are checked in this order: pass count, full buffer, evaluation error, then tstop
  // or disconnect. So a pass count wins even if the buffer also filled.
  if (state.stopping_tracepoint.has_value ())
    {
      tracepoint *tp = find_tracepoint (state, *state.stopping_tracepoint);
      trace_debug ("Stopping the trace because tracepoint %d was hit %lu "
		   "times", state.stopping_tracepoint->number,
		   (unsigned long) (tp != nullptr ? tp->hit_count : 0));
      state.stop_reason = "tpasscount";
      state.stop_tpnum = state.stopping_tracepoint->number;
    }
  else if (state.buffer_full)
    {
      trace_debug ("Stopping the trace because the trace buffer is full");
      state.stop_reason = "tfull";
    }
  else if (state.eval_result != expr_result_ok)
    {
      trace_debug ("Stopping the trace because of an expression eval error");
      state.stop_reason = std::string ("terror:")
			  + expr_eval_result_text (state.eval_result);
      if (state.error_tracepoint.has_value ())
	state.stop_tpnum = state.error_tracepoint->number;
    }
  else if (!debugger_gone)
    {
      trace_debug ("Stopping the trace because of a tstop command");
      state.stop_reason = "tstop";
    }
  else
    {
      trace_debug ("Stopping the trace because VESK disconnected");
      state.stop_reason = "tdisconnected";
    }
  // The markers are cleared so the next run starts with none, and every trap is then removed.
  state.stopping_tracepoint.reset ();
  state.error_tracepoint.reset ();
  uninstall_tracepoints (state);
}

void
init_tracing (tracing_state &state)
{
  // With a run active, stop_tracing already uninstalls. The second uninstall also removes traps
  // set by install_tracepoint outside a run.
  stop_tracing (state, false);
  trace_debug ("Initializing the trace");
  uninstall_tracepoints (state);
  state.readonly_regions.clear ();
  state.tracepoints.clear ();
  state.definition_at.reset ();
  state.variable_at.reset ();
  state.step_actions_follow = false;
  // Only variables without a getter are deleted; built-ins such as the timestamp variable are
  // kept.
  state.variables.remove_if ([] (const trace_state_variable &tsv) {
    trace_debug ("Looking at var %d", tsv.number);
    if (tsv.getter)
      return false;
    trace_debug ("Deleting var %d", tsv.number);
    return true;
  });
  state.buffer.clear ();
}

bool
set_trace_notes (tracing_state &state, std::string_view fields)
{
  struct note_field
  {
    const char *name;
    std::optional<std::string> tracing_state::*text;
    const char *debug;
  };
  // Each prefix maps, through a pointer to member, to the note field it sets.
  static const note_field known[] = {
    { "user:", &tracing_state::user, "User is '%s'" },
    { "notes:", &tracing_state::notes, "Notes is '%s'" },
    { "tstop:", &tracing_state::stop_note, "tstop note is '%s'" },
  };
  // Decoded whole before anything is set.
  std::vector<std::pair<const note_field *, std::string>> texts;
  // FIELDS looks like "user:4142;notes:;tstop:...". Each hex value runs to the next ';', and an
  // empty value sets an empty text.
  while (!fields.empty ())
    {
      const note_field *field = nullptr;
      for (const note_field &f : known)
	if (fields.substr (0, strlen (f.name)) == f.name)
	  field = &f;
      // An unknown prefix ends parsing; the fields decoded before it are still set, and the call
      // succeeds.
      if (field == nullptr)
	break;
      fields.remove_prefix (strlen (field->name));
      size_t semi = fields.find (';');
      std::string_view hex = fields.substr (0, semi);
      // An odd digit count, a text over max_trace_note_length bytes, or a non-hex digit fails the
      // whole call, and no note is changed.
      if (hex.size () % 2 != 0 || hex.size () / 2 > max_trace_note_length)
	return false;
      std::string text (hex.size () / 2, '\0');
      for (size_t i = 0; i < hex.size (); i++)
	if (!isxdigit ((unsigned char) hex[i]))
	  return false;
      hex2bin (std::string (hex).c_str (), (vesk_byte *) text.data (),
	       (int) text.size ());
      texts.emplace_back (field, std::move (text));
      if (semi == std::string_view::npos)
	break;
      fields.remove_prefix (semi + 1);
    }
  // The notes are set only once every field has decoded.
  for (auto &[field, text] : texts)
    {
      trace_debug (field->debug, text.c_str ());
      state.*(field->text) = std::move (text);
    }
  return true;
}

std::string
trace_status (tracing_state &state)
{
  trace_debug ("Returning trace status as %d, stop reason %s",
	       state.tracing ? 1 : 0, state.stop_reason.c_str ());
  const trace_buffer &buf = state.buffer;
  bounded_reply reply;
  // The reply starts with "T1;" or "T0;" and the stop reason, followed by ':' and the stopping
  // tracepoint number, with the buffer counters and times in hex after that.
  reply.append (string_printf ("T%d;", state.tracing ? 1 : 0));
  append_stop_reason (reply, state);
  reply.append (string_printf (":%x;tframes:%x;tcreated:%x;tfree:%x;"
			       "tsize:%s;circular:%d;disconn:%d;"
			       "starttime:%s;stoptime:%s;username:",
			       state.stop_tpnum, buf.frame_count (),
			       buf.frames_created (),
			       (unsigned) buf.free_space (),
			       phex_nz (buf.size (), 8), buf.circular ? 1 : 0,
			       state.disconnected_tracing ? 1 : 0,
			       phex_nz (state.start_time, 8),
			       phex_nz (state.stop_time, 8)));
  reply.append_hex (state.user);
  reply.append (";notes:");
  reply.append_hex (state.notes);
  reply.append (":");
  return reply.text ();
}

/* Frames.  */

CORE_ADDR
traceframe_pc (tracing_state &state, size_t at, const target_desc *tdesc)
{
  // The PC comes from the frame's first 'R' block, read through a regcache built for TDESC.
  CORE_ADDR pc = 0;
  if (tdesc != nullptr)
    state.buffer.walk_frame (at, tdesc->registers_size,
			     [&] (const trace_block &b) {
			       if (b.type != 'R')
				 return true;
			       regcache_up regs = new_register_cache (tdesc);
			       supply_regblock (regs.get (), b.body.data ());
			       pc = regcache_read_pc (regs.get ());
			       return false;
			     });
  // A PC of 0 is treated like a missing 'R' block. The frame's tracepoint address is used instead,
  // or 0 if that tracepoint is gone.
  if (pc != 0)
    return pc;
  tracepoint *tp
    = find_tracepoint_by_number (state, state.buffer.frame_tpnum (at));
  return tp != nullptr ? tp->address : 0;
}

std::optional<std::string>
traceframe_info (tracing_state &state, int n, size_t regs_size)
{
  trace_debug ("traceframe_read_info");
  std::optional<size_t> at = state.buffer.find_frame (n);
  if (!at.has_value ())
    {
      trace_debug ("traceframe %d not found", n);
      return {};
    }
  std::string xml = "<traceframe-info>\n";
  state.buffer.walk_frame (*at, regs_size, [&] (const trace_block &b) {
    if (b.type == 'M')
      {
	// An 'M' block body starts with an 8-byte address followed by a 2-byte length.
	uint64_t addr;
	uint16_t len;
	memcpy (&addr, b.body.data (), 8);
	memcpy (&len, b.body.data () + 8, 2);
	xml += string_printf ("<memory start=\"0x%s\" length=\"0x%s\"/>\n",
			      phex_nz (addr, 8), phex_nz (len, 2));
      }
    else if (b.type == 'V')
      {
	// A 'V' block body is a 4-byte variable number followed by its 8-byte value.
	int32_t num;
	memcpy (&num, b.body.data (), 4);
	xml += string_printf ("<tvar id=\"%d\"/>\n", num);
      }
    return true;
  });
  xml += "</traceframe-info>\n";
  return xml;
}

std::optional<LONGEST>
traceframe_read_tsv (tracing_state &state, int n, int num, size_t regs_size)
{
  trace_debug ("traceframe_read_tsv");
  std::optional<size_t> at = state.buffer.find_frame (n);
  if (!at.has_value ())
    {
      trace_debug ("traceframe %d not found", n);
      return {};
    }
  std::optional<LONGEST> value;
  state.buffer.walk_frame (*at, regs_size, [&] (const trace_block &b) {
    if (b.type != 'V')
      return true;
    int32_t vnum;
    memcpy (&vnum, b.body.data (), 4);
    trace_debug ("traceframe %d has variable %d", n, vnum);
    // The walk goes through every block, so when a frame holds several 'V' blocks for NUM, the
    // last one wins.
    if (vnum == num)
      {
	LONGEST v;
	memcpy (&v, b.body.data () + 4, 8);
	value = v;
      }
    return true;
  });
  if (!value.has_value ())
    trace_debug ("traceframe %d has no data for variable %d", n, num);
  return value;
}
