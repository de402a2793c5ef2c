// The debug-register mirror: control values, range splitting, shared
// registers, capacity limits, the rollback of a watchpoint that does not
// fit, the downgrade for kernels without arbitrary byte ranges, and which
// watchpoint a trap address hit.
#include <algorithm>
#include <tuple>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

#include "nat/aarch64-linux-hw-point.h"
#include "vesklib/common-exceptions.h"

namespace
{

using namespace vesk;

// Records every notification.
struct notes
{
  // Each entry holds the two arguments of one notification, in call order; the tests check only
  // how many arrived.
  std::vector<std::pair<bool, int>> seen;
  // The callback captures this, so the notes object must outlive every call made through it; each
  // test keeps n on its own stack and passes n.fn () into every call.
  debug_reg_notify fn () { return [this] (bool w, int i) { seen.push_back ({ w, i }); }; }
};

// With ANY false, the cases below expect widened power-of-two byte masks instead of arbitrary
// contiguous byte ranges.
aarch64_debug_caps
caps_of (int bp, int wp, bool any = true)
{
  aarch64_debug_caps caps;
  caps.num_bp_regs = bp;
  caps.num_wp_regs = wp;
  caps.any_contiguous_range = any;
  return caps;
}

// Counts entries whose low control bit is set, across the whole array and not just
// caps.num_wp_regs. Freed registers keep their other bits, so only bit 0 tells whether a register
// is in use.
int
used_wp (const aarch64_debug_reg_state &s)
{
  int n = 0;
  for (uint32_t c : s.dr_ctrl_wp)
    n += c & 1;
  return n;
}

// The watchpoint registers in use: (index, address, requested address,
// control value, count).  A freed register keeps its other control bits.
std::vector<std::tuple<int, CORE_ADDR, CORE_ADDR, uint32_t, uint32_t>>
wp_in_use (const aarch64_debug_reg_state &s)
{
  std::vector<std::tuple<int, CORE_ADDR, CORE_ADDR, uint32_t, uint32_t>> regs;
  // Scans every slot up to AARCH64_HWP_MAX_NUM, so two snapshots of one state compare equal
  // whatever caps were used. This is how the rollback check proves that nothing was left enabled.
  for (int i = 0; i < AARCH64_HWP_MAX_NUM; i++)
    if (s.dr_ctrl_wp[i] & 1)
      regs.emplace_back (i, s.dr_addr_wp[i], s.dr_addr_orig_wp[i], s.dr_ctrl_wp[i],
			 s.dr_ref_count_wp[i]);
  return regs;
}

// Each expected word is 1, plus 4, plus the type code shifted by 3 (execute 0, read 1, write 2,
// access 3 here), plus the byte mask shifted by 5. The mask has LEN bits starting at bit OFFSET:
// offset 6 with len 2 gives 0xc0, and offset 3 with len 1 gives 0x08. Decoding must give back the
// same offset and length.
TEST (Aarch64HwPoint, ControlValues)
{
  aarch64_debug_caps caps = caps_of (6, 4);
  struct
  {
    target_hw_bp_type type;
    int offset, len;
    uint32_t ctrl;
  } cases[] = {
    { hw_execute, 0, 4, 1 | 4 | (0 << 3) | (0x0f << 5) },
    { hw_read, 0, 8, 1 | 4 | (1 << 3) | (0xff << 5) },
    { hw_write, 6, 2, 1 | 4 | (2 << 3) | (0xc0 << 5) },
    { hw_access, 3, 1, 1 | 4 | (3 << 3) | (0x08 << 5) },
  };
  for (auto &c : cases)
    {
      uint32_t ctrl = aarch64_point_encode_ctrl_reg (caps, c.type, c.offset, c.len);
      EXPECT_EQ (ctrl, c.ctrl) << c.type;
      int offset, len;
      aarch64_point_decode_ctrl_reg (ctrl, &offset, &len);
      EXPECT_EQ (std::make_pair (offset, len), std::make_pair (c.offset, c.len));
    }
  int offset, len;
  // Mask 0x05 sets bytes 0 and 2 with a gap between them, so no single offset and length describe
  // it and decoding throws.
  EXPECT_THROW (aarch64_point_decode_ctrl_reg (0x05u << 5, &offset, &len),
		vesk_exception_error);
}

// The cases expect the following. Watch addresses must sit on an 8-byte boundary (0x1004 is
// refused) with a length from 1 to 8, and pow2 caps also refuse length 3. A breakpoint needs
// 4-byte alignment in a 64-bit process but may sit at 0x1002 with length 2 in a 32-bit one.
TEST (Aarch64HwPoint, Alignment)
{
  aarch64_debug_caps any = caps_of (6, 4), pow2 = caps_of (6, 4, false);
  struct
  {
    const aarch64_debug_caps &caps;
    bool watch;
    CORE_ADDR addr;
    int len;
    bool is_32bit, aligned;
  } cases[] = {
    { any, true, 0x1000, 3, false, true },   { pow2, true, 0x1000, 3, false, false },
    { any, true, 0x1004, 4, false, false },  { any, true, 0x1000, 9, false, false },
    { any, false, 0x1004, 4, false, true },  { any, false, 0x1002, 4, false, false },
    { any, false, 0x1002, 2, true, true },   { any, true, 0x1000, 0, false, false },
  };
  for (auto &c : cases)
    EXPECT_EQ (aarch64_point_is_aligned (c.caps, c.watch, c.addr, c.len, c.is_32bit),
	       c.aligned) << std::hex << c.addr << " " << c.len;
}

// Each expected piece gives the 8-byte block, the offset in it, the length, and the address
// reported for it. For example, 0x1006+4 splits at 0x1008 into (0x1000, 6, 2) and (0x1008, 0, 2).
// With pow2 caps the first piece widens to the whole block, and three bytes widen to four.
TEST (Aarch64HwPoint, Pieces)
{
  aarch64_debug_caps any = caps_of (6, 4), pow2 = caps_of (6, 4, false);
  using pieces = std::vector<aarch64_watch_piece>;
  struct
  {
    const char *name;
    const aarch64_debug_caps &caps;
    CORE_ADDR addr;
    int len;
    pieces expected;
  } cases[] = {
    { "aligned", any, 0x1000, 8, { { 0x1000, 0, 8, 0x1000 } } },
    { "inside a block", any, 0x1003, 3, { { 0x1000, 3, 3, 0x1003 } } },
    { "across blocks", any, 0x1006, 4,
      { { 0x1000, 6, 2, 0x1006 }, { 0x1008, 0, 2, 0x1008 } } },
    { "across blocks, whole masks", pow2, 0x1006, 4,
      { { 0x1000, 0, 8, 0x1006 }, { 0x1008, 0, 2, 0x1008 } } },
    { "three bytes, whole masks", pow2, 0x1000, 3, { { 0x1000, 0, 4, 0x1000 } } },
    { "sixteen aligned", any, 0x2000, 16,
      { { 0x2000, 0, 8, 0x2000 }, { 0x2008, 0, 8, 0x2008 } } },
  };
  for (auto &c : cases)
    EXPECT_EQ (aarch64_watch_pieces (c.caps, c.addr, c.len), c.expected) << c.name;
}

TEST (Aarch64HwPoint, SharedBreakpointRegister)
{
  aarch64_debug_caps caps = caps_of (2, 4);
  aarch64_debug_reg_state s;
  notes n;
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, true, false, n.fn ()), 0);
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, true, false, n.fn ()), 0);
  // The test does not fix which of the two registers is chosen, so it reads the enable bit to find
  // it.
  int reg = (s.dr_ctrl_bp[1] & 1) ? 1 : 0;
  EXPECT_EQ (s.dr_ref_count_bp[reg], 2u);
  EXPECT_EQ (n.seen.size (), 1u);
  // The first removal only drops the count from 2 to 1; the register stays enabled.
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, false, false, n.fn ()), 0);
  EXPECT_TRUE (s.dr_ctrl_bp[reg] & 1);
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, false, false, n.fn ()), 0);
  EXPECT_FALSE (s.dr_ctrl_bp[reg] & 1);
  EXPECT_EQ (s.dr_addr_bp[reg], 0u);
  // Removing a breakpoint that is no longer set fails.
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, false, false, n.fn ()), -1);
  // Misaligned in a 64-bit process; and the registers run out.
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4002, 4, true, false, n.fn ()), -1);
  // With only two breakpoint registers, the third distinct address has no register left.
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4000, 4, true, false, n.fn ()), 0);
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4004, 4, true, false, n.fn ()), 0);
  EXPECT_EQ (aarch64_handle_breakpoint (caps, s, 0x4008, 4, true, false, n.fn ()), -1);
}

