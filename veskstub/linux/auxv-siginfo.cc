// The auxiliary vector and the current thread's signal information, as
// the "auxv" and "siginfo" transfer objects and the hardware-capability
// queries of the architecture read them.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/linux/linux-debug.h"
#include "veskstub/linux/linux-low.h"

namespace
{

// The kernel's siginfo record is always this long, whatever the layout
// the program sees.
constexpr int SIGINFO_SIZE = sizeof (siginfo_t);
static_assert (SIGINFO_SIZE == 128);

scoped_fd
open_auxv (long pid)
{
  std::string path = string_printf ("/proc/%ld/auxv", pid);
  return vesk_open_cloexec_scoped (path.c_str (), O_RDONLY, 0);
}

} // namespace

bool
linux_process_target::supports_read_auxv ()
{
  return true;
}

int
linux_process_target::read_auxv (CORE_ADDR offset, unsigned char *myaddr,
				 unsigned int len)
{
  scoped_fd fd = open_auxv (lwpid_of (current_thread));
  if (!fd.valid ())
    return -1;
  if (offset != 0
      && lseek (fd.get (), (off_t) offset, SEEK_SET) != (off_t) offset)
    return -1;
  return (int) read (fd.get (), myaddr, len);
}

bool
linux_get_auxv (int wordsize, CORE_ADDR match, CORE_ADDR *valp)
{
  vesk_assert (wordsize == 4 || wordsize == 8);
  scoped_fd fd = open_auxv (lwpid_of (current_thread));
  if (!fd.valid ())
    return false;
  unsigned char entry[16];
  const int entry_size = 2 * wordsize;
  while (read (fd.get (), entry, entry_size) == entry_size)
    {
      CORE_ADDR type = 0, value = 0;
      if (wordsize == 8)
	{
	  uint64_t words[2];
	  memcpy (words, entry, sizeof words);
	  type = words[0];
	  value = words[1];
	}
      else
	{
	  uint32_t words[2];
	  memcpy (words, entry, sizeof words);
	  type = words[0];
	  value = words[1];
	}
      if (type == match)
	{
	  *valp = value;
	  return true;
	}
    }
  return false;
}

bool
linux_process_target::supports_qxfer_siginfo ()
{
  return true;
}

int
linux_process_target::qxfer_siginfo (const char *, unsigned char *readbuf,
				     unsigned const char *writebuf,
				     CORE_ADDR offset, int len)
{
  if (current_thread == nullptr)
    return -1;
  pid_t pid = (pid_t) lwpid_of (current_thread);
  threads_debug_printf ("%s siginfo for lwp %d.\n",
			readbuf != nullptr ? "Reading" : "Writing", (int) pid);
  if (offset >= (CORE_ADDR) SIGINFO_SIZE)
    return -1;

  siginfo_t siginfo;
  if (!vesk::ptrace_request (PTRACE_GETSIGINFO, pid, nullptr, &siginfo).ok ())
    return -1;

  // The program may see another layout than the server (a 32-bit program
  // under a 64-bit kernel); the architecture converts when it does.
  unsigned char inf_siginfo[SIGINFO_SIZE];
  if (!low_siginfo_fixup (&siginfo, inf_siginfo, 0))
    memcpy (inf_siginfo, &siginfo, SIGINFO_SIZE);

  if (offset + len > (CORE_ADDR) SIGINFO_SIZE)
    len = SIGINFO_SIZE - (int) offset;

  if (readbuf != nullptr)
    {
      memcpy (readbuf, inf_siginfo + offset, len);
      return len;
    }

  memcpy (inf_siginfo + offset, writebuf, len);
  if (!low_siginfo_fixup (&siginfo, inf_siginfo, 1))
    memcpy (&siginfo, inf_siginfo, SIGINFO_SIZE);
  if (!vesk::ptrace_request (PTRACE_SETSIGINFO, pid, nullptr, &siginfo).ok ())
    return -1;
  return len;
}
