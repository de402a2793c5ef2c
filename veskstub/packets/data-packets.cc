// Registers ("g", "G", "p", "P") and memory ("m", "x", "M", "X") of the
// general thread, or of the selected trace frame while the debugger looks
// at one.
#include <cctype>
#include <cstring>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/codecs/memory-requests.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/tracing/trace-state.h"

namespace
{

bool
trace_frame_selected (const debugger_session &session)
{
  return session.current_traceframe >= 0;
}

// The register text of a whole block must fit the reply buffer.
void
check_register_text_fits (const target_desc *tdesc)
{
  if (2 * (size_t) tdesc->registers_size > PBUFSIZ)
    error (_("Register block of %d bytes does not fit a packet"),
	   tdesc->registers_size);
}

// 0 when all LEN bytes at ADDR were read through the general thread.
int
read_live_memory (ptid_t &general_thread, CORE_ADDR addr, unsigned char *buf,
		  unsigned int len)
{
  scoped_memory_access access (general_thread);
  if (!access.ready () || !select_general_thread (general_thread))
    return -1;
  return read_inferior_memory (addr, buf, (int) len);
}

int
write_live_memory (ptid_t &general_thread, CORE_ADDR addr,
		   const unsigned char *buf, unsigned int len)
{
  scoped_memory_access access (general_thread);
  if (!access.ready () || !select_general_thread (general_thread))
    return -1;
  return target_write_memory (addr, buf, len);
}

// TEXT (LEN characters) is the hex text of exactly BYTES bytes.
bool
register_text_is_hex (const char *text, int len, int bytes)
{
  if (len != 2 * bytes)
    return false;
  for (int i = 0; i < len; i++)
    if (!isxdigit ((unsigned char) text[i]))
      return false;
  return true;
}

void
reply_bytes (packet_context &pkt, const unsigned char *bytes, size_t len)
{
  bin2hex (bytes, pkt.buf, (int) len);
}

} // namespace

namespace
{

// The registers the debugger looks at: the selected trace frame's (kept in
// FRAME_REGS) or the general thread's; null when there are none.
regcache *
shown_registers (const debugger_session &session, regcache_up &frame_regs)
{
  if (trace_frame_selected (session))
    {
      thread_info *thread = find_thread_ptid (session.general_thread);
      if (thread == nullptr)
	thread = get_first_thread ();
      frame_regs = new_register_cache (get_thread_process (thread)->tdesc);
      if (fetch_traceframe_registers (session.current_traceframe,
				      frame_regs.get (), -1) != 0)
	return nullptr;
      return frame_regs.get ();
    }
  if (!select_general_thread (session.general_thread))
    return nullptr;
  return get_thread_regcache (current_thread, 1);
}

// The layout "g" and "G" use for the current process: the description the
// debugger read, or the process's own when it read none.  They differ once
// a thread changed its vector length; the debugger then still parses the
// block it knows, and reads the resized registers with "p".
const target_desc *
described_layout (const debugger_session &session)
{
  const target_desc *read
    = described_description (session, current_process ()->pid);
  return read != nullptr ? read : current_process ()->tdesc;
}

// The register number that starts TEXT, when the cache REGS has it.
bool
parse_register_number (const regcache *regs, const char *text, int *regno,
		       const char **end)
{
  ULONGEST n;
  *end = unpack_varlen_hex (text, &n);
  if (*end == text || n >= regs->tdesc->reg_defs.size ()
      || register_size (regs->tdesc, (int) n) == 0)
    return false;
  *regno = (int) n;
  return true;
}

} // namespace

void
handle_read_registers (packet_context &pkt)
{
  regcache_up frame_regs;
  regcache *regs = shown_registers (pkt.session, frame_regs);
  if (regs == nullptr)
    {
      reply_error (pkt);
      return;
    }
  const target_desc *layout
    = frame_regs != nullptr ? regs->tdesc : described_layout (pkt.session);
  check_register_text_fits (layout);
  registers_to_string (regs, pkt.buf, layout);
}

