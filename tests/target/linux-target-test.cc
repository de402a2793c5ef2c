// The Linux target against real processes in the VM: starting (through the
// shell and directly), the first stop, threads coming and going, fork,
// vfork and exec events, attaching to running and stopped processes,
// detaching so that they run on, killing so that nothing is left, the
// interrupt, the reasons given when the kernel refuses to trace, and a
// register set the kernel refuses.
//
// The test program is also its own inferior: "--child MODE ..." runs one
// of the small programs below instead of the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nat/linux-namespaces.h"
#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/environ.h"
#include "vesklib/filestuff.h"
#include "vesklib/job-control.h"
#include "vesklib/signal-state.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/event-pipe.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"
#include "target/linux-target-fixture.h"

namespace {

// The register set that ptrace below refuses with EIO (0: none), and how
// often it was asked for since.
std::atomic<long> refused_regset { 0 };
std::atomic<int> refused_regset_asks { 0 };

} // namespace

// Stands in for the C library's ptrace in this program, so that a test can
// make the kernel refuse one register set; every other request goes
// through unchanged.
extern "C" long
ptrace (enum __ptrace_request request, ...) noexcept
{
  va_list ap;
  va_start (ap, request);
  pid_t pid = va_arg (ap, pid_t);
  void *addr = va_arg (ap, void *);
  void *data = va_arg (ap, void *);
  va_end (ap);
  if (request == PTRACE_GETREGSET && refused_regset != 0
      && (long) addr == refused_regset)
    {
      refused_regset_asks++;
      errno = EIO;
      return -1;
    }
  using ptrace_fn = long (*) (enum __ptrace_request, ...);
  static ptrace_fn real = reinterpret_cast<ptrace_fn> (dlsym (RTLD_NEXT, "ptrace"));
  return real (request, pid, addr, data);
}

