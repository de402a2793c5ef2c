// Registers through the kernel's register-set requests: the sets the
// architecture describes, with a set the kernel refuses switched off.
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

bool
regset_disabled (const regsets_info *info, const regset_info *regset)
{
  // An empty flag vector means no set is off; otherwise the slot at this entry's index in
  // info->regsets decides.
  return !info->disabled_regsets.empty ()
	 && info->disabled_regsets[regset - info->regsets] != 0;
}

void
disable_regset (regsets_info *info, const regset_info *regset)
{
  // The first disable creates num_regsets zero flags before marking this one.
  if (info->disabled_regsets.empty ())
    info->disabled_regsets.assign (info->num_regsets, 0);
  info->disabled_regsets[regset - info->regsets] = 1;
}

// The kernel does not have this set (EIO), or an optional one (EINVAL):
// asking again would only fail again.
bool
set_unsupported (int err, const regset_info *regset)
{
  // EIO switches off any set, but EINVAL switches off only OPTIONAL_REGS sets; for other sets
  // EINVAL is printed as an error.
  return err == EIO || (err == EINVAL && regset->type == OPTIONAL_REGS);
}

vesk::ptrace_result
regset_transfer (int request, int nt_type, pid_t pid, void *buf, int size)
{
  // A zero note type uses the plain request with the buffer as data. A nonzero one goes through
  // the regset calls, get or set by the request.
  if (nt_type == 0)
    return vesk::ptrace_request (request, pid, nullptr, buf);
  if (request == PTRACE_GETREGSET)
    return vesk::ptrace_get_regset (pid, nt_type, buf, size);
  return vesk::ptrace_set_regset (pid, nt_type, buf, size);
}

void
report_regset_error (const char *what, pid_t pid, int err)
{
  errno = err;
  std::string text = string_printf ("%s PID=%d", what, (int) pid);
  perror (text.c_str ());
}

} // namespace

int
linux_process_target::regsets_fetch_inferior_registers (regsets_info *info,
							regcache *regcache)
{
  pid_t pid = (pid_t) lwpid_of (current_thread);
  int saw_general_regs = 0;
  // Walks until an entry with negative size, skipping zero-size placeholders.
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
	  // ENODATA and a vanished thread produce no message and leave the set enabled for later
	  // fetches.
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
  // 0 only if some GENERAL_REGS set reached the cache.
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
      if (regset->size == 0 || regset_disabled (info, regset)
	  || regset->fill_function == nullptr)
	continue;
      // Read first: fields the cache does not hold keep the kernel's
      // values.
      std::vector<unsigned char> buf (regset->size);
      // Filling happens only after a successful read. A failed read or write goes to the error
      // branch, which may disable the set.
      vesk::ptrace_result r = regset_transfer (regset->get_request,
					       regset->nt_type, pid,
					       buf.data (), regset->size);
      if (r.ok ())
	{
	  regset->fill_function (regcache, buf.data ());
	  r = regset_transfer (regset->set_request, regset->nt_type, pid,
			       buf.data (), regset->size);
	}
      if (!r.ok ())
	{
	  // A vanished thread stops the walk and returns 0, so later sets are not written.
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
  // -1 fetches everything. One register may be served by low_fetch_register; otherwise a clear
  // bitmap bit (byte regno/8, bit regno%8) means no set holds it.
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
  // A register in no set per the bitmap stores nothing, and the cached PC below is not reset
  // either.
  if (regno != -1 && info->regset_bitmap != nullptr
      && (info->regset_bitmap[regno / 8] & (1 << (regno % 8))) == 0)
    return;
  // The PC read on its own may be what the cache just overwrote.
  if (lwp_info *lwp = get_thread_lwp (current_thread))
    lwp->pc_read_while_stopped.reset ();
  regsets_store_inferior_registers (info->regsets_info, regcache);
}

