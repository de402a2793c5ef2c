// Symbol look-up, instruction relocation and console output against a
// scripted debugger.
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <string>

#include "fake-target.h"
#include "veskstub/model/debugger-exchange.h"

namespace
{

// Answers each packet the server sends with the next scripted packet, and
// records what was sent.
class scripted_debugger : public debugger_channel
{
public:
  // Answers are used front first, one per getpkt.
  std::deque<std::string> answers;
  std::vector<std::string> sent;
  // One byte beyond PBUFSIZ leaves room for the terminating NUL.
  std::vector<char> buffer = std::vector<char> (PBUFSIZ + 1);

  int putpkt (const char *body) override
  {
    sent.push_back (body);
    return 1;
  }
  int putpkt_counted (const char *body, int count) override
  {
    sent.push_back (std::string (body, count));
    return 1;
  }
  // An empty script returns -1, which acts as a transport failure; otherwise the answer is copied
  // with its NUL and its length is returned.
  int getpkt (char *buf) override
  {
    if (answers.empty ())
      return -1;
    std::string next = answers.front ();
    answers.pop_front ();
    memcpy (buf, next.c_str (), next.size () + 1);
    return (int) next.size ();
  }
  char *reply_buffer () override { return buffer.data (); }
  // Whatever this writes is what the server sends back, so "vOK" shows up in sent.
  int handle_v_packet (char *packet, int) override
  {
    strcpy (packet, "vOK");
    return -1;
  }
  // Memory requests served during an exchange read the fixture's fake target, so the bytes poked
  // at 0x1000 are visible.
  inferior_memory &memory () override { return debugger_memory (); }
};

class Exchange : public ::testing::Test
{
protected:
  void SetUp () override
  {
    fx.target.add_fake_process (10);
    fx.target.add_fake_thread (ptid_t (10, 10));
    fx.target.poke (0x1000, { 0xde, 0xad });
    set_debugger_channel (&debugger);
  }
  // Removing the channel keeps later tests from reaching this fixture's debugger once it is
  // destroyed.
  void TearDown () override { set_debugger_channel (nullptr); }

  fake_target_fixture fx;
  scripted_debugger debugger;
};

// While it waits for the qSymbol answer, the server serves the debugger's own requests in order.
// It answers m1000,2 with the poked bytes and the unmapped m9000 with E01, and vCont? goes through
// handle_v_packet. The last answer carries the address 0x4010.
TEST_F(Exchange, SymbolFoundIsCachedAndServedFromTheCache)
{
  debugger.answers = { "m1000,2", "m9000,2", "vCont?", "qSymbol:4010:6d61696e" };
  CORE_ADDR addr = 0;
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), 1);
  EXPECT_EQ (addr, 0x4010u);
  EXPECT_EQ (debugger.sent, (std::vector<std::string>
			     { "qSymbol:6d61696e", "dead", "E01", "vOK" }));

  // Asked again with a last argument of 0, the lookup is served from the cache and sends no
  // packet; the sent list stays at four.
  addr = 0;
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 0), 1);
  EXPECT_EQ (addr, 0x4010u);
  EXPECT_EQ (debugger.sent.size (), 4u);
  CORE_ADDR found;
  EXPECT_EQ (find_minimal_symbol_address ("main", &found, nullptr), 0);
  EXPECT_EQ (found, 0x4010u);
}

// A qSymbol answer with an empty address means unknown. It is not cached, so each call with 1 asks
// again, while a call with 0 sends nothing and returns 0.
TEST_F(Exchange, UnknownSymbolIsNotCachedAndAskedAgain)
{
  debugger.answers = { "qSymbol::6d61696e", "qSymbol::6d61696e" };
  CORE_ADDR addr = 0;
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), 0);
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), 0);
  EXPECT_EQ (debugger.sent.size (), 2u);
  EXPECT_EQ (look_up_symbol_via_debugger ("other", &addr, 0), 0);
  EXPECT_EQ (debugger.sent.size (), 2u);
}

// An answer that is not qSymbol gives -1 and a warning, and the reply buffer keeps the text. With
// no script left, getpkt's -1 also gives -1.
TEST_F(Exchange, MalformedAnswersAndTransportFailures)
{
  CORE_ADDR addr = 0;
  debugger.answers = { "OK" };
  testing::internal::CaptureStderr ();
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), -1);
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Malformed response to qSymbol, ignoring: OK\n");
  EXPECT_STREQ (debugger.reply_buffer (), "OK");
  debugger.answers.clear ();
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), -1);
}

// The M write succeeds and the escaped X write stores one byte. The X packet claiming nine bytes
// but carrying one is refused with E01, and m2000,3 reads back all three stored bytes. The final
// qRelocInsn:8 moves the destination 0x2000 + 8 = 0x2008.
TEST_F(Exchange, RelocationServesMemoryAndAdvancesTheDestination)
{
  debugger.answers = { "M2000,2:0102", "X2002,1:}]", "X2002,9:a", "m2000,3",
		       "qRelocInsn:8" };
  CORE_ADDR to = 0x2000;
  EXPECT_EQ (relocate_via_debugger (&to, 0x1000), 0);
  EXPECT_EQ (to, 0x2008u);
  EXPECT_EQ (debugger.sent, (std::vector<std::string>
			     { "qRelocInsn:1000;2000", "OK", "OK", "E01",
			       "01027d" }));
}

// An error reply and a malformed one both return -1 with a warning each, and the destination keeps
// its value.
TEST_F(Exchange, RelocationErrors)
{
  CORE_ADDR to = 0x2000;
  debugger.answers = { "E02" };
  testing::internal::CaptureStderr ();
  EXPECT_EQ (relocate_via_debugger (&to, 0x1000), -1);
  debugger.answers = { "OK" };
  EXPECT_EQ (relocate_via_debugger (&to, 0x1000), -1);
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: An error occurred while relocating an instruction: E02\n"
	     "veskstub: Malformed response to qRelocInsn, ignoring: OK\n");
  EXPECT_EQ (to, 0x2000u);
}

// The text goes out as "O" followed by its bytes in hex, and the send leaves errno as the caller
// set it.
TEST_F(Exchange, ConsoleOutputIsHexEncodedAndKeepsErrno)
{
  errno = EAGAIN;
  send_console_output ("hi\n");
  EXPECT_EQ (errno, EAGAIN);
  EXPECT_EQ (debugger.sent, std::vector<std::string> { "O68690a" });
}

} // namespace
