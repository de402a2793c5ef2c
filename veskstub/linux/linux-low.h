// The Linux native target: every kernel thread (LWP) of every debugged
// process, the collection of their waitpid events, stopping and restarting
// them all, and starting, attaching, detaching and killing.  The front end
// reaches it only through the target interface; the architecture target
// (AArch64) derives from it and fills the low_ hooks.
//
// The server is single-threaded.  The only asynchronous code is the SIGCHLD
// handler, which marks the event pipe in non-stop mode.
#ifndef VESKSTUB_LINUX_LINUX_LOW_H
#define VESKSTUB_LINUX_LINUX_LOW_H

#include <csignal>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nat/linux-osdata.h"
#include "vesklib/common-types.h"
#include "vesklib/ptid.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/common/kernel-wait-status.h"
#include "veskstub/common/waitstatus.h"
#include "veskstub/linux/extended-events.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/tracing/fast-tracepoint-state.h"
#include "veskstub/tracing/tracepoint-stops.h"

struct regcache;
struct breakpoint;
struct arch_lwp_info;
struct arch_process_info;
struct thread_db;
class scoped_block_signals;
struct trap_facts;

/* Register sets, as the architecture describes them.  */

enum regset_type : int
{
  GENERAL_REGS = 0,
  FP_REGS = 1,
  EXTENDED_REGS = 2,
  OPTIONAL_REGS = 3,
};

typedef void (*regset_fill_func) (regcache *, void *);
typedef void (*regset_store_func) (regcache *, const void *);

struct regset_info
{
  int get_request;
  int set_request;
  // Nonzero: transferred through an iovec with this note type.
  int nt_type;
  // Bytes; 0 skips the set, -1 ends the table.
  int size;
  regset_type type;
  // Null for sets the server never writes.
  regset_fill_func fill_function;
  regset_store_func store_function;
};

struct regsets_info
{
  regset_info *regsets;
  int num_regsets;
  // One flag per set the kernel refused; empty until the first refusal.
  std::vector<char> disabled_regsets;
};

struct usrregs_info;

struct regs_info
{
  // Bit N set when register N is transferred by a set; null: all are.
  const unsigned char *regset_bitmap;
  // One-word transfers; never used by this server.
  usrregs_info *usrregs;
  ::regsets_info *regsets_info;
};

/* Per-thread and per-process records.  */

enum target_stop_reason : int
{
  TARGET_STOPPED_BY_NO_REASON = 0,
  TARGET_STOPPED_BY_SW_BREAKPOINT = 1,
  TARGET_STOPPED_BY_HW_BREAKPOINT = 2,
  TARGET_STOPPED_BY_WATCHPOINT = 3,
  TARGET_STOPPED_BY_SINGLE_STEP = 4,
};

// Where an LWP is between its resumes.  A status is kept pending only
// while the LWP is stopped: an LWP with one is never resumed.
enum class lwp_state
{
  // Resumed; its next event is still to be collected.
  running,
  // Its last event was collected and it has not been resumed since.
  stopped,
  // Stopped, with a collected status not yet consumed (status_pending).
  stopped_with_status,
};

// A signal to deliver later, with the siginfo captured when it arrived
// (all zero when none was).
struct pending_signal
{
  int signal = 0;
  siginfo_t info {};
};

struct lwp_info
{
  lwp_info () { waitstatus.set_ignore (); }
  lwp_info (const lwp_info &) = delete;
  lwp_info &operator= (const lwp_info &) = delete;

