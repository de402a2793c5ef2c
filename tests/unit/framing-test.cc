// Packet framing, driven in memory through the framer's byte source and
// sink; and the connection around it over a real TCP connection on the
// loopback address, driven through the event loop in this process.  The
// client pre-sends the acknowledgements it will owe, so that nothing
// blocks in a single thread.
#include <arpa/inet.h>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "memory-stream.h"
#include "unit/error-text.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/filestuff.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/common/options.h"
#include "veskstub/model/target.h"
#include "veskstub/protocol/debugger-connection.h"
#include "veskstub/protocol/framer.h"
#include "veskstub/protocol/interrupt.h"
#include "veskstub/protocol/session-record.h"

namespace {

// A target that only counts interrupt requests.
class interrupt_counter : public process_stratum_target
{
public:
  int interrupts = 0;

  void request_interrupt () override { interrupts++; }

  std::optional<first_stop> create_inferior
    (const char *, const std::vector<char *> &) override
  { return std::nullopt; }
  int attach (unsigned long) override { return -1; }
  int kill (process_info *) override { return -1; }
  int detach (process_info *) override { return -1; }
  void mourn (process_info *) override {}
  void join (int) override {}
  bool thread_alive (ptid_t) override { return false; }
  void resume (thread_resume *, size_t) override {}
  ptid_t wait (ptid_t, target_waitstatus *, target_wait_flags) override
  { return null_ptid; }
  void fetch_registers (regcache *, int) override {}
  void store_registers (regcache *, int) override {}
  int read_memory (CORE_ADDR, unsigned char *, int) override { return -1; }
  int write_memory (CORE_ADDR, const unsigned char *, int) override
  { return -1; }
  const unsigned char *sw_breakpoint_from_kind (int, int *) override
  { return nullptr; }
};

std::vector<std::string> received;
char packet_buf[PBUFSIZ + 1];

std::string
frame (const std::string &body)
{
  char sum[3];
  pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
  return "$" + body + "#" + std::string (sum, 2);
}

// What the framing and the connection call upward, as the dispatcher
// answers it: interrupt bytes go to the target, and each packet is served
// by SERIAL_EVENT; its negative result raises STOP_REQUESTED, as the
// session loop's stop flag.
class test_events : public connection_events
{
public:
  void serve_packet () override
  {
    if (serial_event () < 0)
      stop_requested = true;
  }
  void accepted () override {}
  void interrupt (bool) override { the_target->request_interrupt (); }

  std::function<int ()> serial_event;
  bool stop_requested = false;
};

// The framer over memory.
class FramingTest : public testing::Test
{
protected:
  void SetUp () override
  {
    received.clear ();
    events.serial_event = [this] { return answer_empty (); };
  }

  // The stand-in dispatcher: records each packet and answers it empty.
  int answer_empty ()
  {
    int len = getpkt (packet_buf);
    if (len < 0)
      return -1;
    received.emplace_back (packet_buf, len);
    return putpkt ("") < 0 ? -1 : 0;
  }

  int getpkt (char *buf) { return link.getpkt (buf); }
  int putpkt (const char *buf) { return link.putpkt (buf); }
  int putpkt_notification (const char *buf)
  {
    return link.putpkt_notification (buf);
  }
  void set_noack_mode (bool on) { link.set_noack_mode (on); }

  void send (const std::string &bytes) { stream.input += bytes; }

  // Serve packets until COUNT were handled or the input ends.
  void serve (size_t count)
  {
    for (int turns = 0; received.size () < count && turns < 1000; turns++)
      {
	if (serial_event () < 0)
	  break;
      }
  }

  // Everything the server has written so far.
  std::string drain ()
  {
    std::string out = std::move (stream.output);
    stream.output.clear ();
    return out;
  }