void
handle_write_registers (packet_context &pkt)
{
  // A trace frame is history: its registers cannot be changed.
  if (trace_frame_selected (pkt.session)
      || !select_general_thread (pkt.session.general_thread))
    {
      reply_error (pkt);
      return;
    }
  regcache *regs = get_thread_regcache (current_thread, 1);
  const target_desc *layout = described_layout (pkt.session);
  // A block of another size or with a non-hex digit would leave the
  // registers half written: refuse it and change nothing.
  if (!register_text_is_hex (pkt.buf + 1, pkt.len - 1,
			     register_cache_size (layout)))
    {
      reply_error (pkt);
      return;
    }
  registers_from_string (regs, pkt.buf + 1, layout);
  reply_ok (pkt);
}

void
handle_read_register (packet_context &pkt)
{
  regcache_up frame_regs;
  regcache *regs = shown_registers (pkt.session, frame_regs);
  int regno;
  const char *end;
  if (regs == nullptr || !parse_register_number (regs, pkt.buf + 1, &regno, &end)
      || *end != '\0')
    {
      reply_error (pkt);
      return;
    }
  // Always the thread's current size, which may differ from the one of
  // the description the debugger read.
  int size = register_size (regs->tdesc, regno);
  if (regs->get_register_status (regno) == REG_VALID)
    collect_register_as_string (regs, regno, pkt.buf);
  else
    {
      memset (pkt.buf, 'x', size * 2);
      pkt.buf[size * 2] = '\0';
    }
}

void
handle_write_register (packet_context &pkt)
{
  if (trace_frame_selected (pkt.session)
      || !select_general_thread (pkt.session.general_thread))
    {
      reply_error (pkt);
      return;
    }
  regcache *regs = get_thread_regcache (current_thread, 1);
  int regno;
  const char *value;
  if (!parse_register_number (regs, pkt.buf + 1, &regno, &value)
      || *value != '=')
    {
      reply_error (pkt);
      return;
    }
  value++;
  int size = register_size (regs->tdesc, regno);
  if (!register_text_is_hex (value, (int) strlen (value), size))
    {
      reply_error (pkt);
      return;
    }
  std::vector<unsigned char> bytes (size);
  hex2bin (value, bytes.data (), size);
  supply_register (regs, regno, bytes.data ());
  reply_ok (pkt);
}

int
read_memory_for_debugger (debugger_session &session, CORE_ADDR addr,
			  unsigned char *buf, unsigned int len)
{
  int frame = session.current_traceframe;
  if (trace_frame_selected (session))
    {
      ULONGEST nbytes = 0;
      if (traceframe_read_mem (frame, addr, buf, len, &nbytes) != 0)
	return -1;
      if (nbytes > 0)
	return (int) nbytes;
      // The frame did not collect these bytes; read-only contents are the
      // same now as when it was recorded.
      if (!in_readonly_region (addr, len))
	return -1;
    }

  if (read_live_memory (session.general_thread, addr, buf, len) != 0)
    return -1;
  return (int) len;
}

void
handle_read_memory (packet_context &pkt)
{
  memory_read_request req = decode_memory_read (pkt.buf + 1);
  unsigned char *mem = run_state ().mem_buf.get ();
  int nbytes = read_memory_for_debugger (pkt.session, req.addr, mem, req.len);
  if (nbytes < 0)
    reply_error (pkt);
  else
    reply_bytes (pkt, mem, nbytes);
}

void
handle_read_memory_binary (packet_context &pkt)
{
  memory_read_request req = decode_memory_read (pkt.buf + 1);
  // LLDB asks "x0,0" to learn whether the packet is served.
  if (req.len == 0)
    {
      reply_ok (pkt);
      return;
    }
  unsigned char *mem = run_state ().mem_buf.get ();
  int nbytes = read_memory_for_debugger (pkt.session, req.addr, mem, req.len);
  if (nbytes <= 0)
    {
      reply_error (pkt);
      return;
    }
  // As many bytes as fit escaped; the debugger asks again for the rest.
  int sent;
  pkt.reply_len = remote_escape_output (mem, nbytes, 1, (vesk_byte *) pkt.buf,
					&sent, PBUFSIZ);
}

void
handle_write_memory (packet_context &pkt)
{
  unsigned char *mem = run_state ().mem_buf.get ();
  CORE_ADDR addr;
  unsigned int len;
  if (!decode_memory_write (pkt.buf, pkt.len, mem, PBUFSIZ, &addr, &len)
      || trace_frame_selected (pkt.session)
      || write_live_memory (pkt.session.general_thread, addr, mem, len) != 0)
    reply_error (pkt);
  else
    reply_ok (pkt);
}
