// Memory-packet field decoders.
#include <cstring>
#include <gtest/gtest.h>

#include "fake-target.h"
#include "unit/error-text.h"
#include "unit/packet-session.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/codecs/packet-fields.h"
#include "veskstub/common/run-state.h"

namespace
{


TEST(PacketFields, AddressAndLength)
{
  CORE_ADDR addr;
  unsigned int len;
  // Hex digits are read in either case; the length 10 is hex, giving 16.
  decode_m_packet ("FfFF0000aBcD,10", &addr, &len);
  EXPECT_EQ (addr, 0xffff0000abcdu);
  EXPECT_EQ (len, 0x10u);

  // The separator is passed in, and the returned pointer is just after it.
  const char *rest = decode_m_packet_params ("400,4:rest", &addr, &len, ':');
  EXPECT_EQ (addr, 0x400u);
  EXPECT_EQ (len, 4u);
  EXPECT_STREQ (rest, "rest");
}

TEST(PacketFields, MalformedFieldsAreErrors)
{
  // The message gives the bad character's code in decimal: "g" is 103.
  EXPECT_EQ (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("12g4,4", &a, &l); }),
	     "Invalid hex digit 103");
  // Only that these fail is checked, not their text: one has no comma, and the other's length
  // "1ffffffff" needs 33 bits.
  EXPECT_NE (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("1234", &a, &l); }),
	     "<no error>");
  EXPECT_NE (error_of ([] { CORE_ADDR a; unsigned l; decode_m_packet ("1,1ffffffff", &a, &l); }),
	     "<no error>");
}

TEST(PacketFields, HexData)
{
  CORE_ADDR addr;
  unsigned int len;
  vesk_byte buf[4] = {};
  // Three bytes are decoded, and buf[3] keeps its zero.
  decode_M_packet ("10,3:a1B2c3", &addr, &len, buf, sizeof buf);
  EXPECT_EQ (len, 3u);
  EXPECT_EQ (buf[0], 0xa1);
  EXPECT_EQ (buf[2], 0xc3);
  EXPECT_EQ (buf[3], 0);

  // A length of 5 overflows the 4-byte buffer, and a length of 3 with only two bytes of data is
  // also refused.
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
  // The size minus 1 keeps the literal's explicit NUL as the third data byte. That byte is "a",
  // then "}" from the escape, then NUL.
  EXPECT_EQ (decode_X_packet (packet, sizeof packet - 1, &addr, &len, buf, sizeof buf), 0);
  EXPECT_EQ (addr, 0x20u);
  EXPECT_EQ (std::string ((char *) buf, 3), std::string ("a}\0", 3));
  // Without the NUL only two bytes remain for a length of 3, and the call returns -1.
  EXPECT_EQ (decode_X_packet (packet, sizeof packet - 2, &addr, &len, buf, sizeof buf), -1);
  // The declared length of 9 is also larger than the 8-byte buffer, and this call throws instead
  // of returning -1.
  EXPECT_THROW (decode_X_packet ("20,9:abc", 8, &addr, &len, buf, sizeof buf),
		vesk_exception_error);
}

TEST(PacketFields, TransferWriteAndSearch)
{
  CORE_ADDR offset;
  std::vector<vesk_byte> data;
  const char xfer[] = "1a:x}\x03y";
  // After "}" the next byte is XORed with 0x20: 0x03 becomes 0x23, "#". The offset 1a is 26.
  decode_xfer_write (xfer, sizeof xfer - 1, &offset, &data);
  EXPECT_EQ (offset, 0x1au);
  EXPECT_EQ (data, (std::vector<vesk_byte> { 'x', '#', 'y' }));

  CORE_ADDR start, space;
  const char search[] = "1000;200;ab}\x04";
  // The start and length are hex up to each ";"; the escaped 0x04 becomes 0x24, "$".
  decode_search_memory_packet (search, sizeof search - 1, &start, &space, &data);
  EXPECT_EQ (start, 0x1000u);
  EXPECT_EQ (space, 0x200u);
  EXPECT_EQ (data, (std::vector<vesk_byte> { 'a', 'b', '$' }));
}

TEST(PacketFields, PlainAddresses)
{
  CORE_ADDR addr;
  // Only the first 4 characters are read, so "5678" is ignored.
  decode_address (&addr, "12345678", 4);
  EXPECT_EQ (addr, 0x1234u);
  const char *rest = decode_address_to_semicolon (&addr, "dead;beef");
  EXPECT_EQ (addr, 0xdeadu);
  EXPECT_STREQ (rest, "beef");
  // Without a ";" the whole text is the address, and the returned tail is empty.
  rest = decode_address_to_semicolon (&addr, "beef");
  EXPECT_EQ (addr, 0xbeefu);
  EXPECT_STREQ (rest, "");
}

