// The operating-system tables the debugger lists through the "osdata"
// transfer object: processes, process groups, threads, CPUs, open files,
// sockets, System V IPC objects and kernel modules, each an XML document
// read from /proc.  The Linux target serves them through osdata_reader;
// the tables are read below a root folder so that tests can hand them a
// fixture tree in the place of /proc.
#ifndef NAT_LINUX_OSDATA_H
#define NAT_LINUX_OSDATA_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/types.h>

#include "vesklib/common-types.h"

namespace vesk
{

// The processor THREAD of process PID last ran on, -1 when unknown.
int linux_common_core_of_thread (pid_t pid, long lwp,
				 const std::string &proc_root = "/proc");

// The whole document of the table NAME ("" names the list of types); none
// for a name that is no table.
std::optional<std::string> linux_osdata_table (
  std::string_view name, const std::string &proc_root = "/proc");

// Number of tables, "types" included.
constexpr size_t OSDATA_TABLE_COUNT = 11;

// Serves the tables piece by piece: a read at offset 0 takes a fresh
// snapshot of the table, later offsets are served from it, and a read at
// or past its end drops it, so a table costs one scan of /proc per read
// sequence and every piece comes from the same moment.
class osdata_reader
{
public:
  explicit osdata_reader (std::string proc_root = "/proc")
    : m_proc_root (std::move (proc_root))
  {}

  // Copies up to LEN bytes at OFFSET of the table ANNEX (null or "" for
  // the list of types) into READBUF; the count copied, 0 past the end or
  // for an unknown table.
  int read (const char *annex, vesk_byte *readbuf, CORE_ADDR offset, int len);

private:
  std::string m_proc_root;
  // One snapshot per table, in table order.
  std::array<std::optional<std::string>, OSDATA_TABLE_COUNT> m_snapshots;
};

} // namespace vesk

#endif
