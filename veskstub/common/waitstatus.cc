// Wait statuses and their debug text.
#include "veskstub/common/waitstatus.h"

#include <iterator>
#include <utility>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

target_waitstatus &
target_waitstatus::set (target_waitkind kind,
			std::variant<int, ptid_t, std::string> value)
{
  // Every setter funnels through here, replacing kind and value together so that a kind never
  // pairs with the previous kind's value; returning *this lets a caller use the call inside an
  // expression.
  m_kind = kind;
  m_value = std::move (value);
  return *this;
}

target_waitstatus &target_waitstatus::set_exited (int code)
{ return set (TARGET_WAITKIND_EXITED, code); }
// The signal is stored as its int number, and sig () casts it back.
target_waitstatus &target_waitstatus::set_stopped (vesk_signal sig)
{ return set (TARGET_WAITKIND_STOPPED, (int) sig); }
target_waitstatus &target_waitstatus::set_signalled (vesk_signal sig)
{ return set (TARGET_WAITKIND_SIGNALLED, (int) sig); }
// Kinds without a value store 0, which keeps the variant at int, so two such statuses compare
// equal by kind alone.
target_waitstatus &target_waitstatus::set_loaded ()
{ return set (TARGET_WAITKIND_LOADED, 0); }
target_waitstatus &target_waitstatus::set_forked (ptid_t child)
{ return set (TARGET_WAITKIND_FORKED, child); }
target_waitstatus &target_waitstatus::set_vforked (ptid_t child)
{ return set (TARGET_WAITKIND_VFORKED, child); }
target_waitstatus &target_waitstatus::set_execd (std::string pathname)
{ return set (TARGET_WAITKIND_EXECD, std::move (pathname)); }
target_waitstatus &target_waitstatus::set_vfork_done ()
{ return set (TARGET_WAITKIND_VFORK_DONE, 0); }
target_waitstatus &target_waitstatus::set_syscall_entry (int number)
{ return set (TARGET_WAITKIND_SYSCALL_ENTRY, number); }
target_waitstatus &target_waitstatus::set_syscall_return (int number)
{ return set (TARGET_WAITKIND_SYSCALL_RETURN, number); }
target_waitstatus &target_waitstatus::set_spurious ()
{ return set (TARGET_WAITKIND_SPURIOUS, 0); }
target_waitstatus &target_waitstatus::set_ignore ()
{ return set (TARGET_WAITKIND_IGNORE, 0); }
target_waitstatus &target_waitstatus::set_no_history ()
{ return set (TARGET_WAITKIND_NO_HISTORY, 0); }
target_waitstatus &target_waitstatus::set_no_resumed ()
{ return set (TARGET_WAITKIND_NO_RESUMED, 0); }
target_waitstatus &target_waitstatus::set_thread_created ()
{ return set (TARGET_WAITKIND_THREAD_CREATED, 0); }
target_waitstatus &target_waitstatus::set_thread_exited (int code)
{ return set (TARGET_WAITKIND_THREAD_EXITED, code); }

int
target_waitstatus::exit_status () const
{
  // Process and thread exits both store an int code, so both are accepted here.
  vesk_assert (m_kind == TARGET_WAITKIND_EXITED
	       || m_kind == TARGET_WAITKIND_THREAD_EXITED);
  // The assertion is what rejects the wrong kind: a syscall status also holds an int, so std::get
  // alone would return its number.
  return std::get<int> (m_value);
}

vesk_signal
target_waitstatus::sig () const
{
  vesk_assert (m_kind == TARGET_WAITKIND_STOPPED
	       || m_kind == TARGET_WAITKIND_SIGNALLED);
  return (vesk_signal) std::get<int> (m_value);
}

ptid_t
target_waitstatus::child_ptid () const
{
  // Fork and vfork both carry the child's ptid.
  vesk_assert (m_kind == TARGET_WAITKIND_FORKED
	       || m_kind == TARGET_WAITKIND_VFORKED);
  return std::get<ptid_t> (m_value);
}

const std::string &
target_waitstatus::execd_pathname () const
{
  vesk_assert (m_kind == TARGET_WAITKIND_EXECD);
  return std::get<std::string> (m_value);
}

std::string
target_waitstatus::release_execd_pathname ()
{
  vesk_assert (m_kind == TARGET_WAITKIND_EXECD);
  // Moves the string out and leaves an empty one in its place, so the kind stays EXECD and
  // execd_pathname then reads an empty path.
  return std::exchange (std::get<std::string> (m_value), std::string ());
}

int
target_waitstatus::syscall_number () const
{
  // Entry and return both carry the system-call number.
  vesk_assert (m_kind == TARGET_WAITKIND_SYSCALL_ENTRY
	       || m_kind == TARGET_WAITKIND_SYSCALL_RETURN);
  return std::get<int> (m_value);
}

namespace
{

// The texts of the kinds that carry no value worth printing.
const char *const plain_kind_text[] = {
  nullptr,			// exited
  nullptr,			// stopped
  nullptr,			// signalled
  "loaded",
  "forked",
  "vforked",
  "execd",
  "vfork-done",
  "entered syscall",
  "exited syscall",
  "spurious",
  "ignore",
  "no-history",
  "no-resumed",
  "thread created",
  nullptr,			// thread exited
};

// Kinds with a value print it; the rest come from plain_kind_text, indexed by the enum's number,
// so its entries must follow the enum order.
std::string
kind_text (const target_waitstatus &ws)
{
  switch (ws.kind ())
    {
    case TARGET_WAITKIND_EXITED:
      return string_printf ("exited, status = %d", ws.exit_status ());
    case TARGET_WAITKIND_STOPPED:
      return string_printf ("stopped, signal = %s",
			    vesk_signal_to_name (ws.sig ()));
    case TARGET_WAITKIND_SIGNALLED:
      return string_printf ("signalled, signal = %s",
			    vesk_signal_to_name (ws.sig ()));
    case TARGET_WAITKIND_THREAD_EXITED:
      return string_printf ("thread exited, status = %d", ws.exit_status ());
    default:
      break;
    }
  unsigned kind = (unsigned) ws.kind ();
  if (kind < std::size (plain_kind_text) && plain_kind_text[kind] != nullptr)
    return plain_kind_text[kind];
  return "unknown???";
}

} // namespace

std::string
target_waitstatus_to_string (const target_waitstatus &status)
{
  // Exit code 3 yields "status->kind = exited, status = 3".
  return "status->kind = " + kind_text (status);
}
