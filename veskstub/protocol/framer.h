// The framing layer: "$body#xx" packets over a byte stream, with
// acknowledgements, run-length compression and "%" notifications.  It
// reads through a read-ahead buffer of its own and reacts to interrupt
// bytes between packets; it does not interpret packets, nor escape or
// unescape them (the codecs do).  The debugger connection makes one for
// each connected debugger; tests and fuzz targets drive one in memory.
#ifndef VESKSTUB_FRAMER_H
#define VESKSTUB_FRAMER_H

#include <memory>
#include <vector>

#include "veskstub/common/packet-size.h"
#include "veskstub/protocol/byte-stream.h"
#include "veskstub/protocol/interrupt.h"

// What one read of the stream may bring into the read-ahead buffer: room
// for most of a largest packet, so that a big "M" or "X" arrives in a
// couple of reads rather than eighteen.
constexpr int READAHEAD_SIZE = 16384;

class framer
{
public:
  // LISTENER hears of the interrupt bytes read between packets.
  framer (byte_source &in, byte_sink &out, interrupt_listener &listener);

  framer (const framer &) = delete;
  framer &operator= (const framer &) = delete;

  // Send BUF (NUL-terminated, or COUNT bytes) as a packet and wait for its
  // acknowledgement.  1 on success, -1 when the stream failed.
  int putpkt (const char *buf);
  int putpkt_counted (const char *buf, int count);
  // Send a "%" notification; never acknowledged.
  int putpkt_notification (const char *buf);
  // Read one packet into BUF (PBUFSIZ + 1 bytes), acknowledging it.
  // Returns the body length, or -1 when the stream failed.
  int getpkt (char *buf);

  // Bytes read from the stream and not consumed yet: the stream will not
  // report them as readable again.
  int buffered () const { return m_count; }

  // Once "QStartNoAckMode" is accepted, frames are neither acknowledged nor
  // awaited.  A framer starts with acknowledgements, as each debugger's
  // connection does.
  void set_noack_mode (bool on) { m_noack_mode = on; }
  bool noack_mode () const { return m_noack_mode; }

private:
  enum class frame_result
  {
    ok,
    connection_failed,
    bad_checksum,
    too_long,
  };

  // Next byte of the stream as 0..255, or -1 on end of file or error.
  int readchar ();
  int send_frame (const char *buf, int count, bool is_notif);
  int putpkt_1 (const char *buf, int count, bool is_notif);
  int receive_packet (char *buf);
  frame_result read_frame (char *buf, int *len, int *sent,
			   unsigned char *csum);
  bool fill_readahead ();
  bool send_ack (char ack);

  byte_source &m_in;
  byte_sink &m_out;
  interrupt_listener &m_listener;
  bool m_noack_mode = false;
  std::unique_ptr<unsigned char[]> m_readahead;
  int m_count = 0;
  int m_pos = 0;
  // The frame being sent, kept from packet to packet.
  std::vector<char> m_frame;
};

#endif
