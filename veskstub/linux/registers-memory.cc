// Registers through the kernel's register-set requests and memory through
// the process's memory file and word-sized ptrace transfers.  Only what
// showing and resuming a stop needs: the general sets the architecture
// describes, and plain reads and writes.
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

// A set counts as off only after disable_regset has marked its slot. While the vector is still
// empty no set has been switched off, and the index is never used. The slot is the entry's
// position in info->regsets.
bool
regset_disabled (const regsets_info *info, const regset_info *regset)
{
  return !info->disabled_regsets.empty ()
	 && info->disabled_regsets[regset - info->regsets] != 0;
}

// The flag vector is built only when a set is first switched off: num_regsets zeros. The slot for
// this entry, found by its distance from the start of info->regsets, is then set to 1.
void
disable_regset (regsets_info *info, const regset_info *regset)
{
  if (info->disabled_regsets.empty ())
    info->disabled_regsets.assign (info->num_regsets, 0);
  info->disabled_regsets[regset - info->regsets] = 1;
}

// The kernel does not have this set (EIO), or an optional one (EINVAL):
// asking again would only fail again.
bool
set_unsupported (int err, const regset_info *regset)
{
  return err == EIO || (err == EINVAL && regset->type == OPTIONAL_REGS);
}

vesk::ptrace_result
regset_transfer (int request, int nt_type, pid_t pid, void *buf, int size)
{
  // Without a note type, the set moves through a plain request that takes the buffer as its data
  // argument. Otherwise the note type names the set and size bounds the transfer. The get or set
  // path is picked by comparing the request with PTRACE_GETREGSET.
  if (nt_type == 0)
    return vesk::ptrace_request (request, pid, nullptr, buf);
  if (request == PTRACE_GETREGSET)
    return vesk::ptrace_get_regset (pid, nt_type, buf, size);
  return vesk::ptrace_set_regset (pid, nt_type, buf, size);
}

void
report_regset_error (const char *what, pid_t pid, int err)
{
  // perror prints the text for errno, so the saved error is put back there first; calls made since
  // the failure may have changed errno.
  errno = err;
  std::string text = string_printf ("%s PID=%d", what, (int) pid);
  perror (text.c_str ());
}

// Memory is moved in units of this type, one PEEKTEXT or POKETEXT transfer each.
typedef unsigned long ptrace_word;

} // namespace

int
linux_process_target::regsets_fetch_inferior_registers (regsets_info *info,
							regcache *regcache)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);
  int saw_general_regs = 0;
  // The table ends at an entry with negative size; zero-size entries are skipped.
  for (regset_info *regset = info->regsets; regset->size >= 0; regset++)
    {
      if (regset->size == 0 || regset_disabled (info, regset))
	continue;
      std::vector<unsigned char> buf (regset->size);
      vesk::ptrace_result r = regset_transfer (regset->get_request,
					       regset->nt_type, pid,
					       buf.data (), regset->size);
      if (!r.ok ())
	{
	  // A set the kernel refuses is switched off for good. ENODATA and a vanished thread are
	  // skipped with no message and no disabling, so that set is asked for again on the next
	  // fetch. Any other error is printed. In each case the loop moves on to the next set.
	  if (set_unsupported (r.error, regset))
	    disable_regset (info, regset);
	  else if (r.error != ENODATA && !r.thread_gone ())
	    report_regset_error ("ptrace(regsets_fetch_inferior_registers)",
				 pid, r.error);
	  continue;
	}
      if (regset->type == GENERAL_REGS)
	saw_general_regs = 1;
      regset->store_function (regcache, buf.data ());
    }
  // 0 when at least one GENERAL_REGS set reached the cache; 1 otherwise, including when every set
  // was skipped or failed.
  return saw_general_regs ? 0 : 1;
}

int
linux_process_target::regsets_store_inferior_registers (regsets_info *info,
							regcache *regcache)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);
  int saw_general_regs = 0;
  for (regset_info *regset = info->regsets; regset->size >= 0; regset++)
    {
      // A set with no fill function cannot be written from the cache and is left as the kernel has
      // it.
      if (regset->size == 0 || regset_disabled (info, regset)
	  || regset->fill_function == nullptr)
	continue;
      // Read first: fields the cache does not hold keep the kernel's
      // values.
      std::vector<unsigned char> buf (regset->size);
      vesk::ptrace_result r = regset_transfer (regset->get_request,
					       regset->nt_type, pid,
					       buf.data (), regset->size);
      if (r.ok ())
	{
	  regset->fill_function (regcache, buf.data ());
	  // The buffer now holds the cache's values over the kernel's and goes back with the set
	  // request. A failed read skips the write and falls into the error branch below.
	  r = regset_transfer (regset->set_request, regset->nt_type, pid,
			       buf.data (), regset->size);
	}
      if (!r.ok ())
	{
	  // A vanished thread ends the whole store with 0, leaving later sets unwritten. Other
	  // failures switch the set off or print a warning, and the walk continues.
	  if (set_unsupported (r.error, regset))
	    disable_regset (info, regset);
	  else if (r.thread_gone ())
	    return 0;
	  else
	    report_regset_error ("Warning: ptrace(regsets_store_inferior_"
				 "registers)", pid, r.error);
	  continue;
	}
      if (regset->type == GENERAL_REGS)
	saw_general_regs = 1;
    }
  return saw_general_regs ? 0 : 1;
}

