// An in-memory stand-in for the native target, for unit tests of the layers
// above it: processes and threads with register blocks, a sparse memory,
// scripted stop events and switches for the stop reason.  It records what
// it was asked to do so that tests can check it.
//
// Use through fake_target_fixture: it installs the target and empties the
// process and thread tables afterwards.
#ifndef TESTS_FAKE_TARGET_H
#define TESTS_FAKE_TARGET_H

#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/stop-notifications.h"

// A small two-feature description: "test.core" with r0, r1, sp, pc (64 bits)
// and cpsr (32 bits), numbered 0-4, and "test.fp" with v0 (128 bits) as 5.
// Registers sp and pc are expedited.  Built once, never freed.
const target_desc *fake_tdesc ();

class fake_target : public process_stratum_target
{
public:
  /* Setting up.  */
  process_info *add_fake_process (int pid, int attached = 0,
				  const target_desc *tdesc = fake_tdesc ());
  thread_info *add_fake_thread (ptid_t ptid);
  // The thread's register values as the kernel would report them.
  void set_register (ptid_t ptid, int regno, const std::vector<vesk_byte> &bytes);
  std::vector<vesk_byte> get_register (ptid_t ptid, int regno);
  void make_unavailable (ptid_t ptid, int regno);
  void poke (CORE_ADDR addr, const std::vector<vesk_byte> &bytes);
  std::vector<vesk_byte> peek (CORE_ADDR addr, size_t len);
  // The next event wait reports for a matching filter.
  void push_event (ptid_t ptid, const target_waitstatus &status);

  /* Switches.  */
  bool multi_process = true;
  bool stopped_by_sw = false;
  bool stopped_by_hw = false;
  bool stopped_by_watch = false;
  CORE_ADDR data_address = 0;
  bool thread_stopped_supported = false;
  std::map<int64_t, int> cores;		 // lwp -> core
  std::set<int64_t> dead_lwps;		 // thread_alive is false
  std::set<int64_t> stopped_lwps;	 // thread_stopped is true
  int prepare_memory_result = 0;	 // prepare_to_access_memory

  /* Records.  */
  std::vector<thread_resume> resumed;
  int fetch_count = 0;
  int store_count = 0;
  std::vector<int> killed;
  std::vector<ptid_t> fetched_as_current;
  int memory_accesses_prepared = 0;
  int memory_accesses_done = 0;

  /* The interface.  */
  std::optional<first_stop> create_inferior
    (const char *, const std::vector<char *> &) override;
  int attach (unsigned long pid) override;
  int kill (process_info *proc) override;
  int detach (process_info *proc) override;
  void mourn (process_info *proc) override;
  void join (int) override {}
  bool thread_alive (ptid_t ptid) override;
  void resume (thread_resume *resume_info, size_t n) override;
  ptid_t wait (ptid_t ptid, target_waitstatus *status,
	       target_wait_flags options) override;
  void fetch_registers (regcache *regcache, int regno) override;
  void store_registers (regcache *regcache, int regno) override;
  int prepare_to_access_memory () override
  {
    memory_accesses_prepared++;
    return prepare_memory_result;
  }
  void done_accessing_memory () override { memory_accesses_done++; }
  int read_memory (CORE_ADDR memaddr, unsigned char *myaddr, int len) override;
  int write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
		    int len) override;
  void request_interrupt () override {}
  bool stopped_by_sw_breakpoint () override { return stopped_by_sw; }
  bool stopped_by_hw_breakpoint () override { return stopped_by_hw; }
  bool stopped_by_watchpoint () override { return stopped_by_watch; }
  CORE_ADDR stopped_data_address () override { return data_address; }
  bool supports_multi_process () override { return multi_process; }
  int core_of_thread (ptid_t ptid) override;
  bool supports_thread_stopped () override { return thread_stopped_supported; }
  bool thread_stopped (thread_info *thread) override;
  CORE_ADDR read_pc (regcache *regcache) override;
  void write_pc (regcache *regcache, CORE_ADDR pc) override;
  const unsigned char *sw_breakpoint_from_kind (int kind, int *size) override;

private:
  struct thread_regs
  {
    std::vector<vesk_byte> block;
    std::set<int> unavailable;
  };
  thread_regs &regs_of (ptid_t ptid);

  std::map<CORE_ADDR, vesk_byte> m_memory;
  std::map<std::pair<int, int64_t>, thread_regs> m_regs;
  std::deque<std::pair<ptid_t, target_waitstatus>> m_events;
};

// What the server builds around its target, with a fresh fake_target
// installed as the_target: a process table of its own, the breakpoint
// manager and the stop-notification queue's clean-up observing it.  On
// destruction every thread and process goes and the target is uninstalled.
class fake_target_fixture
{
public:
  fake_target_fixture ();
  ~fake_target_fixture ();

  process_table table;
  breakpoint_manager breakpoints { table };
  stop_notification_cleanup stop_cleanup { table };
  fake_target target;
};

#endif
