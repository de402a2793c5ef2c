// Starting the stored program and attaching to a process, shared by
// start-up and the "vRun", "R" and "vAttach" packets.
#ifndef VESKSTUB_PACKETS_START_ATTACH_H
#define VESKSTUB_PACKETS_START_ATTACH_H

// Starts the stored program with the stored arguments through the target
// and records its first stop as the last status.  False when the target
// cannot start programs; raises when no program is stored or no target is
// installed.
bool create_stored_inferior ();

// Attaches to PID (also for vAttach): 0 on success, -1 when the target
// could not attach.  Raises when the process is already attached.
int attach_inferior (int pid);

// Whether the exits of waited-for programs may be announced on standard
// error: not while the connection itself runs over standard input/output.
bool announce_exits ();

#endif