namespace {

std::string &self_path = target_test_self_path ();

/* The child programs.  */

// Writes every argument, NUL-terminated, to FILE.
int
child_argv (int argc, char **argv)
{
  FILE *f = fopen (argv[0], "w");
  if (f == nullptr)
    return 2;
  for (int i = 1; i < argc; i++)
    fwrite (argv[i], 1, strlen (argv[i]) + 1, f);
  fclose (f);
  return 0;
}

void *
exit_at_once (void *)
{
  return nullptr;
}

// The threads of PID (0: this process) as /proc lists them.
int
count_tasks (pid_t pid)
{
  std::string path = pid == 0 ? "/proc/self/task"
		     : "/proc/" + std::to_string (pid) + "/task";
  DIR *d = opendir (path.c_str ());
  if (d == nullptr)
    return 0;
  int n = 0;
  while (dirent *e = readdir (d))
    n += e->d_name[0] != '.';
  closedir (d);
  return n;
}

// Creates and joins N threads, eight at a time.
int
child_threads (int argc, char **argv)
{
  int n = argc > 0 ? atoi (argv[0]) : 64;
  for (int done = 0; done < n;)
    {
      pthread_t th[8];
      int batch = std::min (8, n - done);
      for (int i = 0; i < batch; i++)
	if (pthread_create (&th[i], nullptr, exit_at_once, nullptr) != 0)
	  return 3;
      for (int i = 0; i < batch; i++)
	pthread_join (th[i], nullptr);
      done += batch;
    }
  // A joined thread may still be on its way out of the kernel; wait until
  // it is gone, so that its exit is its own and not part of ours.
  for (int i = 0; i < 10000 && count_tasks (0) > 1; i++)
    usleep (1000);
  return 0;
}

// Forks (or vforks) a child that exits with 7 and checks that it did.
int
fork_and_reap (pid_t (*fork_fn) ())
{
  pid_t pid = fork_fn ();
  if (pid == 0)
    _exit (7);
  int status;
  waitpid (pid, &status, 0);
  return WIFEXITED (status) && WEXITSTATUS (status) == 7 ? 0 : 4;
}

int
child_fork (int, char **)
{
  return fork_and_reap (fork);
}

int
child_vfork (int, char **)
{
  return fork_and_reap (vfork);
}

int
child_exec (int, char **)
{
  execl (self_path.c_str (), self_path.c_str (), "--child", "exit", "5",
	 (char *) nullptr);
  return 6;
}

void *
raise_usr1 (void *arg)
{
  pthread_barrier_wait ((pthread_barrier_t *) arg);
  raise (SIGUSR1);
  return nullptr;
}

// Two threads get a signal each at the same moment.
int
child_two_signals (int, char **)
{
  signal (SIGUSR1, [] (int) {});
  pthread_barrier_t barrier;
  pthread_barrier_init (&barrier, nullptr, 2);
  pthread_t th[2];
  for (pthread_t &t : th)
    pthread_create (&t, nullptr, raise_usr1, &barrier);
  for (pthread_t &t : th)
    pthread_join (t, nullptr);
  return 0;
}

void *
sleep_forever (void *)
{
  for (;;)
    pause ();
}

// The leader exits; N other threads live on.
int
child_leader_exits (int argc, char **argv)
{
  int n = argc > 0 ? atoi (argv[0]) : 2;
  for (int i = 0; i < n; i++)
    {
      pthread_t t;
      pthread_create (&t, nullptr, sleep_forever, nullptr);
    }
  pthread_exit (nullptr);
}

void *
exec_from_thread (void *)
{
  execl (self_path.c_str (), self_path.c_str (), "--child", "exit", "5",
	 (char *) nullptr);
  return nullptr;
}

// A thread other than the leader execs.
int
child_thread_exec (int, char **)
{
  pthread_t t;
  pthread_create (&t, nullptr, exec_from_thread, nullptr);
  for (;;)
    pause ();
}

// Writes the numbers of its open descriptors, NUL-terminated, to FILE.
int
child_fds (int, char **argv)
{
  std::vector<std::string> fds;
  DIR *d = opendir ("/proc/self/fd");
  while (dirent *e = readdir (d))
    if (e->d_name[0] != '.' && atoi (e->d_name) != dirfd (d))
      fds.push_back (e->d_name);
  closedir (d);
  FILE *f = fopen (argv[0], "w");
  if (f == nullptr)
    return 2;
  for (const std::string &fd : fds)
    fwrite (fd.c_str (), 1, fd.size () + 1, f);
  fclose (f);
  return 0;
}

int
child_exit (int argc, char **argv)
{
  return argc > 0 ? atoi (argv[0]) : 0;
}

// Two globals in blocks of their own: the main thread writes the first, a
// thread started afterwards the second.
alignas (64) volatile int hw_watched_main[16];
alignas (64) volatile int hw_watched_thread[16];

void *
write_watched (void *)
{
  hw_watched_thread[1] = 2;
  return nullptr;
}

// Writes the two addresses to FILE, traps, then writes both globals.
int
child_hw_watch (int, char **argv)
{
  FILE *f = fopen (argv[0], "w");
  if (f == nullptr)
    return 2;
  fprintf (f, "%lx %lx", (unsigned long) &hw_watched_main[1],
	   (unsigned long) &hw_watched_thread[1]);
  fclose (f);
  raise (SIGTRAP);
  hw_watched_main[1] = 1;
  pthread_t t;
  pthread_create (&t, nullptr, write_watched, nullptr);
  pthread_join (t, nullptr);
  return 0;
}

const target_test_child children[] = {
  { "argv", child_argv }, { "threads", child_threads },
  { "fork", child_fork }, { "vfork", child_vfork },
  { "exec", child_exec }, { "exit", child_exit },
  { "two-signals", child_two_signals }, { "fds", child_fds },
  { "leader-exits", child_leader_exits },
  { "thread-exec", child_thread_exec },
  { "hw-watch", child_hw_watch },
};


/* Processes the tests attach to: forked twice, so that the test process
   is not their parent (their exit is no event for the target) and they
   run the code given.  */

struct pipe_pair
{
  scoped_fd r, w;
  pipe_pair ()
  {
    int fds[2];
    if (pipe2 (fds, O_CLOEXEC) != 0)
      abort ();
    r.reset (fds[0]);
    w.reset (fds[1]);
  }
};

void *
block_in_read (void *arg)
{
  char c;
  read (*(int *) arg, &c, 1);
  return nullptr;
}

// A running process: NTHREADS threads besides the main one block in a
// read that never ends; when a byte arrives on GO the main thread writes
// "ok" to DONE and the process exits normally.
class attach_target
{
public:
  explicit attach_target (int nthreads, bool stop_itself = false)
  {
    pipe_pair ready;
    pid_t middle = fork ();
    if (middle == 0)
      {
	pid_t middle_pid = getpid ();
	if (fork () == 0)
	  {
	    setpgid (0, 0);
	    std::vector<pthread_t> th (nthreads);
	    int hold = m_hold.r.get ();
	    for (pthread_t &t : th)
	      pthread_create (&t, nullptr, block_in_read, &hold);
	    int go = m_go.r.get ();
	    pid_t me = getpid ();
	    write (ready.w.get (), &me, sizeof me);
	    // Stopped before the middle process exits, the new orphaned
	    // group would get SIGHUP and SIGCONT: stop only once orphaned.
	    if (stop_itself)
	      {
		while (getppid () == middle_pid)
		  usleep (1000);
		raise (SIGSTOP);
	      }
	    char c;
	    read (go, &c, 1);
	    write (m_done.w.get (), "ok", 2);
	    _exit (0);
	  }
	_exit (0);
      }
    waitpid (middle, nullptr, 0);
    ready.w.reset ();
    read (ready.r.get (), &m_pid, sizeof m_pid);
    m_done.w.reset ();
    m_go.r.reset ();
    // Let the threads start (and reach their read), and with STOP_ITSELF
    // let every one of them finish the group stop.
    for (int i = 0; i < 5000 && !ready_all (nthreads + 1, stop_itself); i++)
      usleep (1000);
  }

  ~attach_target ()
  {
    if (m_pid > 0 && kill (m_pid, 0) == 0)
      kill (m_pid, SIGKILL);
  }

  pid_t pid () const { return m_pid; }

  int count_tasks () const { return ::count_tasks (m_pid); }

  bool ready_all (int ntasks, bool stopped) const
  {
    if (count_tasks () < ntasks)
      return false;
    if (!stopped)
      return true;
    std::string path = "/proc/" + std::to_string (m_pid) + "/task";
    DIR *d = opendir (path.c_str ());
    if (d == nullptr)
      return false;
    bool all = true;
    while (dirent *e = readdir (d))
      if (e->d_name[0] != '.'
	  && vesk::linux_proc_pid_state (atoi (e->d_name))
	     != vesk::PROC_STATE_STOPPED)
	all = false;
    closedir (d);
    return all;
  }

