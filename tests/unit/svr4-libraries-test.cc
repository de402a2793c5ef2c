// The SVR4 library-list walk over a memory image built by the test: the
// debug structure found through program headers and the dynamic section,
// the link-map chain, and the document written from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "veskstub/linux/svr4-libraries.h"

namespace {

// Memory of a pretend process: bytes written at addresses; anything never
// written is unmapped.
class memory_image
{
public:
  // The pointer size, 4 or 8, is the default width of every word put_word writes and of every word
  // the walk reads.
  explicit memory_image (int ptr_size) : m_ptr_size (ptr_size) {}

  void put (CORE_ADDR addr, const void *data, size_t len)
  {
    auto p = static_cast<const unsigned char *> (data);
    for (size_t i = 0; i < len; i++)
      m_bytes[addr + i] = p[i];
  }

  // Words are stored least significant byte first. put_word (0x5000, 0x77000) with width 8 writes
  // 00 70 07 00 00 00 00 00 at 0x5000..0x5007.
  void put_word (CORE_ADDR addr, CORE_ADDR value, int size = 0)
  {
    size = size ? size : m_ptr_size;
    for (int i = 0; i < size; i++)
      m_bytes[addr + i] = (value >> (8 * i)) & 0xff;
  }

  void put_string (CORE_ADDR addr, const std::string &s)
  {
    // The terminating NUL is stored too, so a name read ends there. Without it, the read runs on
    // into unmapped memory, as in EdgesOfTheList.
    put (addr, s.c_str (), s.size () + 1);
  }

  svr4_image image () const
  {
    svr4_image img;
    img.ptr_size = m_ptr_size;
    // The reader captures this, so an image must not outlive its memory_image. A read fails if any
    // byte in the range was never written, even if earlier bytes were already copied into buf.
    img.read = [this] (CORE_ADDR addr, unsigned char *buf, size_t len) {
      for (size_t i = 0; i < len; i++)
	{
	  auto it = m_bytes.find (addr + i);
	  if (it == m_bytes.end ())
	    return false;
	  buf[i] = it->second;
	}
      return true;
    };
    return img;
  }

  int ptr_size () const { return m_ptr_size; }

private:
  int m_ptr_size;
  std::map<CORE_ADDR, unsigned char> m_bytes;
};

// A program loaded 0x10000 above its link-time addresses.
constexpr CORE_ADDR BIAS = 0x10000;
constexpr CORE_ADDR PHDR_VADDR = 0x40;
constexpr CORE_ADDR DYNAMIC_VADDR = 0x2000;
// The run-time address of the debug structure that the DT_DEBUG entries point at.
constexpr CORE_ADDR R_DEBUG = 0x30000;

// Only the type and the virtual address are set. put_phdrs zero-fills the rest of each header.
struct phdr
{
  unsigned type;
  CORE_ADDR vaddr;
};

// Program headers at BIAS + PHDR_VADDR; returns their run-time address.
CORE_ADDR
put_phdrs (memory_image &mem, const std::vector<phdr> &phdrs)
{
  const int w = mem.ptr_size ();
  // These are ELF program header sizes: 56 bytes with p_vaddr at offset 16 for 64-bit, and 32
  // bytes with p_vaddr at offset 8 for 32-bit.
  const int size = w == 8 ? 56 : 32;
  const int vaddr_at = w == 8 ? 16 : 8;
  CORE_ADDR at = BIAS + PHDR_VADDR;
  for (size_t i = 0; i < phdrs.size (); i++)
    {
      CORE_ADDR h = at + i * size;
      std::vector<unsigned char> zero (size);
      // Zeroing the whole header first keeps every byte of it readable.
      mem.put (h, zero.data (), size);
      mem.put_word (h, phdrs[i].type, 4);
      mem.put_word (h + vaddr_at, phdrs[i].vaddr);
    }
  // Returns 0x10040. PT_PHDR records 0x40, so the difference between the two is BIAS.
  return at;
}

void
put_dynamic (memory_image &mem, const std::vector<std::pair<CORE_ADDR, CORE_ADDR>> &entries)
{
  const int w = mem.ptr_size ();
  // Each entry is a tag word followed by a value word. With width 8, entry i lies at 0x12000 + 16
  // * i.
  CORE_ADDR at = BIAS + DYNAMIC_VADDR;
  for (auto [tag, value] : entries)
    {
      mem.put_word (at, tag);
      mem.put_word (at + w, value);
      at += 2 * w;
    }
}

// Types 6, 1 and 2 are PT_PHDR, PT_LOAD and PT_DYNAMIC. The dynamic section's link-time 0x2000
// plus BIAS is where put_dynamic writes.
const std::vector<phdr> USUAL_PHDRS = { { 6, PHDR_VADDR }, { 1, 0 }, { 2, DYNAMIC_VADDR } };

struct link_map_entry
{
  CORE_ADDR lm, l_addr, l_name, l_ld, l_next, l_prev;
};

void
put_link_map (memory_image &mem, const link_map_entry &e)
{
  const int w = mem.ptr_size ();
  // The five link-map words in order: l_addr, l_name, l_ld, l_next and l_prev, one pointer width
  // apart.
  mem.put_word (e.lm, e.l_addr);
  mem.put_word (e.lm + w, e.l_name);
  mem.put_word (e.lm + 2 * w, e.l_ld);
  mem.put_word (e.lm + 3 * w, e.l_next);
  mem.put_word (e.lm + 4 * w, e.l_prev);
}

} // namespace

