// Allocation tags of MTE-tagged memory, read and written through ptrace's
// tag peek and poke requests.  The AArch64 target's memory-tagging
// operations call these for the current thread; every 16-byte granule
// carries one tag, and every tag vector holds one byte per granule in
// address order.
#ifndef NAT_AARCH64_MTE_LINUX_PTRACE_H
#define NAT_AARCH64_MTE_LINUX_PTRACE_H

#include <cstddef>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "vesklib/common-types.h"

namespace vesk
{

constexpr size_t AARCH64_MTE_GRANULE_SIZE = 16;
// The only kind of tag served: allocation tags.
constexpr int AARCH64_MTE_ALLOCATION_TAG = 1;
// The most tags handed to the kernel in one poke.
constexpr size_t AARCH64_MTE_STORE_BLOCK = 4096;

// The number of granules [ADDRESS, ADDRESS + LENGTH) touches.
size_t aarch64_mte_get_tag_granules (CORE_ADDR address, size_t length);

// The block of COUNT tags starting at granule FIRST of a range whose tags
// repeat TAGS cyclically.
std::vector<vesk_byte> aarch64_mte_tag_block (const std::vector<vesk_byte> &tags,
					      size_t first, size_t count);

// Reads the tags of every granule the range touches into TAGS; false when
// the kernel hands back none.  A failed request raises an error naming
// its cause.
bool aarch64_mte_fetch_memtags (pid_t tid, CORE_ADDR address, size_t length,
				std::vector<vesk_byte> &tags);

// Writes TAGS over every granule the range touches, repeated when there
// are fewer tags than granules; false when the kernel writes none.
bool aarch64_mte_store_memtags (pid_t tid, CORE_ADDR address, size_t length,
				const std::vector<vesk_byte> &tags);

// Whether ADDRESS lies in a mapping of PID with tagging on ("mt" among its
// flags in /proc/PID/smaps); none when no mapping holds it.
std::optional<bool> aarch64_mte_address_tagged (pid_t pid, CORE_ADDR address);

// Whether the kernel offers tagging to process PID (its auxv), or to this
// process when PID is 0.
bool aarch64_mte_supported (pid_t pid);

} // namespace vesk

#endif
