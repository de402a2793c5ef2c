// Host file I/O: the "vFile:" packets with which the debugger opens, reads
// and writes files on the target machine.  The "v" packet dispatcher hands
// them over.
#ifndef VESKSTUB_HOSTIO_H
#define VESKSTUB_HOSTIO_H

// Serves the "vFile:" packet in OWN_BUF (PACKET_LEN bytes), writing the
// reply over it; *NEW_PACKET_LEN gets the reply length when it may hold NUL
// bytes.  Returns false when the packet is not one it knows.
bool handle_vFile (char *own_buf, int packet_len, int *new_packet_len);

#endif
