// The trace buffer: one byte ring of trace frames, each a 6-byte header
// (tracepoint number as int16, data size as uint32) and typed blocks, with
// the end marker (a header of zeros) always just after the newest frame.
// Collection builds frames here; the trace packets find frames, read them
// back and hand out the raw bytes; the upload moves the in-process agent's
// finished frames (same format, a ring in the debugged process) in.
//
// Positions are offsets into the storage, never pointers, so that
// resizing cannot leave one dangling.  Every walk over frames and blocks is
// bounded by the sizes this ring itself recorded, never by a block's own
// length field alone: frames from the debugged process pass through here.
#ifndef VESKSTUB_TRACE_BUFFER_H
#define VESKSTUB_TRACE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesklib/common-types.h"

constexpr size_t traceframe_header_size = 6;
constexpr size_t default_trace_buffer_size = 5242880;
// "QTBuffer:size:" refuses anything larger: the server's own memory is
// what a trace buffer costs, and the debugger's wish must not end it.
constexpr size_t max_trace_buffer_size = 0x4000000;
// The most raw bytes one "qTBuffer" reply carries (hex doubles them).
constexpr size_t max_trace_buffer_chunk = 9208;

// A debug line of the tracing modules (general debugging), with its
// newline.
void trace_debug (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));

// A frame being built: where its header lies and whose it is.
struct traceframe
{
  size_t at = 0;
  int tpnum = 0;
};

// One block of a frame: its type letter and the bytes after the letter.
struct trace_block
{
  char type;
  std::span<const vesk_byte> body;
};

// Visits blocks in order; false ends the walk.
using trace_block_visitor = std::function<bool (const trace_block &)>;

// Walks the blocks laid out in PIECES (a frame's data, in at most two
// pieces when it wraps), where an 'R' block holds REGS_SIZE register bytes.
// A block never spans two pieces.  The walk stops at the first block whose
// type is unknown or whose size does not fit what is left; returns true
// when it consumed the data exactly.
bool walk_trace_blocks (std::span<const std::span<const vesk_byte>> pieces,
			size_t regs_size, const trace_block_visitor &visit);

// The result of a raw read ("qTBuffer").
enum class trace_chunk_status
{
  data,
  at_end,
  beyond_end,
};

class trace_buffer
{
public:
  explicit trace_buffer (size_t size = default_trace_buffer_size);

  // SIZE usable bytes, cleared.  The storage is allocated before the old
  // one goes, so a failed allocation (it raises) leaves the buffer whole.
  void resize (size_t size);
  // No frames; the counters start again.
  void clear ();

  bool circular = false;

  size_t size () const { return m_hi; }
  size_t free_space () const;
  // Bytes from the oldest frame on, as "qTBuffer" counts them.
  size_t used () const { return m_hi - free_space (); }
  uint32_t frame_count () const { return m_write_count - m_read_count; }
  int frames_created () const { return m_frames_created; }

  /* Building.  */

  // A new frame for tracepoint TPNUM; none when there is no room.
  std::optional<traceframe> add_frame (int tpnum);
  // N bytes of FRAME's data (the caller writes the block's type letter
  // and payload); null when there is no room.  In circular mode older
  // frames make room, but never FRAME itself.
  vesk_byte *add_block (traceframe &frame, size_t n);
  void finish_frame (const traceframe &frame);
  // Allocates N bytes, with room for the end marker after them; none
  // when they do not fit.  BUILDING is the frame being built, which
  // discarding must spare.
  std::optional<size_t> allocate (size_t n,
				  std::optional<size_t> building = {});

  /* Frames, by number: 0 is the oldest in the buffer.  */

  // Where frame N lies; none when it does not exist.
  std::optional<size_t> find_frame (int n) const;
  int frame_tpnum (size_t at) const;
  uint32_t frame_data_size (size_t at) const;
  // Walks frame AT's blocks (see walk_trace_blocks).
  bool walk_frame (size_t at, size_t regs_size,
		   const trace_block_visitor &visit) const;

  /* Raw bytes.  */

  // Up to LEN (at most max_trace_buffer_chunk) bytes at OFFSET from the
  // oldest frame, appended to OUT.
  trace_chunk_status read_raw (size_t offset, size_t len,
			       std::vector<vesk_byte> &out) const;

  // The ring's cursors as offsets, for the debug lines.
  std::string describe () const;

private:
  uint16_t read_u16 (size_t at) const;
  uint32_t read_u32 (size_t at) const;
  void write_header (size_t at, int tpnum, uint32_t data_size);
  void write_end_marker ();
  // The frame after the one at AT.
  size_t next_frame (size_t at) const;
  // The offset AT, moved back to the bottom once it reaches the wrap.
  size_t unwrapped (size_t at) const;
  bool discard_oldest (std::optional<size_t> building);
  std::optional<size_t> take (size_t n);

  // At least traceframe_header_size bytes, however small the size: the
  // end marker always has room.
  std::vector<vesk_byte> m_storage;
  // The usable area is [0, m_hi).
  size_t m_hi = 0;
  size_t m_start = 0;
  size_t m_free = 0;
  size_t m_end_free = 0;
  size_t m_wrap = 0;
  uint32_t m_write_count = 0;
  uint32_t m_read_count = 0;
  int m_frames_created = 0;
};

/* The in-process agent's ring.  */

// The agent's variables that describe its ring, by their addresses in the
// debugged process.
struct agent_trace_symbols
{
  CORE_ADDR trace_buffer_lo = 0;
  CORE_ADDR trace_buffer_hi = 0;
  CORE_ADDR trace_buffer_ctrl = 0;
  CORE_ADDR trace_buffer_ctrl_curr = 0;
  CORE_ADDR traceframe_read_count = 0;
  CORE_ADDR traceframe_write_count = 0;
  CORE_ADDR traceframes_created = 0;
  CORE_ADDR trace_buffer_is_full = 0;
};

// What the upload needs of the debugged process: its memory, the agent's
// symbols, and a way to hold its allocator still (a breakpoint on
// about_to_request_buffer_space) while the server moves frames.
class agent_trace_memory
{
public:
  virtual ~agent_trace_memory () = default;
  // True when all LEN bytes were moved.
  virtual bool read (CORE_ADDR addr, vesk_byte *buf, size_t len) = 0;
  virtual bool write (CORE_ADDR addr, const vesk_byte *buf, size_t len) = 0;
  virtual const agent_trace_symbols &symbols () const = 0;
  virtual void hold_allocations () = 0;
  virtual void release_allocations () = 0;
};

struct upload_result
{
  uint32_t uploaded = 0;
  // A frame did not fit the server's buffer.
  bool buffer_full = false;
  // The agent's ring held something impossible and was emptied.
  bool agent_reset = false;
};

// Moves the agent's finished frames into RING (with the debugged threads
// stopped).  KNOWN_TPNUM tells which tracepoint numbers exist; REGS_SIZE
// is the register block size frames were collected with.  What the agent's
// ring holds is checked before it is believed; a mismatch warns and resets
// the agent's ring.  Raises when the agent's memory cannot be read.
upload_result upload_agent_frames (trace_buffer &ring,
				   agent_trace_memory &agent,
				   const std::function<bool (int)> &known_tpnum,
				   size_t regs_size);

// Empties the agent's ring: control record 0 covering the whole ring,
// token and counters 0, the end marker at the bottom.  False when a write
// failed.
bool reset_agent_trace_buffer (agent_trace_memory &agent);

#endif
