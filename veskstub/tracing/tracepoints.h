// Tracepoints as the debugger defines them, trace state variables, the
// read-only regions, and the trace run: its settings, notes, start, stop
// and status.  One tracing_state belongs to the server (it outlives every
// debugger, so that a run can go on across a reconnection); the trace
// packets change it, collection reads it.  Definitions arrive as packet
// text and are parsed whole here before anything changes.
#ifndef VESKSTUB_TRACEPOINTS_H
#define VESKSTUB_TRACEPOINTS_H

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesklib/common-types.h"
#include "veskstub/tracing/ax.h"
#include "veskstub/tracing/agent-symbols.h"
#include "veskstub/tracing/fast-tracepoint-state.h"
#include "veskstub/tracing/trace-buffer.h"

struct regcache;

enum tracepoint_type : int
{
  plain_tracepoint = 0,
  fast_tracepoint = 1,
  static_tracepoint = 2,
};

/* Actions.  */

// 'M': LEN bytes at ADDR, relative to register BASEREG unless it is -1.
struct memory_action
{
  ULONGEST addr = 0;
  ULONGEST len = 0;
  int32_t basereg = -1;
};
// 'R': the registers (the mask the debugger sends is not kept).
struct registers_action
{
};
// 'X': an expression that records what it reads.
struct expression_action
{
  agent_expr_up expr;
};
// 'L': static trace data.
struct static_data_action
{
};

struct tracepoint_action
{
  std::variant<memory_action, registers_action, expression_action,
	       static_data_action>
    what;
  // The characters the action occupied in its packet, reported back.
  std::string text;

  char type () const;
};

// The most bytes one memory action may ask for: a frame cannot hold more
// than the largest trace buffer.
constexpr ULONGEST max_memory_action_length = max_trace_buffer_size;

// Where a memory action collects: its address, plus the base register's
// value when it names one (REGS then supplies it).  None when the register
// is not in REGS's description.
std::optional<CORE_ADDR> memory_action_address (const memory_action &action,
						regcache *regs);

struct tracepoint_source
{
  // As the debugger sends it ("cond", "cmd", "at").
  std::string type;
  std::string text;
};

struct tracepoint
{
  uint32_t number = 0;
  CORE_ADDR address = 0;
  tracepoint_type type = plain_tracepoint;
  bool enabled = false;
  uint64_t step_count = 0;
  uint64_t pass_count = 0;
  agent_expr_up cond;
  std::vector<tracepoint_action> actions;
  std::vector<tracepoint_action> step_actions;
  std::vector<tracepoint_source> sources;
  uint64_t hit_count = 0;
  uint64_t traceframe_usage = 0;
  // Length of the instruction a fast tracepoint replaces; -1 when not
  // given.
  int orig_size = -1;
  // The agent's copy of this record; 0 until downloaded.
  CORE_ADDR obj_addr_on_target = 0;
  // The process whose internal breakpoint stands for this trap
  // tracepoint while installed; 0 when not installed.  The breakpoint is
  // found again by address, never kept as a pointer the process's end
  // would leave dangling.
  int installed_in = 0;
};

// A tracepoint's identity: the number and address the packets name it by.
struct tracepoint_key
{
  uint32_t number = 0;
  CORE_ADDR address = 0;

  bool operator== (const tracepoint_key &) const = default;
};

struct trace_state_variable
{
  std::optional<std::string> name;
  int number = 0;
  LONGEST initial_value = 0;
  LONGEST value = 0;
  // Set for the server's builtin variables, whose value it computes.
  std::function<LONGEST ()> getter;
};

// [start, end], end included.
struct readonly_region
{
  CORE_ADDR start = 0;
  CORE_ADDR end = 0;
};

// The longest user name, notes or stop note: the status reply carries all
// three hex-encoded and must still fit one packet.
constexpr size_t max_trace_note_length = 2048;

// Where "qTsP" goes on from: the piece last returned, named by keys so
// that a definition deleted meanwhile ends the listing instead of being
// read after it is gone.
struct definition_cursor
{
  enum class part
  {
    head,
    action,
    step_action,
    source,
  };
  tracepoint_key key;
  part at = part::head;
  size_t index = 0;
};

struct tracing_state
{
  // With the builtin variable "trace_timestamp" (number 1) defined.
  tracing_state ();

  // Sorted by address; tracepoints at one address in arrival order.
  std::list<tracepoint> tracepoints;
  // Newest first.
  std::list<trace_state_variable> variables;
  std::vector<readonly_region> readonly_regions;
  trace_buffer buffer;