  // Releases the threads; true when the process reported that it ends
  // normally and is then gone.
  bool finish ()
  {
    write (m_go.w.get (), "x", 1);
    m_go.w.reset ();
    char buf[2] = {};
    bool ok = read (m_done.r.get (), buf, 2) == 2 && memcmp (buf, "ok", 2) == 0;
    for (int i = 0; i < 5000 && kill (m_pid, 0) == 0; i++)
      usleep (1000);
    return ok && kill (m_pid, 0) != 0;
  }

private:
  pid_t m_pid = -1;
  pipe_pair m_go;
  pipe_pair m_done;
  pipe_pair m_hold;
};

/* Driving the target as the front end does.  */

class LinuxTarget : public linux_target_fixture
{
protected:
  int attach_and_wait (pid_t pid, target_waitstatus &ws)
  {
    if (target ().attach (pid) != 0)
      return -1;
    run_state ().signal_pid = pid;
    target_wait (ptid_t (pid), &ws, 0);
    if (current_thread != nullptr)
      {
	current_thread->last_resume_kind = resume_stop;
	current_thread->last_status = ws;
      }
    all_stopped ();
    return 0;
  }

  std::string error_text (const std::function<void ()> &fn)
  {
    try
      {
	fn ();
      }
    catch (const vesk_exception_error &ex)
      {
	return ex.what ();
      }
    return "<no error>";
  }
};

std::vector<std::string>
read_words (const std::string &file)
{
  std::ifstream in (file, std::ios::binary);
  std::string all ((std::istreambuf_iterator<char> (in)),
		   std::istreambuf_iterator<char> ());
  std::vector<std::string> words;
  for (size_t start = 0, end; (end = all.find ('\0', start)) != std::string::npos;
       start = end + 1)
    words.push_back (all.substr (start, end - start));
  return words;
}

/* Starting.  */

TEST_F (LinuxTarget, StartStopsAtFirstInstructionAndRunsToExit)
{
  for (bool shell : { false, true })
    {
      SCOPED_TRACE (shell ? "through the shell" : "direct");
      run_state ().startup_with_shell = shell;
      int pid = start ({ "--child", "exit", "3" });
      ASSERT_GT (pid, 0);
      const first_stop &cs = first;
      EXPECT_EQ (cs.status.kind (), TARGET_WAITKIND_STOPPED);
      EXPECT_EQ (cs.status.sig (), VESK_SIGNAL_TRAP);
      EXPECT_EQ (cs.ptid, ptid_t (pid, pid));
      EXPECT_EQ (run_state ().signal_pid, pid);
      // Stopped at the dynamic linker's entry, with the program's own
      // executable already in place (the shell is gone).
      EXPECT_EQ (std::string (target ().pid_to_exec_file (pid)), self_path);
      ASSERT_NE (current_process ()->tdesc, nullptr);
      regcache *regs = get_thread_regcache (current_thread, 1);
      EXPECT_NE (regcache_read_pc (regs), 0u);
      EXPECT_TRUE (vesk::linux_proc_pid_is_trace_stopped_nowarn (pid));

      target_waitstatus ws;
      ptid_t ptid = continue_and_wait (ws);
      EXPECT_EQ (ptid.pid (), pid);
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
      EXPECT_EQ (ws.exit_status (), 3);
      EXPECT_EQ (kill (pid, 0), -1) << "exited program not reaped";
    }
}

TEST_F (LinuxTarget, ArgumentsArriveExactlyAsSent)
{
  const std::vector<std::string> sent = {
    "two words", "", "it's", "\"quoted\"", "$HOME", "*", "a\nb", "back\\slash",
    "`id`", "semi;colon", "-n", "~", "tab\there", "!bang",
  };
  std::string out = "/tmp/vesk-argv-out";
  for (bool shell : { false, true })
    {
      SCOPED_TRACE (shell ? "through the shell" : "direct");
      run_state ().startup_with_shell = shell;
      unlink (out.c_str ());
      std::vector<std::string> args = { "--child", "argv", out };
      args.insert (args.end (), sent.begin (), sent.end ());
      start (args);
      target_waitstatus ws;
      continue_and_wait (ws);
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
      ASSERT_EQ (ws.exit_status (), 0);
      EXPECT_EQ (read_words (out), sent);
    }
}

TEST_F (LinuxTarget, WriteWatchpointsReportTheirAddressInEveryThread)
{
  std::string out = "/tmp/vesk-hw-watch-out";
  unlink (out.c_str ());
  int pid = start ({ "--child", "hw-watch", out });
  ASSERT_GT (pid, 0);
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  ASSERT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
  unsigned long main_addr = 0, thread_addr = 0;
  FILE *f = fopen (out.c_str (), "r");
  ASSERT_NE (f, nullptr);
  ASSERT_EQ (fscanf (f, "%lx %lx", &main_addr, &thread_addr), 2);
  fclose (f);

  // A 4-byte write watchpoint at an address that is not 8-byte aligned.
  ASSERT_EQ (target ().low_insert_point (raw_bkpt_type_hw_write, main_addr, 4,
					 nullptr), 0);
  ptid_t ptid = continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
  EXPECT_EQ (ptid.lwp (), pid);
  EXPECT_TRUE (target ().stopped_by_watchpoint ());
  EXPECT_EQ (target ().stopped_data_address (), main_addr);

  // Moved to the second global before the thread that writes it exists.
  ASSERT_EQ (target ().low_remove_point (raw_bkpt_type_hw_write, main_addr, 4,
					 nullptr), 0);
  ASSERT_EQ (target ().low_insert_point (raw_bkpt_type_hw_write, thread_addr,
					 4, nullptr), 0);
  ptid = continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
  EXPECT_NE (ptid.lwp (), pid);
  EXPECT_TRUE (target ().stopped_by_watchpoint ());
  EXPECT_EQ (target ().stopped_data_address (), thread_addr);
  // Removing it lets the program finish.
  ASSERT_EQ (target ().low_remove_point (raw_bkpt_type_hw_write, thread_addr,
					 4, nullptr), 0);
  continue_and_wait (ws);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
}

TEST_F (LinuxTarget, StartedProgramInheritsOnlyTheDescriptorsItShould)
{
  // Neither is close-on-exec; only the one the descriptor list keeps may
  // reach the program.
  int dropped[2], kept[2];
  ASSERT_EQ (pipe (dropped), 0);
  ASSERT_EQ (pipe (kept), 0);
  mark_fd_no_cloexec (kept[0]);
  std::string out = "/tmp/vesk-fds-out";
  start ({ "--child", "fds", out });
  target_waitstatus ws;
  continue_and_wait (ws);
  unmark_fd_no_cloexec (kept[0]);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  ASSERT_EQ (ws.exit_status (), 0);
  std::vector<std::string> fds = read_words (out);
  for (int fd : { 0, 1, 2, kept[0] })
    EXPECT_NE (std::find (fds.begin (), fds.end (), std::to_string (fd)), fds.end ())
      << "descriptor " << fd << " should have been kept";
  for (int fd : { dropped[0], dropped[1], kept[1] })
    EXPECT_EQ (std::find (fds.begin (), fds.end (), std::to_string (fd)), fds.end ())
      << "descriptor " << fd << " should have been closed";
  for (int fd : { dropped[0], dropped[1], kept[0], kept[1] })
    close (fd);
}

TEST_F (LinuxTarget, RefusedRegisterSetIsDisabledAndTheSessionGoesOn)
{
  int pid = start ({ "--child", "exit", "4" });
  ASSERT_GT (pid, 0);
  regsets_info *info = target ().get_regs_info ()->regsets_info;
  struct restore
  {
    regsets_info *info;
    ~restore ()
    {
      refused_regset = 0;
      info->disabled_regsets.clear ();
    }
  } restore { info };
  // The pointer-authentication masks: optional, and the kernel says EIO.
  refused_regset = NT_ARM_PAC_MASK;
  refused_regset_asks = 0;

  regcache_invalidate_thread (current_thread);
  CORE_ADDR pc = regcache_read_pc (get_thread_regcache (current_thread, 1));
  EXPECT_NE (pc, 0u);
  EXPECT_EQ (refused_regset_asks, 1);

  // Neither fetched again nor read before a write-back.
  regcache *regs = get_thread_regcache (current_thread, 1);
  regcache_write_pc (regs, pc);
  regcache_invalidate_thread (current_thread);
  EXPECT_EQ (regcache_read_pc (get_thread_regcache (current_thread, 1)), pc);
  EXPECT_EQ (refused_regset_asks, 1);

  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 4);
}

