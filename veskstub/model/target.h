// The target interface: every request of the front end to the operating
// system goes through the single `process_stratum_target` installed at
// start-up (the Linux target specialised for AArch64).  Around it sit the
// wrappers the front end calls: memory access that hides planted
// breakpoints, waiting with exit messages, stop-and-wait and continue, the
// choice of a thread for memory access and printable thread names.
#ifndef VESKSTUB_TARGET_H
#define VESKSTUB_TARGET_H

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "nat/linux-maps.h"

#include "vesklib/common-exceptions.h"
#include "vesklib/common-types.h"
#include "vesklib/ptid.h"
#include "vesklib/signals.h"
#include "veskstub/common/waitstatus.h"
#include "veskstub/model/inferiors.h"

struct regcache;
struct raw_breakpoint;
struct emit_ops;
struct btrace_target_info;
struct btrace_config;
struct buffer;

namespace vesk
{
using byte_vector = std::vector<vesk_byte>;
}

// Who a debugged process is, as LLDB asks for it.
struct process_identity
{
  int pid = 0;
  int parent_pid = 0;
  unsigned real_uid = 0, real_gid = 0;
  unsigned effective_uid = 0, effective_gid = 0;
  // Runs on Android (Bionic's ABI) rather than a GNU system.
  bool android = false;
};

// How a breakpoint is planted; shared with the breakpoint manager.
enum raw_bkpt_type : int
{
  raw_bkpt_type_sw = 0,
  raw_bkpt_type_hw_exec = 1,
  raw_bkpt_type_hw_write = 2,
  raw_bkpt_type_hw_read = 3,
  raw_bkpt_type_hw_access = 4,
};

enum btrace_read_type : int
{
  BTRACE_READ_ALL,
  BTRACE_READ_NEW,
  BTRACE_READ_DELTA,
};

// Flags of the wait operation.
enum target_wait_flag : int
{
  TARGET_WNOHANG = 1,
};
typedef int target_wait_flags;

// One resume request.  THREAD may be minus_one_ptid or a whole process.
struct thread_resume
{
  ptid_t thread;
  resume_kind kind = resume_continue;
  // Host signal number to deliver; 0 for none.
  int sig = 0;
  // The range for range stepping; both 0 otherwise.
  CORE_ADDR step_range_start = 0;
  CORE_ADDR step_range_end = 0;
};

// What the debugger asked to hear of, as far as the target decides it:
// which events it reports and which signals it deals with alone.  The front
// end hands it over whenever the debugger changes it.
struct event_reporting
{
  bool fork_events = false;
  bool vfork_events = false;
  bool exec_events = false;
  // Thread creation and exit ("QThreadEvents:").
  bool thread_events = false;
  // Indexed by vesk_signal number: passed to the program without a stop
  // ("QPassSignals:").
  int pass_signals[VESK_SIGNAL_LAST] {};
  // Indexed likewise: what a program detached from may still receive
  // ("QProgramSignals:"); consulted only once a table was given.
  int program_signals[VESK_SIGNAL_LAST] {};
  int program_signals_p = 0;
};

// Where a program just started waits for the debugger: its first stop.
struct first_stop
{
  ptid_t ptid;
  target_waitstatus status;
};

// Raised by create_inferior when the program ends before its first stop:
// the message says how, END is the event that ended it.
struct startup_end_error : public vesk_exception_error
{
  startup_end_error (first_stop end, std::string message);

  first_stop end;
};

// Operations in their fixed slot order (slots 0 and 1 are the destructor).
// Optional operations that are not supported end in an internal error; ask
// the matching supports_ operation first.
class process_stratum_target
{
public:
  virtual ~process_stratum_target () = default;