  /* The run.  */
  bool tracing = false;
  std::string stop_reason = "tnotrun";
  uint32_t stop_tpnum = 0;
  bool disconnected_tracing = false;
  LONGEST start_time = 0;
  LONGEST stop_time = 0;
  std::optional<std::string> user;
  std::optional<std::string> notes;
  std::optional<std::string> stop_note;
  std::optional<tracepoint_key> stopping_tracepoint;
  bool buffer_full = false;
  int eval_result = expr_result_ok;
  std::optional<tracepoint_key> error_tracepoint;
  // An action piece starting with 'S' was seen: the pieces that follow
  // for the same tracepoint are while-stepping actions.
  bool step_actions_follow = false;

  // The in-process agent once it is found in the debugged process; none
  // until then.
  in_process_agent *agent = nullptr;
  bool agent_loaded () const { return agent != nullptr && agent->loaded (); }

  /* Listing cursors.  */
  std::optional<definition_cursor> definition_at;
  // The number of the variable "qTsV" returned last.
  std::optional<int> variable_at;
};

tracing_state &server_tracing ();

// The monotonic clock in microseconds.
LONGEST get_timestamp ();

/* Definitions, parsed from packet text.  */

// "QTDP:" without '-': a new tracepoint.
struct tracepoint_definition
{
  tracepoint tp;
  // Action pieces follow.
  bool more = false;
};

// "QTDP:-": actions for an existing tracepoint.
struct action_piece
{
  tracepoint_key key;
  bool stepping = false;
  std::vector<tracepoint_action> actions;
  bool more = false;
};

// Each parser takes the text after "QTDP:" and returns none when it does
// not follow the grammar or a value is out of bounds; an expression that
// does not parse raises.  INSN_LEN is the target's instruction size for
// fast tracepoints (0 when it has none), which a fast tracepoint's length
// and every address must agree with.
std::optional<tracepoint_definition>
parse_tracepoint_definition (std::string_view text, int insn_len);
std::optional<action_piece> parse_action_piece (std::string_view text);

/* The tables.  */

tracepoint *find_tracepoint (tracing_state &state, tracepoint_key key);
// The first tracepoint with NUMBER.
tracepoint *find_tracepoint_by_number (tracing_state &state, uint32_t number);
// Inserts TP after every tracepoint at a lower or equal address.  False
// when one with its number and address exists already.
bool add_tracepoint (tracing_state &state, tracepoint tp);
// Appends PIECE's actions; false when its tracepoint is unknown.
bool add_actions (tracing_state &state, action_piece piece);

// "QTDV": defines variable NUMBER or updates it.
void define_trace_state_variable (tracing_state &state, int number,
				  LONGEST initial_value,
				  std::optional<std::string> name);
trace_state_variable *find_trace_state_variable (tracing_state &state,
						 int number);
LONGEST get_trace_state_variable_value (tracing_state &state, int number);
void set_trace_state_variable_value (tracing_state &state, int number,
				     LONGEST value);

// Pieces of "qTfP"/"qTsP" and lines of "qTfV"/"qTsV": the first, then the
// next after the cursor; none when the listing is done.
std::optional<std::string> first_definition_piece (tracing_state &state);
std::optional<std::string> next_definition_piece (tracing_state &state);
std::optional<std::string> first_variable_line (tracing_state &state);
std::optional<std::string> next_variable_line (tracing_state &state);

/* The run.  */

// Clears definitions (but the builtin variables), regions and frames,
// stopping the run first.
void init_tracing (tracing_state &state);
// Installs every tracepoint and starts the run.  Returns the error reply
// text ("E01" or "E." and a message) when it could not, having undone
// what it installed.
std::optional<std::string> start_tracing (tracing_state &state);
// Installs TP during a run.  The error reply text when it could not.
std::optional<std::string> install_tracepoint (tracing_state &state,
					       tracepoint &tp);
// Stops the run; DEBUGGER_GONE tells a stop for a lost debugger from one
// it asked for.
void stop_tracing (tracing_state &state, bool debugger_gone);
// Removes every installed tracepoint.
void uninstall_tracepoints (tracing_state &state);

// "QTNotes:": sets the texts it carries.  False, with nothing changed,
// when a field is malformed or a text is longer than
// max_trace_note_length.
bool set_trace_notes (tracing_state &state, std::string_view fields);

// The "qTStatus" reply.
std::string trace_status (tracing_state &state);

/* Frames of the server's buffer, through the tracepoint table.  */

// The PC of frame AT: its register block's, or the address of the first
// tracepoint with its number when it has none (or it reads 0).
CORE_ADDR traceframe_pc (tracing_state &state, size_t at,
			 const struct target_desc *tdesc);
// "<traceframe-info>" for frame N; none when there is no such frame.
std::optional<std::string> traceframe_info (tracing_state &state, int n,
					    size_t regs_size);
// The value frame N recorded for variable NUM.
std::optional<LONGEST> traceframe_read_tsv (tracing_state &state, int n,
					    int num, size_t regs_size);

#endif
