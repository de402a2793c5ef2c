// Bringing processes under control: starting a program through the
// start-up shell or directly and running it up to its first instruction,
// and attaching to a running process with all its threads.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/fork-inferior.h"
#include "nat/linux-personality.h"
#include "nat/linux-procfs.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/environ.h"
#include "vesklib/errors.h"
#include "vesklib/job-control.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/tilde-expand.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"

namespace
{

const char stdio_redirected[] = "stdin/stdout redirected\n";

// The child's set-up step: ask to be traced, lead a process group, and
// with the debugger on the server's standard input and output, keep the
// program off them.
void
linux_ptrace_fun (bool remote_is_stdio)
{
  vesk::ptrace_result r = vesk::ptrace_request (PTRACE_TRACEME, 0);
  if (!r.ok ())
    {
      std::string why = vesk::linux_ptrace_traceme_fail_reason ();
      if (!why.empty ())
	warning ("%s", why.c_str ());
      vesk::start_error ("ptrace", r.error);
    }
  if (vesk_setpgid () < 0)
    vesk::start_error ("setpgid", errno);
  if (!remote_is_stdio)
    return;
  if (close (0) < 0)
    vesk::start_error ("close", errno);
  if (open ("/dev/null", O_RDONLY) < 0)
    vesk::start_error ("open", errno);
  if (dup2 (2, 1) < 0)
    vesk::start_error ("dup2", errno);
  if (write (2, stdio_redirected, sizeof stdio_redirected - 1) < 0)
    {
      // Nothing to be done about a failed notice.
    }
}

// What the kernel would refuse at exec time, refused here with the
// reason, so that a debugger's mistake gets an error rather than a program
// that dies during start-up.
void
check_startable (const vesk::fork_inferior_request &req)
{
  auto check = [] (const std::string &file, const char *path)
    {
      int err = vesk::check_executable (file.c_str (), path);
      if (err != 0)
	error (_("Cannot exec %s: %s."), file.c_str (), safe_strerror (err));
    };
  if (req.startup_with_shell)
    check (req.shell_file, nullptr);
  check (req.exec_file, run_state ().inferior_environment.get ("PATH"));
}

/* The terminal, given to the started program while it runs.  */

struct terminal_state
{
  int fd = -1;
  pid_t foreground = -1;
};

terminal_state saved_terminal;

void
restore_terminal ()
{
  if (saved_terminal.fd >= 0)
    tcsetpgrp (saved_terminal.fd, saved_terminal.foreground);
}

void
hand_terminal_to (pid_t pid)
{
  static bool registered;
  if (!isatty (2))
    return;
  pid_t foreground = tcgetpgrp (2);
  if (foreground < 0)
    return;
  saved_terminal.fd = 2;
  saved_terminal.foreground = foreground;
  tcsetpgrp (2, pid);
  if (!registered)
    {
      registered = true;
      atexit (restore_terminal);
    }
}

} // namespace

std::optional<first_stop>
linux_process_target::create_inferior (const char *program,
				       const std::vector<char *> &program_args)
{
  const server_state &settings = run_state ();

  vesk::fork_inferior_request req;
  req.exec_file = program != nullptr ? program : get_exec_file (true);
  req.args.assign (program_args.begin (), program_args.end ());
  req.env = settings.inferior_environment.envp ();
  req.startup_with_shell = settings.startup_with_shell;
  if (req.startup_with_shell)
    req.shell_file = get_shell ();
  req.exec_wrapper = command_line ().wrapper_command;
  if (const char *cwd = get_inferior_cwd ())
    req.cwd = vesk_tilde_expand (cwd);
  bool stdio = settings.remote_is_stdio;
  req.child_setup = [stdio] () { linux_ptrace_fun (stdio); };
  check_startable (req);

  threads_debug_printf ("args: %s\n",
			construct_inferior_arguments (req.args, true).c_str ());

  pid_t pid;
  {
    vesk::maybe_disable_address_space_randomization
      no_randomization (settings.disable_randomization);
    pid = vesk::fork_inferior (req);
  }

  add_linux_process (pid, 0);
  lwp_info *lwp = add_lwp (ptid_t (pid, pid));
  lwp->must_set_ptrace_flags = 1;
  return post_fork_inferior (pid, req.exec_file.c_str ());
}

