// The AArch64 debug registers as the server keeps them: a per-process
// mirror of what every breakpoint and watchpoint register should hold, with
// reference counts so that equal requests share a register, the splitting
// of watched ranges over 8-byte blocks, and the kernel's register records.
// The AArch64 target inserts and removes points in the mirror and writes a
// thread's registers just before that thread runs again.
#ifndef NAT_AARCH64_LINUX_HW_POINT_H
#define NAT_AARCH64_LINUX_HW_POINT_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "vesklib/common-types.h"

namespace vesk
{

constexpr int AARCH64_HBP_MAX_NUM = 16;
constexpr int AARCH64_HWP_MAX_NUM = 16;
constexpr int AARCH64_HWP_MAX_LEN_PER_REG = 8;

// The kinds of point, numbered as the breakpoint manager hands them over.
enum target_hw_bp_type : int
{
  hw_write = 0,
  hw_read = 1,
  hw_access = 2,
  hw_execute = 3,
};

// What the kernel offers, learned once; and whether it accepts any
// contiguous run of bytes in a watchpoint's 8-byte block (cleared for good
// the first time it refuses one).
struct aarch64_debug_caps
{
  int num_bp_regs = 0;
  int num_wp_regs = 0;
  bool any_contiguous_range = true;
};

// The mirror of one process's debug registers.
struct aarch64_debug_reg_state
{
  std::array<CORE_ADDR, AARCH64_HBP_MAX_NUM> dr_addr_bp {};
  std::array<uint32_t, AARCH64_HBP_MAX_NUM> dr_ctrl_bp {};
  std::array<uint32_t, AARCH64_HBP_MAX_NUM> dr_ref_count_bp {};
  std::array<CORE_ADDR, AARCH64_HWP_MAX_NUM> dr_addr_wp {};
  // What the debugger asked to watch; reported back on a hit.
  std::array<CORE_ADDR, AARCH64_HWP_MAX_NUM> dr_addr_orig_wp {};
  std::array<uint32_t, AARCH64_HWP_MAX_NUM> dr_ctrl_wp {};
  std::array<uint32_t, AARCH64_HWP_MAX_NUM> dr_ref_count_wp {};

  // Whether any register of the kind holds anything.
  bool any_set (bool watchpoint) const;
};

// Called with (watchpoint?, register index) whenever a register of the
// mirror changes, so that every thread rewrites it before it runs.
using debug_reg_notify = std::function<void (bool, int)>;

// The control value of a register watching LEN bytes from OFFSET of its
// block (breakpoints: OFFSET 0) for TYPE.
uint32_t aarch64_point_encode_ctrl_reg (const aarch64_debug_caps &caps,
					target_hw_bp_type type, int offset,
					int len);
// The offset and length a control value watches; raises on a mask with a
// gap.
void aarch64_point_decode_ctrl_reg (uint32_t ctrl, int *offset, int *len);

bool aarch64_point_is_aligned (const aarch64_debug_caps &caps,
			       bool is_watchpoint, CORE_ADDR addr, int len,
			       bool is_32bit = false);

// One register's worth of a watched range.
struct aarch64_watch_piece
{
  CORE_ADDR addr;	// 8-byte aligned
  int offset;
  int len;
  CORE_ADDR addr_orig;

  bool operator== (const aarch64_watch_piece &) const = default;
};

// The pieces that watch [ADDR, ADDR + LEN).
std::vector<aarch64_watch_piece> aarch64_watch_pieces (
  const aarch64_debug_caps &caps, CORE_ADDR addr, int len);

// Insert or remove one point in the mirror: 0, or -1 when no register is
// free (insert) or none holds the point (remove).
int aarch64_dr_state_insert_one_point (const aarch64_debug_caps &caps,
				       aarch64_debug_reg_state &state,
				       target_hw_bp_type type, CORE_ADDR addr,
				       int offset, int len, CORE_ADDR addr_orig,
				       const debug_reg_notify &notify);
int aarch64_dr_state_remove_one_point (const aarch64_debug_caps &caps,
				       aarch64_debug_reg_state &state,
				       target_hw_bp_type type, CORE_ADDR addr,
				       int offset, int len, CORE_ADDR addr_orig,
				       const debug_reg_notify &notify);

// A breakpoint of KIND (a length; 3 means a 2-byte Thumb-2 one) at ADDR.
int aarch64_handle_breakpoint (const aarch64_debug_caps &caps,
			       aarch64_debug_reg_state &state, CORE_ADDR addr,
			       int kind, bool is_insert, bool is_32bit,
			       const debug_reg_notify &notify);
// A watchpoint over [ADDR, ADDR + LEN), split as needed.  An insert that
// fails part-way takes back the pieces it made, so it changes nothing.
int aarch64_handle_watchpoint (const aarch64_debug_caps &caps,
			       aarch64_debug_reg_state &state,
			       target_hw_bp_type type, CORE_ADDR addr, int len,
			       bool is_insert, const debug_reg_notify &notify);

// The kernel refused byte ranges that are not 1, 2, 4 or 8 bytes from the
// block start: widen every watchpoint register to such a mask, merging
// registers that become equal.
void aarch64_downgrade_regs (aarch64_debug_reg_state &state,
			     const aarch64_debug_caps &caps,
			     const debug_reg_notify &notify);

// The requested address of the watchpoint that TRAP_ADDR (with its top
// byte already removed) hit; none when no register covers it.
std::optional<CORE_ADDR> aarch64_stopped_data_address (
  const aarch64_debug_caps &caps, const aarch64_debug_reg_state &state,
  CORE_ADDR trap_addr);

// TRAP_ADDR with its top byte (a pointer tag) replaced by copies of bit 55.
CORE_ADDR aarch64_remove_top_byte (CORE_ADDR addr);

/* The kernel.  */

// Reads how many registers of each kind TID's kernel offers into CAPS,
// warning when it cannot tell (that kind then has none).  False when a
// read failed, e.g. because TID was running: asking a stopped thread later
// may tell more.
bool aarch64_linux_get_debug_reg_capacity (pid_t tid, aarch64_debug_caps &caps);

// Writes the watchpoint or breakpoint registers of the mirror into TID.
// A kernel that refuses arbitrary byte ranges downgrades the mirror once
// (NOTIFY marks the threads) and is asked again; any other refusal raises.
void aarch64_linux_set_debug_regs (aarch64_debug_caps &caps,
				   aarch64_debug_reg_state &state, pid_t tid,
				   bool watchpoint,
				   const debug_reg_notify &notify);

} // namespace vesk

#endif
