// Transfer objects ("qXfer:"): named documents and data blocks that the
// debugger reads, and a few it writes, one window at a time.  The query
// table hands every "qXfer:" packet here; the objects live in their own
// table in xfer-packets.cc.
#ifndef VESKSTUB_XFER_PACKETS_H
#define VESKSTUB_XFER_PACKETS_H

#include "veskstub/packets/packet-handlers.h"

// Serves "qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH" and
// "qXfer:OBJECT:write:ANNEX:OFFSET:DATA".  Objects, operations and writes
// that are not supported get the empty reply; malformed packets and failed
// reads "E01".
void handle_qXfer (packet_context &pkt);

#endif