first_stop
linux_process_target::post_fork_inferior (int pid, const char *program)
{
  signal (SIGTTOU, SIG_IGN);
  signal (SIGTTIN, SIG_IGN);
  hand_terminal_to (pid);

  first_stop stop = startup_inferior (pid, 1);
  current_thread->last_resume_kind = resume_stop;
  current_thread->last_status = stop.status;
  current_thread->at_first_stop = true;
  run_state ().signal_pid = pid;
  post_create_inferior ();

  fprintf (stderr, "Process %s created; pid = %d\n", program, pid);
  fflush (stderr);
  return stop;
}

first_stop
linux_process_target::startup_inferior (int pid, int ntraps)
{
  int pending_execs = ntraps + (run_state ().startup_with_shell ? 1 : 0)
		      + (command_line ().wrapper_command.empty () ? 0 : 1);
  ptid_t resume_ptid = supports_multi_process () ? ptid_t (pid)
		       : minus_one_ptid;

  // Each stop here is the server's own; the next resume is the server's
  // request, not a repeat of one the program already runs under.
  auto continue_from = [&] (ptid_t event_ptid, vesk_signal sig)
    {
      switch_to_thread (this, event_ptid);
      if (current_thread != nullptr)
	current_thread->last_resume_kind = resume_stop;
      target_continue (resume_ptid, sig);
    };

  for (;;)
    {
      target_waitstatus ws;
      ptid_t event_ptid = target_wait (resume_ptid, &ws, 0);

      switch (ws.kind ())
	{
	case TARGET_WAITKIND_EXITED:
	  target_mourn_process (ptid_t (pid));
	  throw startup_end_error
	    ({ event_ptid, ws },
	     ws.exit_status () != 0
	     ? string_printf (_("During startup program exited with code %d."),
			      ws.exit_status ())
	     : std::string (_("During startup program exited normally.")));

	case TARGET_WAITKIND_SIGNALLED:
	  target_mourn_process (ptid_t (pid));
	  throw startup_end_error
	    ({ event_ptid, ws },
	     string_printf (_("During startup program terminated with signal "
			      "%s, %s."),
			    vesk_signal_to_name (ws.sig ()),
			    vesk_signal_to_string (ws.sig ())));

	case TARGET_WAITKIND_IGNORE:
	  break;

	case TARGET_WAITKIND_EXECD:
	case TARGET_WAITKIND_STOPPED:
	  if (ws.kind () == TARGET_WAITKIND_STOPPED
	      && ws.sig () != VESK_SIGNAL_TRAP)
	    {
	      continue_from (event_ptid, ws.sig ());
	      break;
	    }
	  switch_to_thread (this, event_ptid);
	  if (pending_execs == 1)
	    return { event_ptid, ws };
	  pending_execs--;
	  continue_from (event_ptid, VESK_SIGNAL_0);
	  break;

	default:
	  if (ws.kind () == TARGET_WAITKIND_VFORK_DONE
	      || ws.kind () > TARGET_WAITKIND_IGNORE)
	    target_continue_no_signal (resume_ptid);
	  else
	    continue_from (event_ptid, VESK_SIGNAL_0);
	  break;
	}
    }
}

void
linux_process_target::post_create_inferior ()
{
  low_arch_setup ();
  lwp_info *lwp = get_thread_lwp (current_thread);
  if (lwp->must_set_ptrace_flags)
    {
      vesk::linux_enable_event_reporting
	((pid_t) lwpid_of (current_thread),
	 wanted_ptrace_options (current_process ()));
      lwp->must_set_ptrace_flags = 0;
    }
}

/* Attaching.  */

