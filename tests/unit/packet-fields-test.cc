// Memory-packet field decoders.
#include <cstring>
#include <gtest/gtest.h>

#include "vesklib/common-exceptions.h"
#include "veskstub/codecs/packet-fields.h"

namespace
{

std::string
error_of (void (*fn) ())
{
  try
    {
      fn ();
    }
  catch (const vesk_exception_error &ex)
    {
      return ex.what ();
    }
  return "(no error)";
}

TEST(PacketFields, AddressAndLength)
{
  CORE_ADDR addr;
  unsigned int len;
  decode_m_packet ("FfFF0000aBcD,10", &addr, &len);
  EXPECT_EQ (addr, 0xffff0000abcdu);
  EXPECT_EQ (len, 0x10u);

  const char *rest = decode_m_packet_params ("400,4:rest", &addr, &len, ':');
  EXPECT_EQ (addr, 0x400u);
  EXPECT_EQ (len, 4u);
  EXPECT_STREQ (rest, "rest");
}

TEST(PacketFields, MalformedFieldsAreErrors)
{
  EXPECT_EQ (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("12g4,4", &a, &l); }),
	     "Invalid hex digit 103");
  EXPECT_NE (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("1234", &a, &l); }),
	     "(no error)");
  EXPECT_NE (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("1,1ffffffff", &a, &l); }),
	     "(no error)");
}

TEST(PacketFields, HexData)
{
  CORE_ADDR addr;
  unsigned int len;
  vesk_byte buf[4] = {};
  decode_M_packet ("10,3:a1B2c3", &addr, &len, buf, sizeof buf);
  EXPECT_EQ (len, 3u);
  EXPECT_EQ (buf[0], 0xa1);
  EXPECT_EQ (buf[2], 0xc3);
  EXPECT_EQ (buf[3], 0);

  EXPECT_THROW (decode_M_packet ("10,5:0011223344", &addr, &len, buf, sizeof buf),
		vesk_exception_error);
  EXPECT_THROW (decode_M_packet ("10,3:a1b2", &addr, &len, buf, sizeof buf),
		vesk_exception_error);
}

TEST(PacketFields, EscapedBinaryData)
{
  CORE_ADDR addr;
  unsigned int len;
  vesk_byte buf[8] = {};
  // "}" followed by "]" stands for "}".
  const char packet[] = "20,3:a}]\0";
  EXPECT_EQ (decode_X_packet (packet, sizeof packet - 1, &addr, &len, buf, sizeof buf), 0);
  EXPECT_EQ (addr, 0x20u);
  EXPECT_EQ (std::string ((char *) buf, 3), std::string ("a}\0", 3));
  EXPECT_EQ (decode_X_packet (packet, sizeof packet - 2, &addr, &len, buf, sizeof buf), -1);
  EXPECT_THROW (decode_X_packet ("20,9:abc", 8, &addr, &len, buf, sizeof buf),
		vesk_exception_error);
}

TEST(PacketFields, TransferWriteAndSearch)
{
  CORE_ADDR offset;
  std::vector<vesk_byte> data;
  const char xfer[] = "1a:x}\x03y";
  decode_xfer_write (xfer, sizeof xfer - 1, &offset, &data);
  EXPECT_EQ (offset, 0x1au);
  EXPECT_EQ (data, (std::vector<vesk_byte> { 'x', '#', 'y' }));

  CORE_ADDR start, space;
  const char search[] = "1000;200;ab}\x04";
  decode_search_memory_packet (search, sizeof search - 1, &start, &space, &data);
  EXPECT_EQ (start, 0x1000u);
  EXPECT_EQ (space, 0x200u);
  EXPECT_EQ (data, (std::vector<vesk_byte> { 'a', 'b', '$' }));
}

TEST(PacketFields, PlainAddresses)
{
  CORE_ADDR addr;
  decode_address (&addr, "12345678", 4);
  EXPECT_EQ (addr, 0x1234u);
  const char *rest = decode_address_to_semicolon (&addr, "dead;beef");
  EXPECT_EQ (addr, 0xdeadu);
  EXPECT_STREQ (rest, "beef");
  rest = decode_address_to_semicolon (&addr, "beef");
  EXPECT_EQ (addr, 0xbeefu);
  EXPECT_STREQ (rest, "");
}

} // namespace
