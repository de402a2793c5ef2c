// Why the kernel refused to let the server trace a process, in the words of
// the system: what /proc says about the process, and for a permission
// failure which rule blocks it and the one command or step that lifts it.
#include "nat/linux-ptrace.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "nat/linux-procfs.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"

namespace vesk
{

namespace
{

const char ptrace_scope_file[] = "/proc/sys/kernel/yama/ptrace_scope";
const int cap_sys_ptrace = 19;

// -1 when the kernel has no Yama scope.
int
ptrace_scope ()
{
  std::optional<std::string> text = linux_proc_read_first_line (ptrace_scope_file);
  if (!text.has_value () || text->empty ())
    return -1;
  return atoi (text->c_str ());
}

bool
have_cap_sys_ptrace ()
{
  std::optional<std::string> caps = linux_proc_status_field (getpid (), "CapEff");
  if (!caps.has_value ())
    return geteuid () == 0;
  unsigned long long mask = strtoull (caps->c_str (), nullptr, 16);
  return (mask >> cap_sys_ptrace) & 1;
}

// The real user of PID (the first number of its "Uid:" line).
std::optional<long>
process_uid (pid_t pid)
{
  return linux_proc_status_number (pid, "Uid");
}

std::string
scope_reason (int scope, bool attaching)
{
  switch (scope)
    {
    case 1:
      if (!attaching)
	return {};
      return string_printf ("the kernel's ptrace scope (%s) is 1: a process "
			    "may trace only its own descendants; to allow "
			    "attaching, run as root: "
			    "sysctl -w kernel.yama.ptrace_scope=0",
			    ptrace_scope_file);
    case 2:
      if (!attaching)
	return {};
      return string_printf ("the kernel's ptrace scope (%s) is 2: only "
			    "processes with CAP_SYS_PTRACE may attach; run "
			    "the server as root, or as root: "
			    "sysctl -w kernel.yama.ptrace_scope=0",
			    ptrace_scope_file);
    case 3:
      return string_printf ("the kernel's ptrace scope (%s) is 3: no process "
			    "may trace another; the setting holds until the "
			    "next reboot, so reboot with "
			    "kernel.yama.ptrace_scope below 3",
			    ptrace_scope_file);
    default:
      return {};
    }
}

// The server may be inside a sandbox that forbids ptrace.
std::string
sandbox_reason ()
{
  long seccomp = linux_proc_status_number (getpid (), "Seccomp").value_or (0);
  if (seccomp == 0)
    return {};
  long nnp = linux_proc_status_number (getpid (), "NoNewPrivs").value_or (0);
  return string_printf ("the server runs under a seccomp filter (Seccomp: "
			"%ld, NoNewPrivs: %ld) that may forbid ptrace; start "
			"it outside that sandbox", seccomp, nnp);
}

// Another user's process, or one of ours that is not dumpable (it changed
// credentials, or called prctl (PR_SET_DUMPABLE, 0)): the kernel then makes
// root the owner of its /proc directory.
std::string
credentials_reason (pid_t pid)
{
  std::optional<long> uid = process_uid (pid);
  if (!uid.has_value ())
    return {};
  if (*uid != (long) geteuid ())
    return string_printf ("process %d belongs to user %ld and the server "
			  "runs as user %ld; run the server as that user or "
			  "as root", (int) pid, *uid, (long) geteuid ());
  struct stat st;
  std::string dir = string_printf ("/proc/%d", (int) pid);
  if (stat (dir.c_str (), &st) == 0 && st.st_uid == 0 && geteuid () != 0)
    return string_printf ("process %d is not dumpable (it changed its "
			  "credentials or called prctl (PR_SET_DUMPABLE, "
			  "0)); run the server as root", (int) pid);
  return {};
}

// The explanation for EPERM when /proc names no tracer: the first rule
// that applies.
std::string
permission_reason (pid_t pid)
{
  if (linux_proc_get_tgid (pid) == getpid ())
    return string_printf ("process %d is this server itself", (int) pid);
  std::string reason = sandbox_reason ();
  if (!reason.empty ())
    return reason;
  int scope = ptrace_scope ();
  // Scope 3 binds even root; the other rules yield to CAP_SYS_PTRACE.
  if (scope == 3)
    return scope_reason (scope, true);
  if (have_cap_sys_ptrace ())
    return {};
  reason = scope_reason (scope, true);
  return reason.empty () ? credentials_reason (pid) : reason;
}

} // namespace

std::string
linux_ptrace_attach_fail_reason (pid_t pid)
{
  std::string result;
  pid_t tracerpid = linux_proc_get_tracerpid_nowarn (pid);
  if (tracerpid > 0)
    string_appendf (result, _("process %d is already traced by process %d"),
		    (int) pid, (int) tracerpid);
  if (linux_proc_pid_is_zombie_nowarn (pid))
    string_appendf (result, _("process %d is a zombie - the process has "
			      "already terminated"), (int) pid);
  return result;
}

std::string
linux_ptrace_attach_fail_reason_string (pid_t pid, int err)
{
  std::string result = string_printf ("%s (%d)", safe_strerror (err), err);
  std::string extra = linux_ptrace_attach_fail_reason (pid);
  if (!extra.empty ())
    result += ", " + extra;
  if (err != EPERM)
    return result;

  pid_t tracerpid = linux_proc_get_tracerpid_nowarn (pid);
  std::string why;
  if (tracerpid > 0)
    why = string_printf ("a process has one tracer at a time: detach the "
			 "debugger in process %d or end it first",
			 (int) tracerpid);
  else if (extra.empty ())
    why = permission_reason (pid);
  if (!why.empty ())
    result += "; " + why;
  return result;
}

std::string
linux_ptrace_traceme_fail_reason ()
{
  std::string reason = sandbox_reason ();
  if (reason.empty ())
    reason = scope_reason (ptrace_scope (), false);
  return reason;
}

} // namespace vesk
