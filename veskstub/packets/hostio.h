// Host file I/O: the "vFile:" packets with which the debugger opens, reads
// and writes files on the target machine, in the server's own file system
// or, after "vFile:setfs:", in another process's mount namespace (through
// the target).  They are entries of the "v" packet table.
#ifndef VESKSTUB_HOSTIO_H
#define VESKSTUB_HOSTIO_H

#include "veskstub/packets/packet-handlers.h"

// The "vFile:" packets, each served in place with its reply (counted when
// it holds data).  They never raise: every failure is an "F-1," reply.
void handle_vFile_open (packet_context &pkt);
void handle_vFile_pread (packet_context &pkt);
void handle_vFile_pwrite (packet_context &pkt);
void handle_vFile_fstat (packet_context &pkt);
void handle_vFile_close (packet_context &pkt);
void handle_vFile_unlink (packet_context &pkt);
void handle_vFile_readlink (packet_context &pkt);
void handle_vFile_setfs (packet_context &pkt);

// A new debugger starts in the server's own file system.  The descriptors
// an earlier debugger opened stay open and listed.
void reset_file_io_for_new_debugger ();

#endif
