// The signal dispositions the server inherited.  The server records them once
// at start-up; a freshly forked child puts them back before it execs the
// program to debug, so that the program gets what the server got, not the
// server's own handlers.
#ifndef VESKLIB_SIGNAL_STATE_H
#define VESKLIB_SIGNAL_STATE_H

// Records the blocked-signal mask and the action of every host signal 1-64.
// Unless QUIET, warns about handlers that are neither default nor ignore.
void save_original_signals_state (bool quiet);
// Reinstates what save_original_signals_state recorded.
void restore_original_signals_state ();

#endif
