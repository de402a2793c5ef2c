// The server's trace ring, the block walk every reader shares, and the
// upload of the in-process agent's frames.
#include "veskstub/tracing/trace-buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "veskstub/common/debug.h"

// Does nothing unless the host's debug switch is on, so the formatting cost is paid only when
// tracing is being debugged; each message gets its own line.
void
trace_debug (const char *fmt, ...)
{
  if (debug_config ().debug == 0)
    return;
  va_list args;
  va_start (args, fmt);
  std::string line = string_vprintf (fmt, args);
  va_end (args);
  debug_printf ("%s\n", line.c_str ());
}

namespace
{

// Copies through memcpy, so the field may sit at any alignment inside a block; the value is in
// host byte order, as the blocks were written.
uint16_t
load_u16 (const vesk_byte *at)
{
  uint16_t v;
  memcpy (&v, at, sizeof v);
  return v;
}

// The payload size of a block of TYPE, given the bytes after its letter;
// none for an unknown type or a length field that is not all there.
std::optional<size_t>
block_body_size (char type, std::span<const vesk_byte> after, size_t regs_size)
{
  switch (type)
    {
    case 'R':
      return regs_size;
    case 'M':
      // Address (8) and length (2), then the bytes.
      if (after.size () < 10)
	return {};
      // The length field counts only the copied bytes, so an 'M' block recording 5 bytes has a
      // body of 10 + 5 = 15 bytes after its letter.
      return 10 + size_t (load_u16 (after.data () + 8));
    case 'V':
      return 12;
    case 'S':
      if (after.size () < 2)
	return {};
      return 2 + size_t (load_u16 (after.data ()));
    default:
      return {};
    }
}

} // namespace

bool
walk_trace_blocks (std::span<const std::span<const vesk_byte>> pieces,
		   size_t regs_size, const trace_block_visitor &visit)
{
  // Each piece is walked on its own: a block is never joined across two pieces, so a block that
  // crosses from one piece into the next makes the walk fail.
  for (std::span<const vesk_byte> piece : pieces)
    for (size_t pos = 0; pos < piece.size ();)
      {
	char type = (char) piece[pos];
	std::span<const vesk_byte> after = piece.subspan (pos + 1);
	std::optional<size_t> body = block_body_size (type, after, regs_size);
	if (!body.has_value ())
	  {
	    trace_debug ("traceframe has unknown block type 0x%x",
			 (unsigned) (vesk_byte) type);
	    return false;
	  }
	// The length a block claims is believed only inside the data the
	// frame records.
	if (*body > after.size ())
	  {
	    trace_debug ("traceframe block '%c' of %zu bytes overruns its "
			 "frame", type, *body);
	    return false;
	  }
	// A visitor that returns false ends the walk early, and that still counts as a good walk; only
	// a malformed block gives false.
	if (!visit (trace_block { type, after.first (*body) }))
	  return true;
	pos += 1 + *body;
      }
  return true;
}

/* The server's ring.  */

trace_buffer::trace_buffer (size_t size)
{
  resize (size);
}

void
trace_buffer::resize (size_t size)
{
  // The storage is never smaller than one header, so an end marker can be written even for a
  // zero-byte ring, while m_hi keeps the size that was asked for.
  std::vector<vesk_byte> storage (std::max (size, traceframe_header_size));
  m_storage.swap (storage);
  m_hi = size;
  clear ();
}

void
trace_buffer::clear ()
{
  m_start = m_free = 0;
  // An empty ring: nothing stored, every byte up to m_hi free, and no wrap (the wrap point sits at
  // the top).
  m_end_free = m_wrap = m_hi;
  write_end_marker ();
  m_write_count = m_read_count = 0;
  m_frames_created = 0;
}

size_t
trace_buffer::free_space () const
{
  // When the free area wraps it is the top part plus the bottom part; with hi 100, free 80 and
  // end_free 20 that is 20 + 20 = 40 bytes.
  if (m_free <= m_end_free)
    return m_end_free - m_free;
  return m_end_free + (m_hi - m_free);
}

uint16_t
trace_buffer::read_u16 (size_t at) const
{
  return load_u16 (&m_storage[at]);
}

