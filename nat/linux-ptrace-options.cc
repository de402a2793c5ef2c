// The event-option probe and setting the options on a thread.
#include "nat/linux-ptrace.h"

#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"

namespace vesk
{

namespace
{

// -1 until probed.
int supported_ptrace_options = -1;

// Kills and reaps a probe process.
void
kill_child (pid_t pid, const char *label)
{
  if (::kill (pid, SIGKILL) != 0)
    {
      warning (_("%s: failed to kill child pid %ld %s"), label, (long) pid,
	       safe_strerror (errno));
      return;
    }
  int status;
  pid_t ret = vesk::waitpid (pid, &status, __WALL);
  if (ret != pid)
    warning (_("%s: kill waitpid returned %ld: %s"), label, (long) ret,
	     safe_strerror (errno));
  else if (!WIFSIGNALED (status))
    warning (_("%s: kill status %d is not WIFSIGNALED!"), label, status);
}

bool
try_options (pid_t child, int options)
{
  return ptrace_request (PTRACE_SETOPTIONS, child, nullptr,
			 (void *) (long) options).ok ();
}

void
exit_at_once ()
{
  _exit (0);
}

// The probe child: stops for its tracer, then forks once so that the tracer
// sees whether fork events arrive.
[[noreturn]] void
probe_child ()
{
  // Refused tracing (a sandbox, an emulator without ptrace): exit, so
  // that the parent sees an exit instead of waiting for a stop that a
  // job-control SIGSTOP would never report to it.
  if (!ptrace_request (PTRACE_TRACEME, 0).ok ())
    _exit (1);
  ::kill (getpid (), SIGSTOP);
  linux_fork_to_function (exit_at_once);
  _exit (0);
}

// Fork tracing works only if the kernel really reports the fork: the
// option alone may be accepted by kernels that never deliver the event.
void
test_for_tracefork (pid_t child)
{
  if (!try_options (child, PTRACE_O_TRACEFORK))
    return;
  if (try_options (child, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORKDONE))
    supported_ptrace_options |= PTRACE_O_TRACEVFORKDONE;

  if (!ptrace_request (PTRACE_CONT, child).ok ())
    warning (_("linux_test_for_tracefork: failed to resume child"));

  int status;
  pid_t ret = vesk::waitpid (child, &status, 0);
  if (ret == child && WIFSTOPPED (status)
      && (status >> 16) == PTRACE_EVENT_FORK)
    {
      unsigned long second_pid = 0;
      if (ptrace_request (PTRACE_GETEVENTMSG, child, nullptr,
			  &second_pid).ok ()
	  && second_pid != 0)
	{
	  supported_ptrace_options |= (PTRACE_O_TRACEFORK
				       | PTRACE_O_TRACEVFORK
				       | PTRACE_O_TRACECLONE
				       | PTRACE_O_TRACEEXEC);
	  int second_status;
	  vesk::waitpid ((pid_t) second_pid, &second_status, __WALL);
	  kill_child ((pid_t) second_pid, "linux_test_for_tracefork");
	  return;
	}
    }
  warning (_("linux_test_for_tracefork: unexpected result from waitpid "
	     "(%d, status 0x%x)"), (int) ret, (unsigned) status);
}

} // namespace

pid_t
linux_fork_to_function (void (*function) ())
{
  vesk_assert (function != NULL);
  pid_t child = fork ();
  if (child == 0)
    {
      function ();
      _exit (0);
    }
  if (child < 0)
    perror_with_name ("fork");
  return child;
}

void
linux_check_ptrace_features ()
{
  supported_ptrace_options = 0;

  pid_t child = fork ();
  if (child < 0)
    perror_with_name ("fork");
  if (child == 0)
    probe_child ();

  int status;
  pid_t ret = vesk::waitpid (child, &status, 0);
  if (ret == -1)
    perror_with_name ("waitpid");
  if (ret != child)
    error (_("linux_check_ptrace_features: waitpid: unexpected result %d."),
	   (int) ret);
  if (!WIFSTOPPED (status))
    error (_("linux_check_ptrace_features: waitpid: unexpected status %d."),
	   status);

  if (try_options (child, PTRACE_O_TRACESYSGOOD))
    supported_ptrace_options |= PTRACE_O_TRACESYSGOOD;
  test_for_tracefork (child);
  if (try_options (child, PTRACE_O_EXITKILL))
    supported_ptrace_options |= PTRACE_O_EXITKILL;

  kill_child (child, "linux_check_ptrace_features");
}

int
linux_ptrace_supported_options ()
{
  if (supported_ptrace_options == -1)
    linux_check_ptrace_features ();
  return supported_ptrace_options;
}

bool
linux_supports_tracefork ()
{
  return (linux_ptrace_supported_options () & PTRACE_O_TRACEFORK) != 0;
}

bool
linux_supports_traceexec ()
{
  return (linux_ptrace_supported_options () & PTRACE_O_TRACEEXEC) != 0;
}

bool
linux_supports_traceclone ()
{
  return (linux_ptrace_supported_options () & PTRACE_O_TRACECLONE) != 0;
}

bool
linux_supports_tracevforkdone ()
{
  return (linux_ptrace_supported_options () & PTRACE_O_TRACEVFORKDONE) != 0;
}

bool
linux_supports_tracesysgood ()
{
  return (linux_ptrace_supported_options () & PTRACE_O_TRACESYSGOOD) != 0;
}

void
linux_enable_event_reporting (pid_t pid, int wanted)
{
  int options = (wanted | PTRACE_O_TRACECLONE)
		& linux_ptrace_supported_options ();
  ptrace_request (PTRACE_SETOPTIONS, pid, nullptr, (void *) (long) options);
}

void
linux_disable_event_reporting (pid_t pid)
{
  ptrace_request (PTRACE_SETOPTIONS, pid, nullptr, nullptr);
}

} // namespace vesk
