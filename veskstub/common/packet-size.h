// The size of every packet buffer, shared by the framing layer, the
// dispatcher and the register cache (whose hex text must fit a packet).
#ifndef VESKSTUB_PACKET_SIZE_H
#define VESKSTUB_PACKET_SIZE_H

// A received body holds at most PBUFSIZ bytes; a buffer handed to getpkt,
// and the reply buffer, hold PBUFSIZ + 1 (the NUL).  The advertised
// PacketSize is PBUFSIZ - 1.
#define PBUFSIZ 18432

#endif