  test_events events;
  std::function<int ()> &serial_event = events.serial_event;
  memory_stream stream;
  framer link { stream, stream, events };
};

// The connection over TCP on the loopback address, through the event loop.
class ConnectionTest : public testing::Test
{
protected:
  void SetUp () override
  {
    received.clear ();
    // As at server start-up: SIGIO stays blocked while packets are read.
    interrupt_signal_init ();
    events.serial_event = [this] { return answer_empty (); };
    testing::internal::CaptureStderr ();
    link = std::make_unique<debugger_connection> ("127.0.0.1:0", events);
    link->open ();
    std::string text = testing::internal::GetCapturedStderr ();
    ASSERT_EQ (text.rfind ("Listening on port ", 0), 0u) << text;
    int port = std::stoi (text.substr (18));

    client.reset (socket (AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (connect (client.get (), (sockaddr *) &addr, sizeof addr), 0);
    testing::internal::CaptureStderr ();
    ASSERT_EQ (vesk_do_one_event (), 1);
    accept_text = testing::internal::GetCapturedStderr ();
    ASSERT_TRUE (connection_is_up ());
  }

  void TearDown () override
  {
    link.reset ();
    client.reset ();
  }

  // The stand-in dispatcher: records each packet and answers it empty.
  int answer_empty ()
  {
    int len = getpkt (packet_buf);
    if (len < 0)
      {
	link->close ();
	return -1;
      }
    received.emplace_back (packet_buf, len);
    return putpkt ("") < 0 ? -1 : 0;
  }

  int getpkt (char *buf) { return link->getpkt (buf); }
  int putpkt (const char *buf) { return link->putpkt (buf); }
  int putpkt_notification (const char *buf)
  {
    return link->putpkt_notification (buf);
  }
  bool connection_is_up () { return link->is_up (); }

  void send (const std::string &bytes)
  {
    ASSERT_EQ (write (client.get (), bytes.data (), bytes.size ()),
	       (ssize_t) bytes.size ());
  }

  // Turn the loop until COUNT packets were handled.  A watchdog ends the
  // test program if the server ever blocks waiting for bytes.
  void serve (size_t count)
  {
    alarm (30);
    for (int turns = 0; received.size () < count && turns < 1000; turns++)
      {
	if (vesk_do_one_event () < 0)
	  break;
      }
    alarm (0);
  }

  // Everything the server has written so far.
  std::string drain ()
  {
    std::string out;
    char buf[4096];
    pollfd p = { client.get (), POLLIN, 0 };
    while (poll (&p, 1, 200) > 0)
      {
	ssize_t n = read (client.get (), buf, sizeof buf);
	if (n <= 0)
	  break;
	out.append (buf, n);
      }
    return out;
  }

  test_events events;
  std::function<int ()> &serial_event = events.serial_event;
  bool &stop_requested = events.stop_requested;
  std::unique_ptr<debugger_connection> link;
  scoped_fd client;
  std::string accept_text;
};

// A connection prepared from COMM, and what it tells.
test_events prepare_events;
std::unique_ptr<debugger_connection> prepared;

void
connection_prepare (const char *comm)
{
  prepared.reset ();
  prepared = std::make_unique<debugger_connection> (comm, prepare_events);
}

bool
connection_is_stdio ()
{
  return prepared->is_stdio ();
}

bool
connection_is_reliable ()
{
  return prepared->is_reliable ();
}

} // namespace

TEST_F(ConnectionTest, AcceptReportsThePeer)
{
  EXPECT_EQ (accept_text.rfind ("Remote debugging from host 127.0.0.1, port ", 0), 0u)
    << accept_text;
}

TEST_F(ConnectionTest, TwoPacketsInOneSegmentAreBothAnswered)
{
  // Each acknowledgement of a reply travels with the next packet, as a
  // pipelining debugger sends them.
  send (frame ("qC") + "+" + frame ("?") + "+");
  serve (2);
  EXPECT_EQ (received, (std::vector<std::string> { "qC", "?" }));
  EXPECT_EQ (drain (), "+$#00+$#00");
}

TEST_F(ConnectionTest, PacketBehindAFailingHandlerIsStillServed)
{
  // The first handler raises with the next packet already in the
  // read-ahead buffer; the loop must still come back to it.
  serial_event = [this] {
    int len = getpkt (packet_buf);
    if (len < 0)
      return -1;
    received.emplace_back (packet_buf, len);
    if (received.size () == 1)
      error ("handler failed");
    return putpkt ("") < 0 ? -1 : 0;
  };
  send (frame ("qC") + frame ("?") + "+");
  alarm (30);
  std::string failure;
  for (int turns = 0; received.size () < 2 && turns < 100; turns++)
    {
      try
	{
	  vesk_do_one_event ();
	}
      catch (const vesk_exception_error &ex)
	{
	  failure = ex.what ();
	}
    }
  alarm (0);
  EXPECT_EQ (failure, "handler failed");
  EXPECT_EQ (received, (std::vector<std::string> { "qC", "?" }));
  EXPECT_EQ (drain (), "++$#00");
}

TEST_F(FramingTest, NoiseBeforeTheFrameIsDropped)
{
  send ("+-xyz" + frame ("g") + "+");
  serve (1);
  EXPECT_EQ (received, (std::vector<std::string> { "g" }));
  EXPECT_EQ (drain (), "+$#00");
}

TEST_F(FramingTest, BadChecksumIsRefusedAndTheGoodCopyAccepted)
{
  testing::internal::CaptureStderr ();
  send ("$qC#00" + frame ("qC") + "+");
  serve (1);
  std::string err = testing::internal::GetCapturedStderr ();
  EXPECT_EQ (received, (std::vector<std::string> { "qC" }));
  EXPECT_EQ (drain (), "-+$#00");
  EXPECT_EQ (err, "Bad checksum, sentsum=0x0, csum=0xb4, buf=qC\n");
}

TEST_F(FramingTest, NoAckModeSendsAndAwaitsNoAcknowledgement)
{
  set_noack_mode (true);
  send (frame ("m0,4") + frame ("g"));
  serve (2);
  EXPECT_EQ (received, (std::vector<std::string> { "m0,4", "g" }));
  EXPECT_EQ (drain (), "$#00$#00");
}

TEST_F(FramingTest, NakAndNoiseMakeTheReplyGoAgain)
{
  send (frame ("qC") + "-x+");
  serve (1);
  EXPECT_EQ (drain (), "+$#00$#00$#00");
}

TEST_F(FramingTest, OversizedBodiesAreRefusedInStep)
{
  for (size_t size : { (size_t) PBUFSIZ + 1, (size_t) PBUFSIZ * 7 + 3 })
    {
      received.clear ();
      // The oversized frame is acknowledged and answered "E01"; the next
      // packet is then read normally.
      testing::internal::CaptureStderr ();
      std::string big (size, 'a');
      send (frame (big) + "+" + frame ("qC") + "+");
      serve (1);
      std::string err = testing::internal::GetCapturedStderr ();
      EXPECT_EQ (received, (std::vector<std::string> { "qC" })) << size;
      EXPECT_EQ (drain (), "+" + frame ("E01") + "+$#00") << size;
      EXPECT_NE (err.find ("Packet too long"), std::string::npos) << err;
    }
}

TEST_F(FramingTest, LongestBodyThatFitsIsAccepted)
{
  std::string body (PBUFSIZ, 'b');
  send (frame (body) + "+");
  serve (1);
  ASSERT_EQ (received.size (), 1u);
  EXPECT_EQ (received[0], body);
}

TEST_F(FramingTest, FramesAcrossReadBoundariesKeepTheirBytesAndChecksums)
{
  // Each frame starts an empty read-ahead buffer, and its "#" lands on,
  // before or after the end of what the first read can bring, so that the
  // "#" and each checksum digit fall on either side of a refill.
  set_noack_mode (true);
  for (int shift = -4; shift <= 3; shift++)
    {
      std::string body;
      for (int i = 0; i < READAHEAD_SIZE - 1 + shift; i++)
	body += "0123456789abcdefXM,:"[(i * 7 + shift + 4) % 20];
      received.clear ();
      testing::internal::CaptureStderr ();
      send (frame (body));
      serve (1);
      EXPECT_EQ (testing::internal::GetCapturedStderr (), "") << shift;
      ASSERT_EQ (received.size (), 1u) << shift;
      EXPECT_EQ (received[0], body) << shift;
    }
}

TEST_F(FramingTest, RepliesAreCompressed)
{
  serial_event = [this] {
    if (getpkt (packet_buf) < 0)
      return -1;
    received.emplace_back (packet_buf);
    return putpkt ("0000000000") < 0 ? -1 : 0;
  };
  send (frame ("m0,4") + "+");
  serve (1);
  EXPECT_EQ (drain (), "+" + frame ("0*&"));
}

TEST_F(FramingTest, NotificationsAreNotAcknowledged)
{
  ASSERT_EQ (putpkt_notification ("Stop:T05"), 1);
  EXPECT_EQ (drain (), "%Stop:T05#" + frame ("Stop:T05").substr (10));
}

TEST_F(ConnectionTest, ClientGoneEndsTheConnection)
{
  client.reset ();
  for (int turns = 0; connection_is_up () && turns < 100; turns++)
    vesk_do_one_event ();
  EXPECT_FALSE (connection_is_up ());
  EXPECT_TRUE (stop_requested);
}

TEST(ConnectionPrepare, KindAndErrors)
{
  EXPECT_EQ (error_of ([] { connection_prepare ("tcp:localhost"); }),
	     "tcp:localhost: no port given in the connection address");
  EXPECT_EQ (error_of ([] { connection_prepare ("host.invalid.:1"); })
	     .rfind ("host.invalid.:1: cannot resolve name: ", 0), 0u);

  connection_prepare ("stdio");
  EXPECT_TRUE (connection_is_stdio ());
  EXPECT_EQ (connection_is_reliable (), 1);

  connection_prepare ("/dev/null");
  EXPECT_FALSE (connection_is_stdio ());
  EXPECT_EQ (connection_is_reliable (), 0);
  // The device is opened while preparing, so that a bad path ends the
  // start-up.  A path that is not a character device or FIFO is refused
  // with EINVAL.
  EXPECT_EQ (error_of ([] { connection_prepare ("/proc/self/status"); }),
	     "Could not open remote device: Invalid argument.");
  EXPECT_EQ (error_of ([] { connection_prepare ("/nonexistent/tty"); }),
	     "Could not open remote device: No such file or directory.");
}

TEST(InterruptHandlerText, IsFormattedByHand)
{
  struct
  {
    int count;
    unsigned char c;
    const char *text;
  } cases[] = {
    { 1, 'a', "input_interrupt, count = 1 c = 97 ('a')\n" },
    { 1, ' ', "input_interrupt, count = 1 c = 32 (' ')\n" },
    { 1, '~', "input_interrupt, count = 1 c = 126 ('~')\n" },
    { 1, 0x7f, "input_interrupt, count = 1 c = 127 ('\\x7f')\n" },
    { 1, 0x1f, "input_interrupt, count = 1 c = 31 ('\\x1f')\n" },
    { 1, 0xff, "input_interrupt, count = 1 c = 255 ('\\xff')\n" },
    { -1, 0, "input_interrupt, count = -1 c = 0 ('\\x00')\n" },
    { INT_MIN, 0xab,
      "input_interrupt, count = -2147483648 c = 171 ('\\xab')\n" },
    { INT_MAX, '0', "input_interrupt, count = 2147483647 c = 48 ('0')\n" },
  };
  for (const auto &c : cases)
    {
      input_interrupt_text got = format_input_interrupt (c.count, c.c);
      EXPECT_EQ (std::string (got.text, got.len), c.text);
      EXPECT_EQ (got.text[got.len], '\0');
    }
}

// The SIGIO handler itself, as while a resumed program runs: it takes one
// byte; an interrupt byte reaches the target, any other is dropped with
// the handler's text on standard error.
TEST_F(ConnectionTest, InterruptHandlerTakesOneByteWhileAllowed)
{
  interrupt_counter target;
  process_stratum_target *saved = the_target;
  the_target = &target;

  // Sends BYTE and lets SIGIO in for at most half a second; returns what
  // the handler printed.
  auto deliver = [&] (const std::string &byte) {
    int before = target.interrupts;
    testing::internal::CaptureStderr ();
    send (byte);
    interrupt_signal_allow ();
    for (int turns = 0; turns < 50 && target.interrupts == before; turns++)
      poll (nullptr, 0, 10);
    interrupt_signal_block ();
    return testing::internal::GetCapturedStderr ();
  };
  EXPECT_EQ (deliver ("x"), "input_interrupt, count = 1 c = 120 ('x')\n");
  EXPECT_EQ (target.interrupts, 0);
  EXPECT_EQ (deliver ("\003"), "");
  EXPECT_EQ (target.interrupts, 1);

  // Neither byte is left in the stream.
  send (frame ("qC") + "+");
  serve (1);
  EXPECT_EQ (received, (std::vector<std::string> { "qC" }));
  EXPECT_EQ (drain (), "+$#00");

  the_target = saved;
}

TEST_F(FramingTest, InterruptBytesBetweenAndRightAfterPackets)
{
  interrupt_counter target;
  process_stratum_target *saved = the_target;
  the_target = &target;

  // One interrupt byte before the frame, two right after it in the same
  // read: all three reach the target before the packet is answered.
  send ("\003" + frame ("vCont;c") + "\003\003+");
  serve (1);
  EXPECT_EQ (received, (std::vector<std::string> { "vCont;c" }));
  EXPECT_EQ (target.interrupts, 3);
  EXPECT_EQ (drain (), "+$#00");

  the_target = saved;
}

namespace {

std::string
file_text (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (in), {});
}

// A record being written: its text up to the unused rest of the reserved
// window, which holds zero bytes (the text holds none: they are escaped).
std::string
record_so_far (const std::string &path)
{
  std::string text = file_text (path);
  return text.substr (0, text.find ('\0'));
}

// A fresh path in the test's temporary directory, removed afterwards.
class scratch_path
{
public:
  explicit scratch_path (const char *name)
    : path (testing::TempDir () + "vesk-record-" + std::to_string (getpid ())
	    + "-" + name)
  {
    unlink (path.c_str ());
  }
  ~scratch_path () { unlink (path.c_str ()); }
  scratch_path (const scratch_path &) = delete;
  scratch_path &operator= (const scratch_path &) = delete;

