// The thread-debugging library of the debugged program's C library, its
// search path and the process-service functions it calls back.
#include "veskstub/linux/thread-db.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <memory>
#include <proc_service.h>
#include <sys/stat.h>
#include <thread_db.h>
#include <unistd.h>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/dynamic-loading.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"
#include "nat/linux-ptrace.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"

// The library's handle on a process: the pid it was created for, and the
// target that debugs it, for the library's calls back.
struct ps_prochandle
{
  // The pid the library's agent was created for; ps_getpid falls back to it when no thread is
  // current.
  pid_t pid;
  // Target whose LWP table and register layout ps_lgetregs and the thread walk use.
  linux_process_target *target;
};

// One process's loaded library: its agent and the entry points used.
struct thread_db
{
  // The library is handed a pointer to this member as its process handle, so the record must keep
  // one address: it lives behind a unique_ptr in the loaded-libraries map and is never copied.
  ps_prochandle proc_handle {};
  td_thragent_t *thread_agent = nullptr;
  // Set once every symbol the library names has been offered to the
  // debugger; later look-ups must not start a "qSymbol" exchange.
  int all_symbols_looked_up = 0;
  // Owns the dlopen handle; the entry points below are valid only while it lives, and destroying
  // the record releases it.
  vesk_dlhandle_up handle;

  // Filled by dlsym. td_ta_new and the four bound as required in bind_entries must be found for a
  // load to succeed; the two thread-local-storage entries may stay null.
  decltype (&::td_ta_new) td_ta_new_p = nullptr;
  decltype (&::td_ta_map_lwp2thr) td_ta_map_lwp2thr_p = nullptr;
  decltype (&::td_thr_get_info) td_thr_get_info_p = nullptr;
  decltype (&::td_ta_thr_iter) td_ta_thr_iter_p = nullptr;
  decltype (&::td_thr_tls_get_addr) td_thr_tls_get_addr_p = nullptr;
  decltype (&::td_thr_tlsbase) td_thr_tlsbase_p = nullptr;
  decltype (&::td_symbol_list) td_symbol_list_p = nullptr;
};

// lwp_info::th is raw storage; handle_of and find_one_thread copy a td_thrhandle_t in and out of
// it with memcpy, and this check keeps those copies in bounds.
static_assert (sizeof (td_thrhandle_t) <= sizeof (lwp_info::th),
	       "the LWP record keeps a whole thread handle");