uint32_t
trace_buffer::read_u32 (size_t at) const
{
  uint32_t v;
  memcpy (&v, &m_storage[at], sizeof v);
  return v;
}

void
trace_buffer::write_header (size_t at, int tpnum, uint32_t data_size)
{
  // The tracepoint number is cut to 16 bits and the data size follows it at offset 2, in host byte
  // order, the same layout the agent's ring uses.
  int16_t num = (int16_t) tpnum;
  memcpy (&m_storage[at], &num, 2);
  memcpy (&m_storage[at + 2], &data_size, 4);
}

void
trace_buffer::write_end_marker ()
{
  // A header whose tracepoint number is zero marks the end of the stored frames; discard_oldest
  // stops on it.
  write_header (m_free, 0, 0);
}

std::string
trace_buffer::describe () const
{
  return string_printf ("start=%d free=%d endfree=%d wrap=%d hi=%d",
			(int) m_start, (int) m_free, (int) m_end_free,
			(int) m_wrap, (int) m_hi);
}

size_t
trace_buffer::unwrapped (size_t at) const
{
  // Positions at or past the wrap point go on at the bottom: with the wrap at 90, position 95 is
  // really 5.
  return at >= m_wrap ? at - m_wrap : at;
}

size_t
trace_buffer::next_frame (size_t at) const
{
  return unwrapped (at + traceframe_header_size + frame_data_size (at));
}

int
trace_buffer::frame_tpnum (size_t at) const
{
  // Read back as signed, matching the 16-bit cut made in write_header.
  return (int16_t) read_u16 (at);
}

uint32_t
trace_buffer::frame_data_size (size_t at) const
{
  return read_u32 (at + 2);
}

std::optional<size_t>
trace_buffer::take (size_t n)
{
  // allocate has already checked that n bytes and one header fit here, so the end marker after the
  // new bytes stays inside the ring.
  size_t at = m_free;
  m_free += n;
  write_end_marker ();
  trace_debug ("Allocated %d bytes", (int) n);
  trace_debug ("Trace buffer [%d] %s", 0, describe ().c_str ());
  return at;
}

bool
trace_buffer::discard_oldest (std::optional<size_t> building)
{
  // The frame being built is the newest: discarding it as the oldest
  // would leave its blocks written over a freed header.
  if (building.has_value () && m_start == *building)
    {
      trace_debug ("Only the frame being built is left, not discarding it");
      return false;
    }
  if (frame_count () == 0 || frame_tpnum (m_start) == 0)
    {
      trace_debug ("No traceframes to discard");
      return false;
    }
  // Only finished frames are counted in m_write_count, and a frame still being built is never
  // discarded, so this count always belongs to a finished frame.
  m_write_count--;
  size_t next = next_frame (m_start);
  // A next frame below the old start means the discarded frame ran across the wrap, so nothing is
  // left above the wrap point and the wrap is lifted.
  if (next < m_start)
    {
      trace_debug ("Discarding past the wraparound");
      m_wrap = m_hi;
    }
  // The freed space now ends where the new oldest frame begins.
  m_start = m_end_free = next;
  trace_debug ("Discarded a traceframe\nTrace buffer [%d], %s", 0,
	       describe ().c_str ());
  // With the last frame gone the whole ring is free again, not the
  // nothing that end_free == free would otherwise say.
  if (frame_count () == 0 && !building.has_value ())
    {
      m_start = m_free = 0;
      m_end_free = m_wrap = m_hi;
      write_end_marker ();
    }
  return true;
}

