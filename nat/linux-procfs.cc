/*
 * Reads /proc/PID/status a line at a time and turns its fields into text, numbers or a coarse
 * process state. scan_status hands each line to a callback that ends the scan by returning true.
 * status_field, status_number and pid_state build on it, and the exported wrappers only choose
 * whether an unopenable file warns and how a missing value is reported.
 */
#include "nat/linux-procfs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"

namespace vesk
{

namespace
{

std::string
status_path (pid_t pid)
{
  return string_printf ("/proc/%d/status", (int) pid);
}

// Calls FN on each line of /proc/PID/status until it returns true; false
// when the file cannot be opened.
template<typename Fn>
bool
scan_status (pid_t pid, bool warn, Fn fn)
{
  std::string path = status_path (pid);
  vesk_file_up f = vesk_fopen_cloexec (path.c_str (), "r");
  if (f == nullptr)
    {
      if (warn)
	warning (_("unable to open /proc file '%s'"), path.c_str ());
      return false;
    }
  char line[256];
  while (fgets (line, sizeof line, f.get ()) != nullptr)
    if (fn (line))
      break;
  return true;
}

std::optional<std::string>
status_field (pid_t pid, const char *field, bool warn)
{
  size_t len = strlen (field);
  std::optional<std::string> value;
  scan_status (pid, warn, [&] (const char *line)
    {
      // The name must be followed at once by ':', so field "Tgid" matches "Tgid:\t1234\n" but not
      // a longer name with that prefix; blanks after the colon are skipped and the value stops
      // before the newline, giving "1234".
      if (strncmp (line, field, len) != 0 || line[len] != ':')
	return false;
      const char *p = line + len + 1;
      p += strspn (p, " \t");
      value = std::string (p, strcspn (p, "\n"));
      return true;
    });
  return value;
}

std::optional<long>
status_number (pid_t pid, const char *field, bool warn)
{
  std::optional<std::string> text = status_field (pid, field, warn);
  if (!text.has_value ())
    return {};
  char *end;
  // strtol stops at the first non-digit, so "1000\t1000\t1000\t1000" from a Uid line yields 1000;
  // text with no leading number gives none.
  long v = strtol (text->c_str (), &end, 10);
  if (end == text->c_str ())
    return {};
  return v;
}

proc_state
classify_state (const char *text)
{
  switch (text[0])
    {
    case 'T':
      // Only the exact 11-character "T (stopped)" counts as a job-control stop; any other text
      // starting with 'T' is taken as a tracing stop.
      return strncmp (text, "T (stopped)", 11) == 0
	     ? PROC_STATE_STOPPED : PROC_STATE_TRACING_STOP;
    case 't':
      return PROC_STATE_TRACING_STOP;
    case 'X':
      return PROC_STATE_DEAD;
    case 'Z':
      return PROC_STATE_ZOMBIE;
    default:
      return PROC_STATE_OTHER;
    }
}

std::optional<proc_state>
pid_state (pid_t pid, bool warn)
{
  std::optional<proc_state> state;
  bool opened = scan_status (pid, warn, [&] (const char *line)
    {
      if (strncmp (line, "State:", 6) != 0)
	return false;
      const char *p = line + 6;
      while (*p == ' ' || *p == '\t')
	p++;
      state = classify_state (p);
      return true;
    });
  if (!opened)
    return {};
  // An opened file with no State: line gives OTHER, so none means only that the file could not be
  // opened.
  return state.value_or (PROC_STATE_OTHER);
}

bool
pid_has_state (pid_t pid, proc_state want, bool warn)
{
  std::optional<proc_state> state = pid_state (pid, warn);
  return state.has_value () && *state == want;
}

} // namespace

std::optional<std::string>
linux_proc_status_field (pid_t pid, const char *field)
{
  return status_field (pid, field, false);
}

std::optional<long>
linux_proc_status_number (pid_t pid, const char *field)
{
  return status_number (pid, field, false);
}

pid_t
linux_proc_get_tgid (pid_t lwpid)
{
  return (pid_t) status_number (lwpid, "Tgid", true).value_or (-1);
}

pid_t
linux_proc_get_tracerpid_nowarn (pid_t lwpid)
{
  return (pid_t) status_number (lwpid, "TracerPid", false).value_or (-1);
}

std::optional<proc_state>
linux_proc_pid_state (pid_t pid)
{
  return pid_state (pid, false);
}

bool
linux_proc_pid_is_stopped (pid_t pid)
{
  return pid_has_state (pid, PROC_STATE_STOPPED, true);
}

bool
linux_proc_pid_is_trace_stopped_nowarn (pid_t pid)
{
  return pid_has_state (pid, PROC_STATE_TRACING_STOP, false);
}

bool
linux_proc_pid_is_zombie (pid_t pid)
{
  return pid_has_state (pid, PROC_STATE_ZOMBIE, true);
}

bool
linux_proc_pid_is_zombie_nowarn (pid_t pid)
{
  return pid_has_state (pid, PROC_STATE_ZOMBIE, false);
}

bool
linux_proc_pid_is_gone (pid_t pid)
{
  std::optional<proc_state> state = pid_state (pid, false);
  return !state.has_value () || *state == PROC_STATE_DEAD
	 || *state == PROC_STATE_ZOMBIE;
}

void
linux_proc_init_warnings ()
{
  // The static flag limits the warning to one per process; it is set only on failure, so after a
  // successful stat later calls check again.
  static bool warned;
  struct stat st;
  if (!warned && stat ("/proc/self", &st) != 0)
    {
      warned = true;
      warning (_("/proc is not accessible."));
    }
}

std::optional<std::string>
linux_proc_read_first_line (const char *path)
{
  vesk_file_up f = vesk_fopen_cloexec (path, "r");
  if (f == nullptr)
    return {};
  char line[256];
  if (fgets (line, sizeof line, f.get ()) == nullptr)
    return {};
  // A first line of 256 bytes or more comes back as only its first 255, and an empty file gives
  // none.
  line[strcspn (line, "\n")] = '\0';
  return std::string (line);
}

} // namespace vesk