int
linux_process_target::attach_lwp (ptid_t ptid)
{
  pid_t lwpid = (pid_t) ptid.lwp ();
  std::optional<vesk::proc_state> before = vesk::linux_proc_pid_state (lwpid);
  vesk::ptrace_result r = vesk::ptrace_request (PTRACE_ATTACH, lwpid);
  if (!r.ok ())
    return r.error;

  lwp_info *lwp = add_lwp (ptid);
  lwp->must_set_ptrace_flags = 1;

  // A job-control stop must still give exactly one stop.  Where the
  // kernel leaves the thread job-stopped, the attach's SIGSTOP would never
  // be seen: a SIGSTOP of ours and a resume turn the job stop into a
  // ptrace stop.  Where the kernel turns it into a tracing stop at once
  // (it reports that as a stop of its own), the attach's SIGSTOP is still
  // queued: resuming lets it arrive as the one stop we expect.
  bool job_stopped = true;
  if (vesk::linux_proc_pid_is_stopped (lwpid))
    {
      threads_debug_printf ("Attached to a stopped process\n");
      int err = vesk::tkill (lwpid, SIGSTOP);
      if (err == ENOSYS)
	{
	  errno = err;
	  perror_with_name ("tkill");
	}
      vesk::ptrace_request (PTRACE_CONT, lwpid);
    }
  else if (before == vesk::PROC_STATE_STOPPED)
    {
      threads_debug_printf ("Attached to a stopped process\n");
      vesk::ptrace_request (PTRACE_CONT, lwpid);
    }
  else
    job_stopped = false;
  if (job_stopped)
    linux_process (get_thread_process (lwp->thread))->job_stopped_at_attach
      = true;
  lwp->stop_expected = 1;
  return 0;
}

void
linux_process_target::attach_proc_task_lwps (ptid_t ptid)
{
  int pid = ptid.pid ();
  std::string path = string_printf ("/proc/%ld/task", (long) pid);
  std::unique_ptr<DIR, int (*) (DIR *)> dir (opendir (path.c_str ()),
					     closedir);
  if (dir == nullptr)
    {
      warning (_("Could not open /proc/%ld/task."), (long) pid);
      return;
    }

  // Threads keep being created while we attach: read the list again
  // until two passes in a row find nobody new.
  for (int quiet_passes = 0; quiet_passes < 2;)
    {
      int new_threads = 0;
      rewinddir (dir.get ());
      while (dirent *entry = readdir (dir.get ()))
	{
	  char *end;
	  long lwpid = strtol (entry->d_name, &end, 10);
	  if (end == entry->d_name || *end != '\0' || lwpid <= 0)
	    continue;
	  if (find_lwp_pid (ptid_t (pid, lwpid)) != nullptr)
	    continue;
	  threads_debug_printf ("Found new lwp %d\n", (int) lwpid);
	  int err = attach_lwp (ptid_t (pid, lwpid));
	  if (err == 0)
	    new_threads++;
	  else if (err == ESRCH
		   || (err == EPERM && vesk::linux_proc_pid_is_gone (lwpid)))
	    threads_debug_printf ("Cannot attach to lwp %d: thread is gone "
				  "(%d: %s)\n", (int) lwpid, err,
				  safe_strerror (err));
	  else
	    warning (_("Cannot attach to lwp %d: %s"), (int) lwpid,
		     vesk::linux_ptrace_attach_fail_reason_string
		       (lwpid, err).c_str ());
	}
      quiet_passes = new_threads != 0 ? 0 : quiet_passes + 1;
    }
}

int
linux_process_target::attach (unsigned long pid)
{
  ptid_t ptid ((int) pid, (long) pid);
  process_info *proc = add_linux_process ((int) pid, 1);
  int err = attach_lwp (ptid);
  if (err != 0)
    {
      proc->priv.reset ();
      remove_process (proc);
      std::string reason
	= vesk::linux_ptrace_attach_fail_reason_string ((pid_t) pid, err);
      error (_("Cannot attach to process %ld: %s"), pid, reason.c_str ());
    }

  lwp_info *leader = find_lwp_pid (ptid);
  leader->thread->last_resume_kind = resume_stop;

  // A thread that is not its group's leader is attached alone.
  if (vesk::linux_proc_get_tgid ((pid_t) pid) == (pid_t) pid)
    attach_proc_task_lwps (ptid);

  if (run_state ().non_stop)
    {
      kernel_wait_status wstat;
      int lwpid = wait_for_event_filtered (ptid_t ((int) pid),
					   ptid_t ((int) pid), &wstat,
					   __WALL);
      vesk_assert (lwpid > 0);
      lwp_info *lwp = find_lwp_pid (ptid_t (lwpid));
      if (!wstat.stopped_by (SIGSTOP))
	{
	  lwp->keep_pending (wstat);
	}
      leader->thread->last_resume_kind = resume_continue;
      async_file_mark ();
      vesk_assert (proc->tdesc != NULL);
    }
  return 0;
}
