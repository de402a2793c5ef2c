// The event pipe of non-stop mode and the SIGCHLD handler that marks it.
// While the target reports asynchronously, a child's state change makes the
// pipe readable, which wakes the event loop; the target drains it before
// collecting events.
#ifndef VESKSTUB_LINUX_EVENT_PIPE_H
#define VESKSTUB_LINUX_EVENT_PIPE_H

bool linux_event_pipe_open ();
// Creates the pipe (both ends non-blocking); false when that failed.
bool linux_event_pipe_create ();
void linux_event_pipe_close ();
// The end the event loop watches; -1 when closed.
int linux_event_pipe_read_fd ();
// Reads everything buffered.
void linux_event_pipe_drain ();
// Drains, then writes one byte: the pipe holds exactly one mark.
void linux_event_pipe_mark ();

// Installs the SIGCHLD handler (restarting interrupted calls, nothing
// blocked while it runs).
void install_sigchld_handler ();

#endif
