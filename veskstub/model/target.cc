// Defaults of the target interface and the wrappers around the_target.
#include "veskstub/model/target.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "veskstub/model/regcache.h"

// Every wrapper below dereferences this pointer without a null check, so set_target must have run
// before any of them is called.
process_stratum_target *the_target;

namespace
{

// An optional operation the target does not provide.  SIGNATURE is the
// operation's full signature as the message shows it.
[[noreturn]] void
not_supported (const char *signature, const char *op)
{
  // The file and line reported are always those of this helper, so the signature string is what
  // tells which default was reached. The call does not return, which lets defaults with a return
  // type omit a return statement.
  internal_error (__FILE__, __LINE__, "%s: target op %s not supported",
		  signature, op);
}

[[noreturn]] void
no_branch_tracing ()
{
  // This is a user-level error rather than an internal one, and it does not return, so the
  // branch-tracing defaults below need no return value.
  error (_("Target does not support branch tracing."));
}

} // namespace

void
set_target (process_stratum_target *target)
{
  // Only the pointer is stored: the caller keeps ownership, and the previous target is neither
  // destroyed nor restored.
  the_target = target;
}

/* Defaults, in slot order.  */

void process_stratum_target::post_create_inferior () {}
// Zero means ready. scoped_memory_access treats any nonzero value as a failure and then never
// calls done_accessing_memory, so an override must return 0 only when that later call is wanted.
int process_stratum_target::prepare_to_access_memory () { return 0; }
void process_stratum_target::done_accessing_memory () {}
void process_stratum_target::look_up_symbols () {}
// The false here pairs with read_auxv below, which aborts, so callers must ask this first.
bool process_stratum_target::supports_read_auxv () { return false; }

int
process_stratum_target::read_auxv (CORE_ADDR, unsigned char *, unsigned int)
{
  // This is reached only by a caller that skipped supports_read_auxv.
  not_supported ("virtual int process_stratum_target::read_auxv(CORE_ADDR, "
		 "unsigned char *, unsigned int)", "read_auxv");
}

bool process_stratum_target::supports_z_point_type (char) { return false; }

int
process_stratum_target::insert_point (enum raw_bkpt_type, CORE_ADDR, int,
				      raw_breakpoint *)
{
  // Nothing is planted, and the caller sees the nonzero result 1 instead of 0.
  return 1;
}

int
process_stratum_target::remove_point (enum raw_bkpt_type, CORE_ADDR, int,
				      raw_breakpoint *)
{
  return 1;
}

bool process_stratum_target::stopped_by_sw_breakpoint () { return false; }
bool process_stratum_target::supports_stopped_by_sw_breakpoint () { return false; }
bool process_stratum_target::stopped_by_hw_breakpoint () { return false; }
bool process_stratum_target::supports_stopped_by_hw_breakpoint () { return false; }
bool process_stratum_target::supports_hardware_single_step () { return false; }
bool process_stratum_target::stopped_by_watchpoint () { return false; }
// A negative count is how the header says the target has no hardware watchpoints.
int process_stratum_target::hw_watchpoint_slots () { return -1; }
CORE_ADDR process_stratum_target::stopped_data_address () { return 0; }
bool process_stratum_target::supports_read_offsets () { return false; }

int
process_stratum_target::read_offsets (CORE_ADDR *, CORE_ADDR *)
{
  not_supported ("virtual int process_stratum_target::read_offsets(CORE_ADDR *, "
		 "CORE_ADDR *)", "read_offsets");
}

bool process_stratum_target::supports_get_tls_address () { return false; }

int
process_stratum_target::get_tls_address (thread_info *, CORE_ADDR, CORE_ADDR,
					 CORE_ADDR *)
{
  not_supported ("virtual int process_stratum_target::get_tls_address("
		 "thread_info *, CORE_ADDR, CORE_ADDR, CORE_ADDR *)",
		 "get_tls_address");
}

