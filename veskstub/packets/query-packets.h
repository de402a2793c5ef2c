// The query ("q") and set ("Q") packets: feature negotiation, thread
// listing, monitor commands and the settings the debugger changes.  The
// packet dispatcher hands every "q" and "Q" packet here; the reply is
// written over the packet.
#ifndef VESKSTUB_QUERY_PACKETS_H
#define VESKSTUB_QUERY_PACKETS_H

// *NEW_PACKET_LEN gets the reply length when the reply may hold NUL bytes.
void handle_query (char *own_buf, int packet_len, int *new_packet_len);
void handle_general_set (char *own_buf);

#endif
