// Host file I/O: the "vFile:" packets with which the debugger opens, reads
// and writes files on the target machine, in the server's own file system
// or, after "vFile:setfs:", in another process's mount namespace (through
// the target).  The "v" packet dispatcher hands them over.
#ifndef VESKSTUB_HOSTIO_H
#define VESKSTUB_HOSTIO_H

// Serves the "vFile:" packet in OWN_BUF (PACKET_LEN bytes), writing the
// reply over it; *NEW_PACKET_LEN gets the reply length when it may hold NUL
// bytes.  Returns false when the packet is not one it knows.  Never raises:
// every failure is an "F-1," reply.
bool handle_vFile (char *own_buf, int packet_len, int *new_packet_len);

// A new debugger starts in the server's own file system.  The descriptors
// an earlier debugger opened stay open and listed.
void reset_file_io_for_new_debugger ();

#endif
