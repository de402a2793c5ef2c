// What the Linux target asks of tracing about a thread that stopped with a
// trap: whether a tracepoint or a while-stepping step explains the stop.
// Collection happens inside these calls, so a tracepoint hit never reaches
// the debugger.  The server gives its collector to the target at start-up;
// a target without one treats no stop as a tracepoint's.
#ifndef VESKSTUB_TRACEPOINT_STOPS_H
#define VESKSTUB_TRACEPOINT_STOPS_H

#include "vesklib/common-types.h"

struct thread_info;

class tracepoint_stops
{
public:
  virtual ~tracepoint_stops () = default;
  // THREAD finished a single step at STOP_PC; collects the step frames of
  // the tracepoints it is stepping for.  True when it was stepping for one.
  virtual bool finish_while_step (thread_info *thread, CORE_ADDR stop_pc) = 0;
  // THREAD stopped at STOP_PC; collects every enabled tracepoint there.
  // True when a tracepoint is at STOP_PC.
  virtual bool note_tracepoint_hit (thread_info *thread, CORE_ADDR stop_pc)
    = 0;
};

#endif
