// Hardware breakpoints and watchpoints of the AArch64 target.  Each process
// keeps a mirror of its debug registers; a change marks the register in
// every thread of the process, and a thread's marked registers are written
// into the kernel just before it next runs.
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/ptrace.h>

#include "nat/aarch64-linux-hw-point.h"
#include "nat/linux-ptrace.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "vesklib/tdesc.h"
#include "veskstub/model/inferiors.h"

struct arch_process_info
{
  vesk::aarch64_debug_reg_state debug_reg_state;
};

struct arch_lwp_info
{
  // Bit I: register I of that kind must be written before the thread runs.
  uint64_t dr_changed_bp = 0;
  uint64_t dr_changed_wp = 0;
};

namespace
{

// What the kernel offers; the same for every process, probed once.  A
// probe through a running thread (non-stop) tells nothing and is repeated.
vesk::aarch64_debug_caps hw_caps;
bool hw_caps_known = false;

vesk::aarch64_debug_caps &
caps_for (long tid)
{
  if (!hw_caps_known)
    hw_caps_known
      = vesk::aarch64_linux_get_debug_reg_capacity ((pid_t) tid, hw_caps);
  return hw_caps;
}

vesk::aarch64_debug_reg_state &
state_of (process_info *proc)
{
  return linux_process (proc)->arch_private->debug_reg_state;
}

arch_lwp_info &
lwp_info_of (lwp_info *lwp)
{
  if (lwp->arch_private == nullptr)
    lwp->arch_private = std::make_unique<arch_lwp_info> ().release ();
  return *lwp->arch_private;
}

uint64_t
low_bits (int count)
{
  return count >= 64 ? ~(uint64_t) 0 : ((uint64_t) 1 << count) - 1;
}

// Marks register IDX of the kind in every thread of process PID.  A
// thread that is running (non-stop) is made to stop, so that the change
// is written at the resume that follows at once, not whenever the
// debugger next stops it.
vesk::debug_reg_notify
mark_threads (linux_process_target &target, int pid)
{
  return [&target, pid] (bool watchpoint, int idx)
    {
      for_each_thread (pid, [&] (thread_info *thread)
	{
	  lwp_info *lwp = get_thread_lwp (thread);
	  arch_lwp_info &info = lwp_info_of (lwp);
	  (watchpoint ? info.dr_changed_wp : info.dr_changed_bp)
	    |= (uint64_t) 1 << idx;
	  if (!lwp->stopped ())
	    target.stop_lwp (lwp);
	});
    };
}

std::optional<vesk::target_hw_bp_type>
hw_type_of (raw_bkpt_type type)
{
  switch (type)
    {
    case raw_bkpt_type_hw_exec:
      return vesk::hw_execute;
    case raw_bkpt_type_hw_write:
      return vesk::hw_write;
    case raw_bkpt_type_hw_read:
      return vesk::hw_read;
    case raw_bkpt_type_hw_access:
      return vesk::hw_access;
    default:
      return {};
    }
}

// A 32-bit process: its breakpoints need only halfword alignment.
bool
is_32bit_process (const process_info *proc)
{
  const char *arch = proc->tdesc != nullptr
		     ? tdesc_architecture_name (proc->tdesc) : nullptr;
  return arch != nullptr && strcmp (arch, "arm") == 0;
}

int
handle_point (linux_process_target &target, raw_bkpt_type type,
	      CORE_ADDR addr, int size, bool is_insert)
{
  std::optional<vesk::target_hw_bp_type> hw = hw_type_of (type);
  if (!hw)
    return 1;
  vesk::aarch64_debug_caps &caps = caps_for (lwpid_of (current_thread));
  process_info *proc = current_process ();
  vesk::debug_reg_notify notify = mark_threads (target, proc->pid);
  if (*hw == vesk::hw_execute)
    return vesk::aarch64_handle_breakpoint (caps, state_of (proc), addr, size,
					    is_insert, is_32bit_process (proc),
					    notify);
  return vesk::aarch64_handle_watchpoint (caps, state_of (proc), *hw, addr,
					  size, is_insert, notify);
}

} // namespace

int
aarch64_target::low_insert_point (raw_bkpt_type type, CORE_ADDR addr,
				  int size, raw_breakpoint *)
{
  return handle_point (*this, type, addr, size, true);
}

int
aarch64_target::low_remove_point (raw_bkpt_type type, CORE_ADDR addr,
				  int size, raw_breakpoint *)
{
  return handle_point (*this, type, addr, size, false);
}

bool
aarch64_target::low_stopped_by_watchpoint ()
{
  return low_stopped_data_address () != 0;
}

CORE_ADDR
aarch64_target::low_stopped_data_address ()
{
  siginfo_t info;
  long tid = lwpid_of (current_thread);
  if (!vesk::ptrace_request (PTRACE_GETSIGINFO, (pid_t) tid, nullptr, &info)
	 .ok ()
      || info.si_signo != SIGTRAP || (info.si_code & 0xffff) != TRAP_HWBKPT)
    return 0;
  CORE_ADDR trap
    = vesk::aarch64_remove_top_byte ((CORE_ADDR) info.si_addr);
  return vesk::aarch64_stopped_data_address (caps_for (tid),
					     state_of (current_process ()),
					     trap)
    .value_or (0);
}

void
aarch64_target::read_debug_reg_capacity (long tid)
{
  caps_for (tid);
}

int
aarch64_target::hw_watchpoint_slots ()
{
  return caps_for (lwpid_of (current_thread)).num_wp_regs;
}

arch_process_info *
aarch64_target::low_new_process ()
{
  return std::make_unique<arch_process_info> ().release ();
}

void
aarch64_target::low_delete_process (arch_process_info *info)
{
  std::unique_ptr<arch_process_info> owned (info);
}

void
aarch64_target::low_new_thread (lwp_info *lwp)
{
  arch_lwp_info &info = lwp_info_of (lwp);
  // A new thread gets every point of its process at its first resume.
  process_info *proc = get_thread_process (lwp->thread);
  if (proc == nullptr || linux_process (proc)->arch_private == nullptr)
    return;
  const vesk::aarch64_debug_reg_state &state = state_of (proc);
  if (state.any_set (false))
    info.dr_changed_bp = low_bits (hw_caps.num_bp_regs);
  if (state.any_set (true))
    info.dr_changed_wp = low_bits (hw_caps.num_wp_regs);
}

void
aarch64_target::low_delete_thread (arch_lwp_info *info)
{
  std::unique_ptr<arch_lwp_info> owned (info);
}

void
aarch64_target::low_new_fork (process_info *parent, process_info *child)
{
  state_of (child) = state_of (parent);
}

void
aarch64_target::low_prepare_to_resume (lwp_info *lwp)
{
  arch_lwp_info *info = lwp->arch_private;
  if (info == nullptr || (info->dr_changed_bp == 0 && info->dr_changed_wp == 0))
    return;
  pid_t tid = (pid_t) lwpid_of (lwp->thread);
  process_info *proc = get_thread_process (lwp->thread);
  vesk::aarch64_debug_reg_state &state = state_of (proc);
  vesk::debug_reg_notify notify = mark_threads (*this, proc->pid);
  if (info->dr_changed_wp != 0)
    {
      vesk::aarch64_linux_set_debug_regs (hw_caps, state, tid, true, notify);
      info->dr_changed_wp = 0;
    }
  if (info->dr_changed_bp != 0)
    {
      vesk::aarch64_linux_set_debug_regs (hw_caps, state, tid, false, notify);
      info->dr_changed_bp = 0;
    }
}