bool process_stratum_target::supports_qxfer_osdata () { return false; }

int
process_stratum_target::qxfer_osdata (const char *, unsigned char *,
				      const unsigned char *, CORE_ADDR, int)
{
  not_supported ("virtual int process_stratum_target::qxfer_osdata(const char *, "
		 "unsigned char *, const unsigned char *, CORE_ADDR, int)",
		 "qxfer_osdata");
}

bool process_stratum_target::supports_qxfer_siginfo () { return false; }

int
process_stratum_target::qxfer_siginfo (const char *, unsigned char *,
				       const unsigned char *, CORE_ADDR, int)
{
  not_supported ("virtual int process_stratum_target::qxfer_siginfo(const char *, "
		 "unsigned char *, const unsigned char *, CORE_ADDR, int)",
		 "qxfer_siginfo");
}

bool process_stratum_target::supports_non_stop () { return false; }
bool process_stratum_target::async (bool) { return false; }
// Turning non-stop on fails with -1 while turning it off succeeds with 0, since the default offers
// only all-stop: start_non_stop(true) gives -1 and start_non_stop(false) gives 0.
int process_stratum_target::start_non_stop (bool enable) { return enable ? -1 : 0; }
bool process_stratum_target::supports_multi_process () { return false; }
bool process_stratum_target::supports_fork_events () { return false; }
bool process_stratum_target::supports_vfork_events () { return false; }
bool process_stratum_target::supports_exec_events () { return false; }
void process_stratum_target::handle_new_debugger_connection () {}
void process_stratum_target::set_event_reporting (const event_reporting &) {}
// Returns 0 for every monitor command, whatever its text.
int process_stratum_target::handle_monitor_command (char *) { return 0; }
// Returns -1 because no core is known for any thread.
int process_stratum_target::core_of_thread (ptid_t) { return -1; }
bool process_stratum_target::supports_read_loadmap () { return false; }

int
process_stratum_target::read_loadmap (const char *, CORE_ADDR,
				      unsigned char *, unsigned int)
{
  not_supported ("virtual int process_stratum_target::read_loadmap(const char *, "
		 "CORE_ADDR, unsigned char *, unsigned int)", "read_loadmap");
}

// The feature list from the debugger is ignored.
void
process_stratum_target::process_qsupported (const std::vector<const char *> &)
{
}

bool process_stratum_target::supports_tracepoints () { return false; }

CORE_ADDR
process_stratum_target::read_pc (regcache *)
{
  // Unlike the optional operations, there is no supports_ query for this, so a target whose PC is
  // ever read must override it.
  internal_error (__FILE__, __LINE__, "%s: %s",
		  "virtual CORE_ADDR process_stratum_target::read_pc(regcache *)",
		  "process_target::read_pc: Unable to find PC");
}

void
process_stratum_target::write_pc (regcache *, CORE_ADDR)
{
  // As with read_pc, a target whose PC is ever written must override this.
  internal_error (__FILE__, __LINE__, "%s: %s",
		  "virtual void process_stratum_target::write_pc(regcache *, "
		  "CORE_ADDR)",
		  "process_target::write_pc: Unable to update PC");
}

bool process_stratum_target::supports_thread_stopped () { return false; }

bool
process_stratum_target::thread_stopped (thread_info *)
{
  // thread_for_memory_access calls this only after supports_thread_stopped returned true, so the
  // default is not reached from there.
  not_supported ("virtual bool process_stratum_target::thread_stopped("
		 "thread_info *)", "thread_stopped");
}

bool process_stratum_target::supports_get_tib_address () { return false; }

int
process_stratum_target::get_tib_address (ptid_t, CORE_ADDR *)
{
  not_supported ("virtual int process_stratum_target::get_tib_address(ptid_t, "
		 "CORE_ADDR *)", "get_tib_address");
}

