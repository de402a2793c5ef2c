// dlopen wrapper.
#include "vesklib/dynamic-loading.h"

#include <dlfcn.h>

#include "vesklib/errors.h"

void
dlclose_deleter::operator() (void *handle) const
{
  dlclose (handle);
}

// RTLD_NOW resolves every symbol at load time, so an unresolvable symbol fails here with dlerror's
// text; the returned handle calls dlclose when it is destroyed.
vesk_dlhandle_up
vesk_dlopen (const char *name)
{
  void *handle = dlopen (name, RTLD_NOW);
  if (handle == nullptr)
    error (_("Could not load %s: %s"), name, dlerror ());
  return vesk_dlhandle_up (handle);
}

void *
vesk_dlsym (const vesk_dlhandle_up &handle, const char *name)
{
  return dlsym (handle.get (), name);
}

// Loading is always available in this build.
bool
is_dl_available ()
{
  return true;
}