namespace
{

// A bare soname: passed alone it lets dlopen use the system search, and joined to a directory it
// names one file.
constexpr const char LIBTHREAD_DB_SO[] = "libthread_db.so.1";
// "$sdir" stands for the system search for the library and "$pdir" for the debugged program's
// directory, which thread_db_load_search always skips.
constexpr const char DEFAULT_SEARCH_PATH[] = "$sdir:$pdir";
// Longer directory names would not leave room for the file name.
constexpr size_t MAX_COMPONENT = 4078;

// A function-local static, so the path exists before first use; the monitor command replaces it
// and later searches read the new value.
std::string &
search_path ()
{
  static std::string path = DEFAULT_SEARCH_PATH;
  return path;
}

// The libraries loaded, by process; a process's private record points at
// its entry.
std::map<int, std::unique_ptr<thread_db>> &
loaded_libraries ()
{
  // Keyed by pid; try_thread_db_load_1 adds entries and thread_db_mourn removes them.
  static std::map<int, std::unique_ptr<thread_db>> loaded;
  return loaded;
}

// Gives null for a null process, a process without Linux private data, or one with no library
// loaded; the entry points test for this before they use the library.
thread_db *
thread_db_of (process_info *proc)
{
  linux_process_private *priv = proc != nullptr ? linux_process (proc)
						: nullptr;
  return priv != nullptr ? priv->thread_db : nullptr;
}

td_thrhandle_t
handle_of (const lwp_info *lwp)
{
  // Copying out gives the library a properly typed and aligned handle rather than a pointer into
  // the raw array.
  td_thrhandle_t th;
  memcpy (&th, lwp->th, sizeof th);
  return th;
}

/* Loading.  */

template <typename F>
bool
bind_entry (void *handle, const char *name, F *out)
{
  *out = reinterpret_cast<F> (dlsym (handle, name));
  // dlerror describes the failed dlsym and is read here, before another dl call can replace its
  // message.
  if (*out == nullptr)
    threads_debug_printf ("dlsym: %s\n", dlerror ());
  return *out != nullptr;
}

bool
bind_entries (thread_db *tdb)
{
  void *h = tdb->handle.get ();
  // The && chain stops at the first missing required symbol and leaves the later pointers null,
  // but the load then fails as a whole, so none of them is used.
  bool required = bind_entry (h, "td_ta_map_lwp2thr", &tdb->td_ta_map_lwp2thr_p)
		  && bind_entry (h, "td_thr_get_info", &tdb->td_thr_get_info_p)
		  && bind_entry (h, "td_ta_thr_iter", &tdb->td_ta_thr_iter_p)
		  && bind_entry (h, "td_symbol_list", &tdb->td_symbol_list_p);
  // Thread-local storage is optional: without these the addresses are
  // simply not available.
  bind_entry (h, "td_thr_tls_get_addr", &tdb->td_thr_tls_get_addr_p);
  bind_entry (h, "td_thr_tlsbase", &tdb->td_thr_tlsbase_p);
  // Only the required entries decide; missing TLS entries make thread_db_get_tls_address return -1
  // later.
  return required;
}

bool
try_thread_db_load_1 (linux_process_target &target, vesk_dlhandle_up handle)
{
  process_info *proc = current_process ();
  linux_process_private *priv = linux_process (proc);
  // Precondition: one library per process; a second load would orphan the first record and its
  // agent.
  vesk_assert (priv->thread_db == nullptr);

  auto tdb = std::make_unique<thread_db> ();
  tdb->proc_handle.pid = proc->pid;
  tdb->proc_handle.target = &target;
  tdb->handle = std::move (handle);
  // The library looks symbols up while its agent is created; the
  // callbacks find the state through the process.
  priv->thread_db = tdb.get ();

  bool ok = bind_entry (tdb->handle.get (), "td_ta_new", &tdb->td_ta_new_p);
  if (ok)
    {
      td_err_e err = tdb->td_ta_new_p (&tdb->proc_handle,
				       &tdb->thread_agent);
      if (err != TD_OK)
	{
	  threads_debug_printf ("td_ta_new(): %s\n",
				thread_db_err_str (err).c_str ());
	  ok = false;
	}
    }
  // Bound only after td_ta_new succeeds, so a library whose agent cannot be created is rejected
  // before its other entries are looked up.
  ok = ok && bind_entries (tdb.get ());
  if (!ok)
    {
      // Cleared before tdb goes out of scope so the pointer never dangles; the unique_ptr then
      // destroys the record together with its handle.
      priv->thread_db = nullptr;
      return false;
    }
  // From here the map owns the record, and the private pointer set above keeps pointing at it.
  loaded_libraries ()[proc->pid] = std::move (tdb);
  return true;
}

bool
try_thread_db_load (linux_process_target &target, const char *library)
{
  threads_debug_printf ("Trying host libthread_db library: %s.\n", library);
  // RTLD_NOW resolves all of the library's symbols at load time, so a library that cannot link
  // fails here and not in the middle of a later call.
  void *h = dlopen (library, RTLD_NOW);
  if (h == nullptr)
    {
      threads_debug_printf ("dlopen failed: %s.\n", dlerror ());
      return false;
    }
  vesk_dlhandle_up handle (h);
  link_map *map = nullptr;
  // Only a bare name is searched for, so only then is the file it resolved to worth logging; a
  // name with a slash is already exact.
  if (strchr (library, '/') == nullptr
      && dlinfo (h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr
      && map->l_name != nullptr && map->l_name[0] != '\0')
    threads_debug_printf ("Host %s resolved to: %s.\n", library,
			  map->l_name);
  return try_thread_db_load_1 (target, std::move (handle));
}

// Owned by root or by us, and writable by no one else.
bool
owned_safely (const struct stat &st, std::string *why)
{
  // Example: a file owned by root with mode 0755 passes; the same file with mode 0775 fails
  // because S_IWGRP is set. An owner other than root or the effective user fails before the mode
  // is checked.
  if (st.st_uid != 0 && st.st_uid != geteuid ())
    *why = "owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    *why = "writable by group or others";
  else
    return true;
  return false;
}

bool
try_thread_db_load_from_dir (linux_process_target &target,
			     const std::string &dir)
{
  // An oversized component is rejected with its own warning before any stat, and the search moves
  // on to the next one.
  if (dir.size () >= MAX_COMPONENT)
    {
      warning (_("libthread-db-search-path component too long, ignored: %s."),
	       dir.c_str ());
      return false;
    }
  std::string why;
  // The directory must pass before the file is looked at; a failure here ends this component
  // without any dlopen.
  if (!thread_db_directory_is_safe (dir.c_str (), &why))
    {
      warning (_("libthread-db-search-path directory %s ignored: %s."),
	       dir.c_str (), why.c_str ());
      return false;
    }
  std::string library = dir + "/" + LIBTHREAD_DB_SO;
  struct stat st;
  // A missing file is not rejected here: stat fails, the ownership check is skipped, and dlopen
  // reports the failure instead.
  if (stat (library.c_str (), &st) == 0 && !owned_safely (st, &why))
    {
      warning (_("libthread_db library %s ignored: %s."), library.c_str (),
	       why.c_str ());
      return false;
    }
  // The path contains a slash, so dlopen opens exactly this file and does no search.
  return try_thread_db_load (target, library.c_str ());
}

bool
thread_db_load_search (linux_process_target &target)
{
  bool loaded = false;
  const std::string &path = search_path ();
  // The bound is <= so an empty component after a trailing ':' is still visited; the loop also
  // stops at the first successful load. Example: "$sdir:/opt/lib" yields "$sdir", then "/opt/lib",
  // after which pos is size+1.
  for (size_t pos = 0; pos <= path.size () && !loaded;)
    {
      size_t end = path.find (':', pos);
      // The last component has no ':' after it, so it runs to the end of the string.
      if (end == std::string::npos)
	end = path.size ();
      std::string component = path.substr (pos, end - pos);
      pos = end + 1;
      // The program's own directory would let the program choose code
      // for the server to run.
      if (component.empty () || component == "$pdir"
	  || component.starts_with ("$pdir/"))
	continue;
      // "$sdir" hands the bare soname to dlopen; every other component is taken as a directory and
      // must pass the safety checks.
      if (component == "$sdir")
	loaded = try_thread_db_load (target, LIBTHREAD_DB_SO);
      else
	loaded = try_thread_db_load_from_dir (target, component);
    }
  threads_debug_printf ("thread_db_load_search returning %d\n", loaded);
  return loaded;
}

/* Threads.  */

// Marks PTID's LWP known to the library; raises when the library cannot
// map it.  False when the library has no thread for it yet.
bool
find_one_thread (ptid_t ptid)
{
  // A ptid with no thread gives false rather than an error, so callers treat it as unknown.
  thread_info *thread = find_thread_ptid (ptid);
  if (thread == nullptr)
    return false;
  lwp_info *lwp = get_thread_lwp (thread);
  // Once known, the handle stored in lwp->th is reused without asking the library again.
  if (lwp->thread_known)
    return true;
  thread_db *tdb = thread_db_of (get_thread_process (thread));
  if (tdb == nullptr)
    return false;

  int lwpid = (int) ptid.lwp ();
  td_thrhandle_t th;
  // A failure raises through error; find_one_thread_quietly turns that into false for callers that
  // must not fail.
  td_err_e err = tdb->td_ta_map_lwp2thr_p (tdb->thread_agent, lwpid, &th);
  if (err != TD_OK)
    error (_("Cannot get thread handle for LWP %d: %s"), lwpid,
	   thread_db_err_str (err).c_str ());
  td_thrinfo_t ti;
  err = tdb->td_thr_get_info_p (&th, &ti);
  if (err != TD_OK)
    error (_("Cannot get thread info for LWP %d: %s"), lwpid,
	   thread_db_err_str (err).c_str ());
  threads_debug_printf ("Found thread %ld (LWP %d)\n", (long) ti.ti_tid,
			(int) ti.ti_lid);
  // The library's answer must describe the same LWP that was asked about; otherwise nothing is
  // recorded.
  if (lwpid != ti.ti_lid)
    {
      warning (_("PID mismatch!  Expected %ld, got %ld"), (long) lwpid,
	       (long) ti.ti_lid);
      return false;
    }
  // A zero id: the thread library has not set the thread up yet.
  if (ti.ti_tid == 0)
    return false;
  // Records the handle twice: as raw bytes for later library calls, and as the thread id that
  // thread_db_thread_handle gives the debugger.
  lwp->thread_known = 1;
  memcpy (lwp->th, &th, sizeof th);
  lwp->thread_handle = ti.ti_tid;
  return true;
}

// find_one_thread for callers that answer "unknown" rather than fail.
bool
find_one_thread_quietly (ptid_t ptid)
{
  // Only vesk_exception_error is caught, and its message goes to the debug log alone.
  try
    {
      return find_one_thread (ptid);
    }
  catch (const vesk_exception_error &ex)
    {
      threads_debug_printf ("%s\n", ex.what ());
      return false;
    }
}

// Passed to find_new_threads_callback through the library's void* argument; each pass builds a
// fresh value, so new_threads starts at zero.
struct thread_iteration
{
  thread_db *tdb;
  int new_threads = 0;
};

int
find_new_threads_callback (const td_thrhandle_t *th, void *data)
{
  // Every path returns 0, which tells td_ta_thr_iter to keep walking the remaining threads.
  auto *it = static_cast<thread_iteration *> (data);
  td_thrinfo_t ti;
  td_err_e err = it->tdb->td_thr_get_info_p (th, &ti);
  if (err != TD_OK)
    error (_("Cannot get thread info: %s"), thread_db_err_str (err).c_str ());
  // A thread in either of these states has no LWP to attach to.
  if (ti.ti_state == TD_THR_UNKNOWN || ti.ti_state == TD_THR_ZOMBIE)
    return 0;
  if (ti.ti_lid == -1)
    {
      threads_debug_printf ("thread_db: skipping exited and joined thread "
			    "(0x%lx)\n", (unsigned long) ti.ti_tid);
      return 0;
    }
  int pid = it->tdb->proc_handle.pid;
  linux_process_target &target = *it->tdb->proc_handle.target;
  ptid_t ptid (pid, ti.ti_lid);
  // LWPs already traced are skipped and not counted, so a pass that meets only known threads
  // counts as quiet.
  if (target.find_lwp_pid (ptid) != nullptr)
    return 0;
  // Counted before the attach, so a thread whose attach fails still makes the pass non-quiet.
  it->new_threads++;
  threads_debug_printf ("Attaching to thread %ld (LWP %d)\n",
			(long) ti.ti_tid, (int) ti.ti_lid);
  int err_attach = target.attach_new_lwp (ptid);
  if (err_attach != 0)
    {
      warning (_("Could not attach to thread %ld (LWP %d): %s"),
	       (long) ti.ti_tid, (int) ti.ti_lid,
	       vesk::linux_ptrace_attach_fail_reason_string
		 (ti.ti_lid, err_attach).c_str ());
      return 0;
    }
  // A successful attach has created an lwp_info for this ptid, which the assertion requires.
  lwp_info *lwp = target.find_lwp_pid (ptid);
  vesk_assert (lwp != nullptr);
  lwp->thread_known = 1;
  memcpy (lwp->th, th, sizeof *th);
  lwp->thread_handle = ti.ti_tid;
  return 0;
}

// Only for kernels without /proc/PID/task: there the library is the one
// way to learn of threads created before we attached.
void
find_new_threads (thread_db *tdb)
{
  // The current thread is recorded first; errors raised by the library propagate to
  // thread_db_init's caller.
  find_one_thread (current_thread->id);
  sigset_t no_mask;
  sigemptyset (&no_mask);
  // Threads may be created while we look; stop after four quiet passes.
  for (int iteration = 0, quiet = 0; quiet < 4; iteration++)
    {
      // Each pass starts with a zero counter.
      thread_iteration it { tdb };
      td_err_e err = tdb->td_ta_thr_iter_p (tdb->thread_agent,
					    find_new_threads_callback, &it,
					    TD_THR_ANY_STATE,
					    TD_THR_LOWEST_PRIORITY, &no_mask,
					    TD_THR_ANY_USER_FLAGS);
      threads_debug_printf ("Found %d threads in iteration %d.\n",
			    it.new_threads, iteration);
      if (err != TD_OK)
	error (_("Cannot find new threads: %s"),
	       thread_db_err_str (err).c_str ());
      // Example: new threads in passes 0 and 1 and none in passes 2 to 5 give quiet 0, 0, 1, 2, 3,
      // 4, so the loop ends after six passes.
      quiet = it.new_threads == 0 ? quiet + 1 : 0;
    }
}

void
look_up_library_symbols (thread_db *tdb)
{
  // td_symbol_list returns a null-terminated array of names; each is looked up with leave to ask
  // the debugger, and each hit lands in the process's symbol cache for ps_pglobal_lookup.
  for (const char **sym = tdb->td_symbol_list_p (); *sym != nullptr; sym++)
    {
      CORE_ADDR unused;
      look_up_symbol_via_debugger (*sym, &unused, 1);
    }
  // From now on ps_pglobal_lookup answers only from the cache.
  tdb->all_symbols_looked_up = 1;
}

} // namespace

std::string
thread_db_err_str (int err)
{
  // Indexed by the error value, with entry 0 for TD_OK.
  static const char *const texts[] = {
    "generic 'call succeeded'",
    "generic error",
    "no thread to satisfy query",
    "no sync handle to satisfy query",
    "no LWP to satisfy query",
    "invalid process handle",
    "invalid thread handle",
    "invalid synchronization handle",
    "invalid thread agent",
    "invalid key",
    "no event message for getmsg",
    "FPU register set not available",
    "application not linked with libthread",
    "requested event is not supported",
    "capability not available",
    "debugger service failed",
    "operation not applicable to",
    "no thread-specific data for this thread",
    "malloc failed",
    "only part of register set was written/read",
    "X register set not available for this thread",
  };
  // Example: err 2 returns "no thread to satisfy query"; err 21, one past the 21 entries, or any
  // negative value gets the formatted "unknown thread_db error" text.
  if (err >= 0 && err < (int) (sizeof texts / sizeof texts[0]))
    return texts[err];
  return string_printf ("unknown thread_db error '%d'", err);
}

bool
thread_db_directory_is_safe (const char *dir, std::string *why)
{
  struct stat st;
  // The checks run in order and the first failure sets *WHY; a relative path is refused before
  // stat, so the server's working directory never matters.
  if (dir[0] != '/')
    *why = "not an absolute path";
  else if (stat (dir, &st) != 0)
    *why = safe_strerror (errno);
  else if (!S_ISDIR (st.st_mode))
    *why = "not a directory";
  else
    return owned_safely (st, why);
  return false;
}

const std::string &
thread_db_search_path ()
{
  return search_path ();
}

bool
thread_db_init (linux_process_target &target)
{
  // On success the search has left the loaded record in the current process's private data, where
  // thread_db_of finds it.
  if (!thread_db_load_search (target))
    return false;
  process_info *proc = current_process ();
  thread_db *tdb = thread_db_of (proc);
  // Example: pid 1234 checks "/proc/1234/task"; when it exists the kernel lists threads there and
  // the library walk is skipped.
  std::string task_dir = string_printf ("/proc/%ld/task", (long) proc->pid);
  struct stat st;
  if (stat (task_dir.c_str (), &st) != 0)
    find_new_threads (tdb);
  // Runs last; once it sets the flag, ps_pglobal_lookup stops asking the debugger.
  look_up_library_symbols (tdb);
  return true;
}

void
thread_db_notice_clone (thread_info *parent, ptid_t child)
{
  // Clones are ignored until a library is loaded for the parent's process.
  if (thread_db_of (get_thread_process (parent)) == nullptr)
    return;
  // The library reads the new thread's descriptor through the parent.
  scoped_restore_current_thread restore;
  // The restorer puts the previous current thread back on return, including when the look-up
  // raises.
  switch_to_thread (parent);
  if (!find_one_thread_quietly (child))
    warning (_("Cannot find thread after clone."));
}

void
thread_db_detach (process_info *proc)
{
  thread_db *tdb = thread_db_of (proc);
  if (tdb == nullptr)
    return;
  // Looked up here rather than in bind_entries, so a library without td_ta_clear_event still
  // loads; detach then just skips the clearing.
  auto clear_event = reinterpret_cast<decltype (&::td_ta_clear_event)> (
    dlsym (tdb->handle.get (), "td_ta_clear_event"));
  if (clear_event == nullptr)
    return;
  // The library's calls need a current thread of this process; with none left there is nothing to
  // clear.
  thread_info *first = find_any_thread_of_pid (proc->pid);
  if (first == nullptr)
    return;
  scoped_restore_current_thread restore;
  switch_to_thread (first);
  td_thr_events_t events;
  // The set is filled with every event, so all event reporting is switched off.
  td_event_fillset (&events);
  clear_event (tdb->thread_agent, &events);
}

void
thread_db_mourn (process_info *proc)
{
  thread_db *tdb = thread_db_of (proc);
  if (tdb == nullptr)
    return;
  // Optional like td_ta_clear_event; without it the agent is not deleted before the record goes.
  auto ta_delete = reinterpret_cast<decltype (&::td_ta_delete)> (
    dlsym (tdb->handle.get (), "td_ta_delete"));
  if (ta_delete != nullptr)
    ta_delete (tdb->thread_agent);
  // Cleared before the erase destroys the record, so the private pointer never dangles.
  linux_process (proc)->thread_db = nullptr;
  loaded_libraries ().erase (proc->pid);
}

int
thread_db_get_tls_address (thread_info *thread, CORE_ADDR offset,
			   CORE_ADDR load_module, CORE_ADDR *address)
{
  thread_db *tdb = thread_db_of (get_thread_process (thread));
  if (tdb == nullptr)
    return -1;
  // Tests the entry point the chosen branch will call: a module address needs td_thr_tls_get_addr,
  // and zero needs td_thr_tlsbase.
  if (load_module != 0 ? tdb->td_thr_tls_get_addr_p == nullptr
		       : tdb->td_thr_tlsbase_p == nullptr)
    return -1;
  lwp_info *lwp = get_thread_lwp (thread);
  // An unknown thread is looked up first; that look-up may raise through error rather than return.
  if (!lwp->thread_known && !find_one_thread (thread->id))
    return -1;

  scoped_restore_current_thread restore;
  // ps_pdread and ps_pdwrite act on the current thread's memory, so this thread is made current
  // for the library's reads.
  switch_to_thread (thread);
  td_thrhandle_t th = handle_of (lwp);
  psaddr_t addr = nullptr;
  td_err_e err;
  if (load_module != 0)
    err = tdb->td_thr_tls_get_addr_p (&th, (psaddr_t) (uintptr_t) load_module,
				      offset, &addr);
  else
    // The main program's block is module 1.
    err = tdb->td_thr_tlsbase_p (&th, 1, &addr);
  // td_thr_tls_get_addr has already applied the offset; the base from td_thr_tlsbase gets it added
  // here. Example: base 0x7f0000 and offset 0x10 give 0x7f0010.
  if (err == TD_OK)
    *address = (CORE_ADDR) (uintptr_t) addr + (load_module != 0 ? 0 : offset);
  // Either 0 for TD_OK or the library's error code; -1 is kept for the early refusals above.
  return err;
}

bool
thread_db_thread_handle (ptid_t ptid, unsigned char **handle, int *handle_len)
{
  thread_info *thread = find_thread_ptid (ptid);
  if (thread == nullptr || thread_db_of (get_thread_process (thread)) == nullptr)
    return false;
  lwp_info *lwp = get_thread_lwp (thread);
  if (!lwp->thread_known && !find_one_thread_quietly (ptid))
    return false;
  // Both paths above leave thread_known set, or the function has already returned.
  vesk_assert (lwp->thread_known);
  *handle = reinterpret_cast<unsigned char *> (&lwp->thread_handle);
  *handle_len = sizeof (lwp->thread_handle);
  // The handle points into the LWP record, so it stays valid only while that LWP exists.
  return true;
}

int
thread_db_handle_monitor_command (char *mon)
{
  static const char command[] = "set libthread-db-search-path";
  const size_t n = sizeof command - 1;
  // The command must be followed by the end or a blank, so "set libthread-db-search-pathX" is not
  // ours and returns 0.
  if (strncmp (mon, command, n) != 0
      || (mon[n] != '\0' && !isblank ((unsigned char) mon[n])))
    return 0;
  const char *cp = mon + n;
  while (isblank ((unsigned char) *cp))
    cp++;
  // Example: "set libthread-db-search-path   /opt/lib:$sdir" sets "/opt/lib:$sdir", and the bare
  // command restores "$sdir:$pdir".
  search_path () = *cp != '\0' ? cp : DEFAULT_SEARCH_PATH;
  std::string reply = "libthread-db-search-path set to `" + search_path ()
		      + "'\n";
  // The reply goes to the debugger's console as an "O" packet.
  send_console_output (reply.c_str ());
  return 1;
}

/* The target slots.  */

void
linux_process_target::look_up_symbols ()
{
  // Loads at most once per process; a failed load is ignored here, and the next call tries again.
  if (thread_db_of (current_process ()) == nullptr)
    thread_db_init (*this);
}

bool
linux_process_target::supports_get_tls_address ()
{
  // Always true; whether an address can be found is decided per call by thread_db_get_tls_address.
  return true;
}

int
linux_process_target::get_tls_address (thread_info *thread, CORE_ADDR offset,
				       CORE_ADDR load_module,
				       CORE_ADDR *address)
{
  return thread_db_get_tls_address (thread, offset, load_module, address);
}

bool
linux_process_target::thread_handle (ptid_t ptid, unsigned char **handle,
				     int *handle_len)
{
  return thread_db_thread_handle (ptid, handle, handle_len);
}

int
linux_process_target::handle_monitor_command (char *mon)
{
  return thread_db_handle_monitor_command (mon);
}

int
linux_process_target::attach_new_lwp (ptid_t ptid)
{
  return attach_lwp (ptid);
}

/* Services the library calls.  */

extern "C" {

ps_err_e
ps_pglobal_lookup (ps_prochandle *, const char *, const char *name,
		   psaddr_t *sym_addr)
{
  // During td_ta_new the record is already set while the flag is still 0, so the library may ask
  // the debugger then too.
  thread_db *tdb = thread_db_of (current_process ());
  int may_ask = tdb == nullptr || !tdb->all_symbols_looked_up;
  CORE_ADDR addr;
  if (look_up_symbol_via_debugger (name, &addr, may_ask) != 1)
    return PS_NOSYM;
  *sym_addr = (psaddr_t) (uintptr_t) addr;
  return PS_OK;
}

ps_err_e
ps_pdread (ps_prochandle *, psaddr_t addr, void *buf, size_t size)
{
  // read_inferior_memory returns 0 on success, and any other value becomes PS_ERR; the size is
  // narrowed to int.
  return read_inferior_memory ((CORE_ADDR) (uintptr_t) addr,
			       static_cast<unsigned char *> (buf), (int) size)
	 == 0 ? PS_OK : PS_ERR;
}

ps_err_e
ps_pdwrite (ps_prochandle *, psaddr_t addr, const void *buf, size_t size)
{
  return target_write_memory ((CORE_ADDR) (uintptr_t) addr,
			      static_cast<const unsigned char *> (buf),
			      (int) size)
	 == 0 ? PS_OK : PS_ERR;
}

ps_err_e
ps_lgetregs (ps_prochandle *ph, lwpid_t lwpid, prgregset_t gregset)
{
  lwp_info *lwp = ph->target->find_lwp_pid (ptid_t (lwpid));
  // An LWP the target does not trace gives PS_ERR.
  if (lwp == nullptr)
    return PS_ERR;
  const regs_info *info = ph->target->get_regs_info ();
  scoped_restore_current_thread restore;
  // The regcache is fetched for the LWP's own thread, whatever was current before; the restorer
  // switches back afterwards.
  switch_to_thread (lwp->thread);
  regcache *regcache = get_thread_regcache (current_thread, 1);
  // The regset table ends with an entry of negative size; the first general-register set with a
  // fill function copies the regcache into GREGSET.
  for (regset_info *set = info->regsets_info->regsets; set->size >= 0; set++)
    if (set->type == GENERAL_REGS && set->fill_function != nullptr)
      {
	set->fill_function (regcache, gregset);
	return PS_OK;
      }
  return PS_ERR;
}

ps_err_e
ps_lsetregs (ps_prochandle *, lwpid_t, const prgregset_t)
{
  // Register writes are refused, so the library always gets PS_ERR.
  return PS_ERR;
}

ps_err_e
ps_lgetfpregs (ps_prochandle *, lwpid_t, prfpregset_t *)
{
  return PS_ERR;
}

ps_err_e
ps_lsetfpregs (ps_prochandle *, lwpid_t, const prfpregset_t *)
{
  return PS_ERR;
}

pid_t
ps_getpid (ps_prochandle *ph)
{
  // Prefers the current thread's pid, which may belong to a process other than the one PH was
  // created for.
  return current_thread != nullptr ? current_thread->id.pid () : ph->pid;
}

} // extern "C"

linux_process_target &
thread_db_target (ps_prochandle *ph)
{
  return *ph->target;
}