void
linux_process_target::fetch_registers (regcache *regcache, int regno)
{
  const regs_info *info = get_regs_info ();
  // -1 asks for every register. For a single one, an architecture fetch that returns true settles
  // it. Otherwise the bitmap, when present, tells whether any set holds it: bit regno%8 of byte
  // regno/8, so regno 10 is byte 1, bit 2. Even then every set is read, not only the one holding
  // regno.
  if (regno != -1)
    {
      if (low_fetch_register (regcache, regno))
	return;
      if (info->regset_bitmap != nullptr
	  && (info->regset_bitmap[regno / 8] & (1 << (regno % 8))) == 0)
	return;
    }
  regsets_fetch_inferior_registers (info->regsets_info, regcache);
}

void
linux_process_target::store_registers (regcache *regcache, int regno)
{
  const regs_info *info = get_regs_info ();
  // Same bitmap test as fetch_registers. With no bitmap, or for -1, every writable set is written
  // back.
  if (regno != -1 && info->regset_bitmap != nullptr
      && (info->regset_bitmap[regno / 8] & (1 << (regno % 8))) == 0)
    return;
  regsets_store_inferior_registers (info->regsets_info, regcache);
}

int
linux_process_target::read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
				   int len)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);

  // One pread instead of a ptrace call per word for anything bigger than
  // a few words.
  if (len >= 3 * (int) sizeof (ptrace_word))
    {
      // The memory file is addressed by virtual address, so memaddr is the file offset;
      // O_LARGEFILE and pread64 keep high addresses from overflowing a 32-bit offset.
      std::string path = string_printf ("/proc/%d/mem", (int) pid);
      scoped_fd fd = vesk_open_cloexec_scoped (path.c_str (),
					       O_RDONLY | O_LARGEFILE, 0);
      if (fd.valid ())
	{
	  ssize_t n = pread64 (fd.get (), myaddr, len, (off64_t) memaddr);
	  if (n == len)
	    return 0;
	  // After a short read only the remainder is left for ptrace. A failed open or a read of zero
	  // or fewer bytes leaves the whole range to it.
	  if (n > 0)
	    {
	      memaddr += n;
	      myaddr += n;
	      len -= n;
	    }
	}
    }

  const size_t word = sizeof (ptrace_word);
  // Rounds down to a word boundary and counts the words covering the range. With 8-byte words,
  // memaddr 0x1003 and len 10 give addr 0x1000 and count (13+7)/8 = 2.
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
  // In the example with both words read, avail is 16-3 = 13 and 10 bytes are copied. If the first
  // peek failed, got is 0 and nothing is copied.
  size_t avail = got * word > offset ? got * word - offset : 0;
  memcpy (myaddr, (char *) buffer.data () + offset,
	  std::min (avail, (size_t) len));
  // 0 on success, else the errno of the first failed peek.
  return err;
}

int
linux_process_target::write_memory (CORE_ADDR memaddr,
				    const unsigned char *myaddr, int len)
{
  // An empty write touches nothing. Returning here also keeps count from being 0 for an aligned
  // address, which the count - 1 below depends on.
  if (len == 0)
    return 0;
  pid_t pid = (pid_t) lwpid_of (current_thread);
  const size_t word = sizeof (ptrace_word);
  CORE_ADDR addr = memaddr & -(CORE_ADDR) word;
  // Same rounding as read_memory: memaddr 0x1003 with len 10 covers the words at 0x1000 and
  // 0x1008.
  size_t count = ((memaddr + len - addr) + word - 1) / word;
  std::vector<ptrace_word> buffer (count);

  if (server_config ().debug)
    {
      unsigned char head[4] = {};
      // At most four bytes are shown; bytes past a shorter write print as zero.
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
  // The new bytes land at offset memaddr - addr (3 in the example), so the words read above supply
  // only the bytes before and after the range.
  memcpy ((char *) buffer.data () + (memaddr - addr), myaddr, len);

  // Every covered word is poked, even fully overwritten ones. On failure its errno is returned,
  // with the earlier words already written.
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
  // These resolve filename in the mount namespace of process pid, so paths mean what they mean to
  // that process.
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
  // One static buffer, so each call overwrites the previous result.
  static char path[4096];
  std::string link = string_printf ("/proc/%d/exe", pid);
  // readlink does not terminate the string, so one byte is kept for the terminator. On failure the
  // /proc link path itself is returned.
  ssize_t n = readlink (link.c_str (), path, sizeof path - 1);
  if (n < 0)
    xsnprintf (path, sizeof path, "%s", link.c_str ());
  else
    path[n] = '\0';
  return path;
}
