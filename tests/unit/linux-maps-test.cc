// The memory map as the kernel lists it, and the region around an address
// that LLDB's region questions get.
#include <gtest/gtest.h>

#include "nat/linux-maps.h"

namespace
{

using vesk::linux_parse_mappings;
using vesk::linux_region_at;
using vesk::memory_mapping;

const char SMAPS[] =
  "00400000-00420000 r-xp 00000000 00:1f 1234                               /work/prog\n"
  "Size:                128 kB\n"
  "VmFlags: rd ex mr mw me dw\n"
  "00430000-00431000 ---p 00000000 00:00 0 \n"
  "VmFlags: mr mw me\n"
  "ffff8000-ffff9000 rw-p 00000000 00:00 0                                  [stack]\n"
  "VmFlags: rd wr mr mw me gd ac mt\n"
  "ffffa000-ffffb000 rw-s 00000000 00:05 77                                 /dev/shm/name with spaces\n";

TEST(LinuxMaps, ParsesHeadersAndTheTagFlag)
{
  std::vector<memory_mapping> m = linux_parse_mappings (SMAPS);
  ASSERT_EQ (m.size (), 4u);
  EXPECT_EQ (m[0], (memory_mapping { 0x400000, 0x420000, true, false, true,
				     "/work/prog", false }));
  EXPECT_EQ (m[1], (memory_mapping { 0x430000, 0x431000, false, false, false,
				     "", false }));
  EXPECT_EQ (m[2].name, "[stack]");
  EXPECT_TRUE (m[2].tagged);
  // The name runs to the end of the line, blanks included.
  EXPECT_EQ (m[3].name, "/dev/shm/name with spaces");
  EXPECT_FALSE (m[3].tagged);
}

TEST(LinuxMaps, MalformedLinesAreSkipped)
{
  EXPECT_TRUE (linux_parse_mappings ("").empty ());
  EXPECT_TRUE (linux_parse_mappings ("VmFlags: mt\n").empty ());
  EXPECT_TRUE (linux_parse_mappings ("zzzz-1000 r-xp 0 0 0\n").empty ());
  // An end below the start is no mapping.
  EXPECT_TRUE (linux_parse_mappings ("2000-1000 r-xp 00000000 00:00 0\n")
	       .empty ());
}

TEST(LinuxMaps, RegionAroundAnAddress)
{
  std::vector<memory_mapping> m = linux_parse_mappings (SMAPS);
  struct
  {
    const char *name;
    CORE_ADDR addr, start, end;
    bool mapped;
  } cases[] = {
    { "below everything", 0x1000, 0, 0x400000, false },
    { "first byte", 0x400000, 0x400000, 0x420000, true },
    { "last byte", 0x41ffff, 0x400000, 0x420000, true },
    { "between two", 0x420000, 0x420000, 0x430000, false },
    { "no access, still mapped", 0x430800, 0x430000, 0x431000, true },
    // The end wraps to 0: the gap reaches the top of the address space.
    { "above everything", 0xffffc000, 0xffffb000, 0, false },
  };
  for (auto &c : cases)
    {
      vesk::memory_region r = linux_region_at (m, c.addr);
      EXPECT_EQ (r.start, c.start) << c.name;
      EXPECT_EQ (r.end, c.end) << c.name;
      EXPECT_EQ (r.mapping.has_value (), c.mapped) << c.name;
    }
  EXPECT_EQ (linux_region_at ({}, 0x1234).start, 0u);
  EXPECT_FALSE (linux_region_at ({}, 0x1234).mapping.has_value ());
}

} // namespace