std::optional<size_t>
trace_buffer::allocate (size_t n, std::optional<size_t> building)
{
  trace_debug ("Want to allocate %ld+%ld bytes in trace buffer", (long) n,
	       (long) traceframe_header_size);
  trace_debug ("Trace buffer [%d] %s", 0, describe ().c_str ());
  // What can never fit is refused before any frame is discarded for it.
  if (n > m_hi || m_hi - n < traceframe_header_size)
    {
      trace_debug ("Not enough space in the trace buffer");
      return {};
    }
  // Each pass of the loop tries the free space as it is and, in a circular ring, discards the
  // oldest frame and tries again; wrapped_here records a wrap made by this call so that it can be
  // undone on failure.
  bool wrapped_here = false;
  for (;;)
    {
      // The free area runs from m_free up to the top and on from the bottom up to m_end_free; a
      // block is never split, so it goes either all above or all below.
      if (m_end_free < m_free)
	{
	  if (m_free + n + traceframe_header_size <= m_hi)
	    return take (n);
	  trace_debug ("Upper part too small, setting wraparound");
	  // Say hi is 100, free 90 and n plus the header 16: the top cannot hold it, so the ring wraps
	  // at 90 and the bottom part is tried next.
	  m_wrap = m_free;
	  m_free = 0;
	  wrapped_here = true;
	}
      // The room for n bytes includes one more header, so the end marker that take writes after
      // them still fits.
      if (m_free + n + traceframe_header_size <= m_end_free)
	return take (n);
      if (!circular)
	{
	  trace_debug ("Not enough space in the trace buffer");
	  return {};
	}
      trace_debug ("Need more space in the trace buffer");
      // Discarding fails when only the frame being built is left, or when there is no frame at
      // all; the loop stops then.
      if (!discard_oldest (building))
	break;
    }
  // The end marker still lies where the upper part ended: a wrap made for
  // this allocation is taken back, so that it stays just after the newest
  // frame.
  if (wrapped_here && m_wrap != m_hi)
    {
      // Moving m_free back to the old wrap point puts it on the end marker that take left there.
      m_free = m_wrap;
      m_wrap = m_hi;
    }
  return {};
}

std::optional<traceframe>
trace_buffer::add_frame (int tpnum)
{
  // A new frame passes no frame being built, so older frames, including every finished one, may be
  // discarded to make room for its header.
  std::optional<size_t> at = allocate (traceframe_header_size);
  if (!at.has_value ())
    return {};
  write_header (*at, tpnum, 0);
  return traceframe { *at, tpnum };
}

vesk_byte *
trace_buffer::add_block (traceframe &frame, size_t n)
{
  uint32_t data_size = frame_data_size (frame.at);
  // A frame's data size is 32 bits; a block that would push it past that is refused before any
  // space is taken.
  if (n > UINT32_MAX - data_size)
    return nullptr;
  // Passing the frame's position keeps its own header from being discarded while its blocks are
  // added.
  std::optional<size_t> at = allocate (n, frame.at);
  if (!at.has_value ())
    return nullptr;
  // The frame's size grows by the block; the block's bytes lie in one piece, although the frame's
  // blocks together may run across the wrap.
  write_header (frame.at, frame.tpnum, data_size + (uint32_t) n);
  return &m_storage[*at];
}

void
trace_buffer::finish_frame (const traceframe &)
{
  // A frame becomes visible to the counts only here, so a frame whose blocks failed to fit still
  // counts once it is finished.
  m_write_count++;
  m_frames_created++;
}

std::optional<size_t>
trace_buffer::find_frame (int n) const
{
  if (n < 0 || (uint32_t) n >= frame_count ())
    return {};
  size_t at = m_start;
  for (int i = 0; i < n; i++)
    {
      at = next_frame (at);
      // Stops when a header would fall outside the storage, since the sizes followed are those
      // written in the ring.
      if (at + traceframe_header_size > m_storage.size ())
	return {};
    }
  return at;
}

bool
trace_buffer::walk_frame (size_t at, size_t regs_size,
			  const trace_block_visitor &visit) const
{
  size_t data = at + traceframe_header_size;
  size_t left = frame_data_size (at);
  // The data runs up to the wrap and goes on at the bottom.
  size_t first_end = std::max (data, m_wrap);
  // Data from position 80 with the wrap at 90 and 25 bytes left gives a first piece of 10 bytes
  // (80 to 90) and a second of 15 from the bottom.
  size_t first = std::min (left, first_end - data);
  size_t second = std::min (left - first, m_hi);
  std::span<const vesk_byte> pieces[] = {
    std::span<const vesk_byte> (m_storage).subspan (data, first),
    std::span<const vesk_byte> (m_storage).first (second),
  };
  return walk_trace_blocks (pieces, regs_size, visit);
}

