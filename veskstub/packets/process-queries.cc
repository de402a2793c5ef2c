// Queries about the debugged processes: whether the server attached to a
// process or started it ("qAttached"), where its sections were loaded
// ("qOffsets"), thread-local and thread-information addresses
// ("qGetTLSAddr:", "qGetTIBAddr:"), and the debugger's offer to answer
// symbol look-ups ("qSymbol::").
#include <climits>
#include <cstdio>
#include <cstring>

#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/query-handlers.h"
#include "veskstub/tracing/trace-state.h"

namespace
{

void
reply_address (packet_context &pkt, CORE_ADDR addr)
{
  sprintf (pkt.buf, "%llx", (unsigned long long) addr);
}

// "qGetTLSAddr:" THREAD "," OFFSET "," LOAD-MODULE.
struct tls_request
{
  thread_info *thread;
  CORE_ADDR offset;
  CORE_ADDR load_module;
};

std::optional<tls_request>
parse_tls_request (std::string_view args)
{
  std::vector<std::string_view> fields = split_fields (args, ',');
  if (fields.size () != 3)
    return {};
  std::optional<ptid_t> ptid = parse_thread_field (fields[0]);
  std::optional<ULONGEST> offset = parse_hex_field (fields[1]);
  std::optional<ULONGEST> load_module = parse_hex_field (fields[2]);
  if (!ptid || !offset || !load_module)
    return {};
  thread_info *thread = find_thread_ptid (*ptid);
  if (thread == nullptr)
    return {};
  return tls_request { thread, *offset, *load_module };
}

// The process a "qAttached" names: the one with the hex id after ":", else
// the current thread's.
process_info *
attached_query_process (std::string_view args)
{
  if (args.empty ())
    return current_thread != nullptr ? current_process () : nullptr;
  if (args[0] != ':')
    return nullptr;
  std::optional<ULONGEST> pid = parse_hex_field (args.substr (1), INT_MAX);
  return pid ? find_process_pid ((int) *pid) : nullptr;
}

} // namespace

// Symbols become known when the debugger has loaded the program's symbol
// tables; this is the moment to look up what the target needs (the thread
// library, the in-process agent).
void
handle_qSymbol_start (packet_context &pkt)
{
  scoped_restore_current_thread restore;
  if (current_thread == nullptr)
    {
      int pid = pkt.session.general_thread.pid ();
      thread_info *thread = find_any_thread_of_pid (pid);
      if (thread == nullptr)
	{
	  reply_error (pkt);
	  return;
	}
      switch_to_thread (thread);
    }
  // Planted breakpoints are checked again here once the breakpoint
  // manager can do it.
  if (the_target->supports_tracepoints ())
    look_up_tracing_symbols ();
  the_target->look_up_symbols ();
  reply_ok (pkt);
}

void
handle_qOffsets (packet_context &pkt)
{
  CORE_ADDR text = 0, data = 0;
  if (the_target->read_offsets (&text, &data) == 0)
    {
      reply_error (pkt);
      return;
    }
  sprintf (pkt.buf, "Text=%llX;Data=%llX;Bss=%llX", (unsigned long long) text,
	   (unsigned long long) data, (unsigned long long) data);
}

void
handle_qGetTLSAddr (packet_context &pkt)
{
  std::optional<tls_request> req
    = parse_tls_request (packet_argument (pkt, "qGetTLSAddr:"));
  if (!req.has_value ())
    {
      reply_error (pkt);
      return;
    }
  CORE_ADDR addr = 0;
  int res = the_target->get_tls_address (req->thread, req->offset,
					 req->load_module, &addr);
  if (res == 0)
    reply_address (pkt, addr);
  else if (res > 0)
    reply_error (pkt);
  else
    // The target cannot tell (no thread library): not supported.
    reply_empty (pkt);
}

void
handle_qGetTIBAddr (packet_context &pkt)
{
  std::optional<ptid_t> ptid
    = parse_thread_field (packet_argument (pkt, "qGetTIBAddr:"));
  CORE_ADDR addr = 0;
  int res = ptid ? the_target->get_tib_address (*ptid, &addr) : 0;
  if (res == 1)
    reply_address (pkt, addr);
  else if (res == 0)
    reply_error (pkt);
  else
    // Any other answer means the target cannot tell: not supported, rather
    // than the packet itself echoed back as the reply.
    reply_empty (pkt);
}

void
handle_qAttached (packet_context &pkt)
{
  process_info *proc
    = attached_query_process (packet_argument (pkt, "qAttached"));
  if (proc == nullptr)
    reply_error (pkt);
  else
    strcpy (pkt.buf, proc->attached ? "1" : "0");
}