TEST_F (LinuxTarget, StartRefusesWhatCannotRun)
{
  struct
  {
    const char *name;
    const char *program;
    const char *error;
  } cases[] = {
    { "missing", "/nonexistent/prog",
      "Cannot exec /nonexistent/prog: No such file or directory." },
    { "not executable", "/proc/version",
      "Cannot exec /proc/version: Permission denied." },
    { "a directory", "/tmp", "Cannot exec /tmp: Is a directory." },
    { "not in PATH", "vesk-no-such-program",
      "Cannot exec vesk-no-such-program: No such file or directory." },
  };
  for (bool shell : { false, true })
    for (const auto &c : cases)
      {
	run_state ().startup_with_shell = shell;
	std::vector<char *> argv;
	EXPECT_EQ (error_text ([&] { target ().create_inferior (c.program, argv); }),
		   c.error) << c.name;
	EXPECT_EQ (get_first_process (), nullptr) << c.name;
      }

  // A shell that is not there is named too.
  run_state ().startup_with_shell = true;
  setenv ("SHELL", "/nonexistent/sh", 1);
  std::vector<char *> argv;
  EXPECT_EQ (error_text ([&] { target ().create_inferior (self_path.c_str (), argv); }),
	     "Cannot exec /nonexistent/sh: No such file or directory.");
  setenv ("SHELL", "/bin/sh", 1);
}

TEST_F (LinuxTarget, ProgramExitingDuringStartupLeavesNothing)
{
  // The shell fails before the program's exec: exit code 127 from "cd".
  run_state ().startup_with_shell = true;
  set_inferior_cwd ("/nonexistent-dir");
  std::vector<char *> argv;
  EXPECT_EQ (error_text ([&] { target ().create_inferior (self_path.c_str (), argv); }),
	     "During startup program exited with code 127.");
  set_inferior_cwd (nullptr);
  EXPECT_EQ (get_first_process (), nullptr);
}

/* Threads and events.  */

TEST_F (LinuxTarget, SixtyFourThreadsComeAndGoWithoutStrayStops)
{
  int pid = start ({ "--child", "threads", "64" });
  target_waitstatus ws;
  continue_and_wait (ws);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_EXITED) << target_waitstatus_to_string (ws);
  if (ws.kind () == TARGET_WAITKIND_EXITED)
    {
      EXPECT_EQ (ws.exit_status (), 0);
    }
  EXPECT_EQ (find_process_pid (pid), nullptr);
}

