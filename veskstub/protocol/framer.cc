// Packet framing and acknowledgement.
#include "veskstub/protocol/framer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "vesklib/protocol-encoding.h"
#include "veskstub/common/debug.h"

namespace {

void
debug_frame (const char *fmt, const char *text)
{
  if (debug_config ().remote_debug)
    {
      debug_printf (fmt, text);
      debug_flush_output ();
    }
}

// "$" or "%", the compressed body, "#" and the checksum, NUL-terminated
// for debug output.  Returns the frame length.
int
build_frame (std::vector<char> &frame, const char *body, int count,
	     char start)
{
  // Compression never grows the body: room for it and "$", "#", two
  // digits and the NUL.
  if (frame.size () < (size_t) count + 5)
    frame.resize (count + 5);
  frame[0] = start;
  size_t n = remote_compress (body, count, frame.data () + 1);
  unsigned char csum = remote_checksum (frame.data () + 1, n);
  char *p = frame.data () + 1 + n;
  *p++ = '#';
  p = pack_hex_byte (p, csum);
  *p = '\0';
  return p - frame.data ();
}

} // namespace

framer::framer (byte_source &in, byte_sink &out,
		interrupt_listener &listener)
  : m_in (in), m_out (out), m_listener (listener),
    m_readahead (new unsigned char[READAHEAD_SIZE])
{
}

int
framer::send_frame (const char *buf, int count, bool is_notif)
{
  int len = build_frame (m_frame, buf, count, is_notif ? '%' : '$');

  for (;;)
    {
      bool written = m_out.write (m_frame.data (), len) == len;
      if (!written)
	perror ("putpkt(write)");
      // On disk before the wait for the acknowledgement, which may be long.
      m_out.flush ();
      if (!written)
	return -1;

      if (m_noack_mode || is_notif)
	{
	  debug_frame (is_notif ? "putpkt (\"%s\"); [notif]\n"
				: "putpkt (\"%s\"); [noack mode]\n",
		       m_frame.data ());
	  return 1;
	}

      debug_frame ("putpkt (\"%s\"); [looking for ack]\n", m_frame.data ());
      int c = readchar ();
      if (c < 0)
	return -1;
      if (debug_config ().remote_debug)
	{
	  debug_printf ("[received '%c' (0x%x)]\n", c, c);
	  debug_flush_output ();
	}
      if (c == '\003')
	m_listener.interrupt (true);
      if (c == '+')
	return 1;
      // "-", an interrupt byte or noise: send the frame again.
    }
}

// Refills the empty read-ahead buffer; false on end of file or error,
// with the buffer left empty.
bool
framer::fill_readahead ()
{
  int n = m_in.read (m_readahead.get (), READAHEAD_SIZE);
  if (n <= 0)
    {
      if (n == 0)
	{
	  if (debug_config ().remote_debug)
	    debug_printf ("readchar: Got EOF\n");
	}
      else
	perror ("readchar");
      m_count = 0;
      return false;
    }
  m_count = n;
  m_pos = 0;
  return true;
}

int
framer::readchar ()
{
  if (m_count <= 0 && !fill_readahead ())
    return -1;

  int c = m_readahead[m_pos++];
  m_count--;
  return c;
}

