// Libraries loaded into a debugged process, as the generic library-list
// transfer object reports them.  The Linux target serves the SVR4 list
// instead, so on Linux these lists stay empty.
#ifndef VESKSTUB_DLL_H
#define VESKSTUB_DLL_H

#include <string>

#include "vesklib/common-types.h"

struct process_info;

struct dll_info
{
  std::string name;
  CORE_ADDR base_addr = 0;

  bool operator== (const dll_info &) const = default;
};

// Stands for "no address given" in unloaded_dll.
constexpr CORE_ADDR UNSPECIFIED_CORE_ADDR = (CORE_ADDR) -1;

// Appends a library (a null NAME is stored as ""), without looking for
// duplicates, and marks the list changed.
void loaded_dll (process_info *proc, const char *name, CORE_ADDR base_addr);
void loaded_dll (const char *name, CORE_ADDR base_addr);
// Removes the first entry matching by address (unless BASE_ADDR is
// UNSPECIFIED_CORE_ADDR) or by name (unless NAME is null).  No match is not
// an error.
void unloaded_dll (process_info *proc, const char *name, CORE_ADDR base_addr);
void unloaded_dll (const char *name, CORE_ADDR base_addr);
// Empties every process's list; the changed flags stay as they are.
void clear_dlls ();

#endif