  thread_info *thread = nullptr;
  // A SIGSTOP we sent (or the attach implied) is still to be collected;
  // that stop is ours, not the program's.
  int stop_expected = 0;
  // While > 0 the LWP is not resumed.
  int suspended = 0;
  // Changed to or from running only through set_lwp_stopped, which
  // counts the running LWPs.
  lwp_state state = lwp_state::running;
  target_waitkind syscall_state = TARGET_WAITKIND_IGNORE;
  kernel_wait_status last_status;
  // A translated event (fork, exec, thread created, exit...) to report.
  target_waitstatus waitstatus;
  // The other side of a fork or vfork not yet reported.
  lwp_info *fork_relative = nullptr;
  CORE_ADDR stop_pc = 0;
  // The PC read on its own (general registers only) since the LWP last
  // stopped: resuming asks for it twice.  Forgotten when the LWP runs or
  // its registers are written back.
  std::optional<CORE_ADDR> pc_read_while_stopped;
  // Meaningful while the state is stopped_with_status.
  kernel_wait_status status_pending;
  target_stop_reason stop_reason = TARGET_STOPPED_BY_NO_REASON;
  CORE_ADDR stopped_data_address = 0;
  // Nonzero while stepping over a breakpoint planted at this address.
  CORE_ADDR bp_reinsert = 0;
  int stepping = 0;
  CORE_ADDR step_range_start = 0;
  CORE_ADDR step_range_end = 0;
  // The event options are to be set at the LWP's next stop.
  int must_set_ptrace_flags = 0;
  std::list<pending_signal> pending_signals;
  thread_resume *resume = nullptr;
  fast_tpoint_collect_result collecting_fast_tracepoint
    = fast_tpoint_collect_result::not_collecting;
  std::list<pending_signal> pending_signals_to_report;
  breakpoint *exit_jump_pad_bkpt = nullptr;
  int thread_known = 0;
  void *th[2] = { nullptr, nullptr };
  unsigned long thread_handle = 0;
  arch_lwp_info *arch_private = nullptr;

  bool stopped () const { return state != lwp_state::running; }
  bool has_pending_status () const
  {
    return state == lwp_state::stopped_with_status;
  }
  // Keeps WSTAT to report later; the LWP is stopped already.
  void keep_pending (kernel_wait_status wstat)
  {
    state = lwp_state::stopped_with_status;
    status_pending = wstat;
  }
  // Forgets the pending status, if any.
  void drop_pending ()
  {
    if (state == lwp_state::stopped_with_status)
      state = lwp_state::stopped;
    status_pending = kernel_wait_status ();
  }
  kernel_wait_status take_pending ()
  {
    kernel_wait_status wstat = status_pending;
    drop_pending ();
    return wstat;
  }
};

struct linux_process_private : process_info_private
{
  arch_process_info *arch_private = nullptr;
  ::thread_db *thread_db = nullptr;
  // The dynamic linker's debug structure; 0 until looked up.
  CORE_ADDR r_debug = 0;
  // LWPs of the process, and how many of them run; kept so that the
  // event loop never counts threads one by one.
  int num_lwps = 0;
  int num_running = 0;
  // It was in a job-control stop when we attached; the attach turned that
  // into a ptrace stop, and detaching lets it run on.
  bool job_stopped_at_attach = false;
  // The memory file, opened at the first large read (read-only) and the
  // first large write (read-write) and kept: opening it costs about as
  // much as the transfer.
  scoped_fd mem_read_fd;
  scoped_fd mem_write_fd;
};

lwp_info *get_thread_lwp (const thread_info *thread);
long lwpid_of (const thread_info *thread);
ptid_t ptid_of (const thread_info *thread);
linux_process_private *linux_process (process_info *proc);

enum stopping_threads_kind : int
{
  NOT_STOPPING_THREADS = 0,
  STOPPING_THREADS = 1,
  STOPPING_AND_SUSPENDING_THREADS = 2,
};

// What the Linux target reports to its owner (the server), given at
// construction.
class linux_target_events
{
public:
  virtual ~linux_target_events () = default;
  // The event pipe is readable in non-stop mode: an event may wait to be
  // collected.
  virtual void target_event_ready () = 0;
  // Whether a stop reply for PTID waits in the notification queue; such a
  // thread is not resumed until the debugger has seen it.
  virtual bool stop_reply_queued (ptid_t ptid) = 0;
};

