// Memory through the process's memory file and word-sized ptrace
// transfers, and the files of a process seen from its own mount namespace.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "nat/linux-namespaces.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/filestuff.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/regcache.h"

namespace
{

typedef unsigned long ptrace_word;

// Transfers of at least this many bytes try one pread or pwrite of the
// memory file before falling back to a ptrace call per word.
constexpr int MEM_FILE_MIN = 3 * (int) sizeof (ptrace_word);

// Moves what one pread or pwrite of the memory file of PROC (through its
// thread PID) manages at the front of a range of at least MEM_FILE_MIN
// bytes and advances ADDR, BUF and LEN past it.  Anything left (an open
// failure, an unmapped or protected page) is for ptrace.  A const BUF is
// written.  True when nothing is left.
template <typename Buf>
bool
through_mem_file (process_info *proc, pid_t pid, CORE_ADDR &addr, Buf *&buf,
		  int &len)
{
  constexpr bool write = std::is_const_v<Buf>;
  if (len < MEM_FILE_MIN)
    return false;
  linux_process_private *priv = linux_process (proc);
  scoped_fd &fd = write ? priv->mem_write_fd : priv->mem_read_fd;
  // A kept descriptor may still show the address space the process left
  // by an exec: what fails through it is tried once through a fresh one.
  for (bool fresh = !fd.valid ();; fresh = true)
    {
      if (fresh)
	{
	  std::string path = string_printf ("/proc/%d/mem", (int) pid);
	  fd = vesk_open_cloexec_scoped (path.c_str (),
					 (write ? O_RDWR : O_RDONLY) | O_LARGEFILE,
					 0);
	  if (!fd.valid ())
	    return false;
	}
      ssize_t n;
      if constexpr (write)
	n = pwrite64 (fd.get (), buf, len, (off64_t) addr);
      else
	n = pread64 (fd.get (), buf, len, (off64_t) addr);
      if (n > 0)
	{
	  addr += n;
	  buf += n;
	  len -= n;
	  return len == 0;
	}
      if (fresh)
	return false;
    }
}

// The aligned words that cover LEN bytes at ADDR, as ptrace moves them.
struct word_span
{
  word_span (CORE_ADDR addr, int len)
    : first (addr & -(CORE_ADDR) sizeof (ptrace_word)),
      offset (addr - first),
      words ((offset + len + sizeof (ptrace_word) - 1) / sizeof (ptrace_word))
  {
  }

  // Reads word I; 0 or the errno.
  int peek (pid_t pid, size_t i)
  {
    vesk::ptrace_result r
      = vesk::ptrace_request (PTRACE_PEEKTEXT, pid, address (i));
    if (r.ok ())
      words[i] = (ptrace_word) r.value;
    return r.ok () ? 0 : r.error;
  }

  int poke (pid_t pid, size_t i) const
  {
    vesk::ptrace_result r = vesk::ptrace_request (PTRACE_POKETEXT, pid,
						  address (i),
						  (void *) words[i]);
    return r.ok () ? 0 : r.error;
  }

  void *address (size_t i) const
  {
    return (void *) (uintptr_t) (first + i * sizeof (ptrace_word));
  }

  // The caller's first byte.
  char *bytes () { return (char *) words.data () + offset; }

  CORE_ADDR first;
  size_t offset;
  std::vector<ptrace_word> words;
};

} // namespace

int
linux_process_target::read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
				   int len)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);
  if (through_mem_file (current_process (), pid, memaddr, myaddr, len))
    return 0;

  word_span span (memaddr, len);
  size_t got = 0;
  int err = 0;
  while (got < span.words.size () && (err = span.peek (pid, got)) == 0)
    got++;
  // The words read before a failure are still the caller's.
  size_t read = got * sizeof (ptrace_word);
  size_t avail = read > span.offset ? read - span.offset : 0;
  memcpy (myaddr, span.bytes (), std::min (avail, (size_t) len));
  return err;
}

int
linux_process_target::write_memory (CORE_ADDR memaddr,
				    const unsigned char *myaddr, int len)
{
  if (len == 0)
    return 0;
  pid_t pid = (pid_t) lwpid_of (current_thread);

  if (debug_config ().debug)
    {
      std::string head;
      for (int i = 0; i < std::min (len, 4); i++)
	head += string_printf ("%02x", myaddr[i]);
      debug_printf ("Writing %s to 0x%08lx in process %d\n", head.c_str (),
		    (long) memaddr, (int) pid);
    }

  // Large writes (a loaded program, a big "X" packet) go through one
  // pwrite; ptrace finishes whatever the file refused.
  if (through_mem_file (current_process (), pid, memaddr, myaddr, len))
    return 0;

  word_span span (memaddr, len);
  const size_t last = span.words.size () - 1;
  // The first and last words keep their bytes outside the range.
  if (int err = span.peek (pid, 0))
    return err;
  if (last != 0)
    if (int err = span.peek (pid, last))
      return err;
  memcpy (span.bytes (), myaddr, len);

  for (size_t i = 0; i <= last; i++)
    if (int err = span.poke (pid, i))
      return err;
  return 0;
}

/* Files as a process sees them.  */

bool
linux_process_target::supports_multifs ()
{
  return true;
}

int
linux_process_target::multifs_open (int pid, const char *filename, int flags,
				    mode_t mode)
{
  return vesk::linux_mntns_open_cloexec (pid, filename, flags, mode);
}

int
linux_process_target::multifs_unlink (int pid, const char *filename)
{
  return vesk::linux_mntns_unlink (pid, filename);
}

ssize_t
linux_process_target::multifs_readlink (int pid, const char *filename,
					char *buf, size_t bufsiz)
{
  return vesk::linux_mntns_readlink (pid, filename, buf, bufsiz);
}

bool
linux_process_target::supports_pid_to_exec_file ()
{
  return true;
}

const char *
linux_process_target::pid_to_exec_file (int pid)
{
  static char path[4096];
  std::string link = string_printf ("/proc/%d/exe", pid);
  ssize_t n = readlink (link.c_str (), path, sizeof path - 1);
  if (n < 0)
    xsnprintf (path, sizeof path, "%s", link.c_str ());
  else
    path[n] = '\0';
  return path;
}