TEST_F (LinuxTarget, ThreadEventsWhenAsked)
{
  reporting.thread_events = true;
  report ();
  start ({ "--child", "threads", "4" });
  int created = 0, exited = 0;
  target_waitstatus ws;
  for (int i = 0; i < 20; i++)
    {
      continue_and_wait (ws);
      if (ws.kind () == TARGET_WAITKIND_THREAD_CREATED)
	created++;
      else if (ws.kind () == TARGET_WAITKIND_THREAD_EXITED)
	exited++;
      else
	break;
    }
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (created, 4);
  EXPECT_EQ (exited, 4);
}

TEST_F (LinuxTarget, ForkEventReportedAndChildFollowed)
{
  reporting.fork_events = true;
  report ();
  int pid = start ({ "--child", "fork" });
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_FORKED) << target_waitstatus_to_string (ws);
  int child = ws.child_ptid ().pid ();
  ASSERT_NE (find_process_pid (child), nullptr);
  EXPECT_TRUE (vesk::linux_proc_pid_is_trace_stopped_nowarn (child));

  // Follow the child to its exit, then the parent.
  bool child_exited = false;
  for (int i = 0; i < 4 && ws.kind () != TARGET_WAITKIND_EXITED; i++)
    {
      ptid_t ptid = continue_and_wait (ws);
      if (ws.kind () == TARGET_WAITKIND_EXITED && ptid.pid () == child)
	{
	  EXPECT_EQ (ws.exit_status (), 7);
	  child_exited = true;
	  ws.set_ignore ();
	}
    }
  EXPECT_TRUE (child_exited);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 0);
  EXPECT_EQ (find_process_pid (pid), nullptr);
}

TEST_F (LinuxTarget, ForkChildDetachedRunsOn)
{
  reporting.fork_events = true;
  report ();
  start ({ "--child", "fork" });
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_FORKED);
  process_info *child = find_process_pid (ws.child_ptid ().pid ());
  ASSERT_NE (child, nullptr);
  EXPECT_EQ (target ().detach (child), 0);
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  // The parent saw its child exit with 7.
  EXPECT_EQ (ws.exit_status (), 0);
}

TEST_F (LinuxTarget, VforkAndVforkDoneReported)
{
  reporting.vfork_events = true;
  report ();
  start ({ "--child", "vfork" });
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_VFORKED) << target_waitstatus_to_string (ws);
  process_info *child = find_process_pid (ws.child_ptid ().pid ());
  ASSERT_NE (child, nullptr);
  target ().detach (child);
  continue_and_wait (ws);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_VFORK_DONE) << target_waitstatus_to_string (ws);
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 0);
}

TEST_F (LinuxTarget, ExecEventReportedWhenAsked)
{
  reporting.exec_events = true;
  report ();
  int pid = start ({ "--child", "exec" });
  // The options are set at the first stop, after the start's own execs.
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXECD) << target_waitstatus_to_string (ws);
  EXPECT_EQ (ws.execd_pathname (), self_path);
  ASSERT_NE (find_process_pid (pid), nullptr);
  EXPECT_NE (find_process_pid (pid)->tdesc, nullptr);
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 5);
}

// Without exec events the exec is still traced and reported as one: the
// process is renewed, and the stop reply turns it into a plain trap with
// only a field that LLDB reads.
TEST_F (LinuxTarget, ExecWithoutEventsIsStillAnExec)
{
  start ({ "--child", "exec" });
  target_waitstatus ws;
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXECD);
  EXPECT_FALSE (ws.execd_pathname ().empty ());
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 5);
}

TEST_F (LinuxTarget, SimultaneousEventsReportedOneAtATime)
{
  start ({ "--child", "two-signals" });
  std::vector<long> stopped_threads;
  target_waitstatus ws;
  ptid_t ptid = continue_and_wait (ws);
  while (ws.kind () == TARGET_WAITKIND_STOPPED)
    {
      ASSERT_EQ (ws.sig (), VESK_SIGNAL_USR1);
      stopped_threads.push_back (ptid.lwp ());
      // Deliver it to its thread, the rest just continue: "vCont;C1e:T;c".
      thread_resume r[2];
      r[0].thread = ptid;
      r[0].sig = SIGUSR1;
      r[1].thread = minus_one_ptid;
      target ().resume (r, 2);
      ptid = target_wait (minus_one_ptid, &ws, 0);
      if (current_thread != nullptr && ws.kind () == TARGET_WAITKIND_STOPPED)
	current_thread->last_status = ws;
      all_stopped ();
    }
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED) << target_waitstatus_to_string (ws);
  EXPECT_EQ (ws.exit_status (), 0);
  // Each thread's signal was reported once, the second one taken from
  // what the first stop collected, without running that thread again.
  ASSERT_EQ (stopped_threads.size (), 2u);
  EXPECT_NE (stopped_threads[0], stopped_threads[1]);
}

TEST_F (LinuxTarget, NonLeaderExecReportedWithTheLeadersId)
{
  reporting.exec_events = true;
  report ();
  int pid = start ({ "--child", "thread-exec" });
  target_waitstatus ws;
  ptid_t ptid = continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXECD) << target_waitstatus_to_string (ws);
  EXPECT_EQ (ptid, ptid_t (pid, pid));
  EXPECT_EQ (target ().num_lwps (pid), 1);
  continue_and_wait (ws);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 5);
}