  const std::string path;
};

// The framing cases again, with the server recording the connection.
class RecordedFramingTest : public ConnectionTest
{
protected:
  void SetUp () override
  {
    command_line_options options;
    options.record_file = log.path;
    install_command_line (options);
    the_target = &target;
    ConnectionTest::SetUp ();
  }

  void TearDown () override
  {
    ConnectionTest::TearDown ();
    install_command_line ({});
    the_target = saved_target;
  }

  scratch_path log { "session.log" };
  interrupt_counter target;
  process_stratum_target *saved_target = the_target;
};

} // namespace

// Everything that crossed the connection is in the record, escaped, while
// the connection is still up: the noise and the interrupt byte the server
// read, binary data, its acknowledgement, the reply and a notification.
TEST_F(RecordedFramingTest, ExchangeIsInTheRecordAsSoonAsItHappens)
{
  const std::string body ("X0,6:\0\n\r\\}]\xff", 12);
  std::string packet = frame (body);
  send ("-" + packet + "\003+");
  serve (1);
  ASSERT_EQ (putpkt_notification ("Stop:T05"), 1);
  EXPECT_EQ (drain (), "+$#00" + frame ("Stop:T05").replace (0, 1, "%"));
  EXPECT_EQ (target.interrupts, 1);

  std::string text = record_so_far (log.path);
  EXPECT_EQ (text,
	     "w -$X0,6:\\x00\\n\\r\\\\}]\\xff#" + packet.substr (packet.size () - 2)
	     + "\\x03+\n"
	       "r +\n"
	       "r $#00\n"
	       "r %Stop:T05#" + frame ("Stop:T05").substr (10) + "\n");
  struct stat st;
  ASSERT_EQ (stat (log.path.c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 0777, 0600u);
  // Closed, the file holds the text and nothing after it.
  session_record_connection_closed ();
  EXPECT_EQ (file_text (log.path), text);
}

// The byte the SIGIO handler takes while a program runs comes before the
// packet read after it, and a retransmission is recorded as sent again.
TEST_F(RecordedFramingTest, SignalByteAndRetransmissionKeepTheirPlace)
{
  send ("\003");
  interrupt_signal_allow ();
  for (int turns = 0; turns < 50 && target.interrupts == 0; turns++)
    poll (nullptr, 0, 10);
  interrupt_signal_block ();
  ASSERT_EQ (target.interrupts, 1);

  send (frame ("qC") + "-+");
  serve (1);
  EXPECT_EQ (drain (), "+$#00$#00");
  EXPECT_EQ (record_so_far (log.path),
	     "w \\x03$qC#b4-+\n"
	     "r +\n"
	     "r $#00\n"
	     "r $#00\n");
}

// The record file is new, private and never reached through a link; what
// is in the way is either replaced (a regular file) or refused.
TEST(RecordFile, CreationRules)
{
  scratch_path path ("file.log"), other ("other.log"), link ("link.log");

  // Replaced, not truncated: a hard link to the old file keeps its bytes,
  // and the old file's wider mode does not carry over.
  {
    std::ofstream (path.path) << "old record";
  }
  chmod (path.path.c_str (), 0644);
  ASSERT_EQ (::link (path.path.c_str (), other.path.c_str ()), 0);
  EXPECT_TRUE (create_record_file (path.path).valid ());
  struct stat st;
  ASSERT_EQ (stat (path.path.c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 0777, 0600u);
  EXPECT_EQ (st.st_size, 0);
  EXPECT_EQ (file_text (other.path), "old record");

  // A symbolic link is refused, whether it leads somewhere or nowhere.
  for (const std::string &target : { other.path, other.path + ".missing" })
    {
      unlink (link.path.c_str ());
      ASSERT_EQ (symlink (target.c_str (), link.path.c_str ()), 0);
      EXPECT_EQ (error_of ([&] { create_record_file (link.path); }),
		 "Cannot record to " + link.path
		 + ": it is a symbolic link, which is never followed")
	<< target;
      EXPECT_EQ (access ((other.path + ".missing").c_str (), F_OK), -1);
    }
  EXPECT_EQ (file_text (other.path), "old record");

  // Neither a FIFO (whose reader would get the log) nor a directory.
  scratch_path fifo ("fifo.log");
  ASSERT_EQ (mkfifo (fifo.path.c_str (), 0600), 0);
  EXPECT_EQ (error_of ([&] { create_record_file (fifo.path); }),
	     "Cannot record to " + fifo.path + ": not a regular file");
  EXPECT_EQ (error_of ([] { create_record_file ("/"); }),
	     "Cannot record to /: Is a directory");
  EXPECT_EQ (error_of ([] { create_record_file ("/nonexistent/r.log"); }),
	     "Cannot record to /nonexistent/r.log: No such file or directory");
  EXPECT_EQ (error_of ([] { create_record_file (""); }),
	     "Cannot record to : No such file or directory");

  EXPECT_EQ (record_file_name ("s.log", 0), "s.log");
  EXPECT_EQ (record_file_name ("s.log", 2), "s.log.2");
}

// A frame larger than the buffer goes out in pieces that still read back
// as one run of bytes in one direction, whether its bytes are escaped,
// copied as they are, or both, so that pieces end anywhere in an escape.
TEST(RecordFile, FrameLargerThanTheBuffer)
{
  const struct
  {
    std::string pattern;
    std::string logged;
  } cases[] = {
    { "\xff", "\\xff" },
    { "a", "a" },
    { "ab\\", "ab\\\\" },
    { std::string ("}\0\n", 3), "}\\x00\\n" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.logged);
      scratch_path path ("big.log");
      std::string big, want;
      // Larger than the buffer even when nothing is escaped.
      while (big.size () < 9 * PBUFSIZ)
	{
	  big += c.pattern;
	  want += c.logged;
	}
      {
	session_log_writer log (create_record_file (path.path), path.path);
	log.sent (big.data (), big.size ());
      }
      std::string text = file_text (path.path);
      std::string joined;
      for (size_t pos = 0; pos < text.size ();)
	{
	  size_t end = text.find ('\n', pos);
	  ASSERT_NE (end, std::string::npos);
	  ASSERT_EQ (text.compare (pos, 2, "r "), 0);
	  joined += text.substr (pos + 2, end - pos - 2);
	  pos = end + 1;
	}
      EXPECT_EQ (joined, want);
    }
}

// A record longer than several reserved windows reads back whole and in
// order, with nothing after its end.
TEST(RecordFile, LongRecordCrossesWindowsWhole)
{
  scratch_path path ("long.log");
  std::string want;
  {
    session_log_writer log (create_record_file (path.path), path.path);
    for (int i = 0; want.size () < 2 * session_log_writer::WINDOW + 12345; i++)
      {
	std::string packet = "$m" + std::to_string (i) + ",40#00";
	if (i % 2 == 0)
	  log.received (packet.data (), packet.size ());
	else
	  log.sent (packet.data (), packet.size ());
	ASSERT_TRUE (log.flush ());
	want += (i % 2 == 0 ? "w " : "r ") + packet + "\n";
      }
    EXPECT_EQ (log.length (), (off_t) want.size ());
  }
  EXPECT_EQ (file_text (path.path), want);
}

// A record that can no longer be written stops with one warning; the
// connection it records is not affected.
TEST(RecordFile, WriteFailureStopsTheRecordOnce)
{
  session_log_writer log (scoped_fd (open ("/dev/full", O_WRONLY)), "full.log");
  log.sent ("$#00", 4);
  testing::internal::CaptureStderr ();
  EXPECT_FALSE (log.flush ());
  log.sent ("$#00", 4);
  EXPECT_FALSE (log.flush ());
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Recording stopped: cannot write full.log: "
	     "No space left on device\n");
  EXPECT_TRUE (log.failed ());
}