// There are two watchpoint registers. 0x1004+16 needs three pieces (0x1000 from offset 4, all of
// 0x1008, and 0x1010 up to offset 4), so it is refused outright.
TEST (Aarch64HwPoint, WatchpointLimitsAndRollback)
{
  aarch64_debug_caps caps = caps_of (6, 2);
  aarch64_debug_reg_state s;
  notes n;
  struct
  {
    const char *name;
    CORE_ADDR addr;
    int len;
  } refused[] = {
    { "length 0", 0x1000, 0 },
    { "more than the registers cover", 0x1004, 16 },
  };
  for (auto &c : refused)
    EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, c.addr, c.len, true, n.fn ()),
	       -1) << c.name;
  // Refused requests must not leave any register enabled.
  EXPECT_EQ (used_wp (s), 0);
  aarch64_debug_caps one = caps_of (6, 1);
  // Nine bytes from 0x1000 need an 8-byte piece and a 1-byte piece, which is one more than a
  // single register holds.
  EXPECT_EQ (aarch64_handle_watchpoint (one, s, hw_write, 0x1000, 9, true, n.fn ()), -1);

  // One register taken; a range needing two more must leave no piece.
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_read, 0x3000, 4, true, n.fn ()), 0);
  auto before = wp_in_use (s);
  // 0x1006+4 needs two pieces but only one register is free. The first piece may fit, yet it must
  // be undone, and the next line checks that.
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1006, 4, true, n.fn ()), -1);
  EXPECT_EQ (wp_in_use (s), before);
  // Freeing the read watchpoint lets the same two-piece request take both registers.
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_read, 0x3000, 4, false, n.fn ()), 0);
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1006, 4, true, n.fn ()), 0);
  EXPECT_EQ (used_wp (s), 2);
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x5000, 1, true, n.fn ()), -1);
  // Removing the split watchpoint frees both of its pieces.
  EXPECT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1006, 4, false, n.fn ()), 0);
  EXPECT_EQ (used_wp (s), 0);
}

