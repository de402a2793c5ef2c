// LWP and process records of the Linux target, the architecture hooks'
// defaults and the small per-thread queries.
#include <cstring>

#include "vesklib/errors.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"

// Returns the per-thread target data that add_lwp attached when it called add_thread, so every
// thread created through add_lwp maps back to its lwp_info.
lwp_info *
get_thread_lwp (const thread_info *thread)
{
  return thread_target_data (thread);
}

long
lwpid_of (const thread_info *thread)
{
  return thread->id.lwp ();
}

ptid_t
ptid_of (const thread_info *thread)
{
  return thread->id;
}

// Assumes the private data was created by add_linux_process. A process without private data yields
// null, since the cast of a null pointer stays null.
linux_process_private *
linux_process (process_info *proc)
{
  return static_cast<linux_process_private *> (proc->priv.get ());
}

namespace
{

// Null when the thread has no process; callers then update only the target-wide running count.
linux_process_private *
process_of_lwp (const lwp_info *lwp)
{
  process_info *proc = get_thread_process (lwp->thread);
  return proc != nullptr ? linux_process (proc) : nullptr;
}

} // namespace

/* Records.  */

lwp_info *
linux_process_target::add_lwp (ptid_t ptid)
{
  auto record = std::make_unique<lwp_info> ();
  lwp_info *lwp = record.get ();
  // Records are keyed by LWP id. An existing record under the same id is replaced and destroyed.
  m_lwps[ptid.lwp ()] = std::move (record);
  // The thread must be set before process_of_lwp, which finds the process through lwp->thread.
  lwp->thread = add_thread (ptid, lwp);
  if (linux_process_private *priv = process_of_lwp (lwp))
    {
      priv->num_lwps++;
      // A new LWP counts as running in both the process and the target totals; set_lwp_stopped
      // moves it between the counts later.
      priv->num_running++;
    }
  m_num_running++;
  // The architecture hook runs last, after the record, thread and counts are in place.
  low_new_thread (lwp);
  return lwp;
}

void
linux_process_target::delete_lwp (lwp_info *lwp)
{
  // Read before remove_thread, after which lwp->thread can no longer be used.
  long lwpid = lwpid_of (lwp->thread);
  threads_debug_printf ("deleting %ld\n", lwpid);
  if (linux_process_private *priv = process_of_lwp (lwp))
    {
      priv->num_lwps--;
      // Only a running LWP was counted in num_running, matching the accounting in set_lwp_stopped.
      if (!lwp->stopped ())
	priv->num_running--;
    }
  if (!lwp->stopped ())
    m_num_running--;
  remove_thread (lwp->thread);
  // The default hook asserts that arch_private is null.
  low_delete_thread (lwp->arch_private);
  // Erasing destroys the record, so LWP is dangling after this line.
  m_lwps.erase (lwpid);
}

void
linux_process_target::set_lwp_stopped (lwp_info *lwp, int stopped)
{
  // Nothing changes when the state already matches, so the counts are never adjusted twice. For
  // example, stopping a running LWP gives delta -1, and stopping it again returns here.
  if (lwp->stopped () == (stopped != 0))
    return;
  int delta = stopped ? -1 : 1;
  m_num_running += delta;
  if (linux_process_private *priv = process_of_lwp (lwp))
    priv->num_running += delta;
  lwp->state = stopped ? lwp_state::stopped : lwp_state::running;
  // Any state change drops the PC cached by current_pc, so the next stop reads the PC again.
  lwp->pc_read_while_stopped.reset ();
}

lwp_info *
linux_process_target::find_lwp_pid (ptid_t ptid) const
{
  // A ptid with LWP 0 is looked up by its pid, the id of the process's main thread. For example,
  // (1234, 0) finds key 1234.
  long lwp = ptid.lwp () != 0 ? ptid.lwp () : ptid.pid ();
  auto it = m_lwps.find (lwp);
  return it != m_lwps.end () ? it->second.get () : nullptr;
}

