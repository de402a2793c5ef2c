// Allocation tags of a stopped child's MTE memory through the tag peek and
// poke helpers: granule rounding, cyclic stores across the kernel block
// size, and the errors of untagged memory.
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nat/aarch64-mte-linux-ptrace.h"
#include "nat/eintr.h"
#include "stopped-child.h"
#include "vesklib/common-exceptions.h"

namespace
{

constexpr int PROT_MTE_FLAG = 0x20;
constexpr size_t PAGE = 4096;
// Enough pages for more granules than one kernel store block.
constexpr size_t TAGGED_PAGES = 21;

using tags_t = std::vector<vesk_byte>;

// A child that shares our mappings (tagged and untagged) and sits in a
// ptrace stop.
class tagged_child : public ::testing::Test
{
protected:
  void SetUp () override
  {
    if ((getauxval (AT_HWCAP2) & (1ul << 18)) == 0)
      GTEST_SKIP () << "the kernel offers no memory tagging";
    void *t = mmap (nullptr, TAGGED_PAGES * PAGE,
		    PROT_READ | PROT_WRITE | PROT_MTE_FLAG,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *p = mmap (nullptr, PAGE, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE (t, MAP_FAILED);
    ASSERT_NE (p, MAP_FAILED);
    tagged = (CORE_ADDR) t;
    plain = (CORE_ADDR) p;
    // The child shares the mappings, tags included.
    child.emplace ();
    pid = child->pid;
  }

  void TearDown () override
  {
    child.reset ();
    if (tagged != 0)
      munmap ((void *) tagged, TAGGED_PAGES * PAGE);
    if (plain != 0)
      munmap ((void *) plain, PAGE);
  }

  tags_t fetch (CORE_ADDR addr, size_t len)
  {
    tags_t tags;
    EXPECT_TRUE (vesk::aarch64_mte_fetch_memtags (pid, addr, len, tags));
    return tags;
  }

  void store (CORE_ADDR addr, size_t len, const tags_t &tags)
  {
    EXPECT_TRUE (vesk::aarch64_mte_store_memtags (pid, addr, len, tags));
  }

  std::optional<stopped_child> child;
  pid_t pid = -1;
  CORE_ADDR tagged = 0, plain = 0;
};

TEST (MteGranules, Count)
{
  struct
  {
    CORE_ADDR addr;
    size_t len, granules;
  } cases[] = {
    { 0x1000, 0, 0 },  { 0x1000, 1, 1 },   { 0x1000, 16, 1 },
    { 0x1000, 17, 2 }, { 0x1008, 16, 2 },  { 0x100f, 2, 2 },
    { 0x1010, 32, 2 }, { 0x1001, 4096, 257 },
  };
  for (auto &c : cases)
    EXPECT_EQ (vesk::aarch64_mte_get_tag_granules (c.addr, c.len), c.granules)
      << std::hex << c.addr << " " << c.len;
}

TEST (MteGranules, CyclicBlocks)
{
  tags_t tags = { 1, 2, 3 };
  tags_t block = vesk::aarch64_mte_tag_block (tags, 4096, 904);
  ASSERT_EQ (block.size (), 904u);
  // Granule 4096 is the 4097th: 4096 % 3 == 1.
  EXPECT_EQ (block[0], 2);
  EXPECT_EQ (block[1], 3);
  EXPECT_EQ (block[2], 1);
  EXPECT_EQ (block[903], tags[(4096 + 903) % 3]);
}

// Two alternating tags over whole pages and across the kernel's blocks;
// the per-granule cases are below.
TEST_F (tagged_child, PagePatternsReadBack)
{
  struct
  {
    size_t offset, len;
    tags_t tags;
  } cases[] = {
    { 0, PAGE, { 3, 6 } },
    { PAGE, 2 * PAGE, { 9, 12 } },
    // 5000 granules: two kernel blocks, the second of 904 tags.
    { 0, 5000 * 16, { 4, 1 } },
  };
  for (auto &c : cases)
    {
      store (tagged + c.offset, c.len, c.tags);
      tags_t back = fetch (tagged + c.offset, c.len);
      ASSERT_EQ (back.size (), c.len / 16) << c.offset;
      for (size_t g = 0; g < back.size (); g++)
	ASSERT_EQ (back[g], c.tags[g % 2]) << c.offset << " granule " << g;
    }
  // Unaligned: 0x1008 + 16 bytes touches two granules.
  EXPECT_EQ (fetch (tagged + 0x1008, 16), (tags_t { 4, 1 }));
  tags_t empty = { 7 };
  EXPECT_TRUE (vesk::aarch64_mte_fetch_memtags (pid, tagged, 0, empty));
  EXPECT_TRUE (empty.empty ());
}

// Per-granule cases need storage that keeps every granule's tag.
class precise_tags : public tagged_child
{
protected:
  void SetUp () override
  {
    tagged_child::SetUp ();
    if (IsSkipped () || HasFatalFailure ())
      return;
    tags_t probe = { 1, 2, 3, 4 };
    CORE_ADDR at = tagged + (TAGGED_PAGES - 1) * PAGE;
    store (at, 64, probe);
    tags_t back = fetch (at, 64);
    if (back != probe)
      GTEST_SKIP () << "this machine's tag storage does not keep one tag per "
		       "granule: wrote 1 2 3 4, read back "
		    << (int) back[0] << " " << (int) back[1] << " "
		    << (int) back[2] << " " << (int) back[3];
  }
};

TEST_F (precise_tags, StoreThenFetch)
{
  // Each case writes and reads back a range; the neighbours keep theirs.
  struct
  {
    size_t offset, len;
    tags_t tags;
    tags_t expected;
  } cases[] = {
    { 0x8, 16, { 5, 6 }, { 5, 6 } },
    { 0x40, 5 * 16, { 9 }, { 9, 9, 9, 9, 9 } },
    { 0x100, 4 * 16, { 1, 2 }, { 1, 2, 1, 2 } },
    { 0x200, 1, { 0xf }, { 0xf } },
  };
  store (tagged, 0x400, { 0 });
  for (auto &c : cases)
    {
      store (tagged + c.offset, c.len, c.tags);
      EXPECT_EQ (fetch (tagged + c.offset, c.len), c.expected) << c.offset;
    }
  tags_t around = fetch (tagged, 0x400);
  EXPECT_EQ (around[0x30 / 16], 0);
  EXPECT_EQ (around[0x90 / 16], 0);
  EXPECT_EQ (around[0x210 / 16], 0);
}

TEST_F (precise_tags, StoreAcrossKernelBlocks)
{
  const size_t granules = 5000;
  tags_t pattern = { 3, 7, 11 };
  store (tagged, granules * 16, pattern);
  tags_t back = fetch (tagged, granules * 16);
  ASSERT_EQ (back.size (), granules);
  for (size_t g = 0; g < granules; g++)
    ASSERT_EQ (back[g], pattern[g % 3]) << "granule " << g;
}

TEST_F (tagged_child, MappingFlags)
{
  EXPECT_EQ (vesk::aarch64_mte_address_tagged (pid, tagged), true);
  EXPECT_EQ (vesk::aarch64_mte_address_tagged (pid, tagged + TAGGED_PAGES * PAGE - 1),
	     true);
  EXPECT_EQ (vesk::aarch64_mte_address_tagged (pid, plain), false);
  EXPECT_EQ (vesk::aarch64_mte_address_tagged (pid, 0), std::nullopt);
  EXPECT_TRUE (vesk::aarch64_mte_supported (pid));
}

TEST_F (tagged_child, UntaggedMemoryIsRefused)
{
  const std::string expected = "PROT_ME not enabled for requested address: ";
  for (bool writing : { false, true })
    try
      {
	tags_t tags = { 1 };
	if (writing)
	  vesk::aarch64_mte_store_memtags (pid, plain, 16, tags);
	else
	  vesk::aarch64_mte_fetch_memtags (pid, plain, 16, tags);
	ADD_FAILURE () << "no error, writing " << writing;
      }
    catch (const vesk_exception_error &e)
      {
	EXPECT_EQ (std::string (e.what ()).rfind (expected, 0), 0u)
	  << e.what ();
      }
}

} // namespace
