// The per-process library lists.
#include "veskstub/model/dll.h"

#include <algorithm>

#include "vesklib/errors.h"
#include "veskstub/model/inferiors.h"

// The name is copied into a std::string, so the caller's buffer need not outlive the call; the
// flag stays set until a stop reply reports the change.
void
loaded_dll (process_info *proc, const char *name, CORE_ADDR base_addr)
{
  vesk_assert (proc != nullptr);
  proc->all_dlls.push_back (dll_info { name != nullptr ? name : "", base_addr });
  proc->dlls_changed = true;
}

void
loaded_dll (const char *name, CORE_ADDR base_addr)
{
  // current_process asserts that a thread is selected, so this form needs one.
  loaded_dll (current_process (), name, base_addr);
}

void
unloaded_dll (process_info *proc, const char *name, CORE_ADDR base_addr)
{
  vesk_assert (proc != nullptr);
  auto matches = [&] (const dll_info &dll)
    {
      // An address match is tried before the name: unloaded_dll (nullptr, 0x7000) removes the
      // first entry based at 0x7000, whatever its name.
      if (base_addr != UNSPECIFIED_CORE_ADDR && base_addr == dll.base_addr)
	return true;
      return name != nullptr && dll.name == name;
    };
  auto it = std::find_if (proc->all_dlls.begin (), proc->all_dlls.end (),
			  matches);
  if (it == proc->all_dlls.end ())
    return;
  proc->all_dlls.erase (it);
  proc->dlls_changed = true;
}

void
unloaded_dll (const char *name, CORE_ADDR base_addr)
{
  unloaded_dll (current_process (), name, base_addr);
}

void
clear_dlls ()
{
  for_each_process ([] (process_info *proc) { proc->all_dlls.clear (); });
}
