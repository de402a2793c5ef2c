// The kernel's extended events: fork, vfork and clone make new LWPs, exec
// replaces the process, vfork-done ends a vfork.  The Linux target's
// handle_extended_wait (extended-events.cc) turns them into records and
// translated events; this header holds what the event collection shares
// with it.
#ifndef VESKSTUB_LINUX_EXTENDED_EVENTS_H
#define VESKSTUB_LINUX_EXTENDED_EVENTS_H

#include <list>
#include <optional>
#include <utility>

#include "veskstub/common/kernel-wait-status.h"

// First stops of new children that arrived before their parent's fork or
// clone event: the kernel does not order the two, and a stop already
// collected cannot be waited for again.
class early_child_stops
{
public:
  void remember (int pid, kernel_wait_status status)
  {
    m_stops.emplace_front (pid, status);
  }

  // PID's stop, forgotten as it is handed over; none when it has not come.
  std::optional<kernel_wait_status> take (int pid)
  {
    for (auto it = m_stops.begin (); it != m_stops.end (); ++it)
      if (it->first == pid)
	{
	  kernel_wait_status status = it->second;
	  m_stops.erase (it);
	  return status;
	}
    return std::nullopt;
  }

private:
  std::list<std::pair<int, kernel_wait_status>> m_stops;
};

#endif
