// Stop events in non-stop mode: the queue of stop replies that the debugger
// collects with "vStopped", and the answer to "?" in non-stop mode.  The
// "v" packet dispatcher and the "?" handler call these.
#ifndef VESKSTUB_STOP_NOTIFICATIONS_H
#define VESKSTUB_STOP_NOTIFICATIONS_H

// Serves "vStopped" in OWN_BUF; false when the packet is something else.
bool handle_vStopped (char *own_buf, int packet_len);
// The reply to "?" in non-stop mode: the first queued stop, or "OK".
void handle_status_non_stop (char *own_buf);

#endif
