// The memory map of a process as /proc/PID/smaps lists it: what the
// server tells a debugger that asks which region holds an address (its
// bounds, access, backing file and whether tags are checked there).
#ifndef NAT_LINUX_MAPS_H
#define NAT_LINUX_MAPS_H

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "vesklib/common-types.h"

namespace vesk
{

struct memory_mapping
{
  CORE_ADDR start = 0;
  // One past the last byte.
  CORE_ADDR end = 0;
  bool read = false;
  bool write = false;
  bool exec = false;
  // The backing file or the kernel's name ("[stack]"); empty when
  // anonymous.
  std::string name;
  // "mt" among the mapping's VmFlags: memory tags are checked there.
  bool tagged = false;

  bool operator== (const memory_mapping &) const = default;
};

// The region that holds an address: a mapping, or the unmapped gap
// around it.
struct memory_region
{
  CORE_ADDR start = 0;
  // One past the last byte; 0 for a gap that reaches the top of the
  // address space.
  CORE_ADDR end = 0;
  // None for a gap.
  std::optional<memory_mapping> mapping;
};

// The mappings of a smaps (or maps) text in the kernel's order, which is
// ascending; lines that are not mapping headers or VmFlags are skipped.
std::vector<memory_mapping> linux_parse_mappings (std::string_view text);

// The mappings of PID; none when its smaps file cannot be read.
std::optional<std::vector<memory_mapping>> linux_read_mappings (pid_t pid);

// The region of MAPPINGS (ascending, as parsed) that holds ADDR.
memory_region linux_region_at (const std::vector<memory_mapping> &mappings,
			       CORE_ADDR addr);

} // namespace vesk

#endif