trace_chunk_status
trace_buffer::read_raw (size_t offset, size_t len,
			std::vector<vesk_byte> &out) const
{
  // OFFSET counts bytes from the oldest frame in storage order, so a reader can fetch the raw ring
  // in chunks; the bytes are appended to OUT.
  size_t total = used ();
  if (offset == total)
    return trace_chunk_status::at_end;
  if (offset > total)
    return trace_chunk_status::beyond_end;
  size_t n = std::min ({ len, total - offset, max_trace_buffer_chunk });
  size_t pos = m_start + offset;
  // With the start at 80, the wrap at 90 and offset 15, position 95 lies past the wrap and is read
  // from 5 in the bottom part.
  bool low = pos >= m_wrap;
  if (low)
    pos -= m_wrap;
  // Copied in two pieces around the wrap, each inside the storage.
  size_t limit = low ? m_hi : m_wrap;
  size_t first = std::min (n, limit > pos ? limit - pos : 0);
  out.insert (out.end (), m_storage.begin () + pos,
	      m_storage.begin () + pos + first);
  // Only a read that starts above the wrap can go on at the bottom; one that starts below it stops
  // at the top of the ring.
  if (!low && first < n)
    {
      size_t second = std::min (n - first, m_hi);
      out.insert (out.end (), m_storage.begin (),
		  m_storage.begin () + second);
    }
  return trace_chunk_status::data;
}

/* The agent's ring.  */

namespace
{

// Control records of the agent's ring, each four 8-byte pointers.
constexpr int agent_ctrl_records = 3;
// Each control record holds four 64-bit pointers: start, free, end_free and wrap.
constexpr size_t agent_ctrl_size = 32;
// The token keeps the current control record's index in its low 4 bits, an 11-bit commit count
// from bit 8, the previous count from bit 20 and a server flag in the top bit.
constexpr uint32_t token_index_mask = 0xf;
constexpr uint32_t token_count_mask = 0x7ff;
constexpr int token_count_shift = 8;
constexpr int token_previous_shift = 20;
constexpr uint32_t token_by_server = 0x80000000u;

// Copied byte for byte from and to the agent's control record, so its four fields must stay in
// this order and this size; the values are addresses in the agent.
struct agent_ctrl
{
  uint64_t start = 0;
  uint64_t free = 0;
  uint64_t end_free = 0;
  uint64_t wrap = 0;
};

// An impossible state of the agent's ring; it is reset, not believed.
struct agent_ring_mismatch
{
  // Thrown by check and caught only in upload_agent_frames, which then resets the agent's ring.
  std::string what;
};

template <typename T>
bool
read_value (agent_trace_memory &agent, CORE_ADDR addr, T &value)
{
  // Host byte order is assumed for the agent's values; false when the agent's memory cannot be
  // read, with VALUE left as it was.
  vesk_byte buf[sizeof (T)];
  if (!agent.read (addr, buf, sizeof buf))
    return false;
  memcpy (&value, buf, sizeof value);
  return true;
}

template <typename T>
bool
write_value (agent_trace_memory &agent, CORE_ADDR addr, T value)
{
  vesk_byte buf[sizeof (T)];
  memcpy (buf, &value, sizeof value);
  return agent.write (addr, buf, sizeof buf);
}

// Holds the agent's allocator for the time of the upload.
class allocation_hold
{
public:
  // The agent allocates no frames while this object lives, and allocations are released again
  // whichever way the upload leaves its scope.
  explicit allocation_hold (agent_trace_memory &agent) : m_agent (agent)
  {
    m_agent.hold_allocations ();
  }
  ~allocation_hold () { m_agent.release_allocations (); }
  allocation_hold (const allocation_hold &) = delete;
  allocation_hold &operator= (const allocation_hold &) = delete;

private:
  agent_trace_memory &m_agent;
};

// The agent's ring and its counters, read in and checked.
struct agent_ring
{
  agent_trace_memory &agent;
  uint64_t lo = 0;
  uint64_t hi = 0;
  // Which of the agent's control records is current, taken from the token.
  unsigned index = 0;
  agent_ctrl ctrl;
  uint32_t write_count = 0;
  uint32_t read_count = 0;