TEST(Svr4FindRDebug, Cases)
{
  const CORE_ADDR DYN = BIAS + DYNAMIC_VADDR;
  struct
  {
    const char *name;
    std::vector<phdr> phdrs;
    std::vector<std::pair<CORE_ADDR, CORE_ADDR>> dynamic;
    std::optional<CORE_ADDR> expected;
  } cases[] = {
    { "DT_DEBUG", USUAL_PHDRS, { { 1, 5 }, { 21, R_DEBUG }, { 0, 0 } }, R_DEBUG },
    { "first DT_DEBUG counts", USUAL_PHDRS, { { 21, R_DEBUG }, { 21, 0x999 }, { 0, 0 } },
      R_DEBUG },
    { "entries after DT_NULL are not read", USUAL_PHDRS, { { 0, 0 }, { 21, R_DEBUG } },
      std::nullopt },
    // The pointer word is put at 0x5000 by the test body.
    { "MIPS RLD map wins over DT_DEBUG", USUAL_PHDRS,
      { { 21, R_DEBUG }, { 0x70000016, 0x5000 }, { 0, 0 } }, 0x77000 },
    { "MIPS relative RLD map", USUAL_PHDRS,
      { { 0x70000035, 0x5000 - DYN }, { 0, 0 } }, 0x77000 },
    { "no PT_PHDR", { { 1, 0 }, { 2, DYNAMIC_VADDR } }, { { 21, R_DEBUG }, { 0, 0 } },
      std::nullopt },
    { "no PT_DYNAMIC", { { 6, PHDR_VADDR } }, { { 21, R_DEBUG }, { 0, 0 } }, std::nullopt },
    { "unreadable dynamic section", USUAL_PHDRS, {}, std::nullopt },
  };
  for (auto &c : cases)
    {
      memory_image mem (8);
      CORE_ADDR at = put_phdrs (mem, c.phdrs);
      put_dynamic (mem, c.dynamic);
      // Written in every case but read only by the two MIPS cases.
      mem.put_word (0x5000, 0x77000);
      EXPECT_EQ (svr4_find_r_debug (mem.image (), at, c.phdrs.size ()), c.expected)
	<< c.name;
    }
}

// LLDB asks where the pointer lives, not for its value, which is still
// zero before the dynamic linker ran.
TEST(Svr4FindRDebug, TheSlotIsTheWordThatHoldsThePointer)
{
  const CORE_ADDR DYN = BIAS + DYNAMIC_VADDR;
  memory_image mem (8);
  CORE_ADDR at = put_phdrs (mem, USUAL_PHDRS);
  put_dynamic (mem, { { 1, 5 }, { 21, 0 }, { 0, 0 } });
  // DT_DEBUG is the second entry, so its value word sits at 0x12000 + 16 + 8 = 0x12018. That
  // address is returned even though the word holds 0.
  EXPECT_EQ (svr4_find_r_debug_slot (mem.image (), at, USUAL_PHDRS.size ()),
	     DYN + 16 + 8);
  // A zero DT_DEBUG value comes back as 0, not as std::nullopt.
  EXPECT_EQ (svr4_find_r_debug (mem.image (), at, USUAL_PHDRS.size ()), 0u);

  // A static program has no dynamic section.
  memory_image still (8);
  std::vector<phdr> static_phdrs = { { 6, PHDR_VADDR }, { 1, 0 } };
  at = put_phdrs (still, static_phdrs);
  // Without PT_DYNAMIC there is no dynamic section to search, so there is no slot.
  EXPECT_EQ (svr4_find_r_debug_slot (still.image (), at, static_phdrs.size ()),
	     std::nullopt);
}

