// Signal names and the mapping between `vesk_signal` and Linux (AArch64)
// signal numbers.  Both directions of the mapping read the same tables.
#include "vesklib/signals.h"

#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>

#include "vesklib/errors.h"

namespace
{

// One row per enumeration member, indexed by the member's value; a null name marks a member
// without a short name.
struct signal_row
{
  const char *symbol;
  const char *name;
  const char *description;
};

// Rows come from the same table as the enumeration, in table order, so signal_rows[sig] is the row
// of sig only while the table lists the members in ascending number from 0.
constexpr signal_row signal_rows[] = {
#define SET(symbol, number, name, description) \
  { #symbol, name, description },
#include "vesklib/signals-table.h"
#undef SET
};

// Adding or dropping a table entry so that the count no longer equals VESK_SIGNAL_LAST + 1 fails
// to compile.
static_assert (std::size (signal_rows) == VESK_SIGNAL_LAST + 1);

bool
in_range (vesk_signal sig)
{
  return (int) sig >= VESK_SIGNAL_FIRST && (int) sig <= VESK_SIGNAL_LAST;
}

// One-to-one pairs for the classic signals.  Host 16 (SIGSTKFLT) has no
// member and therefore no row.
struct host_pair
{
  int host;
  vesk_signal sig;
  // False for the extra alias that maps to the host but not back.
  bool from_host;
};

// vesk_signal_from_host takes the first matching pair with from_host set, so host SIGIO gives
// VESK_SIGNAL_IO, while host_of still maps VESK_SIGNAL_POLL to SIGIO.
constexpr host_pair host_pairs[] = {
  { 0, VESK_SIGNAL_0, true },
  { SIGHUP, VESK_SIGNAL_HUP, true },
  { SIGINT, VESK_SIGNAL_INT, true },
  { SIGQUIT, VESK_SIGNAL_QUIT, true },
  { SIGILL, VESK_SIGNAL_ILL, true },
  { SIGTRAP, VESK_SIGNAL_TRAP, true },
  { SIGABRT, VESK_SIGNAL_ABRT, true },
  { SIGBUS, VESK_SIGNAL_BUS, true },
  { SIGFPE, VESK_SIGNAL_FPE, true },
  { SIGKILL, VESK_SIGNAL_KILL, true },
  { SIGUSR1, VESK_SIGNAL_USR1, true },
  { SIGSEGV, VESK_SIGNAL_SEGV, true },
  { SIGUSR2, VESK_SIGNAL_USR2, true },
  { SIGPIPE, VESK_SIGNAL_PIPE, true },
  { SIGALRM, VESK_SIGNAL_ALRM, true },
  { SIGTERM, VESK_SIGNAL_TERM, true },
  { SIGCHLD, VESK_SIGNAL_CHLD, true },
  { SIGCONT, VESK_SIGNAL_CONT, true },
  { SIGSTOP, VESK_SIGNAL_STOP, true },
  { SIGTSTP, VESK_SIGNAL_TSTP, true },
  { SIGTTIN, VESK_SIGNAL_TTIN, true },
  { SIGTTOU, VESK_SIGNAL_TTOU, true },
  { SIGURG, VESK_SIGNAL_URG, true },
  { SIGXCPU, VESK_SIGNAL_XCPU, true },
  { SIGXFSZ, VESK_SIGNAL_XFSZ, true },
  { SIGVTALRM, VESK_SIGNAL_VTALRM, true },
  { SIGPROF, VESK_SIGNAL_PROF, true },
  { SIGWINCH, VESK_SIGNAL_WINCH, true },
  { SIGIO, VESK_SIGNAL_IO, true },
  { SIGPWR, VESK_SIGNAL_PWR, true },
  { SIGSYS, VESK_SIGNAL_SYS, true },
  // Linux has SIGPOLL only as another name of SIGIO.
  { SIGIO, VESK_SIGNAL_POLL, false },
};

// The real-time signals the host numbers 32..64.  Member 77 stands apart
// because 32 was added to the enumeration after 33..63.
struct realtime_range
{
  int host_first;
  int host_last;
  int first_member;
};

constexpr realtime_range realtime_ranges[] = {
  { 32, 32, VESK_SIGNAL_REALTIME_32 },
  { 33, 63, VESK_SIGNAL_REALTIME_33 },
  { 64, 64, VESK_SIGNAL_REALTIME_64 },
};

std::optional<int>
host_of (vesk_signal sig)
{
  for (const host_pair &p : host_pairs)
    if (p.sig == sig)
      return p.host;
  for (const realtime_range &r : realtime_ranges)
    {
      // A range of host numbers covers as many members from first_member on: for the 33..63 range,
      // member VESK_SIGNAL_REALTIME_33 + 5 maps to host 38.
      int last_member = r.first_member + (r.host_last - r.host_first);
      if ((int) sig >= r.first_member && (int) sig <= last_member)
	return r.host_first + ((int) sig - r.first_member);
    }
  // Any member outside both tables has no host number.
  return std::nullopt;
}

} // namespace

const char *
vesk_signal_to_symbol_string (vesk_signal sig)
{
  if (!in_range (sig))
    internal_error (__FILE__, __LINE__, _("%s: Assertion `%s' failed."),
		    "const char *vesk_signal_to_symbol_string(enum vesk_signal)",
		    "(int) sig >= VESK_SIGNAL_FIRST && (int) sig <= VESK_SIGNAL_LAST");
  return signal_rows[sig].symbol;
}

const char *
vesk_signal_to_name (vesk_signal sig)
{
  if (in_range (sig) && signal_rows[sig].name != nullptr)
    return signal_rows[sig].name;
  return "?";
}

const char *
vesk_signal_to_string (vesk_signal sig)
{
  if (in_range (sig))
    return signal_rows[sig].description;
  // An out-of-range value borrows the description of VESK_SIGNAL_UNKNOWN rather than failing.
  return signal_rows[VESK_SIGNAL_UNKNOWN].description;
}

vesk_signal
vesk_signal_from_name (const char *name)
{
  // The scan starts after VESK_SIGNAL_0 and stops before VESK_SIGNAL_LAST; the match is
  // case-sensitive, so "sighup" gives VESK_SIGNAL_UNKNOWN.
  for (int i = VESK_SIGNAL_HUP; i < VESK_SIGNAL_LAST; i++)
    if (signal_rows[i].name != nullptr && strcmp (name, signal_rows[i].name) == 0)
      return (vesk_signal) i;
  return VESK_SIGNAL_UNKNOWN;
}

vesk_signal
vesk_signal_from_host (int hostsig)
{
  for (const host_pair &p : host_pairs)
    if (p.from_host && p.host == hostsig)
      return p.sig;
  // Real-time numbers map by offset: host 40 falls in 33..63 and gives VESK_SIGNAL_REALTIME_33 +
  // 7; host 16 matches nothing and gives VESK_SIGNAL_UNKNOWN.
  for (const realtime_range &r : realtime_ranges)
    if (hostsig >= r.host_first && hostsig <= r.host_last)
      return (vesk_signal) (r.first_member + (hostsig - r.host_first));
  return VESK_SIGNAL_UNKNOWN;
}

bool
vesk_signal_to_host_p (vesk_signal sig)
{
  return host_of (sig).has_value ();
}

int
vesk_signal_to_host (vesk_signal sig)
{
  std::optional<int> host = host_of (sig);
  if (!host)
    {
      warning (_("Signal %s does not exist on this system."),
	       vesk_signal_to_name (sig));
      // 0 is also the host number of VESK_SIGNAL_0; vesk_signal_to_host_p tells the two apart
      // without a warning.
      return 0;
    }
  return *host;
}
