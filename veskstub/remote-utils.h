// The connection to the debugger and the packet layer on top of it.
#ifndef VESKSTUB_REMOTE_UTILS_H
#define VESKSTUB_REMOTE_UTILS_H

#include <cstddef>

// Called once at start-up, before any program is started.
void connection_prepare (const char *comm);
// Called at the top of every session-loop cycle.
void connection_open (const char *comm);
// Called when reading a packet fails.
void connection_close ();
bool connection_is_stdio ();
bool connection_is_up ();

#endif