int
linux_process_target::num_lwps (int pid) const
{
  // Returns 0 both for an unknown pid and for a process without Linux private data.
  process_info *proc = find_process_pid (pid);
  return proc != nullptr && proc->priv != nullptr
	 ? linux_process (proc)->num_lwps : 0;
}

process_info *
linux_process_target::add_linux_process (int pid, int attached)
{
  process_info *proc = add_process (pid, attached);
  auto priv = std::make_unique<linux_process_private> ();
  // The default hook returns null, which low_delete_process asserts on.
  priv->arch_private = low_new_process ();
  proc->priv = std::move (priv);
  return proc;
}

/* Per-thread queries.  */

bool
linux_process_target::thread_alive (ptid_t ptid)
{
  lwp_info *lwp = find_lwp_pid (ptid);
  if (lwp == nullptr)
    return false;
  // A thread whose death is collected but not yet reported is gone.
  return !(lwp->has_pending_status () && lwp->status_pending.ended ());
}

bool
linux_process_target::stopped_by_sw_breakpoint ()
{
  // Requires current_thread to be set and to belong to this target.
  return get_thread_lwp (current_thread)->stop_reason
	 == TARGET_STOPPED_BY_SW_BREAKPOINT;
}

bool linux_process_target::supports_stopped_by_sw_breakpoint () { return true; }

bool
linux_process_target::stopped_by_hw_breakpoint ()
{
  return get_thread_lwp (current_thread)->stop_reason
	 == TARGET_STOPPED_BY_HW_BREAKPOINT;
}

bool linux_process_target::supports_stopped_by_hw_breakpoint () { return true; }

bool
linux_process_target::stopped_by_watchpoint ()
{
  return get_thread_lwp (current_thread)->stop_reason
	 == TARGET_STOPPED_BY_WATCHPOINT;
}

CORE_ADDR
linux_process_target::stopped_data_address ()
{
  // Returns the address recorded on the LWP at its stop. It is not queried from the architecture
  // here.
  return get_thread_lwp (current_thread)->stopped_data_address;
}

bool linux_process_target::supports_thread_stopped () { return true; }

bool
linux_process_target::thread_stopped (thread_info *thread)
{
  return get_thread_lwp (thread)->stopped ();
}

bool linux_process_target::supports_multi_process () { return true; }
bool linux_process_target::supports_disable_randomization () { return true; }

bool
linux_process_target::supports_catch_syscall ()
{
  return low_supports_catch_syscall ();
}

CORE_ADDR
linux_process_target::read_pc (regcache *regcache)
{
  // Without breakpoint support the PC reads as 0, whereas write_pc asserts instead.
  if (!low_supports_breakpoints ())
    return 0;
  return low_get_pc (regcache);
}

void
linux_process_target::write_pc (regcache *regcache, CORE_ADDR pc)
{
  vesk_assert (low_supports_breakpoints ());
  low_set_pc (regcache, pc);
}

bool
linux_process_target::pc_readable (lwp_info *lwp)
{
  process_info *proc = get_thread_process (lwp->thread);
  // A process without a target description has no register layout, so its PC reads as 0.
  return proc != nullptr && proc->tdesc != nullptr
	 && low_supports_breakpoints ();
}

CORE_ADDR
linux_process_target::current_pc (lwp_info *lwp)
{
  if (!pc_readable (lwp))
    return 0;
  regcache *cache = get_thread_regcache (lwp->thread, 0);
  // Registers already fetched cost nothing more.
  if (cache->registers_valid)
    return low_get_pc (cache);
  // Every thread's PC is asked for at every resume: a thread whose
  // registers are not cached yet reads just the PC, not every register set,
  // and only once per stop.
  if (lwp->pc_read_while_stopped)
    return *lwp->pc_read_while_stopped;
  CORE_ADDR pc;
  // The cheap read is tried only on a stopped LWP. A success is kept until set_lwp_stopped changes
  // the state.
  if (lwp->stopped () && low_read_pc (lwp, &pc))
    {
      lwp->pc_read_while_stopped = pc;
      return pc;
    }
  // On a running LWP or a failed cheap read, the full register cache is used, and nothing is
  // cached on the LWP.
  return low_get_pc (get_thread_regcache (lwp->thread, 1));
}