// 0x1006+4 is held as piece 0x1006 (two bytes in block 0x1000) and piece 0x1008 (two bytes). A
// trap inside a piece reports that piece's address, so 0x1007 gives 0x1006 and 0x1009 gives
// 0x1008. 0x100a lies past the second piece and 0x0fff below the first block, so neither is
// reported.
TEST (Aarch64HwPoint, TrapAddresses)
{
  aarch64_debug_caps caps = caps_of (6, 4);
  aarch64_debug_reg_state s;
  notes n;
  ASSERT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1006, 4, true, n.fn ()), 0);
  struct
  {
    CORE_ADDR trap;
    std::optional<CORE_ADDR> reported;
  } cases[] = {
    { 0x1009, 0x1008 }, { 0x1006, 0x1006 }, { 0x1007, 0x1006 },
    // The register matches its whole block from below.
    { 0x1000, 0x1006 }, { 0x100a, std::nullopt }, { 0x0fff, std::nullopt },
  };
  for (auto &c : cases)
    EXPECT_EQ (aarch64_stopped_data_address (caps, s, c.trap), c.reported)
      << std::hex << c.trap;
  // Bit 55 picks the fill: in 0x0a00ffff12345678 it is clear, so the top byte becomes 0x00; in
  // 0x3a80000000001000 it is set, so the top byte becomes 0xff.
  EXPECT_EQ (aarch64_remove_top_byte (0x0a00ffff12345678ull), 0x0000ffff12345678ull);
  EXPECT_EQ (aarch64_remove_top_byte (0x3a80000000001000ull), 0xff80000000001000ull);
}

