// Thread names and the processor a thread last ran on, from the files the
// kernel keeps per task; the thread list and stop replies show both.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "vesklib/common-utils.h"
#include "vesklib/filestuff.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/linux/linux-low.h"

namespace
{

// The task's own id: the LWP, or the pid for a process-wide ptid.
long
task_id (ptid_t ptid)
{
  return ptid.lwp () != 0 ? ptid.lwp () : ptid.pid ();
}

// The whole of PATH, read in steps because /proc files have no size.
bool
read_whole_file (const char *path, std::string *out)
{
  scoped_fd fd = vesk_open_cloexec_scoped (path, O_RDONLY, 0);
  if (!fd.valid ())
    return false;
  out->clear ();
  char chunk[1024];
  ssize_t n;
  while ((n = read (fd.get (), chunk, sizeof chunk)) > 0)
    out->append (chunk, n);
  return n == 0;
}

// Field FIELD (counted from 0) of a stat line after its command name; the
// name is in parentheses and may itself hold blanks and ")".
std::optional<int>
stat_field_after_name (const std::string &stat, int field)
{
  size_t close = stat.rfind (')');
  if (close == std::string::npos)
    return std::nullopt;
  size_t pos = close + 1;
  for (int i = 0; i <= field; i++)
    {
      pos = stat.find_first_not_of (' ', pos);
      if (pos == std::string::npos)
	return std::nullopt;
      if (i == field)
	break;
      pos = stat.find (' ', pos);
      if (pos == std::string::npos)
	return std::nullopt;
    }
  int value;
  if (sscanf (stat.c_str () + pos, "%d", &value) != 1)
    return std::nullopt;
  return value;
}

// The "processor" field: the 39th of the line, the 37th after the name.
constexpr int STAT_PROCESSOR_FIELD = 36;

} // namespace

const char *
linux_process_target::thread_name (ptid_t thread)
{
  // The kernel keeps at most 15 characters of a name.
  static char name[16];
  std::string path = string_printf ("/proc/%ld/task/%ld/comm",
				    (long) thread.pid (), task_id (thread));
  vesk_file_up file = vesk_fopen_cloexec (path.c_str (), "r");
  if (file == nullptr)
    return nullptr;
  if (fgets (name, sizeof name, file.get ()) == nullptr)
    return nullptr;
  if (char *nl = strchr (name, '\n'))
    *nl = '\0';
  return name;
}

int
linux_process_target::core_of_thread (ptid_t ptid)
{
  std::string path = string_printf ("/proc/%lld/task/%lld/stat",
				    (long long) ptid.pid (),
				    (long long) ptid.lwp ());
  std::string stat;
  if (!read_whole_file (path.c_str (), &stat))
    return -1;
  return stat_field_after_name (stat, STAT_PROCESSOR_FIELD).value_or (-1);
}