CORE_ADDR
linux_process_target::get_pc (lwp_info *lwp)
{
  if (!pc_readable (lwp))
    return 0;
  CORE_ADDR pc = current_pc (lwp);
  threads_debug_printf ("pc is 0x%lx\n", (long) pc);
  return pc;
}

/* Defaults of the architecture hooks.  */

bool
linux_process_target::low_fetch_register (regcache *, int)
{
  return false;
}

// These defaults make read_pc, current_pc and get_pc return 0.
bool linux_process_target::low_supports_breakpoints () { return false; }
bool linux_process_target::low_read_pc (lwp_info *, CORE_ADDR *) { return false; }
CORE_ADDR linux_process_target::low_get_pc (regcache *) { return 0; }

void
linux_process_target::low_set_pc (regcache *, CORE_ADDR)
{
  // An architecture that reports breakpoint support has to override this hook.
  vesk_assert_not_reached_in ("virtual void linux_process_target::low_set_pc"
			      "(regcache *, CORE_ADDR)",
			      "linux target op low_set_pc is not implemented");
}

std::vector<CORE_ADDR>
linux_process_target::low_get_next_pcs (regcache *)
{
  vesk_assert_not_reached_in ("virtual std::vector<CORE_ADDR> "
			      "linux_process_target::low_get_next_pcs"
			      "(regcache *)",
			      "linux target op low_get_next_pcs is not "
			      "implemented");
}

int
linux_process_target::low_insert_point (raw_bkpt_type, CORE_ADDR, int,
					raw_breakpoint *)
{
  // Non-software points reach this hook from insert_point, and unless it is overridden each one
  // returns 1.
  return 1;
}

int
linux_process_target::low_remove_point (raw_bkpt_type, CORE_ADDR, int,
					raw_breakpoint *)
{
  return 1;
}

bool linux_process_target::low_stopped_by_watchpoint () { return false; }
CORE_ADDR linux_process_target::low_stopped_data_address () { return 0; }

void
linux_process_target::low_collect_ptrace_register (regcache *regcache,
						   int regno, char *buf)
{
  // By default the ptrace buffer and the regcache share one layout.
  collect_register (regcache, regno, buf);
}

void
linux_process_target::low_supply_ptrace_register (regcache *regcache,
						  int regno, const char *buf)
{
  supply_register (regcache, regno, buf);
}

bool
linux_process_target::low_siginfo_fixup (siginfo_t *, void *, int)
{
  return false;
}

arch_process_info *linux_process_target::low_new_process () { return nullptr; }

void
linux_process_target::low_delete_process (arch_process_info *info)
{
  // Matches low_new_process returning null.
  vesk_assert_in ("virtual void linux_process_target::low_delete_process"
		  "(arch_process_info *)", info == nullptr);
}

void linux_process_target::low_new_thread (lwp_info *) {}

void
linux_process_target::low_delete_thread (arch_lwp_info *info)
{
  // Matches low_new_thread leaving arch_private unset.
  vesk_assert_in ("virtual void linux_process_target::low_delete_thread"
		  "(arch_lwp_info *)", info == nullptr);
}

void linux_process_target::low_new_fork (process_info *, process_info *) {}
void linux_process_target::low_prepare_to_resume (lwp_info *) {}

int
linux_process_target::low_get_thread_area (int, CORE_ADDR *)
{
  // Reports failure for every thread.
  return -1;
}

bool linux_process_target::low_supports_range_stepping () { return false; }
bool linux_process_target::low_supports_catch_syscall () { return false; }

// -1 means no syscall number is available.
void
linux_process_target::low_get_syscall_trapinfo (regcache *, int *sysno)
{
  *sysno = -1;
}

// 0 means the PC is not moved back after a breakpoint trap.
int linux_process_target::low_decr_pc_after_break () { return 0; }
