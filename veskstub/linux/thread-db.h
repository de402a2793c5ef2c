// Support for the C library's thread-debugging library (libthread_db):
// found at run time along a search path and loaded with dlopen, never
// linked in.  It gives thread handles and thread-local storage addresses.
// The Linux target calls in when the debugger is ready for symbol queries,
// on new threads, on detach and mourn; the library calls back through the
// process-service functions defined with it.
#ifndef VESKSTUB_LINUX_THREAD_DB_H
#define VESKSTUB_LINUX_THREAD_DB_H

#include <string>

#include "vesklib/common-types.h"
#include "vesklib/ptid.h"

struct process_info;
struct thread_info;
struct ps_prochandle;
class linux_process_target;

// Loads the library for the current process, which TARGET debugs; false
// when none loads.
bool thread_db_init (linux_process_target &target);
// The target behind the library's handle, for the process-service
// functions the architecture defines.
linux_process_target &thread_db_target (ps_prochandle *ph);
// The new thread of a clone event, while the library is active.
void thread_db_notice_clone (thread_info *parent, ptid_t child);
void thread_db_detach (process_info *proc);
void thread_db_mourn (process_info *proc);

int thread_db_get_tls_address (thread_info *thread, CORE_ADDR offset,
			       CORE_ADDR load_module, CORE_ADDR *address);
bool thread_db_thread_handle (ptid_t ptid, unsigned char **handle,
			      int *handle_len);
// "set libthread-db-search-path ..."; nonzero when the command was ours.
int thread_db_handle_monitor_command (char *mon);

// The current search path ("$sdir:$pdir" until the debugger sets one).
const std::string &thread_db_search_path ();

// Whether the library may be loaded from DIR: an absolute directory owned
// by root or by this server's user and writable by no one else.  Anything
// else could hand the server code to run; *WHY says what is wrong.
bool thread_db_directory_is_safe (const char *dir, std::string *why);

// The text of the library's result code ERR.
std::string thread_db_err_str (int err);

#endif