// Skip to "$", then read the body (at most PBUFSIZ bytes stored) and its
// checksum.  *LEN gets the stored length; *SENT the checksum the frame
// carries, or -1 when its digits are not hexadecimal.
framer::frame_result
framer::read_frame (char *buf, int *len, int *sent, unsigned char *csum)
{
  int c;
  while ((c = readchar ()) != '$')
    {
      if (c < 0)
	return frame_result::connection_failed;
      if (c == '\003')
	m_listener.interrupt (false);
      else if (debug_config ().remote_debug)
	{
	  debug_printf ("[getpkt: discarding char '%c']\n", c);
	  debug_flush_output ();
	}
    }

  // Bytes past the buffer are counted in the checksum but not stored, so
  // that the frame is consumed whole and the connection stays in sync.
  // The body is taken a buffered span at a time: what lies before the
  // "#" is summed and copied in one go.
  int n = 0;
  bool too_long = false;
  unsigned char sum = 0;
  for (bool at_end = false; !at_end;)
    {
      if (m_count <= 0 && !fill_readahead ())
	return frame_result::connection_failed;
      const char *span
	= reinterpret_cast<const char *> (m_readahead.get () + m_pos);
      const char *hash
	= static_cast<const char *> (memchr (span, '#', m_count));
      at_end = hash != nullptr;
      int len = at_end ? hash - span : m_count;
      sum += remote_checksum (span, len);
      int stored = std::min (len, PBUFSIZ - n);
      memcpy (buf + n, span, stored);
      n += stored;
      too_long |= stored < len;
      m_pos += len + at_end;
      m_count -= len + at_end;
    }
  buf[n] = '\0';

  int hi = readchar ();
  if (hi < 0)
    return frame_result::connection_failed;
  int lo = readchar ();
  if (lo < 0)
    return frame_result::connection_failed;
  // Digits that are not hex are a damaged checksum like any other: the
  // debugger is asked to send the frame again rather than left waiting.
  *sent = isxdigit (hi) && isxdigit (lo) ? (fromhex (hi) << 4) + fromhex (lo)
					  : -1;
  *csum = sum;
  *len = n;
  if (*sent != sum && !m_noack_mode)
    return frame_result::bad_checksum;
  return too_long ? frame_result::too_long : frame_result::ok;
}

bool
framer::send_ack (char ack)
{
  return m_out.write (&ack, 1) == 1;
}

// Every packet is in the record before the framing layer returns it or
// its outcome, so that a crash in a handler loses nothing exchanged.
int
framer::putpkt_1 (const char *buf, int count, bool is_notif)
{
  int result = send_frame (buf, count, is_notif);
  m_out.flush ();
  return result;
}

int
framer::receive_packet (char *buf)
{
  for (;;)
    {
      int len;
      int sent;
      unsigned char csum;
      frame_result r = read_frame (buf, &len, &sent, &csum);
      if (r == frame_result::connection_failed)
	return -1;

      if (r == frame_result::bad_checksum)
	{
	  if (sent < 0)
	    fprintf (stderr, "Bad checksum, sentsum not hex, csum=0x%x, "
		     "buf=%s\n", csum, buf);
	  else
	    fprintf (stderr, "Bad checksum, sentsum=0x%x, csum=0x%x, buf=%s\n",
		     sent, csum, buf);
	  if (!send_ack ('-'))
	    return -1;
	  continue;
	}

      if (sent < 0)
	fprintf (stderr, "Bad checksum, sentsum not hex, csum=0x%x, buf=%s "
		 "[no-ack-mode, Bad medium?]\n", csum, buf);
      else if (sent != csum)
	fprintf (stderr, "Bad checksum, sentsum=0x%x, csum=0x%x, buf=%s "
		 "[no-ack-mode, Bad medium?]\n", sent, csum, buf);

      if (!m_noack_mode)
	{
	  debug_frame ("getpkt (\"%s\");  [sending ack] \n", buf);
	  if (!send_ack ('+'))
	    return -1;
	  debug_frame ("%s", "[sent ack]\n");
	}
      else
	debug_frame ("getpkt (\"%s\");  [no ack sent] \n", buf);

      if (r == frame_result::too_long)
	{
	  // The frame arrived whole but does not fit: answer it with an
	  // error so that the debugger sees the refusal and its next packet
	  // is read in step.
	  fprintf (stderr, "Packet too long: the body exceeds %d bytes; "
		   "refused\n", PBUFSIZ);
	  if (putpkt ("E01") < 0)
	    return -1;
	  continue;
	}

      // A resume packet may be followed at once by an interrupt byte; it
      // must not wait until the next packet is read.
      while (m_count > 0 && m_readahead[m_pos] == '\003')
	{
	  m_pos++;
	  m_count--;
	  m_listener.interrupt (false);
	}
      return len;
    }
}

int
framer::putpkt_counted (const char *buf, int count)
{
  return putpkt_1 (buf, count, false);
}

int
framer::putpkt (const char *buf)
{
  return putpkt_1 (buf, strlen (buf), false);
}

int
framer::putpkt_notification (const char *buf)
{
  return putpkt_1 (buf, strlen (buf), true);
}

int
framer::getpkt (char *buf)
{
  int result = receive_packet (buf);
  m_out.flush ();
  return result;
}