TEST_F (LinuxTarget, KillAfterTheLeaderExitedReapsTheRest)
{
  int pid = start ({ "--child", "leader-exits", "3" });
  resume_all ();
  // Nothing to report while the other threads sleep; the zombie leader is
  // dropped from the tables.
  for (int i = 0; i < 50 && target ().find_lwp_pid (ptid_t (pid)) != nullptr; i++)
    {
      target_waitstatus ws;
      ASSERT_EQ (target_wait (minus_one_ptid, &ws, TARGET_WNOHANG), null_ptid)
	<< target_waitstatus_to_string (ws);
      usleep (20000);
    }
  EXPECT_EQ (target ().find_lwp_pid (ptid_t (pid)), nullptr);
  EXPECT_EQ (target ().num_lwps (pid), 3);
  all_stopped ();
  EXPECT_EQ (kill_process (find_process_pid (pid)), 0);
  EXPECT_EQ (get_first_process (), nullptr);
  int status;
  EXPECT_EQ (waitpid (-1, &status, WNOHANG | __WALL), -1);
  EXPECT_EQ (errno, ECHILD);
}

TEST_F (LinuxTarget, NonStopEventsWakeTheEventPipe)
{
  run_state ().non_stop = true;
  ASSERT_EQ (target ().start_non_stop (true), 0);
  int pid = start ({ "--child", "exit", "9" });
  int fd = linux_event_pipe_read_fd ();
  ASSERT_GE (fd, 0);
  target_waitstatus ws;
  EXPECT_EQ (target_wait (minus_one_ptid, &ws, TARGET_WNOHANG), null_ptid);
  resume_all ();
  // As the event loop does: every wake-up collects what there is; a wake
  // without an event (the resume marks the pipe itself) finds nothing.
  ptid_t ptid = null_ptid;
  for (int wakes = 0; ptid == null_ptid && wakes < 10; wakes++)
    {
      pollfd p { fd, POLLIN, 0 };
      int ready;
      // SIGCHLD itself interrupts the poll.
      while ((ready = poll (&p, 1, 20000)) < 0 && errno == EINTR)
	;
      ASSERT_EQ (ready, 1) << "no wake-up for the exit";
      ptid = target_wait (minus_one_ptid, &ws, TARGET_WNOHANG);
    }
  EXPECT_EQ (ptid.pid (), pid);
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 9);
  target_mourn_process (ptid);
  EXPECT_EQ (target ().start_non_stop (false), 0);
  EXPECT_EQ (linux_event_pipe_read_fd (), -1);
}

TEST_F (LinuxTarget, NonStopAttachRunsOnUntilAskedToStop)
{
  run_state ().non_stop = true;
  ASSERT_EQ (target ().start_non_stop (true), 0);
  attach_target t (2);
  ASSERT_EQ (target ().attach (t.pid ()), 0);
  EXPECT_EQ (target ().num_lwps (t.pid ()), 3);

  // The attach's stops are the server's own: nothing to report, and the
  // threads run again at the next collection.
  target_waitstatus ws;
  for (int i = 0; i < 20; i++)
    {
      ASSERT_EQ (target_wait (minus_one_ptid, &ws, TARGET_WNOHANG), null_ptid)
	<< target_waitstatus_to_string (ws);
      usleep (10000);
    }
  int traced_stopped = 0;
  for_each_thread (t.pid (), [&] (thread_info *th)
    { traced_stopped += vesk::linux_proc_pid_is_trace_stopped_nowarn (lwpid_of (th)); });
  EXPECT_EQ (traced_stopped, 0);

  // "vCont;t": each thread reports a plain stop.
  thread_resume stop;
  stop.thread = ptid_t (t.pid ());
  stop.kind = resume_stop;
  target ().resume (&stop, 1);
  int stops = 0;
  for (int i = 0; i < 3; i++)
    {
      ptid_t ptid = target_wait (minus_one_ptid, &ws, 0);
      ASSERT_EQ (ptid.pid (), t.pid ());
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
      EXPECT_EQ (ws.sig (), VESK_SIGNAL_0);
      find_thread_ptid (ptid)->last_status = ws;
      stops++;
    }
  EXPECT_EQ (stops, 3);

  target ().detach (find_process_pid (t.pid ()));
  EXPECT_EQ (target ().start_non_stop (false), 0);
  EXPECT_TRUE (t.finish ());
}

/* Attaching and detaching.  */

TEST_F (LinuxTarget, AttachRunningMultiThreadedThenDetachRunsOn)
{
  attach_target t (8);
  ASSERT_EQ (t.count_tasks (), 9);
  target_waitstatus ws;
  ASSERT_EQ (attach_and_wait (t.pid (), ws), 0);
  // The attach's SIGSTOP was the server's request: a plain stop.
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_0);
  EXPECT_EQ (target ().num_lwps (t.pid ()), 9);
  int stopped = 0;
  for_each_thread (t.pid (), [&] (thread_info *th)
    { stopped += vesk::linux_proc_pid_is_trace_stopped_nowarn (lwpid_of (th)); });
  EXPECT_EQ (stopped, 9);

  process_info *proc = find_process_pid (t.pid ());
  ASSERT_NE (proc, nullptr);
  EXPECT_EQ (target ().detach (proc), 0);
  EXPECT_EQ (get_first_process (), nullptr);
  EXPECT_EQ (vesk::linux_proc_get_tracerpid_nowarn (t.pid ()), 0);
  EXPECT_TRUE (t.finish ()) << "detached process did not end normally";
}

TEST_F (LinuxTarget, AttachStoppedProcessGivesOneStop)
{
  attach_target t (2, true);
  target_waitstatus ws;
  ASSERT_EQ (attach_and_wait (t.pid (), ws), 0);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_0);
  // No second stop follows once it runs: the job-control stop became
  // the attach's one stop.
  resume_all ();
  for (int i = 0; i < 20; i++)
    {
      target_waitstatus next;
      ptid_t got = target_wait (minus_one_ptid, &next, TARGET_WNOHANG);
      ASSERT_EQ (got, null_ptid) << target_waitstatus_to_string (next);
      usleep (10000);
    }
  process_info *proc = find_process_pid (t.pid ());
  ASSERT_NE (proc, nullptr);
  target ().detach (proc);
  EXPECT_TRUE (t.finish ());
}