class linux_process_target : public process_stratum_target
{
public:
  explicit linux_process_target (linux_target_events &events);
  linux_process_target (const linux_process_target &) = delete;
  linux_process_target &operator= (const linux_process_target &) = delete;

  // The agent found in the debugged process; null: none (the answers of
  // an absent agent).  AGENT must outlive the target or be replaced.
  void set_fast_tracepoint_agent (fast_tracepoint_agent *agent);
  // Who explains trap stops by tracepoints (the server's collector); null:
  // nobody.  STOPS must outlive the target or be replaced.
  void set_tracepoint_stops (tracepoint_stops *stops) { m_tracepoint_stops = stops; }

  /* Target operations.  */

  std::optional<first_stop> create_inferior
    (const char *program, const std::vector<char *> &program_args) override;
  void post_create_inferior () override;
  int attach (unsigned long pid) override;
  int kill (process_info *proc) override;
  int detach (process_info *proc) override;
  void mourn (process_info *proc) override;
  void join (int pid) override;
  bool thread_alive (ptid_t pid) override;
  void resume (thread_resume *resume_info, size_t n) override;
  ptid_t wait (ptid_t ptid, target_waitstatus *status,
	       target_wait_flags options) override;
  void fetch_registers (regcache *regcache, int regno) override;
  void store_registers (regcache *regcache, int regno) override;
  int read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
		   int len) override;
  int write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
		    int len) override;
  void request_interrupt () override;
  bool stopped_by_sw_breakpoint () override;
  bool supports_stopped_by_sw_breakpoint () override;
  bool stopped_by_hw_breakpoint () override;
  bool supports_stopped_by_hw_breakpoint () override;
  bool stopped_by_watchpoint () override;
  CORE_ADDR stopped_data_address () override;
  bool supports_non_stop () override;
  bool async (bool enable) override;
  int start_non_stop (bool enable) override;
  bool supports_multi_process () override;
  bool supports_fork_events () override;
  bool supports_vfork_events () override;
  bool supports_exec_events () override;
  void handle_new_debugger_connection () override;
  void set_event_reporting (const event_reporting &reporting) override;
  CORE_ADDR read_pc (regcache *regcache) override;
  void write_pc (regcache *regcache, CORE_ADDR pc) override;
  bool supports_thread_stopped () override;
  bool thread_stopped (thread_info *thread) override;
  int prepare_to_access_memory () override;
  void done_accessing_memory () override;
  void pause_all (bool freeze) override;
  void unpause_all (bool unfreeze) override;
  void stabilize_threads () override;
  bool supports_disable_randomization () override;
  bool supports_pid_to_exec_file () override;
  const char *pid_to_exec_file (int pid) override;
  std::optional<process_identity> identify_process (int pid) override;
  std::optional<vesk::memory_region> memory_region_at (CORE_ADDR addr)
    override;
  std::optional<CORE_ADDR> library_list_anchor () override;
  bool supports_multifs () override;
  int multifs_open (int pid, const char *filename, int flags,
		    mode_t mode) override;
  int multifs_unlink (int pid, const char *filename) override;
  ssize_t multifs_readlink (int pid, const char *filename, char *buf,
			    size_t bufsiz) override;
  bool supports_catch_syscall () override;
  bool supports_read_auxv () override;
  int read_auxv (CORE_ADDR offset, unsigned char *myaddr,
		 unsigned int len) override;
  bool supports_qxfer_siginfo () override;
  int qxfer_siginfo (const char *annex, unsigned char *readbuf,
		     const unsigned char *writebuf, CORE_ADDR offset,
		     int len) override;
  bool supports_qxfer_libraries_svr4 () override;
  int qxfer_libraries_svr4 (const char *annex, unsigned char *readbuf,
			    const unsigned char *writebuf, CORE_ADDR offset,
			    int len) override;
  const char *thread_name (ptid_t thread) override;
  int core_of_thread (ptid_t ptid) override;
  void look_up_symbols () override;
  bool supports_get_tls_address () override;
  int get_tls_address (thread_info *thread, CORE_ADDR offset,
		       CORE_ADDR load_module, CORE_ADDR *address) override;
  bool thread_handle (ptid_t ptid, unsigned char **handle,
		      int *handle_len) override;
  int handle_monitor_command (char *mon) override;

  // The operating-system tables (osdata.cc).
  bool supports_qxfer_osdata () override;
  int qxfer_osdata (const char *annex, unsigned char *readbuf,
		    const unsigned char *writebuf, CORE_ADDR offset,
		    int len) override;
  bool supports_z_point_type (char z_type) override;
  int insert_point (raw_bkpt_type type, CORE_ADDR addr, int size,
		    raw_breakpoint *bp) override;
  int remove_point (raw_bkpt_type type, CORE_ADDR addr, int size,
		    raw_breakpoint *bp) override;
  bool supports_range_stepping () override;

  /* Hooks of the architecture.  */

  virtual const regs_info *get_regs_info () = 0;
  // Chooses and sets the tdesc of the current thread's process.
  virtual void low_arch_setup () = 0;
  virtual bool low_cannot_fetch_register (int regno) = 0;
  virtual bool low_cannot_store_register (int regno) = 0;
  virtual bool low_fetch_register (regcache *regcache, int regno);
  virtual bool low_supports_breakpoints ();
  virtual CORE_ADDR low_get_pc (regcache *regcache);
  // The PC of a stopped LWP read straight from the kernel, for when its
  // register cache is not filled; false when the architecture has no such
  // shortcut (the cache is filled instead).
  virtual bool low_read_pc (lwp_info *lwp, CORE_ADDR *pc);
  virtual void low_set_pc (regcache *regcache, CORE_ADDR newpc);
  virtual std::vector<CORE_ADDR> low_get_next_pcs (regcache *regcache);
  virtual bool low_breakpoint_at (CORE_ADDR pc) = 0;
  virtual int low_insert_point (raw_bkpt_type type, CORE_ADDR addr, int size,
				raw_breakpoint *bp);
  virtual int low_remove_point (raw_bkpt_type type, CORE_ADDR addr, int size,
				raw_breakpoint *bp);
  virtual bool low_stopped_by_watchpoint ();
  virtual CORE_ADDR low_stopped_data_address ();
  virtual void low_collect_ptrace_register (regcache *regcache, int regno,
					    char *buf);
  virtual void low_supply_ptrace_register (regcache *regcache, int regno,
					   const char *buf);
  virtual bool low_siginfo_fixup (siginfo_t *native, void *inf,
				  int direction);
  virtual arch_process_info *low_new_process ();
  virtual void low_delete_process (arch_process_info *info);
  virtual void low_new_thread (lwp_info *lwp);
  virtual void low_delete_thread (arch_lwp_info *info);
  virtual void low_new_fork (process_info *parent, process_info *child);
  virtual void low_prepare_to_resume (lwp_info *lwp);
  virtual int low_get_thread_area (int lwpid, CORE_ADDR *addrp);
  virtual bool low_supports_range_stepping ();
  virtual bool low_supports_catch_syscall ();
  virtual void low_get_syscall_trapinfo (regcache *regcache, int *sysno);
  virtual int low_decr_pc_after_break ();

  /* Records, for the modules built on the target and for tests.  */

  lwp_info *add_lwp (ptid_t ptid);
  void delete_lwp (lwp_info *lwp);
  // The LWP whose kernel id is PTID's lwp, or its pid when lwp is 0.
  lwp_info *find_lwp_pid (ptid_t ptid) const;
  process_info *add_linux_process (int pid, int attached);
  int num_lwps (int pid) const;
  // Attaches one more thread of a traced process (the thread library
  // reports it); 0 or the errno.
  int attach_new_lwp (ptid_t ptid);

  // Stops every LWP but EXCEPT (SIGSTOP protocol) and collects their
  // stops; with SUSPEND each also gets its suspend count raised.
  void stop_all_lwps (int suspend, lwp_info *except);
  // Lets every LWP run again (but EXCEPT) that nothing keeps stopped.
  void unstop_all_lwps (int unsuspend, lwp_info *except);
  // Makes a running LWP stop (SIGSTOP protocol) without the debugger
  // seeing it: the stop is collected and the LWP resumed, passing through
  // low_prepare_to_resume.
  void stop_lwp (lwp_info *lwp) { send_sigstop (lwp); }

  // The SIGCHLD handler's side of the event pipe.
  void async_file_mark ();

  // The event pipe became readable: the owner collects the event.
  void report_target_event () { m_events.target_event_ready (); }

