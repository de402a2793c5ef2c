// The memory-tagging operations of the AArch64 target: allocation tags of
// the current thread's MTE memory, through the tag peek and poke of ptrace.
#include "nat/aarch64-mte-linux-ptrace.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/model/inferiors.h"

bool
aarch64_target::supports_memory_tagging ()
{
  // The kernel offers tagging to every process or to none; before any
  // process exists, ask about the server itself.
  if (current_thread == nullptr)
    return vesk::aarch64_mte_supported (0);
  return vesk::aarch64_mte_supported ((pid_t) ptid_of (current_thread).pid ());
}

bool
aarch64_target::fetch_memtags (CORE_ADDR address, size_t len,
			       vesk::byte_vector &tags, int type)
{
  if (type != vesk::AARCH64_MTE_ALLOCATION_TAG)
    return false;
  return vesk::aarch64_mte_fetch_memtags ((pid_t) lwpid_of (current_thread),
					  address, len, tags);
}

bool
aarch64_target::store_memtags (CORE_ADDR address, size_t len,
			       const vesk::byte_vector &tags, int type)
{
  if (type != vesk::AARCH64_MTE_ALLOCATION_TAG)
    return false;
  // Fewer tags than granules repeat; more could only be a mistake, and
  // writing part of them would lose the rest without a word.
  if (tags.size () > vesk::aarch64_mte_get_tag_granules (address, len))
    return false;
  return vesk::aarch64_mte_store_memtags ((pid_t) lwpid_of (current_thread),
					  address, len, tags);
}
