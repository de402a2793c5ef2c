// The tracepoint packets: "QT" settings and "qT" queries, each served from
// its own table once the query tables hand it over.  Every field is
// decoded, with its bound, before the tracing state changes; the frame
// the debugger looks at is its session's.
#include <climits>
#include <cstring>
#include <new>

#include "vesklib/print-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/tracing/fast-tracepoint-state.h"
#include "veskstub/tracing/tracepoints.h"

namespace
{

using enum packet_match;

const char agent_not_loaded_reply[]
  = "In-process agent library not loaded in process.  Fast and static "
    "tracepoints unavailable.";
const char no_static_tracing_reply[]
  = "Veskstub was built without static tracepoints support";

// The longest source string kept: its hex form is listed back in a reply.
constexpr size_t max_source_length = (PBUFSIZ - 128) / 2;

void
reply_text (packet_context &pkt, const std::string &text)
{
  // The "%s" format copies the text as it is, so a percent sign inside it is never read as a
  // conversion; snprintf cuts anything longer than PBUFSIZ - 1 bytes and always ends the buffer
  // with a terminator.
  snprintf (pkt.buf, PBUFSIZ, "%s", text.c_str ());
}

// "E01", or the text an installation wrote.
void
reply_install_error (packet_context &pkt, const std::string &error)
{
  reply_text (pkt, error);
}

// The target description of the process that owns the current thread, or null when no thread is
// selected; frame selection and "qTV" read registers through it.
const target_desc *
frame_tdesc ()
{
  if (current_thread == nullptr)
    return nullptr;
  return get_thread_process (current_thread)->tdesc;
}

// Zero stands in when there is no current thread, so callers always get a number to pass on rather
// than a null description.
size_t
frame_regs_size ()
{
  const target_desc *tdesc = frame_tdesc ();
  return tdesc != nullptr ? tdesc->registers_size : 0;
}

/* Definitions.  */

void
remove_tracepoint (tracing_state &state, tracepoint_key key)
{
  // A tracepoint is named by its number and address together, so an entry with the same number at
  // another address is kept.
  state.tracepoints.remove_if ([&] (const tracepoint &tp) {
    return tp.number == key.number && tp.address == key.address;
  });
}

// A finished definition during a run goes in at once; one that cannot
// is forgotten.
void
install_during_run (packet_context &pkt, tracing_state &state,
		    tracepoint_key key)
{
  // The definition was already moved into the state, so it is found again by key rather than
  // through the parsed copy.
  tracepoint *tp = find_tracepoint (state, key);
  std::optional<std::string> error = install_tracepoint (state, *tp);
  if (error.has_value ())
    {
      // A failed install drops the whole definition, so a running trace never holds a tracepoint
      // that is not in place; the reply carries the installer's text.
      remove_tracepoint (state, key);
      reply_install_error (pkt, *error);
      return;
    }
  reply_ok (pkt);
}

void
handle_new_definition (packet_context &pkt, std::string_view text)
{
  tracing_state &state = server_tracing ();
  // The minimum fast-tracepoint instruction length comes from the target when there is one, and is
  // 0 otherwise; the parser receives it with the text.
  int insn_len = the_target != nullptr
		   ? the_target->get_min_fast_tracepoint_insn_len ()
		   : 0;
  std::optional<tracepoint_definition> def
    = parse_tracepoint_definition (text, insn_len);
  if (!def.has_value ())
    {
      reply_error (pkt);
      return;
    }
  // The key is copied before def->tp is moved into the state, since the moved-from tracepoint is
  // not read again.
  tracepoint_key key { def->tp.number, def->tp.address };
  if (!add_tracepoint (state, std::move (def->tp)))
    {
      reply_error (pkt);
      return;
    }
  // While no run is going on, or while more pieces of this definition are still to come, the piece
  // is only stored; installation waits for the last piece of a run.
  if (!state.tracing || def->more)
    reply_ok (pkt);
  else
    install_during_run (pkt, state, key);
}

void
handle_action_piece (packet_context &pkt, std::string_view text)
{
  tracing_state &state = server_tracing ();
  std::optional<action_piece> piece = parse_action_piece (text);
  if (!piece.has_value ())
    {
      reply_error (pkt);
      return;
    }
  // Key and "more" flag are copied out before the piece is moved into the state.
  tracepoint_key key = piece->key;
  bool more = piece->more;
  if (!add_actions (state, std::move (*piece)))
    {
      reply_error (pkt);
      return;
    }
  if (!state.tracing || more)
    reply_ok (pkt);
  else
    install_during_run (pkt, state, key);
}

void
handle_QTDP (packet_context &pkt)
{
  std::string_view text = packet_argument (pkt, "QTDP:");
  // An argument beginning with '-' continues the actions of an existing tracepoint; anything else,
  // including an empty argument, starts a new definition.
  if (!text.empty () && text[0] == '-')
    handle_action_piece (pkt, text);
  else
    handle_new_definition (pkt, text);
}

// NUMBER ':' ADDRESS, the way several packets name a tracepoint.
std::optional<tracepoint_key>
parse_key (std::string_view number, std::string_view address)
{
  // The number is bounded by UINT32_MAX so the cast to uint32_t below keeps every bit; the address
  // has no bound beyond the field parser's own.
  std::optional<ULONGEST> n = parse_hex_field (number, UINT32_MAX);
  std::optional<ULONGEST> a = parse_hex_field (address);
  if (!n.has_value () || !a.has_value ())
    return {};
  return tracepoint_key { (uint32_t) *n, *a };
}

// N:ADDR:TYPE:START:LENGTH:HEX
void
handle_QTDPsrc (packet_context &pkt)
{
  std::vector<std::string_view> f
    = split_fields (packet_argument (pkt, "QTDPsrc:"), ':');
  if (f.size () != 6)
    {
      reply_error (pkt);
      return;
    }
  std::optional<tracepoint_key> key = parse_key (f[0], f[1]);
  // The length is bounded by max_source_length so the kept text, once hex-encoded again, fits into
  // a later listing reply.
  std::optional<ULONGEST> length = parse_hex_field (f[4], max_source_length);
  // The type must be non-empty and the start must parse, though the start value itself is not
  // kept.
  if (!key.has_value () || f[2].empty () || !parse_hex_field (f[3])
      || !length.has_value ())
    {
      reply_error (pkt);
      return;
    }
  // Only 2 * length hex digits are used: with length 3 and "41424344" the kept hex is "414243"; a
  // shorter field is taken whole and left to the hex parser.
  std::string_view hex = f[5].substr (0, 2 * *length);
  std::optional<std::vector<vesk_byte>> bytes = parse_hex_bytes (hex);
  // The tracepoint must already be defined; each accepted piece is appended, so several "QTDPsrc"
  // packets build up its sources in arrival order.
  tracepoint *tp = find_tracepoint (server_tracing (), *key);
  if (!bytes.has_value () || tp == nullptr)
    {
      reply_error (pkt);
      return;
    }
  tp->sources.push_back (tracepoint_source {
    std::string (f[2]), std::string (bytes->begin (), bytes->end ()) });
  reply_ok (pkt);
}

// Offset of the enabled byte in the agent's copy of a tracepoint.
constexpr CORE_ADDR agent_enabled_offset = 20;

// The agent's copy follows the server's flag; it exists only once the
// tracepoint was downloaded.  False when the write failed.
bool
write_agent_enabled (packet_context &pkt, const tracepoint &tp, bool enable)
{
  // Only fast and static tracepoints have an agent copy, and only once obj_addr_on_target is set;
  // every other case needs no write and succeeds at once.
  if ((tp.type != fast_tracepoint && tp.type != static_tracepoint)
      || tp.obj_addr_on_target == 0)
    return true;
  // Memory is written under a scoped access taken for the session's general thread; if it cannot
  // be made ready, nothing is written.
  scoped_memory_access access (pkt.session.general_thread);
  if (!access.ready ())
    {
      trace_debug ("Failed to temporarily stop inferior threads");
      return false;
    }
  unsigned char byte = enable ? 1 : 0;
  // One byte, 1 or 0, goes to the agent copy's address plus 20; a nonzero result from the write
  // counts as failure.
  if (target_write_memory (tp.obj_addr_on_target + agent_enabled_offset,
			   &byte, 1)
      != 0)
    {
      trace_debug ("Cannot write enabled flag into inferior process memory");
      return false;
    }
  return true;
}

void
enable_tracepoint (packet_context &pkt, const char *prefix, bool enable)
{
  std::vector<std::string_view> f
    = split_fields (packet_argument (pkt, prefix), ':');
  std::optional<tracepoint_key> key
    = f.size () == 2 ? parse_key (f[0], f[1]) : std::nullopt;
  if (!key.has_value ())
    {
      reply_error (pkt);
      return;
    }
  tracepoint *tp = find_tracepoint (server_tracing (), *key);
  if (tp == nullptr)
    {
      trace_debug ("Tracepoint %d at 0x%s not found", key->number,
		   paddress (key->address));
      reply_error (pkt);
      return;
    }
  // Asking for the state it already has is answered OK without touching the agent.
  if (tp->enabled == enable)
    {
      trace_debug ("Tracepoint %d at 0x%s is already %s", key->number,
		   paddress (key->address), enable ? "enabled" : "disabled");
      reply_ok (pkt);
      return;
    }
  trace_debug ("%s tracepoint %d at 0x%s", enable ? "Enabling" : "Disabling",
	       key->number, paddress (key->address));
  // The agent copy is written first and the server's flag only after that write succeeds, so a
  // failure leaves the flag as it was.
  if (!write_agent_enabled (pkt, *tp, enable))
    {
      reply_error (pkt);
      return;
    }
  tp->enabled = enable;
  reply_ok (pkt);
}

void
handle_QTEnable (packet_context &pkt)
{
  enable_tracepoint (pkt, "QTEnable:", true);
}

void
handle_QTDisable (packet_context &pkt)
{
  enable_tracepoint (pkt, "QTDisable:", false);
}

// N:VALUE:BUILTIN:HEXNAME
void
handle_QTDV (packet_context &pkt)
{
  std::vector<std::string_view> f
    = split_fields (packet_argument (pkt, "QTDV:"), ':');
  if (f.size () != 4)
    {
      reply_error (pkt);
      return;
    }
  // The number is bounded by INT_MAX so the int cast is exact; the builtin field must parse but
  // its value is not used.
  std::optional<ULONGEST> num = parse_hex_field (f[0], INT_MAX);
  std::optional<ULONGEST> value = parse_hex_field (f[1]);
  // The name comes as hex and is decoded into text here.
  std::optional<std::string> name = parse_hex_text (f[3]);
  if (!num.has_value () || !value.has_value () || !parse_hex_field (f[2])
      || !name.has_value ())
    {
      reply_error (pkt);
      return;
    }
  define_trace_state_variable (server_tracing (), (int) *num,
			       (LONGEST) *value, std::move (*name));
  reply_ok (pkt);
}

// "QTro" and zero or more ":START,END".
void
handle_QTro (packet_context &pkt)
{
  trace_debug ("Want to mark readonly regions");
  std::string_view text = packet_argument (pkt, "QTro");
  std::vector<readonly_region> regions;
  // A bare "QTro" leaves the list empty, which then clears every region;
  // "QTro:1000,1fff:3000,3fff" yields two regions.
  if (!text.empty ())
    {
      if (text[0] != ':')
	{
	  reply_error (pkt);
	  return;
	}
      for (std::string_view region : split_fields (text.substr (1), ':'))
	{
	  std::vector<std::string_view> ends = split_fields (region, ',');
	  std::optional<ULONGEST> start
	    = ends.size () == 2 ? parse_hex_field (ends[0]) : std::nullopt;
	  std::optional<ULONGEST> end
	    = ends.size () == 2 ? parse_hex_field (ends[1]) : std::nullopt;
	  // A region without exactly one comma or with a bad end rejects the whole packet, and the
	  // previous list stays.
	  if (!start.has_value () || !end.has_value ())
	    {
	      reply_error (pkt);
	      return;
	    }
	  regions.push_back ({ *start, *end });
	}
    }
  for (const readonly_region &r : regions)
    trace_debug ("Added readonly region from 0x%s to 0x%s",
		 paddress (r.start), paddress (r.end));
  // The list is replaced wholesale, and only after every region has parsed.
  server_tracing ().readonly_regions = std::move (regions);
  reply_ok (pkt);
}

/* The run.  */

void
handle_QTinit (packet_context &pkt)
{
  // Frame selection is cleared first, so no frame number from before the reset stays selected.
  pkt.session.current_traceframe = -1;
  init_tracing (server_tracing ());
  reply_ok (pkt);
}

void
handle_QTStart (packet_context &pkt)
{
  std::optional<std::string> error = start_tracing (server_tracing ());
  if (error.has_value ())
    reply_install_error (pkt, *error);
  else
    reply_ok (pkt);
}

void
handle_QTStop (packet_context &pkt)
{
  stop_tracing (server_tracing (), false);
  reply_ok (pkt);
}

void
handle_QTDisconnected (packet_context &pkt)
{
  std::optional<ULONGEST> value
    = parse_hex_field (packet_argument (pkt, "QTDisconnected:"));
  if (!value.has_value ())
    {
      reply_error (pkt);
      return;
    }
  // Any nonzero value turns disconnected tracing on; 0 turns it off.
  server_tracing ().disconnected_tracing = *value != 0;
  reply_ok (pkt);
}

void
handle_QTBuffer_circular (packet_context &pkt)
{
  std::optional<ULONGEST> value
    = parse_hex_field (packet_argument (pkt, "QTBuffer:circular:"));
  if (!value.has_value ())
    {
      reply_error (pkt);
      return;
    }
  server_tracing ().buffer.circular = *value != 0;
  trace_debug ("Trace buffer is now %s", *value != 0 ? "circular" : "linear");
  reply_ok (pkt);
}

// "-1" or a size up to max_trace_buffer_size; the old buffer stays when
// the new one cannot be had.
void
handle_QTBuffer_size (packet_context &pkt)
{
  tracing_state &state = server_tracing ();
  std::string_view text = packet_argument (pkt, "QTBuffer:size:");
  std::optional<ULONGEST> size
    = text == "-1" ? std::optional<ULONGEST> (default_trace_buffer_size)
		   : parse_hex_field (text, max_trace_buffer_size);
  // The size cannot change during a run, so the buffer being filled is never resized.
  if (state.tracing || !size.has_value ())
    {
      reply_error (pkt);
      return;
    }
  try
    {
      state.buffer.resize (*size);
    }
  catch (const std::bad_alloc &)
    {
      reply_error (pkt);
      return;
    }
  trace_debug ("Trace buffer is now %s bytes", pulongest (*size));
  reply_ok (pkt);
}

void
handle_QTNotes (packet_context &pkt)
{
  if (!set_trace_notes (server_tracing (), packet_argument (pkt, "QTNotes:")))
    reply_error (pkt);
  else
    reply_ok (pkt);
}

/* Frame selection.  */

// Which frames a "next" search accepts, by PC and tracepoint number.
using frame_filter = std::function<bool (CORE_ADDR pc, int tpnum)>;

void
reply_frame (packet_context &pkt, int n, int tpnum)
{
  // The session's frame is set before the reply; frame 10 of tracepoint 2 is answered "FaT2", both
  // numbers in hex.
  pkt.session.current_traceframe = n;
  snprintf (pkt.buf, PBUFSIZ, "F%xT%x", n, tpnum);
}

// The first frame after the current one that FILTER accepts.
void
select_next_frame (packet_context &pkt, const frame_filter &filter)
{
  tracing_state &state = server_tracing ();
  const target_desc *tdesc = frame_tdesc ();
  uint32_t count = state.buffer.frame_count ();
  // The search starts one past the current frame, so with no frame selected (-1) it starts at
  // frame 0.
  for (uint32_t n = pkt.session.current_traceframe + 1; n < count; n++)
    {
      std::optional<size_t> at = state.buffer.find_frame (n);
      // A frame number the buffer cannot locate ends the search, which then answers "F-1".
      if (!at.has_value ())
	break;
      int tpnum = state.buffer.frame_tpnum (*at);
      if (filter (traceframe_pc (state, *at, tdesc), tpnum))
	{
	  reply_frame (pkt, n, tpnum);
	  return;
	}
    }
  // Nothing matched: "F-1", and the current frame is left as it was.
  reply_text (pkt, "F-1");
}

// LO ':' HI
bool
parse_range (std::string_view text, CORE_ADDR &lo, CORE_ADDR &hi)
{
  // Exactly two fields are needed; lo and hi are written only when both parse.
  std::vector<std::string_view> f = split_fields (text, ':');
  std::optional<ULONGEST> l
    = f.size () == 2 ? parse_hex_field (f[0]) : std::nullopt;
  std::optional<ULONGEST> h
    = f.size () == 2 ? parse_hex_field (f[1]) : std::nullopt;
  if (!l.has_value () || !h.has_value ())
    return false;
  lo = *l;
  hi = *h;
  return true;
}

void
select_frame_number (packet_context &pkt, std::string_view text)
{
  std::optional<ULONGEST> value = parse_hex_field (text, UINT32_MAX);
  if (!value.has_value ())
    {
      reply_error (pkt);
      return;
    }
  // The value is read back as a signed 32-bit number, so "ffffffff" becomes -1 and deselects any
  // frame, while "5" selects frame 5.
  int n = (int32_t) (uint32_t) *value;
  if (n == -1)
    {
      trace_debug ("Want to stop looking at traceframes");
      pkt.session.current_traceframe = -1;
      reply_ok (pkt);
      return;
    }
  trace_debug ("Want to look at traceframe %d", n);
  tracing_state &state = server_tracing ();
  std::optional<size_t> at = state.buffer.find_frame (n);
  // A frame the buffer does not hold is answered "F-1" without changing the selection.
  if (!at.has_value ())
    reply_text (pkt, "F-1");
  else
    reply_frame (pkt, n, state.buffer.frame_tpnum (*at));
}

void
handle_QTFrame (packet_context &pkt)
{
  std::string_view sel = packet_argument (pkt, "QTFrame:");
  CORE_ADDR lo, hi;
  // The prefixes are tried in this order; text matching none of them is taken as a frame number.
  if (sel.starts_with ("pc:"))
    {
      std::optional<ULONGEST> pc = parse_hex_field (sel.substr (3));
      if (!pc.has_value ())
	return reply_error (pkt);
      trace_debug ("Want to find next traceframe at pc=0x%s", paddress (*pc));
      select_next_frame (pkt, [&] (CORE_ADDR at, int) { return at == *pc; });
    }
  else if (sel.starts_with ("range:"))
    {
      if (!parse_range (sel.substr (6), lo, hi))
	return reply_error (pkt);
      trace_debug ("Want to find next traceframe in the range 0x%s to 0x%s",
		   paddress (lo), paddress (hi));
      select_next_frame (pkt, [&] (CORE_ADDR at, int) {
	// Both ends count: with lo 0x100 and hi 0x200, a frame at 0x200 matches.
	return lo <= at && at <= hi;
      });
    }
  else if (sel.starts_with ("outside:"))
    {
      if (!parse_range (sel.substr (8), lo, hi))
	return reply_error (pkt);
      trace_debug ("Want to find next traceframe outside the range 0x%s to "
		   "0x%s", paddress (lo), paddress (hi));
      select_next_frame (pkt, [&] (CORE_ADDR at, int) {
	// The exact complement of "range:": a PC equal to either end is not outside.
	return at < lo || at > hi;
      });
    }
  else if (sel.starts_with ("tdp:"))
    {
      std::optional<ULONGEST> num = parse_hex_field (sel.substr (4),
						     UINT32_MAX);
      if (!num.has_value ())
	return reply_error (pkt);
      trace_debug ("Want to find next traceframe for tracepoint %d",
		   (int) *num);
      select_next_frame (pkt, [&] (CORE_ADDR, int tpnum) {
	// Only the low 16 bits of each number are compared, so 0x10001 also matches tracepoint 1.
	return (uint16_t) tpnum == (uint16_t) *num;
      });
    }
  else
    select_frame_number (pkt, sel);
}

/* Queries.  */

void
handle_qTStatus (packet_context &pkt)
{
  reply_text (pkt, trace_status (server_tracing ()));
}

void
handle_qTP (packet_context &pkt)
{
  std::vector<std::string_view> f
    = split_fields (packet_argument (pkt, "qTP:"), ':');
  std::optional<tracepoint_key> key
    = f.size () == 2 ? parse_key (f[0], f[1]) : std::nullopt;
  if (!key.has_value ())
    return reply_error (pkt);
  tracepoint *tp = find_tracepoint (server_tracing (), *key);
  if (tp == nullptr)
    {
      trace_debug ("Tracepoint error: tracepoint %d at 0x%s not found",
		   key->number, paddress (key->address));
      return reply_error (pkt);
    }
  // Hit count and frame usage are sent in decimal, each converted to unsigned long.
  snprintf (pkt.buf, PBUFSIZ, "V%lu:%lu", (unsigned long) tp->hit_count,
	    (unsigned long) tp->traceframe_usage);
}

void
reply_listing (packet_context &pkt, const std::optional<std::string> &line)
{
  // When there is nothing more to list, "l" ends the listing.
  reply_text (pkt, line.value_or ("l"));
}

void
handle_qTfP (packet_context &pkt)
{
  reply_listing (pkt, first_definition_piece (server_tracing ()));
}

void
handle_qTsP (packet_context &pkt)
{
  reply_listing (pkt, next_definition_piece (server_tracing ()));
}

void
handle_qTfV (packet_context &pkt)
{
  reply_listing (pkt, first_variable_line (server_tracing ()));
}

void
handle_qTsV (packet_context &pkt)
{
  reply_listing (pkt, next_variable_line (server_tracing ()));
}

void
handle_qTV (packet_context &pkt)
{
  std::optional<ULONGEST> num
    = parse_hex_field (packet_argument (pkt, "qTV:"), INT_MAX);
  if (!num.has_value ())
    return reply_error (pkt);
  tracing_state &state = server_tracing ();
  std::optional<LONGEST> value;
  // With a frame selected, the variable's value comes from that frame; without one, the live value
  // is read only while tracing or after a run has stopped, else "U".
  if (pkt.session.current_traceframe >= 0)
    value = traceframe_read_tsv (state, pkt.session.current_traceframe,
				 (int) *num, frame_regs_size ());
  else if (state.tracing || state.stop_reason != "tnotrun")
    value = get_trace_state_variable_value (state, (int) *num);
  if (!value.has_value ())
    reply_text (pkt, "U");
  else
    snprintf (pkt.buf, PBUFSIZ, "V%s", phex_nz (*value, 8));
}

// OFFSET ',' LENGTH
void
handle_qTBuffer (packet_context &pkt)
{
  std::vector<std::string_view> f
    = split_fields (packet_argument (pkt, "qTBuffer:"), ',');
  std::optional<ULONGEST> offset
    = f.size () == 2 ? parse_hex_field (f[0]) : std::nullopt;
  std::optional<ULONGEST> length
    = f.size () == 2 ? parse_hex_field (f[1]) : std::nullopt;
  if (!offset.has_value () || !length.has_value ())
    return reply_error (pkt);
  trace_debug ("Want to get trace buffer, %d bytes at offset 0x%s",
	       (int) std::min<ULONGEST> (*length, INT_MAX),
	       phex_nz (*offset, 8));
  std::vector<vesk_byte> bytes;
  // The offset is clamped to one past the largest buffer size and the length to one chunk before
  // the read, so huge requests stay within known bounds.
  switch (server_tracing ().buffer.read_raw (
	    std::min<ULONGEST> (*offset, max_trace_buffer_size + 1),
	    std::min<ULONGEST> (*length, max_trace_buffer_chunk), bytes))
    {
    // Reading exactly at the end of the data is answered "l"; reading past it is an error.
    case trace_chunk_status::at_end:
      return reply_text (pkt, "l");
    case trace_chunk_status::beyond_end:
      return reply_error (pkt);
    case trace_chunk_status::data:
      // Each byte becomes two hex digits, so the reply is twice the chunk's length.
      bin2hex (bytes.data (), pkt.buf, (int) bytes.size ());
      return;
    }
}

// The markers live in the agent.
void
handle_static_markers (packet_context &pkt)
{
  tracing_state &state = server_tracing ();
  // The agent must be loaded and built with static tracing; each missing condition has its own
  // error text.
  if (!state.agent_loaded ())
    reply_error_text (pkt, agent_not_loaded_reply);
  else if (!state.agent->static_tracing ())
    reply_error_text (pkt, no_static_tracing_reply);
  else
    // Only the agent can list them, through its command channel, which
    // the server does not drive yet.
    reply_error (pkt);
}

void
handle_qTMinFTPILen (packet_context &pkt)
{
  // Without a current thread the length is 0 and the target is not asked.
  int len = current_thread != nullptr
	      ? the_target->get_min_fast_tracepoint_insn_len ()
	      : 0;
  // The length is sent in hex.
  snprintf (pkt.buf, PBUFSIZ, "%x", len);
}

// serve_packet matches each entry against the packet either by its whole name (exact) or by the
// start of it (prefix).
const packet_entry trace_set_packets[] = {
  { "QTinit", exact, true, nullptr, handle_QTinit },
  { "QTDP:", prefix, false, nullptr, handle_QTDP },
  { "QTDPsrc:", prefix, false, nullptr, handle_QTDPsrc },
  { "QTEnable:", prefix, false, nullptr, handle_QTEnable },
  { "QTDisable:", prefix, false, nullptr, handle_QTDisable },
  { "QTDV:", prefix, false, nullptr, handle_QTDV },
  { "QTro", prefix, false, nullptr, handle_QTro },
  { "QTStart", exact, true, nullptr, handle_QTStart },
  { "QTStop", exact, false, nullptr, handle_QTStop },
  { "QTDisconnected:", prefix, false, nullptr, handle_QTDisconnected },
  { "QTFrame:", prefix, false, nullptr, handle_QTFrame },
  { "QTBuffer:circular:", prefix, false, nullptr, handle_QTBuffer_circular },
  { "QTBuffer:size:", prefix, false, nullptr, handle_QTBuffer_size },
  { "QTNotes:", prefix, false, nullptr, handle_QTNotes },
};

const packet_entry trace_query_packets[] = {
  { "qTStatus", exact, false, nullptr, handle_qTStatus },
  { "qTP:", prefix, false, nullptr, handle_qTP },
  { "qTfP", exact, false, nullptr, handle_qTfP },
  { "qTsP", exact, false, nullptr, handle_qTsP },
  { "qTfV", exact, false, nullptr, handle_qTfV },
  { "qTsV", exact, false, nullptr, handle_qTsV },
  { "qTV:", prefix, false, nullptr, handle_qTV },
  { "qTBuffer:", prefix, false, nullptr, handle_qTBuffer },
  { "qTfSTM", exact, false, nullptr, handle_static_markers },
  { "qTsSTM", exact, false, nullptr, handle_static_markers },
  { "qTSTMat:", prefix, false, nullptr, handle_static_markers },
  { "qTMinFTPILen", exact, false, nullptr, handle_qTMinFTPILen },
};

} // namespace

// Every "QT" setting reaches its handler through the table above.
void
handle_trace_set (packet_context &pkt)
{
  serve_packet (trace_set_packets, pkt);
}

// Every "qT" query reaches its handler through the table above.
void
handle_trace_query (packet_context &pkt)
{
  serve_packet (trace_query_packets, pkt);
}
