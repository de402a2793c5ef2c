// The one way the server makes ptrace requests.  Each request is logged on
// the debug stream when general debugging is on, and its outcome comes back
// as a value: the kernel's result or the error number.  ESRCH is not a bug
// to the callers: the thread exited or is no longer stopped for us, and
// ptrace_result says so in its own words.
#ifndef NAT_LINUX_PTRACE_H
#define NAT_LINUX_PTRACE_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace vesk
{

// The native helpers print debug lines while *DEBUG is nonzero; the server
// points this at its general-debugging setting, so that one switch governs
// them all.  Null (the default) keeps them quiet.
void set_nat_debug_switch (const int *debug);
bool nat_debug_enabled ();

struct ptrace_result
{
  // What the request returned (the word read for the PEEK requests, the
  // number of bytes the kernel filled for a register-set read).
  long value = 0;
  // The error number; 0 on success.
  int error = 0;

  bool ok () const { return error == 0; }
  // The thread exited or is not stopped for us.
  bool thread_gone () const { return error == ESRCH; }
};

// One request.  For the PEEK requests VALUE is the word read; a word that
// happens to be -1 is told apart from a failure through errno, here.
ptrace_result ptrace_request (int request, pid_t pid, void *addr = nullptr,
			      void *data = nullptr);

// Reads the register set NOTE_TYPE of TID into BUF (SIZE bytes); VALUE is
// the number of bytes the kernel filled.  A kernel that reports more than
// SIZE (it never should) is refused with EIO rather than trusted.
ptrace_result ptrace_get_regset (pid_t tid, unsigned int note_type, void *buf,
				 size_t size);
// Writes SIZE bytes of BUF as the register set NOTE_TYPE of TID.
ptrace_result ptrace_set_regset (pid_t tid, unsigned int note_type,
				 const void *buf, size_t size);

// The request's name as in the kernel's headers, for debug lines.
const char *ptrace_request_name (int request);

// Sends SIG to the one thread LWPID (not its whole group): 0 or the error
// number.
int tkill (pid_t lwpid, int sig);

/* Event options.  The kernel's support is probed once, at start-up: a
   traced child and grandchild show which options the kernel accepts.  */

// Probes (again) now.  Raises when the probe itself cannot run.
void linux_check_ptrace_features ();
// The options the kernel accepts (PTRACE_O_* bits); probes first if needed.
int linux_ptrace_supported_options ();
bool linux_supports_tracefork ();
bool linux_supports_traceexec ();
bool linux_supports_traceclone ();
bool linux_supports_tracevforkdone ();
bool linux_supports_tracesysgood ();

// Sets WANTED plus clone tracing, as far as the kernel has them, on the
// stopped PID.
void linux_enable_event_reporting (pid_t pid, int wanted);
void linux_disable_event_reporting (pid_t pid);

// Runs FUNCTION in a new child process, which then exits; returns the
// child's pid.
pid_t linux_fork_to_function (void (*function) ());

/* Why the kernel refused to let us trace a process.  */

// What /proc tells beyond the error number: "process P is already traced
// by process T" and/or "process P is a zombie - the process has already
// terminated"; empty when it tells nothing.
std::string linux_ptrace_attach_fail_reason (pid_t pid);

// The whole reason for an attach failure with error ERR: the error text and
// number, the /proc reasons, and for a permission failure what blocks it
// with the fix (ptrace scope, another user, not dumpable, a sandbox).
std::string linux_ptrace_attach_fail_reason_string (pid_t pid, int err);

// Why this process may not be traced at all (PTRACE_TRACEME refused): the
// ptrace scope or a sandbox, with the fix; empty when nothing explains it.
std::string linux_ptrace_traceme_fail_reason ();

} // namespace vesk

#endif