  // None when the target cannot start programs.
  virtual std::optional<first_stop> create_inferior
    (const char *program, const std::vector<char *> &program_args) = 0;
  virtual void post_create_inferior ();
  virtual int attach (unsigned long pid) = 0;
  virtual int kill (process_info *proc) = 0;
  virtual int detach (process_info *proc) = 0;
  virtual void mourn (process_info *proc) = 0;
  virtual void join (int pid) = 0;
  virtual bool thread_alive (ptid_t pid) = 0;
  virtual void resume (thread_resume *resume_info, size_t n) = 0;
  virtual ptid_t wait (ptid_t ptid, target_waitstatus *status,
		       target_wait_flags options) = 0;
  virtual void fetch_registers (regcache *regcache, int regno) = 0;
  virtual void store_registers (regcache *regcache, int regno) = 0;
  virtual int prepare_to_access_memory ();
  virtual void done_accessing_memory ();
  virtual int read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
			   int len) = 0;
  virtual int write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
			    int len) = 0;
  virtual void look_up_symbols ();
  virtual void request_interrupt () = 0;
  virtual bool supports_read_auxv ();
  virtual int read_auxv (CORE_ADDR offset, unsigned char *myaddr,
			 unsigned int len);
  virtual bool supports_z_point_type (char z_type);
  virtual int insert_point (enum raw_bkpt_type type, CORE_ADDR addr,
			    int size, raw_breakpoint *bp);
  virtual int remove_point (enum raw_bkpt_type type, CORE_ADDR addr,
			    int size, raw_breakpoint *bp);
  virtual bool stopped_by_sw_breakpoint ();
  virtual bool supports_stopped_by_sw_breakpoint ();
  virtual bool stopped_by_hw_breakpoint ();
  virtual bool supports_stopped_by_hw_breakpoint ();
  virtual bool supports_hardware_single_step ();
  virtual bool stopped_by_watchpoint ();
  virtual CORE_ADDR stopped_data_address ();
  // How many watchpoint registers the current thread's hardware offers;
  // negative when the target has no hardware watchpoints.
  virtual int hw_watchpoint_slots ();
  virtual bool supports_read_offsets ();
  virtual int read_offsets (CORE_ADDR *text, CORE_ADDR *data);
  virtual bool supports_get_tls_address ();
  virtual int get_tls_address (thread_info *thread, CORE_ADDR offset,
			       CORE_ADDR load_module, CORE_ADDR *address);
  virtual bool supports_qxfer_osdata ();
  virtual int qxfer_osdata (const char *annex, unsigned char *readbuf,
			    const unsigned char *writebuf, CORE_ADDR offset,
			    int len);
  virtual bool supports_qxfer_siginfo ();
  virtual int qxfer_siginfo (const char *annex, unsigned char *readbuf,
			     const unsigned char *writebuf, CORE_ADDR offset,
			     int len);
  virtual bool supports_non_stop ();
  virtual bool async (bool enable);
  virtual int start_non_stop (bool enable);
  virtual bool supports_multi_process ();
  virtual bool supports_fork_events ();
  virtual bool supports_vfork_events ();
  virtual bool supports_exec_events ();
  virtual void handle_new_debugger_connection ();
  // What the debugger now asks to hear of; the target keeps a copy.
  virtual void set_event_reporting (const event_reporting &reporting);
  virtual int handle_monitor_command (char *mon);
  virtual int core_of_thread (ptid_t ptid);
  virtual bool supports_read_loadmap ();
  virtual int read_loadmap (const char *annex, CORE_ADDR offset,
			    unsigned char *myaddr, unsigned int len);
  virtual void process_qsupported (const std::vector<const char *> &features);
  virtual bool supports_tracepoints ();
  virtual CORE_ADDR read_pc (regcache *regcache);
  virtual void write_pc (regcache *regcache, CORE_ADDR pc);
  virtual bool supports_thread_stopped ();
  virtual bool thread_stopped (thread_info *thread);
  virtual bool supports_get_tib_address ();
  virtual int get_tib_address (ptid_t ptid, CORE_ADDR *address);
  virtual void pause_all (bool freeze);
  virtual void unpause_all (bool unfreeze);
  virtual void stabilize_threads ();
  virtual bool supports_fast_tracepoints ();
  virtual int install_fast_tracepoint_jump_pad
    (CORE_ADDR tpoint, CORE_ADDR tpaddr, CORE_ADDR collector,
     CORE_ADDR lockaddr, ULONGEST orig_size, CORE_ADDR *jump_entry,
     CORE_ADDR *trampoline, ULONGEST *trampoline_size,
     unsigned char *jjump_pad_insn, ULONGEST *jjump_pad_insn_size,
     CORE_ADDR *adjusted_insn_addr, CORE_ADDR *adjusted_insn_addr_end,
     char *err);
  virtual int get_min_fast_tracepoint_insn_len ();
  virtual struct emit_ops *emit_ops ();
  virtual bool supports_disable_randomization ();
  virtual bool supports_qxfer_libraries_svr4 ();
  virtual int qxfer_libraries_svr4 (const char *annex, unsigned char *readbuf,
				    const unsigned char *writebuf,
				    CORE_ADDR offset, int len);
  virtual bool supports_agent ();
  virtual btrace_target_info *enable_btrace (thread_info *tp,
					     const btrace_config *conf);
  virtual int disable_btrace (btrace_target_info *tinfo);
  virtual int read_btrace (btrace_target_info *tinfo, buffer *buf,
			   enum btrace_read_type type);
  virtual int read_btrace_conf (const btrace_target_info *tinfo,
				buffer *buf);
  virtual bool supports_range_stepping ();
  virtual bool supports_pid_to_exec_file ();
  virtual const char *pid_to_exec_file (int pid);
  virtual bool supports_multifs ();
  virtual int multifs_open (int pid, const char *filename, int flags,
			    mode_t mode);
  virtual int multifs_unlink (int pid, const char *filename);
  virtual ssize_t multifs_readlink (int pid, const char *filename, char *buf,
				    size_t bufsiz);
  virtual int breakpoint_kind_from_pc (CORE_ADDR *pcptr);
  virtual const unsigned char *sw_breakpoint_from_kind (int kind,
							 int *size) = 0;
  virtual int breakpoint_kind_from_current_state (CORE_ADDR *pcptr);
  virtual const char *thread_name (ptid_t thread);
  virtual bool thread_handle (ptid_t ptid, unsigned char **handle,
			      int *handle_len);
  virtual bool supports_software_single_step ();
  virtual bool supports_catch_syscall ();
  virtual int get_ipa_tdesc_idx ();
  virtual bool supports_memory_tagging ();
  virtual bool fetch_memtags (CORE_ADDR address, size_t len,
			      vesk::byte_vector &tags, int type);
  virtual bool store_memtags (CORE_ADDR address, size_t len,
			      const vesk::byte_vector &tags, int type);
  // LLDB's questions about a process: who it is, the region of its
  // address space that holds an address, and where the dynamic linker
  // keeps the pointer to its list of libraries.  None when the target
  // cannot tell.
  virtual std::optional<process_identity> identify_process (int pid);
  virtual std::optional<vesk::memory_region> memory_region_at
    (CORE_ADDR addr);
  virtual std::optional<CORE_ADDR> library_list_anchor ();
};

