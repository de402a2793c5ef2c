// The server's tables of debugged processes and threads.
//
// Every packet handler, the stop-reply encoder and the native target look
// processes and threads up here; `current_thread` is the implicit subject of
// register and memory access.  The native target creates and destroys the
// records.  Main thread only; nothing here is locked.
#ifndef VESKSTUB_INFERIORS_H
#define VESKSTUB_INFERIORS_H

#include <forward_list>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vesklib/common-types.h"
#include "vesklib/ptid.h"
#include "veskstub/common/waitstatus.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/regcache.h"

struct breakpoint;
struct raw_breakpoint;
struct fast_tracepoint_jump;
struct target_desc;
struct regcache;
struct lwp_info;
struct btrace_target_info;
class process_stratum_target;

// A trap tracepoint whose while-stepping actions a thread still collects:
// the thread single-steps until STEPS_DONE reaches the tracepoint's count.
struct wstep_state
{
  int tp_number = 0;
  CORE_ADDR tp_address = 0;
  int steps_done = 0;
};

// What the debugger last asked of a thread.
enum resume_kind : int
{
  resume_continue = 0,
  resume_step = 1,
  resume_stop = 2,
};

// What the native target keeps per process; it derives its own record from
// this, and the process owns it.
struct process_info_private
{
  virtual ~process_info_private () = default;
};

// One symbol address the debugger told us (newest entries first).
struct symbol_cache_entry
{
  std::string name;
  CORE_ADDR addr = 0;
};

struct process_info
{
  process_info (int pid_, int attached_) : pid (pid_), attached (attached_) {}
  process_info (const process_info &) = delete;
  process_info &operator= (const process_info &) = delete;

  int pid;
  // Nonzero if the server attached to a running process rather than
  // starting it.
  int attached;
  // Set when the debugger detached but the server stayed attached (tracing
  // or persistent breakpoint commands keep running).
  int debugger_detached = 0;
  std::forward_list<symbol_cache_entry> symbol_cache;
  // Heads of the breakpoint manager's lists; it frees them.
  breakpoint *breakpoints = nullptr;
  raw_breakpoint *raw_breakpoints = nullptr;
  fast_tracepoint_jump *fast_tracepoint_jumps = nullptr;
  std::vector<int> syscalls_to_catch;
  const target_desc *tdesc = nullptr;
  // The native target's record of this process.
  std::unique_ptr<process_info_private> priv;
  std::list<dll_info> all_dlls;
  // Set whenever all_dlls changes; cleared when a stop reply reports it.
  bool dlls_changed = false;
};

struct thread_info
{
  thread_info (ptid_t id_, lwp_info *target_data_);
  thread_info (const thread_info &) = delete;
  thread_info &operator= (const thread_info &) = delete;

  // Fixed for the record's life: the thread table is indexed by it.
  const ptid_t id;
  // The native target's record of this thread; not owned.
  lwp_info *target_data;
  // Created on first use (see regcache.h).
  std::unique_ptr<regcache, regcache_deleter> regcache_data;
  resume_kind last_resume_kind = resume_continue;
  target_waitstatus last_status;
  // Nonzero while last_status has not been reported to the debugger.
  int status_pending_p = 0;
  // Still where starting or attaching stopped it, not yet resumed: its trap
  // is the server's doing, which a debugger that plants a breakpoint at a
  // static program's entry point must not take for a hit.
  bool at_first_stop = false;
  // Newest first; while not empty the thread is single-stepped.
  std::list<wstep_state> while_stepping;
  // Branch tracing is not supported; always null.
  btrace_target_info *btrace = nullptr;
};

// Modules that keep state in these records and must drop it before a record
// goes (the breakpoint manager frees a process's breakpoint lists, the
// stop-notification queue drops a departing thread's replies) observe the
// table they work with.
class process_table_observer
{
public:
  virtual ~process_table_observer () = default;
  // PROC is about to be removed; its threads are gone already.
  virtual void process_removing (process_info *) {}
  // THREAD is about to be removed.
  virtual void thread_removing (thread_info *) {}
};

// The records of the debugged processes and threads, with their indexes.
// The server owns one, and a test builds its own; the functions below work
// on the table that lives (one at a time), and find nothing while none
// does.  Destroying the table removes the records left in it.
class process_table
{
public:
  process_table ();
  ~process_table ();
  process_table (const process_table &) = delete;
  process_table &operator= (const process_table &) = delete;

  // OBSERVER hears of every removal until it is taken off again.
  void add_observer (process_table_observer &observer);
  void remove_observer (process_table_observer &observer);

  struct records;

private:
  std::unique_ptr<records> m_records;
};

extern thread_info *current_thread;

// Processes.
process_info *add_process (int pid, int attached);
void remove_process (process_info *proc);
process_info *find_process_pid (int pid);
process_info *get_first_process ();
bool have_started_inferiors_p ();
bool have_attached_inferiors_p ();
process_info *get_thread_process (const thread_info *thread);
// The current thread's process; there must be a current thread.
process_info *current_process ();
void for_each_process (const std::function<void (process_info *)> &fn);
process_info *find_process (const std::function<bool (process_info *)> &pred);

// Threads.  Iteration is in creation order and the callback may remove the
// thread it is given.  Look-ups by exact id and of a process's first thread
// use indexes and take constant time however many threads there are.
// An id may belong to one thread at a time.
thread_info *add_thread (ptid_t ptid, lwp_info *target_data);
void remove_thread (thread_info *thread);
thread_info *find_thread_ptid (ptid_t ptid);
thread_info *get_first_thread ();
thread_info *find_any_thread_of_pid (int pid);
// The first thread of PROCESS's pid, if any.
thread_info *find_thread_process (const process_info *process);
void for_each_thread (const std::function<void (thread_info *)> &fn);
void for_each_thread (int pid, const std::function<void (thread_info *)> &fn);
thread_info *find_thread (const std::function<bool (thread_info *)> &pred);
thread_info *find_thread (int pid,
			  const std::function<bool (thread_info *)> &pred);
// A uniformly chosen thread among those satisfying PRED, or null.
thread_info *find_thread_in_random
  (const std::function<bool (thread_info *)> &pred);
int thread_count ();

lwp_info *thread_target_data (const thread_info *thread);
regcache *thread_regcache_data (const thread_info *thread);
void set_thread_regcache_data (thread_info *thread,
			       std::unique_ptr<regcache, regcache_deleter> cache);

// Selection.  TARGET is not consulted; an unknown PTID (or null_ptid)
// leaves no thread selected, and so does a null THREAD.
void switch_to_thread (process_stratum_target *target, ptid_t ptid);
void switch_to_thread (thread_info *thread);
void switch_to_process (process_info *proc);

// The one guard for a stretch of code that selects another thread: it
// puts the thread selected before back when the stretch ends, however it
// ends.  That thread is found again by id, so one removed meanwhile leaves
// no selection rather than a dangling one.
class scoped_restore_current_thread
{
public:
  scoped_restore_current_thread ();
  // Also selects THREAD (null: none) for the stretch.
  explicit scoped_restore_current_thread (thread_info *thread);
  ~scoped_restore_current_thread ();
  scoped_restore_current_thread (const scoped_restore_current_thread &) = delete;
  scoped_restore_current_thread &operator= (const scoped_restore_current_thread &) = delete;

private:
  bool m_had_thread;
  ptid_t m_ptid;
};

// Working directory for programs started later; null when unset.
const char *get_inferior_cwd ();
void set_inferior_cwd (const char *cwd);

#endif
