// The debug-register mirror.  A watchpoint register watches up to 8 bytes of
// one 8-byte aligned block, selected by a byte mask; longer or unaligned
// ranges take one register per block they touch.  Registers holding equal
// settings are shared and counted, so removing one of two equal requests
// keeps the register.
#include "nat/aarch64-linux-hw-point.h"

#include <asm/ptrace.h>
#include <cerrno>
#include <elf.h>

#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"

#ifndef NT_ARM_HW_BREAK
// Note types of the regsets that hold the breakpoint and watchpoint registers, defined here when
// the system headers lack them.
#define NT_ARM_HW_BREAK 0x402
#endif
#ifndef NT_ARM_HW_WATCH
#define NT_ARM_HW_WATCH 0x403
#endif

namespace vesk
{
namespace
{

CORE_ADDR
align_down (CORE_ADDR addr, CORE_ADDR alignment)
{
  // ALIGNMENT must be a power of two: 0x100b with 8 gives 0x1008.
  return addr & ~(alignment - 1);
}

// The byte-address-select mask of a control value.
uint32_t
ctrl_mask (uint32_t ctrl)
{
  // Bits 5-12; a register watching bytes 2 and 3 of its block has mask 0x0c.
  return (ctrl >> 5) & 0xff;
}

bool
ctrl_enabled (uint32_t ctrl)
{
  // Bit 0 enables the register; removing a point clears only this bit.
  return (ctrl & 1) != 0;
}

// The arrays of one kind of register in the mirror.
struct reg_kind
{
  CORE_ADDR *addr;
  CORE_ADDR *addr_orig;		// null for breakpoints
  uint32_t *ctrl;
  uint32_t *ref_count;
  // How many registers of this kind the kernel offers, which can be fewer than the array size.
  int count;
};

// Points the arrays into STATE, so writes through the result change the mirror itself.
reg_kind
kind_of (const aarch64_debug_caps &caps, aarch64_debug_reg_state &state,
	 bool watchpoint)
{
  if (watchpoint)
    return { state.dr_addr_wp.data (), state.dr_addr_orig_wp.data (),
	     state.dr_ctrl_wp.data (), state.dr_ref_count_wp.data (),
	     caps.num_wp_regs };
  return { state.dr_addr_bp.data (), nullptr, state.dr_ctrl_bp.data (),
	   state.dr_ref_count_bp.data (), caps.num_bp_regs };
}

bool
holds (const reg_kind &k, int i, CORE_ADDR addr, uint32_t ctrl,
       CORE_ADDR addr_orig)
{
  // The whole control value must match, so a read and a write watchpoint on the same bytes take
  // separate registers; breakpoints keep no requested address to compare.
  return ctrl_enabled (k.ctrl[i]) && k.addr[i] == addr && k.ctrl[i] == ctrl
	 && (k.addr_orig == nullptr || k.addr_orig[i] == addr_orig);
}

bool
len_allowed (const aarch64_debug_caps &caps, int len)
{
  // When any contiguous range is accepted, every length from 1 to 8 fits a block; otherwise only
  // lengths that form a mask starting at the block's first byte are allowed.
  if (caps.any_contiguous_range)
    return len >= 1 && len <= AARCH64_HWP_MAX_LEN_PER_REG;
  return len == 1 || len == 2 || len == 4 || len == 8;
}

// The kernel's user_hwdebug_state.
struct hwdebug_record
{
  // Bits 0-7 carry the register count and bits 8-15 the debug architecture, as
  // aarch64_linux_get_debug_reg_capacity reads them.
  uint32_t dbg_info;
  uint32_t pad;
  // Sixteen entries of 16 bytes each, one per register up to AARCH64_HWP_MAX_NUM.
  struct
  {
    uint64_t addr;
    uint32_t ctrl;
    uint32_t pad;
  } dbg_regs[16];
};

} // namespace

bool
aarch64_debug_reg_state::any_set (bool watchpoint) const
{
  // Both kinds have 16 slots, so one bound serves both. A register freed by removal keeps its
  // other control bits, so it still counts as set here.
  for (int i = 0; i < AARCH64_HWP_MAX_NUM; i++)
    if (watchpoint ? (dr_addr_wp[i] != 0 || dr_ctrl_wp[i] != 0)
		   : (dr_addr_bp[i] != 0 || dr_ctrl_bp[i] != 0))
      return true;
  return false;
}

uint32_t
aarch64_point_encode_ctrl_reg (const aarch64_debug_caps &caps,
			       target_hw_bp_type type, int offset, int len)
{
  uint32_t access;
  // The access field is 0 for execute, 1 for load, 2 for store and 3 for either; the enum numbers
  // hw_write 0 and hw_read 1, so this switch, not the enum value, decides the field.
  switch (type)
    {
    case hw_execute:
      access = 0;
      break;
    case hw_read:
      access = 1;
      break;
    case hw_write:
      access = 2;
      break;
    case hw_access:
      access = 3;
      break;
    default:
      errno = EINVAL;
      perror_with_name (_("Unrecognized breakpoint/watchpoint type"));
    }
  vesk_assert (offset == 0 || caps.any_contiguous_range);
  vesk_assert (offset + len <= AARCH64_HWP_MAX_LEN_PER_REG);
  // Example: hw_write with offset 2 and length 2 gives mask 0x0c and control 0x195 (1 | 4 | 2 << 3
  // | 0x0c << 5).
  uint32_t mask = ((1u << len) - 1) << offset;
  // Enabled, user mode only, the access kind, the byte mask.
  return 1u | (2u << 1) | (access << 3) | (mask << 5);
}

void
aarch64_point_decode_ctrl_reg (uint32_t ctrl, int *offset, int *len)
{
  uint32_t mask = ctrl_mask (ctrl);
  // The first set bit gives the offset, so mask 0x0c gives offset 2; the loop then counts the run
  // of set bits, here 2.
  int off = (mask == 0 || (mask & 1) != 0) ? 0 : __builtin_ctz (mask);
  int n = 0;
  while (off + n < 8 && (mask & (1u << (off + n))) != 0)
    n++;
  // Set bits beyond the run mean the mask has a gap, as in 0x0b: a run over bits 0-1, then bit 3.
  if ((mask >> (off + n)) != 0)
    error (_("Unexpected hardware watchpoint length register value 0x%x"),
	   mask);
  *offset = off;
  *len = n;
}

bool
aarch64_point_is_aligned (const aarch64_debug_caps &caps, bool is_watchpoint,
			  CORE_ADDR addr, int len, bool is_32bit)
{
  // Watchpoints need 8-byte blocks; breakpoints need 2-byte alignment in 32-bit processes and
  // 4-byte alignment otherwise.
  CORE_ADDR alignment = is_watchpoint ? 8 : (is_32bit ? 2 : 4);
  return addr % alignment == 0 && len_allowed (caps, len);
}

std::vector<aarch64_watch_piece>
aarch64_watch_pieces (const aarch64_debug_caps &caps, CORE_ADDR addr, int len)
{
  // Indexed by the offset of the last byte to watch; each entry is the shortest 1-, 2-, 4- or
  // 8-byte mask from the block start that reaches that byte.
  static const int narrowest_mask_len[] = { 1, 2, 4, 4, 8, 8, 8, 8 };
  bool any = caps.any_contiguous_range;
  // A request that already fits one register becomes a single piece.
  if (addr % 8 == 0 && len_allowed (caps, len))
    return { { addr, 0, len, addr } };
  std::vector<aarch64_watch_piece> pieces;
  CORE_ADDR orig = addr;
  while (len > 0)
    {
      int offset = (int) (addr % 8);
      int piece_len;
      CORE_ADDR next;
      int remaining;
      // The rest of the range ends inside this block.
      if (offset + len < 8)
	{
	  piece_len = any ? len : narrowest_mask_len[offset + len - 1];
	  next = addr + len;
	  remaining = 0;
	}
      else
	{
	  // The rest runs past this block, so take bytes OFFSET to 7 and continue from the next block.
	  // Example, without any-range support: 0x1003 with length 6 gives {0x1000, 0, 8, 0x1003} and
	  // then {0x1008, 0, 1, 0x1008}; with it, the first piece is {0x1000, 3, 5, 0x1003}.
	  remaining = len - (8 - offset);
	  piece_len = any ? 8 - offset : 8;
	  next = addr + 8 - offset;
	}
      pieces.push_back ({ align_down (addr, 8), any ? offset : 0, piece_len,
			  orig });
      addr = next;
      len = remaining;
      // Each later piece reports its own block start as its requested address.
      orig = align_down (orig + 8, 8);
    }
  return pieces;
}

int
aarch64_dr_state_insert_one_point (const aarch64_debug_caps &caps,
				   aarch64_debug_reg_state &state,
				   target_hw_bp_type type, CORE_ADDR addr,
				   int offset, int len, CORE_ADDR addr_orig,
				   const debug_reg_notify &notify)
{
  bool is_watchpoint = type != hw_execute;
  vesk_assert (aarch64_point_is_aligned (caps, is_watchpoint, addr, len));
  uint32_t ctrl = aarch64_point_encode_ctrl_reg (caps, type, offset, len);
  reg_kind k = kind_of (caps, state, is_watchpoint);
  // Ends as the highest free index; the loop keeps scanning past free registers so that an equal
  // register, if any, is found first.
  int free_reg = -1;
  for (int i = 0; i < k.count; i++)
    {
      if (!ctrl_enabled (k.ctrl[i]))
	{
	  vesk_assert (k.ref_count[i] == 0);
	  free_reg = i;
	}
      else if (holds (k, i, addr, ctrl, addr_orig))
	{
	  vesk_assert (k.ref_count[i] != 0);
	  // An equal setting is already present, so share it instead of using a second register.
	  k.ref_count[i]++;
	  return 0;
	}
    }
  if (free_reg < 0)
    return -1;
  k.addr[free_reg] = addr;
  if (k.addr_orig != nullptr)
    k.addr_orig[free_reg] = addr_orig;
  k.ctrl[free_reg] = ctrl;
  k.ref_count[free_reg] = 1;
  // Only a newly filled register needs rewriting in the threads; a shared one does not change.
  notify (is_watchpoint, free_reg);
  return 0;
}

int
aarch64_dr_state_remove_one_point (const aarch64_debug_caps &caps,
				   aarch64_debug_reg_state &state,
				   target_hw_bp_type type, CORE_ADDR addr,
				   int offset, int len, CORE_ADDR addr_orig,
				   const debug_reg_notify &notify)
{
  bool is_watchpoint = type != hw_execute;
  uint32_t ctrl = aarch64_point_encode_ctrl_reg (caps, type, offset, len);
  reg_kind k = kind_of (caps, state, is_watchpoint);
  for (int i = 0; i < k.count; i++)
    if (holds (k, i, addr, ctrl, addr_orig))
      {
	vesk_assert (k.ref_count[i] != 0);
	// The register is freed only when its last user goes. Bit 0 is cleared but the other control
	// bits stay, and insert ignores them because it tests only the enable bit.
	if (--k.ref_count[i] == 0)
	  {
	    k.addr[i] = 0;
	    if (k.addr_orig != nullptr)
	      k.addr_orig[i] = 0;
	    k.ctrl[i] &= ~1u;
	    notify (is_watchpoint, i);
	  }
	return 0;
      }
  return -1;
}

int
aarch64_handle_breakpoint (const aarch64_debug_caps &caps,
			   aarch64_debug_reg_state &state, CORE_ADDR addr,
			   int kind, bool is_insert, bool is_32bit,
			   const debug_reg_notify &notify)
{
  // Kind 3 is a 32-bit Thumb-2 breakpoint: the register matches its first
  // halfword.
  int len = kind == 3 ? 2 : kind;
  // The requested address -1 plays no part for breakpoints, since the mirror keeps none for them.
  if (!is_insert)
    return aarch64_dr_state_remove_one_point (caps, state, hw_execute, addr,
					      0, len, (CORE_ADDR) -1, notify);
  // Only inserts are checked; removing something never inserted finds no holding register and
  // returns -1.
  if (!aarch64_point_is_aligned (caps, false, addr, len, is_32bit))
    return -1;
  return aarch64_dr_state_insert_one_point (caps, state, hw_execute, addr, 0,
					    len, (CORE_ADDR) -1, notify);
}

int
aarch64_handle_watchpoint (const aarch64_debug_caps &caps,
			   aarch64_debug_reg_state &state,
			   target_hw_bp_type type, CORE_ADDR addr, int len,
			   bool is_insert, const debug_reg_notify &notify)
{
  // Refuses at once when one register per block, starting at ADDR's block, still could not reach
  // ADDR + LEN: with 4 registers, 0x1004 with length 30 needs up to 0x1022, but 0x1000 + 32 stops
  // at 0x1020.
  if (is_insert
      && (len <= 0 || caps.num_wp_regs == 0
	  || align_down (addr, 8) + 8 * (CORE_ADDR) caps.num_wp_regs
	       < addr + (CORE_ADDR) len))
    return -1;
  // Removes with no length are refused here.
  if (len <= 0)
    return -1;
  std::vector<aarch64_watch_piece> pieces
    = aarch64_watch_pieces (caps, addr, len);
  if (!is_insert)
    {
      // Take out every piece that is there, even when one is missing.
      int result = 0;
      for (const aarch64_watch_piece &p : pieces)
	if (aarch64_dr_state_remove_one_point (caps, state, type, p.addr,
					       p.offset, p.len, p.addr_orig,
					       notify) != 0)
	  result = -1;
      return result;
    }
  for (size_t i = 0; i < pieces.size (); i++)
    {
      const aarch64_watch_piece &p = pieces[i];
      if (aarch64_dr_state_insert_one_point (caps, state, type, p.addr,
					     p.offset, p.len, p.addr_orig,
					     notify) == 0)
	continue;
      // A half-inserted watchpoint would trap on part of the range while
      // the debugger believes it was refused: undo what was done.
      while (i-- > 0)
	aarch64_dr_state_remove_one_point (caps, state, type, pieces[i].addr,
					   pieces[i].offset, pieces[i].len,
					   pieces[i].addr_orig, notify);
      return -1;
    }
  return 0;
}

void
aarch64_downgrade_regs (aarch64_debug_reg_state &state,
			const aarch64_debug_caps &caps,
			const debug_reg_notify &notify)
{
  // Runs after any_contiguous_range has been cleared. Each enabled register gets the smallest of
  // the masks 0x01, 0x03, 0x0f and 0xff that is numerically at least its own; because the mask is
  // contiguous, the new one covers it, so 0x0c becomes 0x0f.
  for (int i = 0; i < caps.num_wp_regs; i++)
    {
      if (!ctrl_enabled (state.dr_ctrl_wp[i]))
	continue;
      vesk_assert (state.dr_ref_count_wp[i] != 0);
      uint32_t mask_orig = ctrl_mask (state.dr_ctrl_wp[i]);
      vesk_assert (mask_orig != 0);
      uint32_t mask = 0;
      for (uint32_t m : { 0x01u, 0x03u, 0x0fu, 0xffu })
	if (m >= mask_orig)
	  {
	    mask = m;
	    break;
	  }
      if (mask == mask_orig)
	continue;
      // The OR keeps every old bit, and all of them lie inside the new mask.
      state.dr_ctrl_wp[i] |= mask << 5;
      // The splitting already stores block starts in the mirror, so this keeps each address where
      // it is.
      state.dr_addr_wp[i] = align_down (state.dr_addr_wp[i], 8);
      // The widened register may now equal an earlier one; if so, move its users there and free
      // this one.
      for (int j = 0; j < i; j++)
	if (ctrl_enabled (state.dr_ctrl_wp[j])
	    && state.dr_addr_wp[j] == state.dr_addr_wp[i]
	    && state.dr_addr_orig_wp[j] == state.dr_addr_orig_wp[i]
	    && state.dr_ctrl_wp[j] == state.dr_ctrl_wp[i])
	  {
	    state.dr_ref_count_wp[j] += state.dr_ref_count_wp[i];
	    state.dr_ref_count_wp[i] = 0;
	    state.dr_addr_wp[i] = 0;
	    state.dr_addr_orig_wp[i] = 0;
	    state.dr_ctrl_wp[i] &= ~1u;
	    break;
	  }
      // Every changed register is reported, whether it was widened or freed.
      notify (true, i);
    }
}

CORE_ADDR
aarch64_remove_top_byte (CORE_ADDR addr)
{
  // Example: 0x3c00000000010000 has bit 55 clear and becomes 0x0000000000010000; with bit 55 set,
  // the top byte becomes 0xff instead.
  CORE_ADDR top = (addr & (1ull << 55)) != 0 ? 0xff00000000000000ull : 0;
  return (addr & 0x00ffffffffffffffull) | top;
}

std::optional<CORE_ADDR>
aarch64_stopped_data_address (const aarch64_debug_caps &caps,
			      const aarch64_debug_reg_state &state,
			      CORE_ADDR trap_addr)
{
  // Scans from the highest register down and takes the first one whose range, from block start to
  // last watched byte, holds TRAP_ADDR.
  for (int i = caps.num_wp_regs - 1; i >= 0; i--)
    {
      if (state.dr_ref_count_wp[i] == 0 || !ctrl_enabled (state.dr_ctrl_wp[i]))
	continue;
      int offset, len;
      aarch64_point_decode_ctrl_reg (state.dr_ctrl_wp[i], &offset, &len);
      CORE_ADDR start = align_down (state.dr_addr_wp[i], 8);
      CORE_ADDR end = state.dr_addr_wp[i] + offset + len;
      // The result is what the debugger asked to watch, not the trap address: with any-range
      // support, watching 0x1003 with length 2 reports 0x1003 for a hit at 0x1004.
      if (start <= trap_addr && trap_addr < end)
	return state.dr_addr_orig_wp[i];
    }
  return {};
}

bool
aarch64_linux_get_debug_reg_capacity (pid_t tid, aarch64_debug_caps &caps)
{
  // Both kinds are probed even after one read fails; the result tells whether every read worked.
  bool all_read = true;
  struct probe
  {
    unsigned int note;
    int *count;
    const char *too_many;
    const char *unknown;
  } probes[] = {
    { NT_ARM_HW_WATCH, &caps.num_wp_regs,
      "Unexpected number of hardware watchpoint registers reported by "
      "ptrace, got %d, expected %d.",
      "Unable to determine the number of hardware watchpoints available." },
    { NT_ARM_HW_BREAK, &caps.num_bp_regs,
      "Unexpected number of hardware breakpoint registers reported by "
      "ptrace, got %d, expected %d.",
      "Unable to determine the number of hardware breakpoints available." },
  };
  for (const probe &p : probes)
    {
      hwdebug_record record {};
      ptrace_result r = ptrace_get_regset (tid, p.note, &record, sizeof record);
      // Debug architectures from ARMv8.0 (6) on; later revisions keep the
      // register layout.
      unsigned int arch = (record.dbg_info >> 8) & 0xff;
      // A readable record with too old an architecture still leaves all_read true, but that kind
      // gets no registers.
      all_read = all_read && r.ok ();
      if (!r.ok () || arch < 6)
	{
	  warning (_("%s"), p.unknown);
	  *p.count = 0;
	  continue;
	}
      // Bits 0-7 hold the count the kernel offers; a count above the mirror's size is capped to
      // it.
      int count = (int) (record.dbg_info & 0xff);
      if (count > AARCH64_HWP_MAX_NUM)
	{
	  warning (p.too_many, count, AARCH64_HWP_MAX_NUM);
	  count = AARCH64_HWP_MAX_NUM;
	}
      *p.count = count;
    }
  return all_read;
}

void
aarch64_linux_set_debug_regs (aarch64_debug_caps &caps,
			      aarch64_debug_reg_state &state, pid_t tid,
			      bool watchpoint, const debug_reg_notify &notify)
{
  int count = watchpoint ? caps.num_wp_regs : caps.num_bp_regs;
  if (count == 0)
    return;
  for (;;)
    {
      // Rebuilt on each pass because a downgrade changes the mirror.
      hwdebug_record record {};
      reg_kind k = kind_of (caps, state, watchpoint);
      for (int i = 0; i < count; i++)
	{
	  record.dbg_regs[i].addr = k.addr[i];
	  record.dbg_regs[i].ctrl = k.ctrl[i];
	}
      // 8 bytes of header plus 16 per register, so 4 watchpoint registers send 72 bytes.
      size_t size = 8 + 16 * (size_t) count;
      ptrace_result r
	= ptrace_set_regset (tid, watchpoint ? NT_ARM_HW_WATCH : NT_ARM_HW_BREAK,
			     &record, size);
      if (r.ok ())
	return;
      // Retried only once: the flag is cleared first, so a second EINVAL goes on to the error.
      if (watchpoint && r.error == EINVAL && caps.any_contiguous_range)
	{
	  caps.any_contiguous_range = false;
	  aarch64_downgrade_regs (state, caps, notify);
	  continue;
	}
      error (_("Unexpected error setting hardware debug registers"));
    }
}

} // namespace vesk