// Pausing, unpausing and stabilizing do nothing by default, so callers may issue them
// unconditionally.
void process_stratum_target::pause_all (bool) {}
void process_stratum_target::unpause_all (bool) {}
void process_stratum_target::stabilize_threads () {}
bool process_stratum_target::supports_fast_tracepoints () { return false; }

int
process_stratum_target::install_fast_tracepoint_jump_pad
  (CORE_ADDR, CORE_ADDR, CORE_ADDR, CORE_ADDR, ULONGEST, CORE_ADDR *,
   CORE_ADDR *, ULONGEST *, unsigned char *, ULONGEST *, CORE_ADDR *,
   CORE_ADDR *, char *)
{
  not_supported ("virtual int process_stratum_target::"
		 "install_fast_tracepoint_jump_pad(CORE_ADDR, CORE_ADDR, "
		 "CORE_ADDR, CORE_ADDR, ULONGEST, CORE_ADDR *, CORE_ADDR *, "
		 "ULONGEST *, unsigned char *, ULONGEST *, CORE_ADDR *, "
		 "CORE_ADDR *, char *)", "install_fast_tracepoint_jump_pad");
}

int process_stratum_target::get_min_fast_tracepoint_insn_len () { return 0; }
// A null result means no bytecode emitter exists for this target.
struct emit_ops *process_stratum_target::emit_ops () { return nullptr; }
bool process_stratum_target::supports_disable_randomization () { return false; }
bool process_stratum_target::supports_qxfer_libraries_svr4 () { return false; }

int
process_stratum_target::qxfer_libraries_svr4 (const char *, unsigned char *,
					      const unsigned char *,
					      CORE_ADDR, int)
{
  not_supported ("virtual int process_stratum_target::qxfer_libraries_svr4("
		 "const char *, unsigned char *, const unsigned char *, "
		 "CORE_ADDR, int)", "qxfer_libraries_svr4");
}

bool process_stratum_target::supports_agent () { return false; }

btrace_target_info *
process_stratum_target::enable_btrace (thread_info *, const btrace_config *)
{
  // Each branch-tracing entry point fails the same way, through no_branch_tracing.
  no_branch_tracing ();
}

int
process_stratum_target::disable_btrace (btrace_target_info *)
{
  no_branch_tracing ();
}

int
process_stratum_target::read_btrace (btrace_target_info *, buffer *,
				     enum btrace_read_type)
{
  no_branch_tracing ();
}

int
process_stratum_target::read_btrace_conf (const btrace_target_info *,
					  buffer *)
{
  no_branch_tracing ();
}

bool process_stratum_target::supports_range_stepping () { return false; }
bool process_stratum_target::supports_pid_to_exec_file () { return false; }

const char *
process_stratum_target::pid_to_exec_file (int)
{
  not_supported ("virtual const char *process_stratum_target::"
		 "pid_to_exec_file(int)", "pid_to_exec_file");
}

bool process_stratum_target::supports_multifs () { return false; }

// Without mount-namespace support the server's own file system is the
// process's.
int
process_stratum_target::multifs_open (int, const char *filename, int flags,
				      mode_t mode)
{
  // The pid is ignored and the server's own paths are used. O_CLOEXEC keeps the descriptor from
  // surviving an exec, and failure follows open's convention of -1 with errno set.
  return open (filename, flags | O_CLOEXEC, mode);
}

int
process_stratum_target::multifs_unlink (int, const char *filename)
{
  return unlink (filename);
}

ssize_t
process_stratum_target::multifs_readlink (int, const char *filename,
					  char *buf, size_t bufsiz)
{
  // readlink does not add a terminating NUL, so callers must use the returned byte count.
  return readlink (filename, buf, bufsiz);
}

int
process_stratum_target::breakpoint_kind_from_pc (CORE_ADDR *)
{
  // size starts at 0 so that the result is 0 if the override does not set it.
  int size = 0;
  // The default kind is the length of kind 0's software breakpoint instruction. If
  // sw_breakpoint_from_kind(0) reports 4 bytes, the kind is 4; PCPTR is left unchanged.
  sw_breakpoint_from_kind (0, &size);
  return size;
}