TEST (Aarch64HwPoint, Downgrade)
{
  aarch64_debug_caps caps = caps_of (6, 4);
  aarch64_debug_reg_state s;
  notes n;
  // 0x1006+4 becomes (0x1000, 6, 2) and (0x1008, 0, 2); 0x1000+8 is whole.
  ASSERT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1006, 4, true, n.fn ()), 0);
  ASSERT_EQ (aarch64_handle_watchpoint (caps, s, hw_write, 0x1008, 3, true, n.fn ()), 0);
  // Capabilities change after insertion, as if the kernel turned out not to accept arbitrary byte
  // ranges.
  caps.any_contiguous_range = false;
  n.seen.clear ();
  aarch64_downgrade_regs (s, caps, n.fn ());
  std::vector<std::pair<CORE_ADDR, uint32_t>> regs;
  for (int i = 0; i < caps.num_wp_regs; i++)
    if (s.dr_ctrl_wp[i] & 1)
      regs.push_back ({ s.dr_addr_wp[i], (s.dr_ctrl_wp[i] >> 5) & 0xff });
  // Sorting by address and mask because the test does not fix which register holds which piece.
  std::sort (regs.begin (), regs.end ());
  // 0xc0 widens to 0xff; 0x03 stays; 0x07 widens to 0x0f.
  EXPECT_EQ (regs, (std::vector<std::pair<CORE_ADDR, uint32_t>>
		    { { 0x1000, 0xff }, { 0x1008, 0x03 }, { 0x1008, 0x0f } }));
  // Two notifications, matching the two registers whose masks change.
  EXPECT_EQ (n.seen.size (), 2u);

  // Two watchpoints that become equal share one register.
  aarch64_debug_caps merged_caps = caps_of (6, 4);
  aarch64_debug_reg_state m;
  // The later request takes the lower register (the last free one wins), and
  // a widened register merges into a lower one.
  ASSERT_EQ (aarch64_handle_watchpoint (merged_caps, m, hw_write, 0x2000, 3, true, n.fn ()), 0);
  // The masks are 0x07 and 0x0f. Once 0x07 widens to 0x0f, the two registers are equal and share
  // one register whose count is the sum.
  ASSERT_EQ (aarch64_handle_watchpoint (merged_caps, m, hw_write, 0x2000, 4, true, n.fn ()), 0);
  ASSERT_EQ (used_wp (m), 2);
  merged_caps.any_contiguous_range = false;
  aarch64_downgrade_regs (m, merged_caps, n.fn ());
  EXPECT_EQ (used_wp (m), 1);
  uint32_t total = 0;
  for (uint32_t c : m.dr_ref_count_wp)
    total += c;
  EXPECT_EQ (total, 2u);
  // Both requests are still there to be removed, one by one.
  EXPECT_EQ (aarch64_handle_watchpoint (merged_caps, m, hw_write, 0x2000, 4, false, n.fn ()), 0);
  EXPECT_EQ (used_wp (m), 1);
  EXPECT_EQ (aarch64_handle_watchpoint (merged_caps, m, hw_write, 0x2000, 3, false, n.fn ()), 0);
  EXPECT_EQ (used_wp (m), 0);
}

} // namespace
