// One debugger's session: what carries over to the next debugger, the
// descriptions it read, and telling the target what it asked to hear of.
#include "veskstub/packets/debugger-session.h"

debugger_session
debugger_session::for_next_debugger () const
{
  debugger_session next;
  next.general_thread = general_thread;
  next.reporting = reporting;
  // Each debugger announces in its own "qSupported" which of these it
  // follows.
  next.reporting.fork_events = false;
  next.reporting.vfork_events = false;
  next.reporting.exec_events = false;
  return next;
}

const target_desc *
described_description (const debugger_session &session, int pid)
{
  for (const auto &[p, tdesc] : session.described)
    if (p == pid)
      return tdesc;
  return nullptr;
}

void
note_described (debugger_session &session, int pid, const target_desc *tdesc)
{
  for (auto &[p, known] : session.described)
    if (p == pid)
      {
	known = tdesc;
	return;
      }
  session.described.emplace_back (pid, tdesc);
}

void
event_reporting_changed (const debugger_session &session)
{
  if (the_target != nullptr)
    the_target->set_event_reporting (session.reporting);
}