const char TOO_LARGE[] = "Hex number too large: more than 64 bits";

// Every decoder refuses a number beyond 64 bits instead of keeping its last
// 16 digits; leading zeros do not count.
TEST(PacketFields, NumbersBeyond64BitsAreRefused)
{
  struct
  {
    const char *name;
    // Each lambda captures nothing, so it converts to a plain function pointer.
    void (*decode) ();
  } cases[] = {
    { "m address", [] { CORE_ADDR a; unsigned l; decode_m_packet ("10000000000001000,4", &a, &l); } },
    { "m length", [] { CORE_ADDR a; unsigned l; decode_m_packet ("1000,100000000000000004", &a, &l); } },
    { "M address", [] { CORE_ADDR a; unsigned l; vesk_byte b[2];
			decode_M_packet ("10000000000001000,1:aa", &a, &l, b, sizeof b); } },
    { "transfer offset", [] { CORE_ADDR o; std::vector<vesk_byte> d;
			      // The lengths passed, 19 and 21, cover each whole string.
			      decode_xfer_write ("10000000000000000:x", 19, &o, &d); } },
    { "search start", [] { CORE_ADDR s, l; std::vector<vesk_byte> d;
			   decode_search_memory_packet ("10000000000001000;4;a", 21, &s, &l, &d); } },
    { "plain address", [] { CORE_ADDR a; decode_address (&a, "10000000000001000", 17); } },
    { "address to ';'", [] { CORE_ADDR a; decode_address_to_semicolon (&a, "10000000000001000;"); } },
  };
  for (const auto &c : cases)
    EXPECT_EQ (error_of (c.decode), TOO_LARGE) << c.name;

  CORE_ADDR addr;
  unsigned int len;
  // Twenty-five digits, but only the significant ones count, giving 0x1000 and 4.
  decode_m_packet ("0000000000000000000001000,00000000000000000004", &addr, &len);
  EXPECT_EQ (addr, 0x1000u);
  EXPECT_EQ (len, 4u);
  // Sixteen "f" digits are the largest number accepted: every bit is set.
  decode_address (&addr, "ffffffffffffffff", 16);
  EXPECT_EQ (addr, ~(CORE_ADDR) 0);
}

// The same bound through the real connection and dispatcher: each refused
// packet gets "E01", touches nothing, and the session goes on.
class OversizedNumbers : public testing::Test
{
protected:
  void SetUp () override
  {
    // The dispatcher's memory buffer in the shared run state must exist before any packet is
    // served.
    run_state ().mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
    fx.target.add_fake_process (PID);
    fx.target.add_fake_thread (THREAD);
    // The general thread is set so that "Z0" and "z0" have a thread to act on.
    debugger.general_thread = THREAD;
    current_thread = find_thread_ptid (THREAD);
    fx.target.poke (0x1000, { 0x11, 0x22, 0x33, 0x44 });
  }

  static constexpr int PID = 0x10;
  const ptid_t THREAD { PID, PID };
  fake_target_fixture fx;
  debugger_session debugger;
  // Members are built in declaration order, so the debugger exists before the session that is
  // given it.
  packet_session session { debugger };
};

TEST_F(OversizedNumbers, AreAnsweredE01AndServingGoesOn)
{
  struct
  {
    const char *name;
    std::string packet;
    std::string reply;
  } cases[] = {
    { "read at 2^64 + 0x1000", "m10000000000001000,4", "E01" },
    { "read length beyond 64 bits", "m1000,100000000000000004", "E01" },
    { "leading zeros are no overflow", "m00000000000000000001000,4", "11223344" },
    { "hex write at 2^64 + 0x1000", "M10000000000001000,2:aabb", "E01" },
    { "binary write at 2^64 + 0x1000", "X10000000000001000,1:z", "E01" },
    { "breakpoint at 2^64 + 0x1000", "Z0,10000000000001000,4", "E01" },
    { "removal at 2^64 + 0x1000", "z0,10000000000001000,4", "E01" },
    { "memory unchanged, session in step", "m1000,4", "11223344" },
  };
  testing::internal::CaptureStderr ();
  for (const auto &c : cases)
    EXPECT_EQ (session.reply (c.packet), c.reply) << c.name;
  std::string err = testing::internal::GetCapturedStderr ();
  // The refusals print the same too-large message to stderr, prefixed with "veskstub: ".
  EXPECT_NE (err.find (std::string ("veskstub: ") + TOO_LARGE), std::string::npos) << err;
  // The refused writes, and the breakpoint insertion and removal, left the four bytes as poked.
  EXPECT_EQ (fx.target.peek (0x1000, 4), (std::vector<vesk_byte> { 0x11, 0x22, 0x33, 0x44 }));
}

} // namespace