int
process_stratum_target::breakpoint_kind_from_current_state (CORE_ADDR *pcptr)
{
  // Deferring here means a target that overrides only breakpoint_kind_from_pc gets both
  // operations.
  return breakpoint_kind_from_pc (pcptr);
}

const char *process_stratum_target::thread_name (ptid_t) { return nullptr; }

bool
process_stratum_target::thread_handle (ptid_t, unsigned char **, int *)
{
  // The output parameters are left untouched when false is returned.
  return false;
}

bool process_stratum_target::supports_software_single_step () { return false; }
bool process_stratum_target::supports_catch_syscall () { return false; }
int process_stratum_target::get_ipa_tdesc_idx () { return 0; }
bool process_stratum_target::supports_memory_tagging () { return false; }

bool
process_stratum_target::fetch_memtags (CORE_ADDR, size_t,
				       vesk::byte_vector &, int)
{
  not_supported ("virtual bool process_stratum_target::fetch_memtags(CORE_ADDR, "
		 "size_t, vesk::byte_vector &, int)", "fetch_memtags");
}

bool
process_stratum_target::store_memtags (CORE_ADDR, size_t,
				       const vesk::byte_vector &, int)
{
  not_supported ("virtual bool process_stratum_target::store_memtags(CORE_ADDR, "
		 "size_t, const vesk::byte_vector &, int)", "store_memtags");
}

std::optional<process_identity>
process_stratum_target::identify_process (int)
{
  // An empty optional is the header's way of saying the target cannot tell.
  return {};
}

std::optional<vesk::memory_region>
process_stratum_target::memory_region_at (CORE_ADDR)
{
  return {};
}

std::optional<CORE_ADDR>
process_stratum_target::library_list_anchor ()
{
  return {};
}

/* Memory as the debugger sees it.  */

int
shadowed_target_memory::read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
				     int len)
{
  // The target read must come first: shadow_read then replaces any planted instruction bytes in
  // MYADDR with their saved originals. Reversed, the raw read would overwrite the restored bytes.
  int res = the_target->read_memory (memaddr, myaddr, len);
  // The shadow is applied even when res is nonzero, and the target's result is returned unchanged.
  m_shadow.shadow_read (memaddr, myaddr, len);
  return res;
}

int
shadowed_target_memory::write_memory (CORE_ADDR memaddr,
				      const unsigned char *myaddr, int len)
{
  // shadow_write takes the new bytes from MYADDR while laying planted instructions over BUF.
  // MYADDR is const, so a writable copy is needed. For example, writing 4 bytes over a planted
  // point records them as the saved bytes, and the copy keeps the planted instruction.
  std::vector<unsigned char> buffer (myaddr, myaddr + len);
  m_shadow.shadow_write (memaddr, buffer.data (), myaddr, len);
  return the_target->write_memory (memaddr, buffer.data (), len);
}

int
target_read_memory (inferior_memory &memory, CORE_ADDR memaddr,
		    unsigned char *myaddr, ssize_t len)
{
  // inferior_memory takes an int length. A negative length, or one of 2147483648 bytes or more,
  // returns EINVAL without touching memory.
  if (len < 0 || len > INT_MAX)
    return EINVAL;
  return memory.read_memory (memaddr, myaddr, (int) len);
}

int
target_read_uint32 (inferior_memory &memory, CORE_ADDR memaddr,
		    uint32_t *result)
{
  // Exactly four bytes are copied as they lie in target memory, with no byte-order conversion, so
  // no length check is needed.
  return memory.read_memory (memaddr, (unsigned char *) result,
			     sizeof (*result));
}

int
target_write_memory (inferior_memory &memory, CORE_ADDR memaddr,
		     const unsigned char *myaddr, ssize_t len)
{
  // This applies the same length limit as target_read_memory.
  if (len < 0 || len > INT_MAX)
    return EINVAL;
  return memory.write_memory (memaddr, myaddr, (int) len);
}

