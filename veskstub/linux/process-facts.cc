// What the Linux target tells LLDB about a process besides its threads and
// memory: its ids from /proc/PID/status and the region of its address space
// that holds an address, from /proc/PID/smaps.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "nat/linux-maps.h"
#include "nat/linux-procfs.h"
#include "veskstub/linux/linux-low.h"

namespace
{

// The first two numbers of a "Uid:" or "Gid:" line: the real and the
// effective id.
bool
read_id_pair (int pid, const char *field, unsigned *real, unsigned *effective)
{
  std::optional<std::string> text = vesk::linux_proc_status_field (pid, field);
  return text.has_value ()
	 && sscanf (text->c_str (), "%u %u", real, effective) == 2;
}

} // namespace

std::optional<process_identity>
linux_process_target::identify_process (int pid)
{
  process_identity id;
  id.pid = pid;
  std::optional<long> parent = vesk::linux_proc_status_number (pid, "PPid");
  if (!parent.has_value ()
      || !read_id_pair (pid, "Uid", &id.real_uid, &id.effective_uid)
      || !read_id_pair (pid, "Gid", &id.real_gid, &id.effective_gid))
    return std::nullopt;
  id.parent_pid = (int) *parent;
  // Every Android system has its dynamic linker there.
  id.android = access ("/system/bin/linker64", F_OK) == 0
	       || access ("/system/bin/linker", F_OK) == 0;
  return id;
}

std::optional<vesk::memory_region>
linux_process_target::memory_region_at (CORE_ADDR addr)
{
  if (current_thread == nullptr)
    return std::nullopt;
  std::optional<std::vector<vesk::memory_mapping>> mappings
    = vesk::linux_read_mappings (current_thread->id.pid ());
  if (!mappings.has_value ())
    return std::nullopt;
  return vesk::linux_region_at (*mappings, addr);
}