  std::string describe () const
  {
    return string_printf ("start=%d free=%d endfree=%d wrap=%d hi=%d",
			  (int) (ctrl.start - lo), (int) (ctrl.free - lo),
			  (int) (ctrl.end_free - lo), (int) (ctrl.wrap - lo),
			  (int) (hi - lo));
  }
};

// A failed check leaves the frames uploaded so far in the server's ring; the rest of the agent's
// ring is reset.
void
check (bool ok, const char *what)
{
  if (!ok)
    throw agent_ring_mismatch { what };
}

CORE_ADDR
ctrl_address (const agent_trace_symbols &syms, unsigned index)
{
  // Records follow each other, so index 2 lies 64 bytes after the first record.
  return syms.trace_buffer_ctrl + index * agent_ctrl_size;
}

void
read_ctrl (agent_ring &ring)
{
  const agent_trace_symbols &syms = ring.agent.symbols ();
  vesk_byte buf[agent_ctrl_size];
  if (!ring.agent.read (ctrl_address (syms, ring.index), buf, sizeof buf)
      || !read_value (ring.agent, syms.trace_buffer_lo, ring.lo)
      || !read_value (ring.agent, syms.trace_buffer_hi, ring.hi))
    error (_("Uploading: couldn't read the agent's trace buffer control"));
  memcpy (&ring.ctrl, buf, sizeof buf);
  trace_debug ("Lib: Trace buffer [%d] %s", (int) ring.index,
	       ring.describe ().c_str ());
  // The bounds are inclusive: a cursor may sit on hi, as end_free and wrap do in an empty ring.
  auto inside = [&] (uint64_t p) { return p >= ring.lo && p <= ring.hi; };
  check (ring.lo < ring.hi, "its bounds are reversed");
  check (inside (ring.ctrl.start) && inside (ring.ctrl.free)
	 && inside (ring.ctrl.end_free) && inside (ring.ctrl.wrap),
	 "a cursor lies outside it");
}

void
write_ctrl (agent_ring &ring)
{
  vesk_byte buf[agent_ctrl_size];
  memcpy (buf, &ring.ctrl, sizeof buf);
  // Written back to the same record it was read from, the one the token named.
  if (!ring.agent.write (ctrl_address (ring.agent.symbols (), ring.index),
			 buf, sizeof buf))
    error (_("Uploading: couldn't write the agent's trace buffer control"));
}

// Stamps the token so that an agent allocation in flight either sees its
// commit honoured or restarts.
void
stamp_token (agent_trace_memory &agent, unsigned &index)
{
  CORE_ADDR curr = agent.symbols ().trace_buffer_ctrl_curr;
  uint32_t prev;
  if (!read_value (agent, curr, prev))
    error (_("Uploading: couldn't read the agent's trace buffer token"));
  // A token of 0x00000301 has count 3 and index 1, so the new token is 0x80300401: server flag,
  // previous count 3, count 4 and index 1; the count goes from 0x7ff back to 0.
  uint32_t count = (prev >> token_count_shift) & token_count_mask;
  index = prev & token_index_mask;
  uint32_t next = token_by_server | (count << token_previous_shift)
		  | (((count + 1) & token_count_mask) << token_count_shift)
		  | index;
  if (!write_value (agent, curr, next))
    error (_("Uploading: couldn't write the agent's trace buffer token"));
  trace_debug ("Lib: Committed %08x -> %08x", prev, next);
  // The index is checked only after the new token is written, so the commit is stamped even when
  // the ring is then declared inconsistent.
  check (index < agent_ctrl_records, "its control index is out of range");
}

// The agent frame's data, in up to two pieces around the agent's wrap.
std::vector<vesk_byte>
read_agent_frame_data (const agent_ring &ring, uint64_t data, uint32_t size)
{
  std::vector<vesk_byte> bytes (size);
  // With the wrap at 1090, data at 1080 and 25 bytes, 10 are read up to the wrap and 15 from lo.
  uint64_t first_end = std::max (data, ring.ctrl.wrap);
  uint64_t first = std::min<uint64_t> (size, first_end - data);
  uint64_t second = size - first;
  // The size was already limited to the ring's size less a header, and this check also keeps the
  // second read inside the ring.
  check (second <= ring.hi - ring.lo, "a frame is larger than the ring");
  if ((first > 0 && !ring.agent.read (data, bytes.data (), first))
      || (second > 0
	  && !ring.agent.read (ring.lo, bytes.data () + first, second)))
    error (_("Uploading: Couldn't read traceframe data at %s\n"),
	   paddress (data));
  return bytes;
}

void
store_frame (trace_buffer &ring, int tpnum,
	     const std::vector<vesk_byte> &data, upload_result &result)
{
  // A frame that finds no room is dropped and not counted; one whose data does not fit keeps its
  // header with no blocks and is still finished.
  std::optional<traceframe> frame = ring.add_frame (tpnum);
  if (!frame.has_value ())
    {
      result.buffer_full = true;
      trace_debug ("Uploading: trace buffer is full");
      return;
    }
  vesk_byte *block = ring.add_block (*frame, data.size ());
  if (block == nullptr)
    trace_debug ("Uploading: traceframe didn't fit");
  else if (!data.empty ())
    memcpy (block, data.data (), data.size ());
  ring.finish_frame (*frame);
}

// Moves the oldest agent frame; the ring's start moves past it.
void
upload_one_frame (agent_ring &ring, trace_buffer &server,
		  const std::function<bool (int)> &known_tpnum,
		  size_t regs_size, upload_result &result)
{
  agent_ctrl &c = ring.ctrl;
  check (c.start + traceframe_header_size <= ring.hi,
	 "a frame header lies past its end");
  vesk_byte header[traceframe_header_size];
  if (!ring.agent.read (c.start, header, sizeof header))
    error (_("Uploading: couldn't read traceframe at %s\n"),
	   paddress (c.start));
  int16_t tpnum;
  uint32_t data_size;
  memcpy (&tpnum, header, 2);
  memcpy (&data_size, header + 2, 4);
  // A tracepoint number of zero is the end marker: the counters promised a frame that is not
  // there.
  check (tpnum != 0, "the end marker comes before the last frame");
  check (known_tpnum (tpnum), "a frame names an unknown tracepoint");
  check (data_size <= ring.hi - ring.lo - traceframe_header_size,
	 "a frame is larger than the ring");

  std::vector<vesk_byte> data
    = read_agent_frame_data (ring, c.start + traceframe_header_size,
			     data_size);
  std::span<const vesk_byte> pieces[] = { data };
  // The visitor accepts every block, so the walk only checks that the blocks are well formed and
  // fill no more than the frame; all checks come before store_frame, so a frame that fails one is
  // never stored.
  check (walk_trace_blocks (pieces, regs_size,
			    [] (const trace_block &) { return true; }),
	 "a frame's blocks do not fit it");
  store_frame (server, tpnum, data, result);
  result.uploaded++;

  uint64_t old_start = c.start;
  // With lo at 1000 and the wrap at 1090, a 20-byte frame at 1080 ends at 1100, which continues at
  // 1100 - 90 = 1010 in the bottom part.
  uint64_t next = c.start + traceframe_header_size + data_size;
  if (next >= c.wrap)
    next -= c.wrap - ring.lo;
  if (next < old_start)
    {
      trace_debug ("Lib: Discarding past the wraparound");
      c.wrap = ring.hi;
    }
  c.start = next;
  c.end_free = c.start;
  ring.read_count++;
  // When nothing is left the cursors go back to the empty state, the whole ring free from lo.
  if (c.start == c.free)
    {
      trace_debug ("Lib: buffer is fully empty.  Trace buffer [%d] start=%d "
		   "free=%d endfree=%d", (int) ring.index,
		   (int) (c.start - ring.lo), (int) (c.free - ring.lo),
		   (int) (c.end_free - ring.lo));
      c.start = c.free = ring.lo;
      c.end_free = c.wrap = ring.hi;
    }
  trace_debug ("Uploaded a traceframe\nLib: Trace buffer [%d] %s",
	       (int) ring.index, ring.describe ().c_str ());
}

bool
read_counts (agent_trace_memory &agent, uint32_t &write_count,
	     uint32_t &read_count)
{
  const agent_trace_symbols &syms = agent.symbols ();
  return read_value (agent, syms.traceframe_write_count, write_count)
	 && read_value (agent, syms.traceframe_read_count, read_count);
}

void
move_frames (agent_ring &ring, trace_buffer &server,
	     const std::function<bool (int)> &known_tpnum, size_t regs_size,
	     upload_result &result)
{
  stamp_token (ring.agent, ring.index);
  uint32_t w, r;
  // The counts are read again under the token, since the agent may have committed frames since the
  // unheld first read; if they cannot be read the earlier values are kept.
  if (read_counts (ring.agent, w, r))
    {
      trace_debug ("ipa_traceframe_count (blocked area): %d (w=%d, r=%d)",
		   (int) (w - r), (int) w, (int) r);
      if (w != ring.write_count || r != ring.read_count)
	trace_debug ("note that ipa_traceframe_count's parts changed");
      ring.write_count = w;
      ring.read_count = r;
    }
  read_ctrl (ring);
  // Every frame takes at least a header: no more frames than that can be
  // pending, whatever the counters say.
  uint64_t most = (ring.hi - ring.lo) / traceframe_header_size;
  // Unsigned subtraction keeps the pending count right when the 32-bit counters wrap; the bound
  // stops a corrupt count from driving the loop past the ring.
  check (ring.write_count - ring.read_count <= most,
	 "its counters claim more frames than it can hold");
  while (ring.write_count != ring.read_count)
    upload_one_frame (ring, server, known_tpnum, regs_size, result);
  // The control record goes back first, then the read count that tells the agent how many frames
  // were taken.
  write_ctrl (ring);
  if (!write_value (ring.agent, ring.agent.symbols ().traceframe_read_count,
		    ring.read_count))
    error (_("Uploading: couldn't write the agent's read count"));
  trace_debug ("Done uploading traceframes [%d]\n", (int) result.uploaded);
}

} // namespace