/* Start-up that ends early.  */

namespace
{

vesk_exception
error_with_message (std::string message)
{
  vesk_exception ex;
  // The exception is built field by field as a generic error. The message is moved into a shared
  // string, so copies of the exception share one string.
  ex.reason = RETURN_ERROR;
  ex.error = ERRCODE_GENERIC;
  ex.message = std::make_shared<const std::string> (std::move (message));
  return ex;
}

} // namespace

// The base is built from the message first, then the first stop that ended start-up is moved into
// end.
startup_end_error::startup_end_error (first_stop end_, std::string message)
  : vesk_exception_error (error_with_message (std::move (message))),
    end (std::move (end_))
{
}

/* Choosing a thread for memory access.  */

namespace
{

// A live thread of GENERAL's process: a stopped one when the target can
// tell, else the general thread itself, else the first; null when none
// lives.
thread_info *
thread_for_memory_access (ptid_t general)
{
  thread_info *first = nullptr;
  thread_info *stopped = nullptr;
  thread_info *current = nullptr;
  // The question is asked once, before the loop, so thread_stopped, whose default aborts, is never
  // called on a target without it.
  bool ask_stopped = the_target->supports_thread_stopped ();
  for_each_thread (general.pid (), [&] (thread_info *thread)
    {
      // Dead threads are skipped entirely, so none of the three candidates can be dead.
      if (!the_target->thread_alive (thread->id))
	return;
      // Each candidate keeps its first match in iteration order. Threads A (running), B (general,
      // running) and C (stopped) give C. With no stopped thread the result is B, and if B is dead
      // it is A.
      if (stopped == nullptr && ask_stopped
	  && the_target->thread_stopped (thread))
	stopped = thread;
      if (first == nullptr)
	first = thread;
      if (current == nullptr && general == thread->id)
	current = thread;
    });
  // The result is null only when the process has no live thread.
  return stopped != nullptr ? stopped : current != nullptr ? current : first;
}

} // namespace

bool
select_general_thread (ptid_t general_thread)
{
  // Returns whether current_thread is set after the switch, which is how a PTID naming no thread
  // is detected.
  switch_to_thread (find_thread_ptid (general_thread));
  return current_thread != nullptr;
}

// The members are initialized in declaration order, so m_saved copies the caller's ptid before
// anything rewrites it through the reference m_general.
scoped_memory_access::scoped_memory_access (ptid_t &general_thread)
  : m_general (general_thread), m_saved (general_thread),
    m_result (the_target->prepare_to_access_memory ())
{
  // When preparation fails there is nothing to undo: finish is not called here, and the destructor
  // skips it because m_result is nonzero.
  if (m_result != 0)
    return;
  thread_info *chosen = thread_for_memory_access (m_saved);
  if (chosen == nullptr)
    {
      // Preparation succeeded, so finish is called once here. Setting m_result to 1 afterwards
      // keeps the destructor from calling finish a second time.
      finish ();
      m_result = 1;
      return;
    }
  switch_to_thread (chosen);
  // The caller's general-thread variable now names the chosen thread until finish restores it.
  m_general = chosen->id;
}

scoped_memory_access::~scoped_memory_access ()
{
  if (m_result == 0)
    finish ();
}

void
scoped_memory_access::finish ()
{
  // Restoration happens after done_accessing_memory. The saved ptid is written back to the
  // caller's variable and selected again by ptid, because the thread chosen earlier may differ
  // from it.
  the_target->done_accessing_memory ();
  m_general = m_saved;
  switch_to_thread (the_target, m_general);
}

/* Waiting, continuing, killing.  */

ptid_t
target_wait (ptid_t ptid, target_waitstatus *status, target_wait_flags options)
{
  // This is a direct pass-through to the installed target.
  return the_target->wait (ptid, status, options);
}

