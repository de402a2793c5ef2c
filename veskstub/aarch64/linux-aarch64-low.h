// The AArch64 specialisation of the Linux target: which description a
// process gets (64-bit with optional SVE, pointer-authentication and tag
// registers, or 32-bit compat), the register sets behind it, the program
// counter, breakpoint instructions and kinds, and the feature answers.
//
// A process is 64-bit when register 0 of its description is 8 bytes wide;
// every hook makes that test first and takes the 32-bit branch otherwise
// (linux-aarch32-low.*).  Hardware debug registers and memory tags add
// their overrides in files of their own.
#ifndef VESKSTUB_AARCH64_LINUX_AARCH64_LOW_H
#define VESKSTUB_AARCH64_LINUX_AARCH64_LOW_H

#include "arch/aarch64.h"
#include "veskstub/linux/linux-low.h"

class aarch64_target final : public linux_process_target
{
public:
  using linux_process_target::linux_process_target;

  /* Target operations.  */

  void fetch_registers (regcache *regcache, int regno) override;
  bool supports_z_point_type (char z_type) override;
  bool supports_tracepoints () override;
  bool supports_fast_tracepoints () override;
  int get_min_fast_tracepoint_insn_len () override;
  int breakpoint_kind_from_pc (CORE_ADDR *pcptr) override;
  const unsigned char *sw_breakpoint_from_kind (int kind, int *size) override;
  int breakpoint_kind_from_current_state (CORE_ADDR *pcptr) override;
  bool supports_hardware_single_step () override;

  /* Hooks of the Linux target: registers and breakpoints.  */

  const regs_info *get_regs_info () override;
  void low_arch_setup () override;
  bool low_cannot_fetch_register (int regno) override;
  bool low_cannot_store_register (int regno) override;
  bool low_supports_breakpoints () override;
  CORE_ADDR low_get_pc (regcache *regcache) override;
  bool low_read_pc (lwp_info *lwp, CORE_ADDR *pc) override;
  void low_set_pc (regcache *regcache, CORE_ADDR newpc) override;
  bool low_breakpoint_at (CORE_ADDR where) override;

  /* Hooks of the Linux target: signals, threads, system calls.  */

  bool low_siginfo_fixup (siginfo_t *native, void *inf,
			  int direction) override;
  int low_get_thread_area (int lwpid, CORE_ADDR *addrp) override;
  bool low_supports_range_stepping () override;
  bool low_supports_catch_syscall () override;
  void low_get_syscall_trapinfo (regcache *regcache, int *sysno) override;

  // Allocation tags of MTE memory (aarch64-memtags.cc).
  bool supports_memory_tagging () override;
  bool fetch_memtags (CORE_ADDR address, size_t len, vesk::byte_vector &tags,
		      int type) override;
  bool store_memtags (CORE_ADDR address, size_t len,
		      const vesk::byte_vector &tags, int type) override;

  // Hardware breakpoints and watchpoints (aarch64-hw-points.cc).
  int low_insert_point (raw_bkpt_type type, CORE_ADDR addr, int size,
			raw_breakpoint *bp) override;
  int low_remove_point (raw_bkpt_type type, CORE_ADDR addr, int size,
			raw_breakpoint *bp) override;
  int hw_watchpoint_slots () override;
  // Learns how many debug registers the kernel offers, through TID (a
  // stopped thread of a process being set up); once per server.
  void read_debug_reg_capacity (long tid);
  bool low_stopped_by_watchpoint () override;
  CORE_ADDR low_stopped_data_address () override;
  arch_process_info *low_new_process () override;
  void low_delete_process (arch_process_info *info) override;
  void low_new_thread (lwp_info *lwp) override;
  void low_delete_thread (arch_lwp_info *info) override;
  void low_new_fork (process_info *parent, process_info *child) override;
  void low_prepare_to_resume (lwp_info *lwp) override;
};

// The description of a 64-bit process with FEATURES, created on first
// request and never freed: the same object for the same features.
// Raises "VQ is %lu, maximum supported value is %d" for a vector length
// beyond the largest one.
const target_desc *aarch64_linux_read_description
  (const aarch64_features &features);

// The features a description was created for; null for one that did not
// come from aarch64_linux_read_description (the 32-bit one).
const aarch64_features *aarch64_description_features
  (const target_desc *tdesc);

// A description named ARCH with the features BUILD adds, laid out with
// EXPEDITE.  For the builders of both families.
target_desc *aarch64_create_description
  (const char *arch, const std::function<void (const tdesc_feature_maker &)>
   &build, const char *const *expedite);

// Whether the current process is a 64-bit one (true with no process).
bool is_64bit_tdesc ();

// The AArch64 Linux target, reporting its events to EVENTS; the caller
// owns it.
std::unique_ptr<linux_process_target>
make_aarch64_linux_target (linux_target_events &events);

#endif
