// Registers ("g", "G", "p", "P") and memory ("m", "x", "M", "X") of the
// general thread, or of the selected trace frame while the debugger looks
// at one.
#include <cctype>
#include <cstring>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/codecs/memory-requests.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/tracing/trace-state.h"

namespace
{

bool
trace_frame_selected ()
{
  return get_client_state ().conn.current_traceframe >= 0;
}

// The register text of a whole block must fit the reply buffer.
void
check_register_text_fits (const target_desc *tdesc)
{
  if (2 * (size_t) tdesc->registers_size > PBUFSIZ)
    error (_("Register block of %d bytes does not fit a packet"),
	   tdesc->registers_size);
}

// The general thread prepared for a memory access for as long as this
// lives; failed when the target could not prepare or no thread is left.
class live_memory_access
{
public:
  live_memory_access ()
    : m_general (get_client_state ().general_thread)
  {
    if (prepare_memory_access (m_general) != 0)
      return;
    m_prepared = true;
    m_ok = select_general_thread (m_general);
  }

  ~live_memory_access ()
  {
    if (m_prepared)
      finish_memory_access (m_general);
  }

  live_memory_access (const live_memory_access &) = delete;
  live_memory_access &operator= (const live_memory_access &) = delete;

  bool ok () const { return m_ok; }

private:
  ptid_t &m_general;
  bool m_prepared = false;
  bool m_ok = false;
};

// 0 when all LEN bytes at ADDR were read.
int
read_live_memory (CORE_ADDR addr, unsigned char *buf, unsigned int len)
{
  live_memory_access access;
  if (!access.ok ())
    return -1;
  return read_inferior_memory (addr, buf, (int) len);
}

int
write_live_memory (CORE_ADDR addr, const unsigned char *buf, unsigned int len)
{
  live_memory_access access;
  if (!access.ok ())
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
shown_registers (regcache_up &frame_regs)
{
  protocol_state &cs = get_client_state ();
  if (trace_frame_selected ())
    {
      thread_info *thread = find_thread_ptid (cs.general_thread);
      if (thread == nullptr)
	thread = get_first_thread ();
      frame_regs = new_register_cache (get_thread_process (thread)->tdesc);
      if (fetch_traceframe_registers (cs.conn.current_traceframe,
				      frame_regs.get (), -1) != 0)
	return nullptr;
      return frame_regs.get ();
    }
  if (!select_general_thread (cs.general_thread))
    return nullptr;
  return get_thread_regcache (current_thread, 1);
}

// The layout "g" and "G" use for the current process: the description the
// debugger read, or the process's own when it read none.  They differ once
// a thread changed its vector length; the debugger then still parses the
// block it knows, and reads the resized registers with "p".
const target_desc *
described_layout ()
{
  const target_desc *read
    = described_description (get_client_state ().conn, current_process ()->pid);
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
  regcache *regs = shown_registers (frame_regs);
  if (regs == nullptr)
    {
      reply_error (pkt);
      return;
    }
  const target_desc *layout
    = frame_regs != nullptr ? regs->tdesc : described_layout ();
  check_register_text_fits (layout);
  registers_to_string (regs, pkt.buf, layout);
}

void
handle_write_registers (packet_context &pkt)
{
  // A trace frame is history: its registers cannot be changed.
  if (trace_frame_selected ()
      || !select_general_thread (get_client_state ().general_thread))
    {
      reply_error (pkt);
      return;
    }
  regcache *regs = get_thread_regcache (current_thread, 1);
  const target_desc *layout = described_layout ();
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
  regcache *regs = shown_registers (frame_regs);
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
  if (trace_frame_selected ()
      || !select_general_thread (get_client_state ().general_thread))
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
read_memory_for_debugger (CORE_ADDR addr, unsigned char *buf, unsigned int len)
{
  int frame = get_client_state ().conn.current_traceframe;
  if (trace_frame_selected ())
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

  if (read_live_memory (addr, buf, len) != 0)
    return -1;
  return (int) len;
}

void
handle_read_memory (packet_context &pkt)
{
  memory_read_request req = decode_memory_read (pkt.buf + 1);
  unsigned char *mem = server_config ().mem_buf.get ();
  int nbytes = read_memory_for_debugger (req.addr, mem, req.len);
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
  unsigned char *mem = server_config ().mem_buf.get ();
  int nbytes = read_memory_for_debugger (req.addr, mem, req.len);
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
  unsigned char *mem = server_config ().mem_buf.get ();
  CORE_ADDR addr;
  unsigned int len;
  if (!decode_memory_write (pkt.buf, pkt.len, mem, PBUFSIZ, &addr, &len)
      || trace_frame_selected ()
      || write_live_memory (addr, mem, len) != 0)
    reply_error (pkt);
  else
    reply_ok (pkt);
}
