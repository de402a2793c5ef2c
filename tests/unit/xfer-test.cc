// Transfer objects through real frames: each case sends a "qXfer:" packet
// over loopback TCP to the dispatcher and checks the reply body, with the
// in-memory target supplying the objects the target produces.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake-target.h"
#include "unit/packet-session.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/server.h"

namespace
{

constexpr int PID = 0x10;
const ptid_t MAIN (PID, 0x10);
const ptid_t SECOND (PID, 0x11);

// The window of BLOB at OFFSET that a target slot copies out.
int
copy_window (const std::string &blob, unsigned char *buf, CORE_ADDR offset,
	     unsigned int len)
{
  if (offset >= blob.size ())
    return 0;
  size_t n = std::min<size_t> (len, blob.size () - offset);
  memcpy (buf, blob.data () + offset, n);
  return (int) n;
}

// The test target with the objects the Linux target serves: auxv, siginfo,
// OS data, load maps, executable names, thread names and handles.
class xfer_target : public fake_target
{
public:
  std::string auxv = std::string ("\x21\x00\x00\x00$#}*", 8);
  std::string siginfo = std::string (16, 'S');
  std::string osdata = "<osdata/>";
  std::string written_siginfo;
  int loadmap_calls = 0;
  unsigned char handle[2] = { 0xab, 0xcd };

  bool supports_read_auxv () override { return true; }
  int read_auxv (CORE_ADDR offset, unsigned char *buf,
		 unsigned int len) override
  {
    return copy_window (auxv, buf, offset, len);
  }
  bool supports_qxfer_siginfo () override { return true; }
  int qxfer_siginfo (const char *, unsigned char *readbuf,
		     const unsigned char *writebuf, CORE_ADDR offset,
		     int len) override
  {
    if (readbuf != nullptr)
      return copy_window (siginfo, readbuf, offset, len);
    written_siginfo.assign ((const char *) writebuf, len);
    return len;
  }
  bool supports_qxfer_osdata () override { return true; }
  int qxfer_osdata (const char *, unsigned char *readbuf,
		    const unsigned char *, CORE_ADDR offset, int len) override
  {
    return copy_window (osdata, readbuf, offset, len);
  }
  bool supports_read_loadmap () override { return true; }
  int read_loadmap (const char *, CORE_ADDR, unsigned char *myaddr,
		    unsigned int) override
  {
    loadmap_calls++;
    // A write reaching here has no buffer to fill.
    EXPECT_NE (myaddr, nullptr);
    return 0;
  }
  bool supports_pid_to_exec_file () override { return true; }
  const char *pid_to_exec_file (int pid) override
  {
    return pid == PID ? "/bin/prog" : nullptr;
  }
  const char *thread_name (ptid_t thread) override
  {
    return thread == MAIN ? "a&b" : nullptr;
  }
  bool thread_handle (ptid_t ptid, unsigned char **h, int *len) override
  {
    if (ptid != SECOND)
      return false;
    *h = handle;
    *len = 2;
    return true;
  }
};

std::string
target_xml ()
{
  return tdesc_get_features_xml (fake_tdesc ()) + 1;
}

class Xfer : public testing::Test
{
protected:
  void SetUp () override
  {
    set_target (&target);
    debugger = debugger_session {};
    debugger.multi_process = 1;
    run_state ().non_stop = false;
    session.emplace (debugger);
  }

  void TearDown () override { session.reset (); }

  void start_process ()
  {
    target.add_fake_process (PID);
    target.add_fake_thread (MAIN);
    target.add_fake_thread (SECOND);
    target.cores[0x10] = 1;
    debugger.general_thread = MAIN;
    current_thread = find_thread_ptid (MAIN);
  }

  std::string reply (const std::string &packet)
  {
    return session->reply (packet);
  }

  fake_target_fixture fx;
  xfer_target target;
  debugger_session debugger;
  std::optional<packet_session> session;
};

struct xfer_case
{
  const char *name;
  std::string packet;
  std::string reply;
};

const std::string THREADS_DOC
  = "<threads>\n"
    "<thread id=\"p10.10\" core=\"1\" name=\"a&amp;b\"/>\n"
    "<thread id=\"p10.11\" handle=\"abcd\"/>\n"
    "</threads>\n";

} // namespace

