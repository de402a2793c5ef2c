// The debugger's connection as the packet handlers and the session loop
// reach it: the server's debugger_connection, which its owner names here
// for as long as it serves it, and the session loop's stop flag, which the
// dispatcher raises when the connection is gone or an exit was requested.
#ifndef VESKSTUB_DEBUGGER_LINK_H
#define VESKSTUB_DEBUGGER_LINK_H

class debugger_connection;

// CONN, or none, is the connection being served.
void set_served_connection (debugger_connection *conn);
debugger_connection *served_connection ();

// The served connection's packet operations (see framer.h); without one
// they fail as on a closed descriptor.
int putpkt (const char *buf);
int putpkt_counted (const char *buf, int count);
int putpkt_notification (const char *buf);
int getpkt (char *buf);

// Ends the connection after a failed read, or once the last reply went.
void connection_close ();
bool connection_is_up ();
// The connection is the server's standard input and output, which a
// started program must then not share.
bool connection_is_stdio ();
// Acknowledgements off for the rest of the served connection (or on
// again); each debugger's connection starts with them on.
void set_noack_mode (bool on);
bool noack_mode ();

// Ends the serving of the current connection once the running handler
// returns.
void request_event_loop_stop ();
bool event_loop_stop_requested ();
void clear_event_loop_stop ();

#endif
