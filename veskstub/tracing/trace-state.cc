// What the front end asks of the tracing module, answered from the
// server's tracing state.
#include "veskstub/tracing/trace-state.h"

#include <algorithm>
#include <cstring>

#include "vesklib/print-utils.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/tracing/tracepoints.h"

namespace
{

// The register block size of the frames: the current process's.
size_t
frame_regs_size ()
{
  // With no current thread the size is 0; callers hand this value to the frame walks as the size
  // of an 'R' block.
  if (current_thread == nullptr)
    return 0;
  return get_thread_process (current_thread)->tdesc->registers_size;
}

} // namespace

bool
tracing_active ()
{
  return server_tracing ().tracing;
}

bool
disconnected_tracing_enabled ()
{
  return server_tracing ().disconnected_tracing;
}

void
look_up_tracing_symbols ()
{
  in_process_agent *agent = server_tracing ().agent;
  if (agent != nullptr)
    agent->look_up_symbols ();
}

void
stop_tracing (bool debugger_gone)
{
  stop_tracing (server_tracing (), debugger_gone);
}

int
traceframe_read_mem (int tfnum, CORE_ADDR addr, unsigned char *buf,
		     ULONGEST length, ULONGEST *nbytes)
{
  trace_debug ("traceframe_read_mem");
  const trace_buffer &ring = server_tracing ().buffer;
  // A frame number that is not in the buffer gives 1 and leaves *NBYTES at 0.
  std::optional<size_t> at = ring.find_frame (tfnum);
  *nbytes = 0;
  if (!at.has_value ())
    {
      trace_debug ("traceframe %d not found", tfnum);
      return 1;
    }
  bool found = false;
  // The walk goes on while the callback returns true; returning false stops it at the first 'M'
  // block that covers ADDR.
  ring.walk_frame (*at, frame_regs_size (), [&] (const trace_block &b) {
    if (b.type != 'M')
      return true;
    uint64_t start;
    uint16_t len;
    // An 'M' block body is an 8-byte start address, a 2-byte length, and then the bytes themselves
    // from offset 10.
    memcpy (&start, b.body.data (), 8);
    memcpy (&len, b.body.data () + 8, 2);
    trace_debug ("traceframe %d has %d bytes at %s", tfnum, (int) len,
		 paddress (start));
    // Because ADDR is checked against START first, the unsigned difference cannot wrap. For
    // example, a block at 0x1000 holding 16 bytes covers addresses 0x1000 through 0x100f.
    if (addr < start || addr - start >= len)
      return true;
    // The rest of this block only; the debugger asks again for more.
    ULONGEST n = std::min<ULONGEST> (length, len - (addr - start));
    // Continuing that example, ADDR 0x1004 with LENGTH 100 copies min(100, 16 - 4) = 12 bytes,
    // read from body offset 10 + 4.
    memcpy (buf, b.body.data () + 10 + (addr - start), n);
    *nbytes = n;
    found = true;
    return false;
  });
  if (!found)
    trace_debug ("traceframe %d has no memory data for the desired region",
		 tfnum);
  // A frame that exists but holds no block covering ADDR still gives 0, with *NBYTES at 0.
  return 0;
}

int
fetch_traceframe_registers (int tfnum, regcache *regs, int)
{
  tracing_state &state = server_tracing ();
  std::optional<size_t> at = state.buffer.find_frame (tfnum);
  if (!at.has_value ())
    {
      trace_debug ("traceframe %d not found", tfnum);
      return 1;
    }
  bool found = false;
  // The size given to the walk comes from the regcache's own target description, not from the
  // current process.
  state.buffer.walk_frame (*at, regs->tdesc->registers_size,
			   [&] (const trace_block &b) {
			     if (b.type != 'R')
			       return true;
			     supply_regblock (regs, b.body.data ());
			     found = true;
			     return false;
			   });
  if (found)
    return 0;
  // Only where the frame was made is known.
  trace_debug ("traceframe %d has no register data", tfnum);
  // With no 'R' block, supply_regblock is given no block, and the only value written is the PC,
  // set to the frame's tracepoint address when that tracepoint is still defined.
  supply_regblock (regs, nullptr);
  tracepoint *tp
    = find_tracepoint_by_number (state, state.buffer.frame_tpnum (*at));
  if (tp != nullptr)
    regcache_write_pc (regs, tp->address);
  return 0;
}

std::optional<std::string>
traceframe_info_document (int tfnum)
{
  return traceframe_info (server_tracing (), tfnum, frame_regs_size ());
}

bool
in_readonly_region (CORE_ADDR addr, ULONGEST length)
{
  // A zero-length range never counts as read-only.
  if (length == 0)
    return false;
  const auto &regions = server_tracing ().readonly_regions;
  return std::any_of (regions.begin (), regions.end (),
		      [&] (const readonly_region &r) {
			// The range must start and end inside one region. The last test rejects a range whose
			// last byte would wrap past the top of the address space.
			return r.start <= addr && addr + (length - 1) <= r.end
			       && addr + (length - 1) >= addr;
		      });
}