TEST_F (LinuxTarget, KillReapsEveryThread)
{
  attach_target t (6);
  target_waitstatus ws;
  ASSERT_EQ (attach_and_wait (t.pid (), ws), 0);
  process_info *proc = find_process_pid (t.pid ());
  ASSERT_NE (proc, nullptr);
  EXPECT_EQ (kill_process (proc), 0);
  EXPECT_EQ (get_first_process (), nullptr);
  // Gone entirely, not a zombie: the process was reparented to init by
  // the double fork, and we were its tracer; nothing may be left here.
  for (int i = 0; i < 2000 && kill (t.pid (), 0) == 0; i++)
    usleep (1000);
  EXPECT_NE (kill (t.pid (), 0), 0);
}

TEST_F (LinuxTarget, KillStartedProcessWithThreads)
{
  int pid = start ({ "--child", "threads", "4" });
  process_info *proc = find_process_pid (pid);
  ASSERT_NE (proc, nullptr);
  EXPECT_EQ (kill_process (proc), 0);
  int status;
  EXPECT_EQ (waitpid (pid, &status, WNOHANG | __WALL), -1);
  EXPECT_EQ (errno, ECHILD);
}

TEST_F (LinuxTarget, InterruptAfterAttachStopsTheProgramNotUs)
{
  static std::atomic<int> sigints;
  signal (SIGINT, [] (int) { sigints++; });
  attach_target t (1);
  target_waitstatus ws;
  ASSERT_EQ (attach_and_wait (t.pid (), ws), 0);
  EXPECT_EQ (run_state ().signal_pid, t.pid ());
  resume_all ();
  target ().request_interrupt ();
  ptid_t ptid = target_wait (minus_one_ptid, &ws, 0);
  all_stopped ();
  EXPECT_EQ (ptid.pid (), t.pid ());
  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_INT);
  EXPECT_EQ (sigints.load (), 0);

  // Detaching does not hand the interrupt to the program.
  current_thread->last_status = ws;
  target ().detach (find_process_pid (t.pid ()));
  EXPECT_TRUE (t.finish ());

  // With nothing to interrupt, nothing is signalled.
  run_state ().signal_pid = 0;
  target ().request_interrupt ();
  usleep (10000);
  EXPECT_EQ (sigints.load (), 0);
  signal (SIGINT, SIG_DFL);
}

TEST_F (LinuxTarget, AttachFailuresNameTheCause)
{
  // A pid that is no process.
  pid_t gone = fork ();
  if (gone == 0)
    _exit (0);
  waitpid (gone, nullptr, 0);
  EXPECT_EQ (error_text ([&] { target ().attach (gone); }),
	     "Cannot attach to process " + std::to_string (gone)
	     + ": No such process (3)");

  // The server itself.
  EXPECT_EQ (error_text ([&] { target ().attach (getpid ()); }),
	     "Cannot attach to process " + std::to_string (getpid ())
	     + ": Operation not permitted (1); process "
	     + std::to_string (getpid ()) + " is this server itself");

  // A zombie.
  pid_t zombie = fork ();
  if (zombie == 0)
    _exit (0);
  while (!vesk::linux_proc_pid_is_zombie_nowarn (zombie))
    usleep (1000);
  EXPECT_EQ (error_text ([&] { target ().attach (zombie); }),
	     "Cannot attach to process " + std::to_string (zombie)
	     + ": Operation not permitted (1), process " + std::to_string (zombie)
	     + " is a zombie - the process has already terminated");
  waitpid (zombie, nullptr, 0);

  // One already traced by someone else.
  attach_target t (0);
  pipe_pair traced, release;
  pid_t tracer = fork ();
  if (tracer == 0)
    {
      release.w.reset ();
      bool ok = ptrace (PTRACE_ATTACH, t.pid (), nullptr, nullptr) == 0;
      write (traced.w.get (), &ok, 1);
      char c;
      read (release.r.get (), &c, 1);
      _exit (0);
    }
  release.r.reset ();
  bool attached = false;
  read (traced.r.get (), &attached, 1);
  ASSERT_TRUE (attached);
  EXPECT_EQ (error_text ([&] { target ().attach (t.pid ()); }),
	     "Cannot attach to process " + std::to_string (t.pid ())
	     + ": Operation not permitted (1), process " + std::to_string (t.pid ())
	     + " is already traced by process " + std::to_string (tracer)
	     + "; a process has one tracer at a time: detach the debugger in "
	       "process " + std::to_string (tracer) + " or end it first");
  release.w.reset ();
  waitpid (tracer, nullptr, 0);
  EXPECT_EQ (get_first_process (), nullptr);
}

// Sets the kernel's ptrace scope for one test and puts it back.
class ptrace_scope_override
{
public:
  explicit ptrace_scope_override (int scope)
  {
    std::ifstream in (path);
    m_available = static_cast<bool> (in >> m_old) && write (scope);
  }
  ~ptrace_scope_override ()
  {
    if (m_available)
      write (m_old);
  }
  bool available () const { return m_available; }

private:
  static bool write (int value)
  {
    std::ofstream out (path);
    out << value << "\n";
    return static_cast<bool> (out.flush ());
  }
  static constexpr const char *path = "/proc/sys/kernel/yama/ptrace_scope";
  int m_old = 0;
  bool m_available = false;
};

