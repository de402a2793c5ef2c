// The queries that only LLDB sends.  "qHostInfo" says that watchpoints trap
// before the access completes, and "qWatchpointSupportInfo:" how many there
// are: LLDB steps the thread over the access (with the watchpoint removed)
// only when both answer; otherwise it resumes straight into the same trap
// and never sees the new value.  "qProcessInfo", "qMemoryRegionInfo:" and
// "qShlibInfoAddr" tell it which process it debugs, what is mapped where and
// where the dynamic linker lists the libraries; without them it guesses the
// program's load address and plants its loader breakpoints nowhere.
#include <cstdio>
#include <cstring>
#include <string>

#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/query-handlers.h"

namespace
{

std::string
hex_text (const std::string &text)
{
  return bin2hex ((const vesk_byte *) text.data (), (int) text.size ());
}

// 4 for a 32-bit (compat) process, 8 otherwise.
int
process_pointer_size (const process_info *proc)
{
  if (proc->tdesc != nullptr && register_size (proc->tdesc, 0) == 4)
    return 4;
  return 8;
}

std::string
process_triple (int pointer_size, bool android)
{
  if (pointer_size == 4)
    return android ? "arm-unknown-linux-androideabi"
		   : "arm-unknown-linux-gnueabihf";
  return android ? "aarch64-unknown-linux-android"
		 : "aarch64-unknown-linux-gnu";
}

// LLDB takes a region without permissions for an unmapped one, so a mapping
// without access still sends the (empty) field.
std::string
region_reply (const vesk::memory_region &region)
{
  std::string out = string_printf ("start:%lx;size:%lx;",
				   (unsigned long) region.start,
				   (unsigned long) (region.end - region.start));
  if (!region.mapping.has_value ())
    return out;
  const vesk::memory_mapping &m = *region.mapping;
  out += "permissions:";
  out += m.read ? "r" : "";
  out += m.write ? "w" : "";
  out += m.exec ? "x" : "";
  out += ";";
  if (!m.name.empty ())
    out += "name:" + hex_text (m.name) + ";";
  if (m.tagged)
    out += "flags:mt;";
  return out;
}

// LLDB asks before it names a thread: without a current thread, the
// question is about GENERAL_THREAD's process, else the first one.
// False when there is no process at all.
bool
select_queried_process (ptid_t general_thread)
{
  if (current_thread != nullptr)
    return true;
  thread_info *thread = find_any_thread_of_pid (general_thread.pid ());
  if (thread == nullptr && get_first_process () != nullptr)
    thread = find_any_thread_of_pid (get_first_process ()->pid);
  if (thread == nullptr)
    return false;
  switch_to_thread (thread);
  return true;
}

void
reply_text (packet_context &pkt, const std::string &text)
{
  // Every reply here is far shorter than the buffer but a region's name,
  // which is a path: bounded by the reply buffer, hex-encoded.
  if (text.size () >= PBUFSIZ)
    reply_error (pkt);
  else
    memcpy (pkt.buf, text.c_str (), text.size () + 1);
}

} // namespace

// AArch64 hosts only, 64-bit little-endian; the debug architecture reports
// a watchpoint before the access, in 64-bit and 32-bit processes alike.
void
handle_qHostInfo (packet_context &pkt)
{
  strcpy (pkt.buf,
	  "endian:little;ptrsize:8;watchpoint_exceptions_received:before;");
}

void
handle_qWatchpointSupportInfo (packet_context &pkt)
{
  int slots = the_target->hw_watchpoint_slots ();
  if (slots < 0)
    reply_empty (pkt);
  else
    sprintf (pkt.buf, "num:%d;", slots);
}

void
handle_qProcessInfo (packet_context &pkt)
{
  scoped_restore_current_thread restore;
  if (!select_queried_process (pkt.session.general_thread))
    {
      reply_error (pkt);
      return;
    }
  process_info *proc = current_process ();
  std::optional<process_identity> id = the_target->identify_process (proc->pid);
  if (!id.has_value ())
    {
      reply_error (pkt);
      return;
    }
  int pointer_size = process_pointer_size (proc);
  reply_text (pkt, string_printf
	      ("pid:%x;parent-pid:%x;real-uid:%x;real-gid:%x;"
	       "effective-uid:%x;effective-gid:%x;triple:%s;ostype:linux;"
	       "endian:little;ptrsize:%d;",
	       id->pid, id->parent_pid, id->real_uid, id->real_gid,
	       id->effective_uid, id->effective_gid,
	       hex_text (process_triple (pointer_size, id->android)).c_str (),
	       pointer_size));
}

void
handle_qMemoryRegionInfo (packet_context &pkt)
{
  std::optional<ULONGEST> addr
    = parse_hex_field (packet_argument (pkt, "qMemoryRegionInfo:"));
  scoped_restore_current_thread restore;
  std::optional<vesk::memory_region> region;
  if (addr.has_value ()
      && select_queried_process (pkt.session.general_thread))
    region = the_target->memory_region_at (*addr);
  if (!region.has_value ())
    reply_error (pkt);
  else
    reply_text (pkt, region_reply (*region));
}

void
handle_qShlibInfoAddr (packet_context &pkt)
{
  scoped_restore_current_thread restore;
  std::optional<CORE_ADDR> anchor;
  if (select_queried_process (pkt.session.general_thread))
    anchor = the_target->library_list_anchor ();
  if (!anchor.has_value ())
    reply_error (pkt);
  else
    sprintf (pkt.buf, "%lx", (unsigned long) *anchor);
}
