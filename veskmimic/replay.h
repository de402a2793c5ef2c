// The replay loop: "w" records are bytes the debugger must send, "r" records
// bytes it must receive, "c" records are notes.
#ifndef VESKMIMIC_REPLAY_H
#define VESKMIMIC_REPLAY_H

#include "veskmimic/log-reader.h"

// Replays the whole log over the connection.  A mismatch or a failed read or
// write ends the program with status 1 after saying where the log stood.
void replay_log (log_reader &log, int in_fd, int out_fd);

#endif