upload_result
upload_agent_frames (trace_buffer &server, agent_trace_memory &agent,
		     const std::function<bool (int)> &known_tpnum,
		     size_t regs_size)
{
  upload_result result;
  agent_ring ring { agent, 0, 0, 0, {}, 0, 0 };
  // An unreadable count or nothing pending returns an empty result before the agent's allocator is
  // held.
  if (!read_counts (agent, ring.write_count, ring.read_count))
    return result;
  trace_debug ("ipa_traceframe_count (racy area): %d (w=%d, r=%d)",
	       (int) (ring.write_count - ring.read_count),
	       (int) ring.write_count, (int) ring.read_count);
  if (ring.write_count == ring.read_count)
    return result;

  allocation_hold hold (agent);
  try
    {
      move_frames (ring, server, known_tpnum, regs_size, result);
    }
  catch (const agent_ring_mismatch &mismatch)
    {
      warning (_("The in-process agent's trace buffer is inconsistent (%s); "
		 "its frames are discarded"), mismatch.what.c_str ());
      // agent_reset is set even when the reset fails; uploaded still counts the frames moved
      // before the mismatch.
      result.agent_reset = true;
      if (!reset_agent_trace_buffer (agent))
	warning (_("Could not reset the in-process agent's trace buffer"));
    }
  return result;
}

bool
reset_agent_trace_buffer (agent_trace_memory &agent)
{
  const agent_trace_symbols &syms = agent.symbols ();
  uint64_t lo, hi;
  if (!read_value (agent, syms.trace_buffer_lo, lo)
      || !read_value (agent, syms.trace_buffer_hi, hi))
    return false;
  // Start and free at lo, end_free and wrap at hi: an empty ring, written to record 0, which the
  // zeroed token then names.
  agent_ctrl empty { lo, lo, hi, hi };
  vesk_byte ctrl[agent_ctrl_size];
  memcpy (ctrl, &empty, sizeof ctrl);
  // An all-zero header at lo is the end marker of the empty ring; the writes stop at the first
  // failure, and false is returned.
  const vesk_byte marker[traceframe_header_size] = {};
  return agent.write (ctrl_address (syms, 0), ctrl, sizeof ctrl)
	 && write_value (agent, syms.trace_buffer_ctrl_curr, uint32_t (0))
	 && agent.write (lo, marker, sizeof marker)
	 && write_value (agent, syms.traceframe_read_count, uint32_t (0))
	 && write_value (agent, syms.traceframe_write_count, uint32_t (0))
	 && write_value (agent, syms.traceframes_created, uint32_t (0));
}