TEST_F (LinuxTarget, PtraceScopeRefusalExplainsTheFix)
{
  ptrace_scope_override scope (1);
  if (!scope.available ())
    GTEST_SKIP () << "the kernel has no Yama ptrace scope";
  // An unprivileged attacher (uid and gid 65534) tracing a process of its
  // own user that is not its descendant.
  pipe_pair ready, go, verdict;
  pid_t victim_parent = fork ();
  if (victim_parent == 0)
    {
      setresgid (65534, 65534, 65534);
      setresuid (65534, 65534, 65534);
      // Changing credentials made us undumpable, which alone would refuse
      // the attach; only the scope is to be tested.
      prctl (PR_SET_DUMPABLE, 1);
      pid_t victim = fork ();
      if (victim == 0)
	{
	  char c;
	  read (go.r.get (), &c, 1);
	  _exit (0);
	}
      write (ready.w.get (), &victim, sizeof victim);
      pid_t attacher2 = fork ();
      if (attacher2 == 0)
	{
	  // A sibling, not an ancestor, of the victim.
	  int err = ptrace (PTRACE_ATTACH, victim, nullptr, nullptr) == 0
		    ? 0 : errno;
	  std::string reason
	    = vesk::linux_ptrace_attach_fail_reason_string (victim, err);
	  ::write (verdict.w.get (), reason.data (), reason.size ());
	  _exit (0);
	}
      waitpid (attacher2, nullptr, 0);
      write (go.w.get (), "x", 1);
      waitpid (victim, nullptr, 0);
      _exit (0);
    }
  verdict.w.reset ();
  std::string reason;
  char buf[512];
  ssize_t n;
  while ((n = read (verdict.r.get (), buf, sizeof buf)) > 0)
    reason.append (buf, n);
  waitpid (victim_parent, nullptr, 0);
  EXPECT_EQ (reason,
	     "Operation not permitted (1); the kernel's ptrace scope "
	     "(/proc/sys/kernel/yama/ptrace_scope) is 1: a process may trace "
	     "only its own descendants; to allow attaching, run as root: "
	     "sysctl -w kernel.yama.ptrace_scope=0");
}

/* The kernel probe and the namespace helper.  */

TEST_F (LinuxTarget, ProbeFindsTheOptionsTheKernelHas)
{
  int options = vesk::linux_ptrace_supported_options ();
  for (int want : { PTRACE_O_TRACESYSGOOD, PTRACE_O_TRACEFORK,
		    PTRACE_O_TRACEVFORK, PTRACE_O_TRACECLONE,
		    PTRACE_O_TRACEEXEC, PTRACE_O_TRACEVFORKDONE,
		    PTRACE_O_EXITKILL })
    EXPECT_NE (options & want, 0) << std::hex << want;
  // The probe's children are all reaped.
  EXPECT_EQ (waitpid (-1, nullptr, WNOHANG | __WALL), -1);
}

TEST_F (LinuxTarget, FilesOfAnotherMountNamespace)
{
  pipe_pair ready, go;
  const char *dir = "/tmp/vesk-mntns";
  mkdir (dir, 0700);
  pid_t child = fork ();
  if (child == 0)
    {
      char ok = 0;
      if (unshare (CLONE_NEWNS) == 0
	  && mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
	  && mount ("tmpfs", dir, "tmpfs", 0, nullptr) == 0)
	{
	  std::ofstream (std::string (dir) + "/inside") << "from inside";
	  symlink ("target-of-link", (std::string (dir) + "/link").c_str ());
	  ok = 1;
	}
      write (ready.w.get (), &ok, 1);
      char c;
      read (go.r.get (), &c, 1);
      _exit (0);
    }
  char ok = 0;
  read (ready.r.get (), &ok, 1);
  if (!ok)
    {
      write (go.w.get (), "x", 1);
      waitpid (child, nullptr, 0);
      GTEST_SKIP () << "no mount namespaces here";
    }
  std::string inside = std::string (dir) + "/inside";
  EXPECT_NE (access (inside.c_str (), F_OK), 0) << "the file leaked out";

  int fd = target ().multifs_open (child, inside.c_str (), O_RDONLY, 0);
  ASSERT_GE (fd, 0) << strerror (errno);
  char buf[32] = {};
  EXPECT_EQ (read (fd, buf, sizeof buf), 11);
  EXPECT_STREQ (buf, "from inside");
  EXPECT_NE (fcntl (fd, F_GETFD) & FD_CLOEXEC, 0);
  close (fd);

  char link[64] = {};
  EXPECT_EQ (target ().multifs_readlink (child, (std::string (dir) + "/link").c_str (),
					 link, sizeof link), 14);
  EXPECT_STREQ (link, "target-of-link");
  EXPECT_EQ (target ().multifs_open (child, "/tmp/vesk-mntns/absent", O_RDONLY, 0), -1);
  EXPECT_EQ (errno, ENOENT);
  EXPECT_EQ (target ().multifs_unlink (child, inside.c_str ()), 0);
  EXPECT_EQ (target ().multifs_open (child, inside.c_str (), O_RDONLY, 0), -1);

  // Our own namespace is served directly.
  EXPECT_EQ (target ().multifs_readlink (getpid (), "/proc/self", link, sizeof link) > 0,
	     true);
  write (go.w.get (), "x", 1);
  waitpid (child, nullptr, 0);
}

} // namespace

int
main (int argc, char **argv)
{
  return target_test_main (argc, argv, children);
}
