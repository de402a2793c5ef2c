// Choosing the event to report (event-selection.cc): one collected stop
// at a time is judged against what the server's own breakpoints, step-overs
// and tracepoints explain; what the debugger does not want is consumed
// and the threads go on, and among the events it wants one is chosen at
// random so that no thread starves.
#ifndef VESKSTUB_LINUX_EVENT_SELECTION_H
#define VESKSTUB_LINUX_EVENT_SELECTION_H

// What the server's own points make of a trap; filled before the event
// is judged.
struct trap_facts
{
  bool maybe_internal_trap = false;
  bool bp_explains_trap = false;
  bool step_over_finished = false;
  // The stop is a step of a thread on its way out of a jump pad.
  bool tracepoint_event = false;
};

#endif