TEST(Svr4FindRDebug, ProgramHeaderCountsOutsideTheBoundFailCleanly)
{
  for (int phnum : { 0, -1, SVR4_MAX_PHDRS, SVR4_MAX_PHDRS + 1, 0x10000 })
    {
      memory_image mem (8);
      std::vector<phdr> phdrs = USUAL_PHDRS;
      // Enough headers are written (at least 3) that the rejection can come only from the count
      // check, not from an unreadable header. A count of -1 clamps to 3.
      phdrs.resize (std::clamp (phnum, 3, 2 * SVR4_MAX_PHDRS), phdr { 1, 0 });
      CORE_ADDR at = put_phdrs (mem, phdrs);
      put_dynamic (mem, { { 21, R_DEBUG }, { 0, 0 } });
      EXPECT_EQ (svr4_find_r_debug (mem.image (), at, phnum), std::nullopt)
	<< phnum << " headers";
    }
  // The largest count below the bound still works.
  memory_image mem (8);
  std::vector<phdr> phdrs = USUAL_PHDRS;
  // SVR4_MAX_PHDRS - 1 headers: the three usual ones, padded with PT_LOAD entries.
  phdrs.resize (SVR4_MAX_PHDRS - 1, phdr { 1, 0 });
  CORE_ADDR at = put_phdrs (mem, phdrs);
  put_dynamic (mem, { { 21, R_DEBUG }, { 0, 0 } });
  EXPECT_EQ (svr4_find_r_debug (mem.image (), at, phdrs.size ()), R_DEBUG);
}

TEST(Svr4FirstLinkMap, VersionAndPointer)
{
  struct
  {
    const char *name;
    int ptr_size;
    bool version_readable;
    CORE_ADDR version;
    bool map_readable;
    std::optional<CORE_ADDR> expected;
  } cases[] = {
    { "64-bit", 8, true, 1, true, 0x40000 },
    { "32-bit", 4, true, 1, true, 0x40000 },
    { "other version", 8, true, 2, true, std::nullopt },
    { "version unreadable", 8, false, 1, true, std::nullopt },
    { "r_map unreadable", 8, true, 1, false, std::nullopt },
  };
  for (auto &c : cases)
    {
      memory_image mem (c.ptr_size);
      // r_version is a 4-byte word at R_DEBUG, and only version 1 is accepted. r_map is the next
      // pointer-sized word, at R_DEBUG + 4 or R_DEBUG + 8.
      if (c.version_readable)
	mem.put_word (R_DEBUG, c.version, 4);
      if (c.map_readable)
	mem.put_word (R_DEBUG + c.ptr_size, 0x40000);
      EXPECT_EQ (svr4_first_link_map (mem.image (), R_DEBUG), c.expected) << c.name;
    }
}

TEST(Svr4Annex, Items)
{
  struct
  {
    const char *annex;
    std::optional<CORE_ADDR> start;
    CORE_ADDR prev;
  } cases[] = {
    { "", std::nullopt, 0 },
    { "start=40100;prev=40000;", 0x40100, 0x40000 },
    { "prev=10;start=abc", 0xabc, 0x10 },
    { "other=x;start=5;", 5, 0 },
  };
  for (auto &c : cases)
    {
      // Items are "name=hex" separated by ';', in any order, and unknown names are skipped.
      // Without start the walk has no start, and without prev, prev is 0.
      svr4_walk_start w = svr4_parse_annex (c.annex);
      EXPECT_EQ (w.start, c.start) << c.annex;
      EXPECT_EQ (w.prev, c.prev) << c.annex;
    }
}