protected:
  // The thread's PC through the architecture, 0 without breakpoint
  // support or a description.
  CORE_ADDR get_pc (lwp_info *lwp);
  // get_pc without its debug line.
  CORE_ADDR current_pc (lwp_info *lwp);
  // The process has a description and the architecture reads PCs.
  bool pc_readable (lwp_info *lwp);

private:
  /* Collecting events (event-collection.cc).  */
  // Files one waitpid status with its LWP; the LWP when it keeps the
  // status pending, null when the status was consumed.
  lwp_info *filter_event (int lwpid, kernel_wait_status wstat);
  // The LWP of LWPID, a re-added leader for an exec reported on its id;
  // null (remembering an early child stop) when there is none.
  lwp_info *lwp_of_event (int lwpid, kernel_wait_status wstat);
  lwp_info *filter_lwp_end (lwp_info *child, kernel_wait_status wstat);
  // Gives an attached process its description at its first stop; false
  // for a started one, whose start sequence takes the stop.
  bool describe_process_at_stop (lwp_info *child);
  void note_syscall_state (lwp_info *child, kernel_wait_status wstat);
  // The SIGSTOP we sent arrived; true when it is consumed.
  bool consume_expected_sigstop (lwp_info *child);
  void save_stop_reason (lwp_info *lwp);
  void mark_lwp_dead (lwp_info *lwp, kernel_wait_status wstat);
  bool status_pending_p_callback (thread_info *thread, ptid_t ptid);
  bool thread_still_has_status_pending (thread_info *thread);
  int wait_for_event_filtered (ptid_t wait_ptid, ptid_t filter_ptid,
			       kernel_wait_status *wstatp, int options);
  int wait_for_event (ptid_t ptid, kernel_wait_status *wstatp, int options);
  bool take_pending_event (ptid_t filter_ptid, kernel_wait_status *wstatp,
			   int *lwpid);
  void pull_all_events ();
  bool any_running_in (ptid_t wait_ptid);
  void resume_stopped_resumed_lwps ();
  void check_zombie_leaders ();
  void wait_for_sigstop ();
  // Collects LWPID's events until it stops; false when it cannot be
  // waited for by its id (vanished, or an exited leader).
  bool wait_for_lwp_stop (long lwpid, const scoped_block_signals &blocked);

  /* Extended events (extended-events.cc).  */
  int handle_extended_wait (lwp_info **orig_event_lwp,
			    kernel_wait_status wstat);
  lwp_info *new_fork_child (lwp_info *parent, long new_pid,
			    kernel_wait_status status);
  void new_clone_lwp (lwp_info *parent, long new_lwpid,
		      kernel_wait_status status);
  // A thread or process that PARENT just made starts suspended.
  bool holds_new_lwps (const lwp_info *parent) const;
  int handle_exec_event (lwp_info **orig_event_lwp,
			 kernel_wait_status wstat);
  kernel_wait_status wait_for_new_child (long new_pid);

  /* Choosing the event to report (event-selection.cc).  */
  ptid_t wait_1 (ptid_t ptid, target_waitstatus *ourstatus,
		 target_wait_flags target_options);
  int collect_event (ptid_t ptid, target_wait_flags target_options,
		     kernel_wait_status *w);
  ptid_t report_no_event (int pid, bool any_resumed,
			  target_wait_flags target_options,
			  target_waitstatus *ourstatus);
  ptid_t report_lwp_end (lwp_info *event_child, kernel_wait_status w,
			 target_waitstatus *ourstatus);
  trap_facts examine_trap (lwp_info *event_child, kernel_wait_status w);
  // Collects for the tracepoints and while-stepping steps at the LWP's
  // stop; true when they explain it.
  bool handle_tracepoints (lwp_info *event_child);
  bool catching_syscall_p (lwp_info *event_child);
  bool event_is_wanted (lwp_info *event_child, kernel_wait_status w,
			const trap_facts &f);
  bool signal_passed_quietly (lwp_info *event_child, kernel_wait_status w);
  void pass_signal_on (lwp_info *event_child, int sig,
		       bool step_over_finished);
  bool trap_is_reported (lwp_info *event_child, const trap_facts &f);
  void proceed_past_trap (lwp_info *event_child, const trap_facts &f);
  ptid_t report_event (ptid_t ptid, lwp_info *event_child,
		       kernel_wait_status w,
		       bool step_over_finished,
		       target_waitstatus *ourstatus);
  void explain_report (lwp_info *event_child);
  void hide_single_step_breakpoints (lwp_info *event_child);
  lwp_info *settle_threads_for_report (ptid_t ptid, lwp_info *event_child,
				       kernel_wait_status *w,
				       bool step_over_finished);
  void take_translated_event (lwp_info *event_child,
			      target_waitstatus *ourstatus);
  void translate_stop (lwp_info *event_child, kernel_wait_status w,
		       target_waitstatus *ourstatus);
  ptid_t filter_exit_event (lwp_info *event_child,
			    target_waitstatus *ourstatus);
  void select_event_lwp (lwp_info **orig_lp);

  /* Stopping and restarting every LWP (stop-all-lwps.cc).  */
  void send_sigstop (lwp_info *lwp);

  /* The LWP records (lwp.cc).  */
  void set_lwp_stopped (lwp_info *lwp, int stopped);

  /* Fast-tracepoint jump pads (jump-pads.cc).  Inert while no agent is
     loaded.  */
  bool jump_pads_active ();
  // LWP is being moved out of a pad by stabilize_threads: it runs and
  // reports even when the debugger considers it stopped.
  bool moving_out_of_jump_pad (const lwp_info *lwp) const;
  // Where LWP, stopped at PC, is in a collection; STATUS filled when it is
  // collecting.
  fast_tpoint_collect_result lwp_collecting_state
    (lwp_info *lwp, CORE_ADDR pc, fast_tpoint_collect_status *status);
  // Stopped where the debugger expects it: at its breakpoint, for a
  // watchpoint, or stepping for it.
  bool stopped_for_client (lwp_info *lwp);
  void enqueue_one_deferred_signal (lwp_info *lwp, kernel_wait_status wstat);
  bool dequeue_one_deferred_signal (lwp_info *lwp,
				    kernel_wait_status *wstat);
  // WSTAT is the stop to judge, null for none.
  bool maybe_move_out_of_jump_pad (lwp_info *lwp,
				   const kernel_wait_status *wstat);
  void move_fault_to_tracepoint (lwp_info *lwp, CORE_ADDR pc,
				 CORE_ADDR tpoint_addr);
  void remove_exit_jump_pad_bkpt (lwp_info *lwp);
  bool stuck_in_jump_pad (thread_info *thread);
  void move_out_of_jump_pad (thread_info *thread);
  // stabilize_threads, leaving EXCEPT (a thread whose stop is being
  // reported) where it is.
  void stabilize_threads_except (lwp_info *except);
  // A signal stop W of a thread inside a pad: deferred and the thread
  // resumed; true when the event is consumed so.
  bool defer_signal_in_jump_pad (lwp_info *lwp, kernel_wait_status w,
				 const trap_facts &f);
  // A stop of a thread that was leaving a pad; may replace *W with a
  // deferred signal.  True when the stop ends a stabilization move.
  bool follow_jump_pad_exit (lwp_info *lwp, kernel_wait_status *w,
			     trap_facts *f);

  /* Resuming (resume.cc).  */
  bool resume_status_pending (thread_info *thread);
  void set_resume_request (thread_info *thread, thread_resume *resume,
			   size_t n);
  void resume_one_thread (thread_info *thread, bool leave_all_stopped);
  void proceed_one_lwp (thread_info *thread, lwp_info *except);
  void proceed_all_lwps ();
  void resume_one_lwp (lwp_info *lwp, int step, int signal,
		       siginfo_t *info);
  void resume_one_lwp_throw (lwp_info *lwp, int step, int signal,
			     siginfo_t *info);
  void enqueue_pending_signal (lwp_info *lwp, int signal, siginfo_t *info);
  bool lwp_signal_can_be_delivered (lwp_info *lwp);
  bool thread_needs_step_over (thread_info *thread);
  void start_step_over (lwp_info *lwp);
  bool finish_step_over (lwp_info *lwp);
  void unsuspend_all_lwps (lwp_info *except);
  int maybe_hw_step (thread_info *thread);
  int single_step (lwp_info *lwp);
  // The first thread that sits on a planted breakpoint it must step over.
  thread_info *find_step_over_candidate ();
  // The debugger did not ask for fork events: the child must not inherit
  // planted instructions, so they are taken out and the child let go.
  void release_unreported_fork_child (lwp_info *child);

  /* Starting, attaching, detaching, killing (start-attach.cc,
     detach-kill.cc).  */
  first_stop post_fork_inferior (int pid, const char *program);
  first_stop startup_inferior (int pid, int ntraps);
  // The event options for PROC's threads: what the debugger asked for, and
  // what the server itself needs.
  int wanted_ptrace_options (const process_info *proc) const;
  int attach_lwp (ptid_t ptid);
  void attach_proc_task_lwps (ptid_t ptid);
  void complete_ongoing_step_over ();
  int get_detach_signal (thread_info *thread);
  void detach_one_lwp (lwp_info *lwp);
  void kill_one_lwp (lwp_info *lwp);
  void kill_wait_lwp (lwp_info *lwp);

  /* Registers (regsets.cc).  */
  int regsets_fetch_inferior_registers (regsets_info *info,
					regcache *regcache);
  int regsets_store_inferior_registers (regsets_info *info,
					regcache *regcache);

  std::unordered_map<long, std::unique_ptr<lwp_info>> m_lwps;
  int m_num_running = 0;
  stopping_threads_kind m_stopping_threads = NOT_STOPPING_THREADS;
  ptid_t m_step_over_bkpt = null_ptid;
  bool m_stabilizing_threads = false;
  early_child_stops m_early_child_stops;
  // The snapshots of the tables being read.
  vesk::osdata_reader m_osdata;
  // What the debugger asked to hear of (set_event_reporting).
  event_reporting m_reporting;
  linux_target_events &m_events;
  fast_tracepoint_agent m_absent_agent;
  fast_tracepoint_agent *m_agent = &m_absent_agent;
  tracepoint_stops *m_tracepoint_stops = nullptr;
};

// The value of the first auxiliary-vector entry of type MATCH of the
// current thread's process, whose words are WORDSIZE (4 or 8) bytes.
bool linux_get_auxv (int wordsize, CORE_ADDR match, CORE_ADDR *valp);

// Called by the front end once at start-up, before the first target is
// made: checks /proc, installs the SIGCHLD handler and probes the kernel's
// ptrace options.
void initialize_low ();

#endif
