// Memory through the process's memory file and word-sized ptrace
// transfers, and the files of a process seen from its own mount namespace.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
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

} // namespace

int
linux_process_target::read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
				   int len)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);

  // One pread instead of a ptrace call per word for anything bigger than
  // a few words.
  if (len >= 3 * (int) sizeof (ptrace_word))
    {
      std::string path = string_printf ("/proc/%d/mem", (int) pid);
      scoped_fd fd = vesk_open_cloexec_scoped (path.c_str (),
					       O_RDONLY | O_LARGEFILE, 0);
      if (fd.valid ())
	{
	  ssize_t n = pread64 (fd.get (), myaddr, len, (off64_t) memaddr);
	  if (n == len)
	    return 0;
	  if (n > 0)
	    {
	      memaddr += n;
	      myaddr += n;
	      len -= n;
	    }
	}
    }

  const size_t word = sizeof (ptrace_word);
  CORE_ADDR addr = memaddr & -(CORE_ADDR) word;
  size_t count = ((memaddr + len - addr) + word - 1) / word;
  std::vector<ptrace_word> buffer (count);
  size_t got = 0;
  int err = 0;
  for (; got < count; got++)
    {
      vesk::ptrace_result r
	= vesk::ptrace_request (PTRACE_PEEKTEXT, pid,
				(void *) (uintptr_t) (addr + got * word));
      if (!r.ok ())
	{
	  err = r.error;
	  break;
	}
      buffer[got] = (ptrace_word) r.value;
    }
  // The words read before a failure are still the caller's.
  size_t offset = memaddr - addr;
  size_t avail = got * word > offset ? got * word - offset : 0;
  memcpy (myaddr, (char *) buffer.data () + offset,
	  std::min (avail, (size_t) len));
  return err;
}

int
linux_process_target::write_memory (CORE_ADDR memaddr,
				    const unsigned char *myaddr, int len)
{
  if (len == 0)
    return 0;
  pid_t pid = (pid_t) lwpid_of (current_thread);
  const size_t word = sizeof (ptrace_word);
  CORE_ADDR addr = memaddr & -(CORE_ADDR) word;
  size_t count = ((memaddr + len - addr) + word - 1) / word;
  std::vector<ptrace_word> buffer (count);

  if (server_config ().debug)
    {
      unsigned char head[4] = {};
      memcpy (head, myaddr, std::min (len, 4));
      debug_printf ("Writing %02x%02x%02x%02x to 0x%08lx in process %d\n",
		    head[0], head[1], head[2], head[3], (long) memaddr,
		    (int) pid);
    }

  // The first and last words keep their bytes outside the range.
  for (size_t i : { (size_t) 0, count - 1 })
    {
      if (i != 0 && count == 1)
	break;
      vesk::ptrace_result r
	= vesk::ptrace_request (PTRACE_PEEKTEXT, pid,
				(void *) (uintptr_t) (addr + i * word));
      if (!r.ok ())
	return r.error;
      buffer[i] = (ptrace_word) r.value;
    }
  memcpy ((char *) buffer.data () + (memaddr - addr), myaddr, len);

  for (size_t i = 0; i < count; i++)
    {
      vesk::ptrace_result r
	= vesk::ptrace_request (PTRACE_POKETEXT, pid,
				(void *) (uintptr_t) (addr + i * word),
				(void *) buffer[i]);
      if (!r.ok ())
	return r.error;
    }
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