TEST(Svr4LibraryList, Documents)
{
  // main -> A -> B; B's fields are changed per case.
  struct
  {
    const char *name;
    int ptr_size;
    const char *b_name;
    CORE_ADDR b_prev;
    bool b_readable;
    std::string expected;
  } cases[] = {
    { "two libraries", 8, "/lib/libb.so", 0x40100, true,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "<library name=\"/lib/libb.so\" lm=\"0x40200\" l_addr=\"0x8000\" l_ld=\"0x8100\"/>"
      "</library-list-svr4>" },
    { "32-bit layout", 4, "/lib/libb.so", 0x40100, true,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "<library name=\"/lib/libb.so\" lm=\"0x40200\" l_addr=\"0x8000\" l_ld=\"0x8100\"/>"
      "</library-list-svr4>" },
    { "markup in a name is escaped", 8, "/tmp/a&b<c>\"d'.so", 0x40100, true,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "<library name=\"/tmp/a&amp;b&lt;c&gt;&quot;d&apos;.so\" lm=\"0x40200\""
      " l_addr=\"0x8000\" l_ld=\"0x8100\"/>"
      "</library-list-svr4>" },
    { "nameless entry is left out", 8, "", 0x40100, true,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "</library-list-svr4>" },
    { "broken back link stops the walk", 8, "/lib/libb.so", 0x40000, true,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "</library-list-svr4>" },
    { "unreadable entry stops the walk", 8, "/lib/libb.so", 0x40100, false,
      "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\">"
      "<library name=\"/lib/liba.so\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
      "</library-list-svr4>" },
  };
  for (auto &c : cases)
    {
      memory_image mem (c.ptr_size);
      // The program's own entry, with an empty name at 0x50000. It appears only as main-lm, never
      // as a library element.
      put_link_map (mem, { 0x40000, 0, 0x50000, 0x6000, 0x40100, 0 });
      mem.put_string (0x50000, "");
      put_link_map (mem, { 0x40100, 0x7000, 0x50100, 0x7100, 0x40200, 0x40000 });
      mem.put_string (0x50100, "/lib/liba.so");
      if (c.b_readable)
	put_link_map (mem, { 0x40200, 0x8000, 0x50200, 0x8100, 0, c.b_prev });
      mem.put_string (0x50200, c.b_name);
      // Starting at the head with prev 0 is what makes the walk report main-lm. B is accepted only
      // while its l_prev equals A's address, 0x40100.
      EXPECT_EQ (svr4_library_list (mem.image (), 0x40000, 0), c.expected) << c.name;
    }
}

TEST(Svr4LibraryList, EdgesOfTheList)
{
  memory_image mem (8);
  // A lone entry with no successor, so the document has no library elements at all.
  put_link_map (mem, { 0x40000, 0, 0, 0x6000, 0, 0 });
  // Only the program itself: the start tag closes itself.
  EXPECT_EQ (svr4_library_list (mem.image (), 0x40000, 0),
	     "<library-list-svr4 version=\"1.0\" main-lm=\"0x40000\"/>");
  // No list at all.
  EXPECT_EQ (svr4_library_list (mem.image (), 0, 0), "<library-list-svr4 version=\"1.0\"/>");

  // A name that runs into unreadable memory keeps the bytes before it.
  put_link_map (mem, { 0x40100, 0x7000, 0x50ffc, 0x7100, 0, 0x40000 });
  // Four bytes with no terminator end just before the unmapped 0x51000. The name read stops there,
  // keeping "/lib".
  mem.put (0x50ffc, "/lib", 4);
  // Starting in the middle with a nonzero prev gives a document without main-lm.
  EXPECT_EQ (svr4_library_list (mem.image (), 0x40100, 0x40000),
	     "<library-list-svr4 version=\"1.0\">"
	     "<library name=\"/lib\" lm=\"0x40100\" l_addr=\"0x7000\" l_ld=\"0x7100\"/>"
	     "</library-list-svr4>");
}

TEST(Svr4LibraryList, LoopWithConsistentBackLinksEnds)
{
  // Two entries pointing at each other both ways: the debugger's "start"
  // and "prev" can make every back link look right.
  memory_image mem (8);
  put_link_map (mem, { 0x40100, 0x7000, 0x50100, 0x7100, 0x40200, 0x40200 });
  put_link_map (mem, { 0x40200, 0x8000, 0x50100, 0x8100, 0x40100, 0x40100 });
  mem.put_string (0x50100, "x");
  // Each entry's l_next and l_prev both name the other, so every back-link check passes; the walk
  // must stop on some other ground.
  std::string doc = svr4_library_list (mem.image (), 0x40100, 0x40200);
  // Only the head of the document is printed on failure, since a loop that does not stop could
  // make it very long.
  EXPECT_TRUE (doc.ends_with ("</library-list-svr4>")) << doc.substr (0, 200);
}