// The target the model's wrappers work with: the one the server owns,
// named here while it lives (tests name their own).
extern process_stratum_target *the_target;
void set_target (process_stratum_target *target);

// Memory as the debugger sees it: 0 or an errno value.  The breakpoint
// manager gives the layers below it one of these at construction, so that
// they reach memory without knowing who covers it.
class inferior_memory
{
public:
  virtual ~inferior_memory () = default;
  virtual int read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
			   int len) = 0;
  // MYADDR is never modified.
  virtual int write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
			    int len) = 0;
};

// What covers the target's memory: the breakpoint manager's planted
// instructions, which a debugger must never see.
class memory_shadow
{
public:
  virtual ~memory_shadow () = default;
  // Puts the saved bytes of planted points overlapping the range into BUF.
  virtual void shadow_read (CORE_ADDR mem_addr, unsigned char *buf,
			    int mem_len) = 0;
  // Updates saved bytes from MYADDR and lays planted instructions over BUF,
  // a private copy of MYADDR about to be written.
  virtual void shadow_write (CORE_ADDR mem_addr, unsigned char *buf,
			     const unsigned char *myaddr, int mem_len) = 0;
};

// The target's memory under a shadow.
class shadowed_target_memory final : public inferior_memory
{
public:
  explicit shadowed_target_memory (memory_shadow &shadow)
    : m_shadow (shadow)
  {}

  // Also after a failed read, the buffer is shadowed: whatever it holds
  // must not show a planted instruction.
  int read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
		   int len) override;
  // The shadow rewrites the bytes going out, so a private copy of MYADDR
  // is written.
  int write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
		    int len) override;

private:
  memory_shadow &m_shadow;
};

// MEMORY's bytes with the length checked (EINVAL beyond an int).
int target_read_memory (inferior_memory &memory, CORE_ADDR memaddr,
			unsigned char *myaddr, ssize_t len);
int target_read_uint32 (inferior_memory &memory, CORE_ADDR memaddr,
			uint32_t *result);
int target_write_memory (inferior_memory &memory, CORE_ADDR memaddr,
			 const unsigned char *myaddr, ssize_t len);

// Selects the thread GENERAL_THREAD names; returns whether one exists.
bool select_general_thread (ptid_t general_thread);

// Memory access through a thread of the general thread's process, for as
// long as the guard lives: the target is prepared for it (in non-stop mode
// it pauses every thread), and a live thread of that process, a stopped one
// first, else the general thread itself, else the first, becomes current
// and the general thread.  When the guard ends, the target is done with the
// access, the general thread is what it was, and it is current again.
class scoped_memory_access
{
public:
  explicit scoped_memory_access (ptid_t &general_thread);
  ~scoped_memory_access ();
  scoped_memory_access (const scoped_memory_access &) = delete;
  scoped_memory_access &operator= (const scoped_memory_access &) = delete;

  // 0 ready; 1 no usable thread (the access is already over); else the
  // target's own failure to prepare.
  int result () const { return m_result; }
  bool ready () const { return m_result == 0; }

private:
  void finish ();

  ptid_t &m_general;
  ptid_t m_saved;
  int m_result;
};

ptid_t target_wait (ptid_t ptid, target_waitstatus *status,
		    target_wait_flags options);
// target_wait, reporting library loads as plain stops and, with
// ANNOUNCE_EXITS, printing exits on standard error (the caller knows whether
// the connection leaves that free).
ptid_t wait_for_target_event (ptid_t ptid, target_waitstatus *status,
			      target_wait_flags options, bool announce_exits);
// Stops PTID and waits for it, with NON_STOP forced on meanwhile.
void target_stop_and_wait (ptid_t ptid, bool &non_stop, bool announce_exits);
void target_continue_no_signal (ptid_t ptid);
void target_continue (ptid_t ptid, vesk_signal signal);
void target_mourn_process (ptid_t ptid);
int kill_process (process_info *proc);
bool target_supports_multi_process ();

// "<all threads>", "Process 5", "LWP 5.7", "Thread 5.0xff": valid until the
// next call.
const char *target_pid_to_str (ptid_t ptid);

#endif
