// Readers of /proc/PID/status and the other per-process files the Linux
// target consults while it tracks threads: thread-group id, tracer, state,
// owner and capabilities.  The target's event collection, attach and
// vanished-thread checks call these; so does the attach-failure explainer.
#ifndef NAT_LINUX_PROCFS_H
#define NAT_LINUX_PROCFS_H

#include <optional>
#include <string>
#include <sys/types.h>

namespace vesk
{

// The "State:" line of /proc/PID/status.
enum proc_state : int
{
  PROC_STATE_OTHER = 0,		// running, sleeping, anything below
  PROC_STATE_STOPPED = 1,	// exactly "T (stopped)": a job-control stop
  PROC_STATE_TRACING_STOP = 2,	// another "T" text, or "t"
  PROC_STATE_DEAD = 3,		// "X"
  PROC_STATE_ZOMBIE = 4,	// "Z"
};

// The text after "FIELD:" in /proc/PID/status, blanks and newline
// stripped; none when the file or the line is missing.
std::optional<std::string> linux_proc_status_field (pid_t pid,
						    const char *field);
// The decimal number that starts that text; none when missing.
std::optional<long> linux_proc_status_number (pid_t pid, const char *field);

// Tgid of LWPID, -1 when unknown (warns when the file cannot be opened).
pid_t linux_proc_get_tgid (pid_t lwpid);
// TracerPid of LWPID (0 when untraced), -1 when unknown; never warns.
pid_t linux_proc_get_tracerpid_nowarn (pid_t lwpid);

// The state, none when the status file cannot be read.
std::optional<proc_state> linux_proc_pid_state (pid_t pid);

// A job-control stop; warns when the file cannot be opened.
bool linux_proc_pid_is_stopped (pid_t pid);
bool linux_proc_pid_is_trace_stopped_nowarn (pid_t pid);
bool linux_proc_pid_is_zombie (pid_t pid);
bool linux_proc_pid_is_zombie_nowarn (pid_t pid);
// No status file any more, or dead, or a zombie.
bool linux_proc_pid_is_gone (pid_t pid);

// Warns "/proc is not accessible." once when /proc/self cannot be
// examined.
void linux_proc_init_warnings ();

// The first line of a small /proc or /sys file, without its newline.
std::optional<std::string> linux_proc_read_first_line (const char *path);

} // namespace vesk

#endif
