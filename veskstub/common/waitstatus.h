// Why a thread or process stopped: a wait kind and the one value that goes
// with it.  The native target produces these, the front end stores the last
// one per thread and the stop-reply encoder turns them into protocol text.
#ifndef VESKSTUB_WAITSTATUS_H
#define VESKSTUB_WAITSTATUS_H

#include <string>
#include <variant>

#include "vesklib/ptid.h"
#include "vesklib/signals.h"

enum target_waitkind : int
{
  TARGET_WAITKIND_EXITED = 0,		// value: exit code
  TARGET_WAITKIND_STOPPED = 1,		// value: signal
  TARGET_WAITKIND_SIGNALLED = 2,	// value: signal
  TARGET_WAITKIND_LOADED = 3,
  TARGET_WAITKIND_FORKED = 4,		// value: child ptid
  TARGET_WAITKIND_VFORKED = 5,		// value: child ptid
  TARGET_WAITKIND_EXECD = 6,		// value: new program's path name
  TARGET_WAITKIND_VFORK_DONE = 7,
  TARGET_WAITKIND_SYSCALL_ENTRY = 8,	// value: system-call number
  TARGET_WAITKIND_SYSCALL_RETURN = 9,	// value: system-call number
  TARGET_WAITKIND_SPURIOUS = 10,
  TARGET_WAITKIND_IGNORE = 11,
  TARGET_WAITKIND_NO_HISTORY = 12,
  TARGET_WAITKIND_NO_RESUMED = 13,
  TARGET_WAITKIND_THREAD_CREATED = 14,
  TARGET_WAITKIND_THREAD_EXITED = 15,	// value: exit code
};

// Accessors check that the kind carries the value asked for.
class target_waitstatus
{
public:
  // Kind 0 (exited) with value 0, as the front end's last status starts.
  target_waitstatus () = default;

  target_waitkind kind () const { return m_kind; }

  target_waitstatus &set_exited (int exit_code);
  target_waitstatus &set_stopped (vesk_signal sig);
  target_waitstatus &set_signalled (vesk_signal sig);
  target_waitstatus &set_loaded ();
  target_waitstatus &set_forked (ptid_t child);
  target_waitstatus &set_vforked (ptid_t child);
  target_waitstatus &set_execd (std::string pathname);
  target_waitstatus &set_vfork_done ();
  target_waitstatus &set_syscall_entry (int syscall_number);
  target_waitstatus &set_syscall_return (int syscall_number);
  target_waitstatus &set_spurious ();
  target_waitstatus &set_ignore ();
  target_waitstatus &set_no_history ();
  target_waitstatus &set_no_resumed ();
  target_waitstatus &set_thread_created ();
  target_waitstatus &set_thread_exited (int exit_code);

  int exit_status () const;
  vesk_signal sig () const;
  ptid_t child_ptid () const;
  const std::string &execd_pathname () const;
  // Hands the path name over and leaves the status without one.
  std::string release_execd_pathname ();
  int syscall_number () const;

  bool operator== (const target_waitstatus &) const = default;

private:
  target_waitstatus &set (target_waitkind kind,
			  std::variant<int, ptid_t, std::string> value);

  target_waitkind m_kind = TARGET_WAITKIND_EXITED;
  std::variant<int, ptid_t, std::string> m_value = 0;
};

// "status->kind = " and a description of the kind; for debug output.
std::string target_waitstatus_to_string (const target_waitstatus &status);

#endif