TEST_F(Xfer, ObjectsWindowsAndRefusals)
{
  start_process ();
  loaded_dll (find_process_pid (PID), "/lib/a<b>.so", 0x7f000);
  std::string xml = target_xml ();
  std::string size = string_printf ("%zx", xml.size ());
  const xfer_case cases[] = {
    { "description, first window", "qXfer:features:read:target.xml:0,a",
      "m" + xml.substr (0, 10) },
    { "description, the rest", "qXfer:features:read:target.xml:a,ffff",
      "l" + xml.substr (10) },
    { "description, at its end", "qXfer:features:read:target.xml:" + size + ",10",
      "l" },
    { "description, beyond its end",
      string_printf ("qXfer:features:read:target.xml:%zx,10", xml.size () + 1),
      "E01" },
    { "description, other annex", "qXfer:features:read:other.xml:0,10", "E01" },
    { "description, window of nothing with more to come",
      "qXfer:features:read:target.xml:0,0", "m" },
    { "threads, whole list", "qXfer:threads:read::0,fff", "l" + THREADS_DOC },
    { "threads, with an annex", "qXfer:threads:read:x:0,fff", "E01" },
    { "libraries, name escaped",
      "qXfer:libraries:read::0,fff",
      "l<library-list version=\"1.0\">\n"
      "  <library name=\"/lib/a&lt;b&gt;.so\"><segment address=\"0x7f000\"/>"
      "</library>\n</library-list>\n" },
    { "libraries, with an annex", "qXfer:libraries:read:x:0,fff", "E01" },
    { "auxv, special bytes escaped", "qXfer:auxv:read::0,100",
      std::string ("l\x21\x00\x00\x00}\x04}\x03}]}\x0a", 13) },
    { "auxv, second half", "qXfer:auxv:read::4,2",
      std::string ("m}\x04}\x03", 5) },
    { "auxv, with an annex", "qXfer:auxv:read:x:0,10", "E01" },
    { "siginfo", "qXfer:siginfo:read::0,100", "l" + std::string (16, 'S') },
    { "siginfo write", "qXfer:siginfo:write::0:wxyz", "4" },
    { "OS data", "qXfer:osdata:read:processes:0,100", "l<osdata/>" },
    { "executable of the current process", "qXfer:exec-file:read::0,100",
      "l/bin/prog" },
    { "executable by pid", "qXfer:exec-file:read:10:0,100", "l/bin/prog" },
    { "executable of an unknown pid", "qXfer:exec-file:read:11:0,100", "E01" },
    { "executable, pid with trailing text", "qXfer:exec-file:read:10x:0,100",
      "E01" },
    { "executable, pid 0", "qXfer:exec-file:read:0:0,100", "E01" },
    { "branch trace not enabled", "qXfer:btrace:read:all:0,100",
      "E.Btrace not enabled." },
    { "trace frame summary without a frame",
      "qXfer:traceframe-info:read::0,100", "E01" },
    { "unknown object", "qXfer:nonesuch:read::0,10", "" },
    { "unknown operation", "qXfer:features:erase:target.xml:0,10", "" },
    { "write to auxv", "qXfer:auxv:write::0:ab", "" },
    { "write to the description", "qXfer:features:write:target.xml:0:ab", "" },
    { "write to a load map", "qXfer:fdpic:write::0:ab", "" },
    { "no annex separator", "qXfer:features:read", "E01" },
    { "no length", "qXfer:features:read:target.xml:0", "E01" },
    { "no offset", "qXfer:features:read:target.xml:,10", "E01" },
    { "trailing text", "qXfer:features:read:target.xml:0,10x", "E01" },
    { "offset beyond 64 bits",
      "qXfer:features:read:target.xml:10000000000000000,10", "E01" },
    { "length beyond 64 bits",
      "qXfer:features:read:target.xml:0,10000000000000000", "E01" },
    { "largest offset", "qXfer:features:read:target.xml:ffffffffffffffff,10",
      "E01" },
    { "write without data separator", "qXfer:siginfo:write::0", "E01" },
  };
  for (const xfer_case &c : cases)
    EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  EXPECT_EQ (target.written_siginfo, "wxyz");
  EXPECT_EQ (target.loadmap_calls, 0);
  // Serving goes on in step.
  EXPECT_EQ (reply ("qXfer:features:read:target.xml:0,1"), "m" + xml.substr (0, 1));
}

TEST_F(Xfer, NothingStarted)
{
  EXPECT_EQ (reply ("qXfer:features:read:target.xml:0,10"), "E01");
  EXPECT_EQ (reply ("qXfer:libraries:read::0,10"), "E01");
  EXPECT_EQ (reply ("qXfer:auxv:read::0,10"), "E01");
  EXPECT_EQ (reply ("qXfer:threads:read::0,100"), "l<threads>\n</threads>\n");
  EXPECT_EQ (reply ("qXfer:btrace:read:all:0,10"),
	     "E.Must select a single thread.");
}

// A length beyond the reply buffer is served as the longest window.
TEST_F(Xfer, LengthIsCappedAtTheReplyBuffer)
{
  start_process ();
  target.osdata = std::string (20000, 'a');
  EXPECT_EQ (reply ("qXfer:osdata:read::0,ffffffff"),
	     "m" + std::string (18430, 'a'));
  EXPECT_EQ (reply ("qXfer:osdata:read::47fe,ffff"),
	     "l" + std::string (20000 - 18430, 'a'));
}

// Escaping can double the size of a window; the bytes that did not fit
// are still to come, so the reply is partial even though the object ends
// within the requested length.
TEST_F(Xfer, WindowCutByEscapingIsPartial)
{
  start_process ();
  target.osdata = std::string (18430, '}');
  std::string escaped_half;
  for (int i = 0; i < 18430 / 2 - 1; i++)
    escaped_half += "}]";
  std::string first = reply ("qXfer:osdata:read::0,47fe");
  ASSERT_FALSE (first.empty ());
  EXPECT_EQ (first[0], 'm');
  EXPECT_EQ (first.substr (1), escaped_half + "}]");
  // The rest follows from where the reply ended.
  std::string rest = reply ("qXfer:osdata:read::23ff,47fe");
  EXPECT_EQ (rest, "l" + escaped_half + "}]");
}

// The thread list is built at offset 0 and served from that copy: a thread
// that appears meanwhile does not shift the later windows.
TEST_F(Xfer, ThreadListIsReadAsOneDocument)
{
  start_process ();
  EXPECT_EQ (reply ("qXfer:threads:read::0,14"), "m" + THREADS_DOC.substr (0, 20));
  target.add_fake_thread (ptid_t (PID, 0x12));
  EXPECT_EQ (reply ("qXfer:threads:read::14,fff"), "l" + THREADS_DOC.substr (20));
  std::string end = string_printf ("qXfer:threads:read::%zx,fff",
				   THREADS_DOC.size ());
  EXPECT_EQ (reply (end), "l");
  // The listing leaves the debugger's thread selection alone.
  EXPECT_EQ (debugger.general_thread, MAIN);
}