ptid_t
wait_for_target_event (ptid_t ptid, target_waitstatus *status,
		       target_wait_flags options, bool announce_exits)
{
  ptid_t ret = target_wait (ptid, status, options);

  // Library loads reach the debugger only through the dlls_changed flag.
  if (status->kind () == TARGET_WAITKIND_LOADED)
    status->set_stopped (VESK_SIGNAL_TRAP);

  // These messages go to standard error only when ANNOUNCE_EXITS is set; the status and ptid are
  // returned unchanged by this step.
  if (announce_exits)
    {
      if (status->kind () == TARGET_WAITKIND_EXITED)
	fprintf (stderr, "\nChild exited with status %d\n",
		 status->exit_status ());
      else if (status->kind () == TARGET_WAITKIND_SIGNALLED)
	fprintf (stderr, "\nChild terminated with signal = 0x%x (%s)\n",
		 vesk_signal_to_host (status->sig ()),
		 vesk_signal_to_name (status->sig ()));
    }
  return ret;
}

namespace
{

void
resume_one (ptid_t ptid, resume_kind kind, int host_sig)
{
  // Each request is a one-element resume array. The step range stays at 0, so no range stepping is
  // asked for.
  thread_resume resume_info;
  resume_info.thread = ptid;
  resume_info.kind = kind;
  resume_info.sig = host_sig;
  the_target->resume (&resume_info, 1);
}

} // namespace

void
target_stop_and_wait (ptid_t ptid, bool &non_stop, bool announce_exits)
{
  // The stop request is sent before the wait, and the status from the wait is discarded.
  resume_one (ptid, resume_stop, 0);

  // std::exchange sets NON_STOP to true and returns its old value. The old value is restored on
  // both the normal and the exception path, and the exception is rethrown unchanged.
  bool was_non_stop = std::exchange (non_stop, true);
  try
    {
      target_waitstatus status;
      wait_for_target_event (ptid, &status, 0, announce_exits);
    }
  catch (...)
    {
      non_stop = was_non_stop;
      throw;
    }
  non_stop = was_non_stop;
}

void
target_continue_no_signal (ptid_t ptid)
{
  resume_one (ptid, resume_continue, 0);
}

void
target_continue (ptid_t ptid, vesk_signal signal)
{
  resume_one (ptid, resume_continue, vesk_signal_to_host (signal));
}

void
target_mourn_process (ptid_t ptid)
{
  // The process is looked up by the pid part alone, so the lwp and tid parts of PTID play no role.
  the_target->mourn (find_process_pid (ptid.pid ()));
}

int
kill_process (process_info *proc)
{
  return the_target->kill (proc);
}

bool
target_supports_multi_process ()
{
  return the_target->supports_multi_process ();
}

const char *
target_pid_to_str (ptid_t ptid)
{
  // A single static buffer serves every call, so each result is overwritten by the next call.
  static char buf[80];

  // The two special ptids are tested first, then tid is preferred over lwp. A ptid with pid 5, lwp
  // 7 and tid 0 gives "LWP 5.7"; one with pid 5 and tid 255 gives "Thread 5.0xff". Output longer
  // than the buffer is cut to fit.
  if (ptid == minus_one_ptid)
    xsnprintf (buf, sizeof (buf), "<all threads>");
  else if (ptid == null_ptid)
    xsnprintf (buf, sizeof (buf), "<null thread>");
  else if (ptid.tid () != 0)
    xsnprintf (buf, sizeof (buf), "Thread %d.0x%lx", ptid.pid (),
	       (unsigned long) ptid.tid ());
  else if (ptid.lwp () != 0)
    xsnprintf (buf, sizeof (buf), "LWP %d.%ld", ptid.pid (),
	       (long) ptid.lwp ());
  else
    xsnprintf (buf, sizeof (buf), "Process %d", ptid.pid ());
  return buf;
}
