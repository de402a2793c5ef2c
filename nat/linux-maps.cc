/*
 * Reads /proc/PID/smaps into a list of mappings in file order, each with its range, permissions,
 * name and whether its VmFlags line holds "mt". Header lines start a mapping and a later VmFlags
 * line marks the latest one; the other smaps lines fail the header parse and are skipped.
 * linux_region_at then finds the mapping that holds an address, or the gap around it.
 */
#include "nat/linux-maps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "vesklib/common-utils.h"
#include "vesklib/filestuff.h"
#include "vesklib/scoped-fd.h"

namespace vesk
{

namespace
{

// "START-END PERMS OFFSET DEV INODE [NAME]": the header line of a mapping.
std::optional<memory_mapping>
parse_header (std::string_view line)
{
  std::string text (line);
  unsigned long long start, end;
  char perms[5];
  int name_at = -1;
  // %n is not counted in sscanf's result and stays -1 when the line stops early; for "1000-2000
  // r-xp 0 08:02 17 /bin/cat" it points at "/bin/cat", and an anonymous mapping gets an empty
  // name.
  if (sscanf (text.c_str (), "%llx-%llx %4s %*x %*s %*u %n", &start, &end,
	      perms, &name_at) < 3
      || name_at < 0 || strlen (perms) != 4 || end < start)
    return {};
  memory_mapping m;
  m.start = start;
  m.end = end;
  m.read = perms[0] == 'r';
  m.write = perms[1] == 'w';
  m.exec = perms[2] == 'x';
  m.name = text.substr (name_at);
  return m;
}

// Two-letter flags separated by blanks.
bool
flags_hold (std::string_view flags, std::string_view flag)
{
  size_t at = 0;
  while (at < flags.size ())
    {
      // Splits on single spaces and matches whole words: " rd mt" holds "mt" but "mtx" would not;
      // the leading space gives an empty word that never matches.
      size_t next = flags.find (' ', at);
      if (next == std::string_view::npos)
	next = flags.size ();
      if (flags.substr (at, next - at) == flag)
	return true;
      at = next + 1;
    }
  return false;
}

// The whole of a /proc file, whose size stat cannot tell; none when it
// cannot be opened or read.
std::optional<std::string>
read_whole (const char *path)
{
  scoped_fd fd = vesk_open_cloexec_scoped (path, O_RDONLY, 0);
  if (fd.get () < 0)
    return {};
  std::string text;
  char buf[8192];
  for (;;)
    {
      ssize_t got = read (fd.get (), buf, sizeof buf);
      // A read cut short by a signal is retried; any other error drops the whole text.
      if (got < 0 && errno == EINTR)
	continue;
      if (got < 0)
	return {};
      if (got == 0)
	return text;
      text.append (buf, got);
    }
}

} // namespace

std::vector<memory_mapping>
linux_parse_mappings (std::string_view text)
{
  std::vector<memory_mapping> out;
  while (!text.empty ())
    {
      size_t eol = text.find ('\n');
      std::string_view line = text.substr (0, eol);
      // A last line without a newline is consumed whole.
      text.remove_prefix (eol == std::string_view::npos ? text.size ()
			  : eol + 1);
      if (line.starts_with ("VmFlags:"))
	{
	  // A VmFlags line before any header has no mapping to mark.
	  if (!out.empty ())
	    out.back ().tagged = flags_hold (line.substr (8), "mt");
	  continue;
	}
      if (std::optional<memory_mapping> m = parse_header (line))
	out.push_back (std::move (*m));
    }
  return out;
}

std::optional<std::vector<memory_mapping>>
linux_read_mappings (pid_t pid)
{
  std::string path = string_printf ("/proc/%d/smaps", (int) pid);
  std::optional<std::string> text = read_whole (path.c_str ());
  if (!text.has_value ())
    return {};
  return linux_parse_mappings (*text);
}

memory_region
linux_region_at (const std::vector<memory_mapping> &mappings, CORE_ADDR addr)
{
  memory_region gap;
  // Relies on ascending address order, as /proc lists them: with [0x1000, 0x2000) and [0x3000,
  // 0x4000), address 0x2800 yields the gap 0x2000 to 0x3000 with no mapping.
  for (const memory_mapping &m : mappings)
    {
      if (addr < m.start)
	{
	  gap.end = m.start;
	  return gap;
	}
      // The end is exclusive.
      if (addr < m.end)
	return { m.start, m.end, m };
      // Past the last mapping the gap starts at its end and keeps the default end.
      gap.start = m.end;
    }
  return gap;
}

} // namespace vesk
