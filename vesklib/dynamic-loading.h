// Loading shared objects at run time (the thread-debugging library).
#ifndef VESKLIB_DYNAMIC_LOADING_H
#define VESKLIB_DYNAMIC_LOADING_H

#include <memory>

struct dlclose_deleter
{
  void operator() (void *handle) const;
};

using vesk_dlhandle_up = std::unique_ptr<void, dlclose_deleter>;

// dlopen with immediate binding; raises "Could not load %s: %s".
vesk_dlhandle_up vesk_dlopen (const char *name);
void *vesk_dlsym (const vesk_dlhandle_up &handle, const char *name);
bool is_dl_available ();

#endif
