// Query ("q") and set ("Q") packets through the real connection and
// framing: each case sends a framed packet over loopback TCP and checks the
// reply, what the test target was asked, and what the settings became.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake-target.h"
#include "unit/packet-session.h"
#include "vesklib/common-utils.h"
#include "vesklib/environ.h"
#include "vesklib/event-loop.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/server.h"

namespace
{

// The test target with every optional operation switchable, recording what
// the query packets ask of it.
class query_target : public fake_target
{
public:
  // Every optional operation the queries ask about is served (as on the
  // Linux target with everything available); otherwise only multi-process.
  bool serves_all = false;

  bool supports_catch_syscall () override { return serves_all; }
  bool supports_qxfer_libraries_svr4 () override { return serves_all; }
  bool supports_read_auxv () override { return serves_all; }
  bool supports_qxfer_siginfo () override { return serves_all; }
  bool supports_read_loadmap () override { return serves_all; }
  bool supports_qxfer_osdata () override { return serves_all; }
  bool supports_fork_events () override { return serves_all; }
  bool supports_vfork_events () override { return serves_all; }
  bool supports_exec_events () override { return serves_all; }
  bool supports_non_stop () override { return serves_all; }
  bool supports_disable_randomization () override { return serves_all; }
  bool supports_tracepoints () override { return serves_all; }
  bool supports_fast_tracepoints () override { return serves_all; }
  bool supports_hardware_single_step () override { return serves_all; }
  bool supports_agent () override { return serves_all; }
  bool supports_stopped_by_sw_breakpoint () override { return serves_all; }
  bool supports_stopped_by_hw_breakpoint () override { return serves_all; }
  bool supports_pid_to_exec_file () override { return serves_all; }
  bool supports_memory_tagging () override { return serves_all; }
  bool supports_read_offsets () override { return serves_all; }
  bool supports_get_tls_address () override { return serves_all; }
  bool supports_get_tib_address () override { return serves_all; }

  /* Negotiation.  */
  std::vector<std::vector<std::string>> qsupported_calls;
  // Counts the calls to handle_new_debugger_connection. The negotiation test expects one call for
  // each "qSupported", even one that carries no features.
  int new_debuggers = 0;
  // What the target was last told the debugger asks to hear of, and
  // whether it knew of fork events when the new debugger's state started.
  event_reporting told;
  // Each entry is a snapshot of told.fork_events taken when handle_new_debugger_connection runs. A
  // true entry shows that set_event_reporting had already been called for that "qSupported".
  std::vector<bool> fork_events_at_new_debugger;

  // Copies each feature into a std::string, so the recorded list does not depend on how long the
  // char pointers handed in stay valid.
  void process_qsupported (const std::vector<const char *> &features) override
  {
    qsupported_calls.emplace_back (features.begin (), features.end ());
  }
  void handle_new_debugger_connection () override
  {
    new_debuggers++;
    // Reads told before anything else changes it, so the entry reflects the order in which the
    // server called the two hooks.
    fork_events_at_new_debugger.push_back (told.fork_events);
  }
  void set_event_reporting (const event_reporting &reporting) override
  {
    told = reporting;
  }

  /* Monitor commands: the target keeps "thread-db" for itself.  */
  std::vector<std::string> monitor_seen;

  // Records every command, including those the server then handles itself. Only "thread-db" gives
  // a nonzero result; for that command the test expects no console output and an "OK" reply.
  int handle_monitor_command (char *command) override
  {
    monitor_seen.push_back (command);
    return std::string (command) == "thread-db";
  }

  /* Modes.  */
  int non_stop_result = 0;
  std::vector<bool> non_stop_requests;

  // Records each request before answering. The default result of 0 is accepted; NonStopMode sets
  // -1 to make the server reply E01 and keep the mode it had.
  int start_non_stop (bool enable) override
  {
    non_stop_requests.push_back (enable);
    return non_stop_result;
  }

  /* Addresses.  */
  int offsets_result = 1;
  // The three results follow different conventions, as the tests show. read_offsets succeeds with
  // 1 and fails with 0. get_tls_address succeeds with 0 and fails with 1. get_tib_address succeeds
  // with 1 and fails with 0. For the last two, -1 turns the reply into the empty "unsupported"
  // answer.
  int tls_result = 0;
  int tib_result = 1;
  // Records only the calls that reach the target. Malformed packets and unknown threads are
  // rejected before this point, so they leave no entry.
  std::vector<std::tuple<ptid_t, CORE_ADDR, CORE_ADDR>> tls_requests;

  // The fixed values come back as "Text=1000;Data=A2000;Bss=A2000". The server repeats the data
  // offset for Bss and writes the hex digits in upper case.
  int read_offsets (CORE_ADDR *text, CORE_ADDR *data) override
  {
    *text = 0x1000;
    *data = 0xa2000;
    return offsets_result;
  }
  // The address is load_module + offset. For example, "qGetTLSAddr:11,10,7f0000" gives 0x7f0000 +
  // 0x10 = 0x7f0010, which is also the reply.
  int get_tls_address (thread_info *thread, CORE_ADDR offset,
		       CORE_ADDR load_module, CORE_ADDR *address) override
  {
    tls_requests.emplace_back (thread->id, offset, load_module);
    *address = load_module + offset;
    return tls_result;
  }
  // The address is 0x7000 plus the thread's lwp. For thread 0x12, that gives the reply "7012".
  int get_tib_address (ptid_t ptid, CORE_ADDR *address) override
  {
    *address = 0x7000 + ptid.lwp ();
    return tib_result;
  }

  /* Symbols.  */
  std::vector<ptid_t> symbol_lookups;

  void look_up_symbols () override
  {
    // Records which thread was current when the lookup started, so the symbol test can see which
    // thread the server chose.
    symbol_lookups.push_back (current_thread->id);
  }

  /* Allocation tags: one per 16-byte granule; only type 1 exists.  */
  std::map<CORE_ADDR, vesk_byte> tags;
  // Counts every call, including calls for other types, so MemoryTags can prove that oversized or
  // overflowing requests are rejected before any fetch.
  int tag_fetches = 0;
  // When true, a fetch succeeds but returns no tags at all. The server must then answer E01.
  bool fetch_nothing = false;

  // Returns one tag per 16-byte granule that the range touches, from the granule holding addr
  // through the granule holding the last byte. Unset granules read as zero, because operator[]
  // inserts them.
  bool fetch_memtags (CORE_ADDR addr, size_t len, vesk::byte_vector &out,
		      int type) override
  {
    tag_fetches++;
    if (type != 1)
      return false;
    out.clear ();
    // Without the len == 0 check, addr + len - 1 would fall one below addr. At address 0 it would
    // wrap and the loop would run for the whole address space.
    if (fetch_nothing || len == 0)
      return true;
    // Example: addr 0x1008 with len 0x10 covers granule 0x1000 up to (0x1017 & ~15) = 0x1010. That
    // yields the two tags 03 and 0a, so the reply is "m030a".
    for (CORE_ADDR g = addr & ~15ul; g <= ((addr + len - 1) & ~15ul); g += 16)
      out.push_back (tags[g]);
    return true;
  }
  // Stores at most one tag per granule of len, starting at the granule holding addr. Extra tags
  // are ignored. For "QMemTags:1000,20:1:0b0c", i = 0 and 1 pass the 16 * i < 0x20 check, setting
  // 0x1000 to 0b and 0x1010 to 0c.
  bool store_memtags (CORE_ADDR addr, size_t len, const vesk::byte_vector &in,
		      int type) override
  {
    if (type != 1)
      return false;
    for (size_t i = 0; i < in.size () && 16 * i < len; i++)
      tags[(addr & ~15ul) + 16 * i] = in[i];
    return true;
  }
};

// With these ids, the threads list as "10,11,12", or as "p10.10,p10.11,p10.12" in the
// multi-process form.
constexpr int PID = 0x10;
const ptid_t MAIN (PID, 0x10);
const ptid_t SECOND (PID, 0x11);
const ptid_t THIRD (PID, 0x12);

// TEXT as the hex digits that packets carry text in.
std::string
hex_text (const std::string &text)
{
  // Each byte becomes two lower-case hex digits, so "A=1" becomes "413d31". Iterating over
  // unsigned char keeps bytes above 0x7f from sign-extending into longer output.
  std::string hex;
  for (unsigned char c : text)
    hex += string_printf ("%02x", c);
  return hex;
}

// The fixture resets the process-wide server state that every test reads and writes. It then sends
// packets through a real session that is tied to its own debugger record.
class Query : public testing::Test
{
protected:
  // Every setting and every part of the protocol state as at start-up.
  void SetUp () override
  {
    // The server state lives in globals reached through run_state() and debug_config(). Each test
    // therefore starts from default-constructed copies, so one test's settings cannot leak into
    // the next.
    set_target (&target);
    debugger = debugger_session {};
    install_command_line ({});
    debug_config () = debug_switches {};
    run_state () = server_state {};
    // With a reliable transport, "QStartNoAckMode+" is offered in the qSupported reply.
    // SupportedByATargetThatServesLittle clears this flag and expects the entry to disappear.
    run_state ().transport_is_reliable = true;
    // Gives the server state a PBUFSIZ-byte mem_buf, which the default-constructed server_state
    // above does not provide.
    run_state ().mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
    debug_event_loop = 0;
    set_inferior_cwd (nullptr);
    // The session is built last, after the globals and the debugger record are reset.
    session.emplace (debugger);
  }

  void TearDown () override
  {
    // The session is destroyed first, before the globals it served are reset. This leaves the
    // defaults behind for whatever runs next.
    session.reset ();
    install_command_line ({});
    debug_config () = debug_switches {};
    run_state () = server_state {};
    debug_event_loop = 0;
  }

  // Process 0x10 with three threads, the first of them selected.
  void start_process (int attached = 0)
  {
    // The attached flag goes straight to the fake process. AttachedOrStarted uses 1 for the second
    // process and expects "1" back for it.
    target.add_fake_process (PID, attached);
    for (ptid_t ptid : { MAIN, SECOND, THIRD })
      target.add_fake_thread (ptid);
    // The general thread and the current thread are set together, so that packets which read
    // through either one find MAIN.
    debugger.general_thread = MAIN;
    current_thread = find_thread_ptid (MAIN);
  }

  std::string reply (const std::string &packet)
  {
    // One packet goes out and its reply comes back, both through the real framing.
    return session->reply (packet);
  }

  void check (const std::vector<packet_case> &cases)
  {
    // Uses EXPECT rather than ASSERT, so every case in the table runs. Each failure is labelled
    // with its case name.
    for (const packet_case &c : cases)
      EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  }

  // Every frame the server sends for BODY (console output, then the
  // reply), in no-acknowledgement mode.
  std::vector<std::string> frames (const std::string &body)
  {
    // Sends the frame raw and serves it, then collects what arrived and splits it into frame
    // bodies. Console "O" frames come first, and the reply comes last.
    session->send_raw (packet_session::frame (body));
    session->serve (packet_session::handled + 1);
    return packet_session::bodies (session->received (200));
  }

  fake_target_fixture fx;
  query_target target;
  debugger_session debugger;
  // Held in an optional so SetUp can build it after the reset and TearDown can destroy it before
  // resetting the globals.
  std::optional<packet_session> session;
};

} // namespace

/* Without a process, and packets the server does not know.  */

TEST_F(Query, NothingDebugged)
{
  // Packets that need a process answer E01. Queries the fake target cannot serve, and unknown
  // packets, get the empty reply that means unsupported. The names with a trailing "X" show that a
  // known packet name must end exactly where the name does, not just start the packet.
  check ({
    { "current thread", "qC", "E01" },
    { "first thread", "qfThreadInfo", "E01" },
    { "next thread", "qsThreadInfo", "E01" },
    { "attached, current process", "qAttached", "E01" },
    { "attached, by id", "qAttached:10", "E01" },
    { "checksum", "qCRC:1000,4", "E01" },
    { "search", "qSearch:memory:1000;4;a", "E01" },
    { "symbols", "qSymbol::", "E01" },
    { "catch system calls", "QCatchSyscalls:1", "E01" },
    { "offsets the target cannot give", "qOffsets", "" },
    { "thread-local address the target cannot give", "qGetTLSAddr:10,0,0", "" },
    { "memory tags without tagging", "qMemTags:1000,10:1", "" },
    { "storing tags without tagging", "QMemTags:1000,10:1:01", "" },
    { "longer than qSupported", "qSupportedX", "" },
    { "longer than qAttached", "qAttachedX", "" },
    { "target description with nothing debugged",
      "qXfer:features:read:target.xml:0,fff", "E01" },
    { "tracepoint status", "qTStatus", "" },
    { "unknown query", "qNoSuchThing", "" },
    { "unknown setting", "QNoSuchThing:1", "" },
  });
}

/* Feature negotiation.  */

// The settings packets are always there; what follows depends on the
// target and the transport.
const std::string always_offered
  = "PacketSize=47ff;QPassSignals+;QProgramSignals+;QStartupWithShell+;"
    "QEnvironmentHexEncoded+;QEnvironmentReset+;QEnvironmentUnset+;"
    "QSetWorkingDir+";
// The branch-trace entries appear whether serves_all is set or not, so both qSupported tests
// append them unchanged.
const std::string btrace_offered
  = ";Qbtrace:bts+;Qbtrace-conf:bts:size+;Qbtrace:pt+;Qbtrace-conf:pt:size+"
    ";Qbtrace:off+;qXfer:btrace:read+;qXfer:btrace-conf:read+";
const std::string tail_offered = ";vContSupported+;QThreadEvents+;no-resumed+";

// With multi_process false and no optional operations, only the core entries are offered.
TEST_F(Query, SupportedByATargetThatServesLittle)
{
  target.multi_process = false;
  EXPECT_EQ (reply ("qSupported"),
	     always_offered + ";qXfer:libraries:read+;qXfer:features:read+"
	     ";QStartNoAckMode+;qXfer:threads:read+;BreakpointCommands+"
	     + btrace_offered + tail_offered);
  // A device may drop bytes: acknowledgements stay on.
  run_state ().transport_is_reliable = false;
  EXPECT_EQ (reply ("qSupported:multiprocess+"),
	     always_offered + ";qXfer:libraries:read+;qXfer:features:read+"
	     ";qXfer:threads:read+;BreakpointCommands+"
	     + btrace_offered + tail_offered);
  EXPECT_EQ (debugger.multi_process, 0);
}

TEST_F(Query, SupportedByATargetThatServesEverything)
{
  // With every operation served, the reply grows by the catch, library, auxv, siginfo, fdpic,
  // osdata, event, tracing, agent, breakpoint-reason, exec-file and memory-tagging entries.
  target.serves_all = true;
  std::string before_fast
    = always_offered + ";QCatchSyscalls+"
      ";qXfer:libraries-svr4:read+;augmented-libraries-svr4-read+"
      ";qXfer:auxv:read+;qXfer:siginfo:read+;qXfer:siginfo:write+"
      ";qXfer:fdpic:read+;qXfer:features:read+;QStartNoAckMode+"
      ";qXfer:osdata:read+;multiprocess+;fork-events+;vfork-events+"
      ";exec-events+;QNonStop+;QDisableRandomization+;qXfer:threads:read+"
      ";ConditionalTracepoints+;TraceStateVariables+;TracepointSource+"
      ";DisconnectedTracing+";
  std::string after_fast
    = ";InstallInTrace+;qXfer:traceframe-info:read+"
      ";EnableDisableTracepoints+;QTBuffer:size+;tracenz+"
      ";ConditionalBreakpoints+;BreakpointCommands+;QAgent+" + btrace_offered
      + ";swbreak+;hwbreak+;qXfer:exec-file:read+" + tail_offered
      + ";memory-tagging+";
  // Fast (and static) tracepoints are not offered until they can be
  // installed, even when the debugger relocates instructions.
  EXPECT_EQ (reply ("qSupported:qRelocInsn+"), before_fast + after_fast);
  // The same text comes back with and without qRelocInsn+, so announcing relocation changes
  // nothing in the reply.
  EXPECT_EQ (reply ("qSupported"), before_fast + after_fast);
}

struct announced_case
{
  const char *feature;
  bool debugger_session::*flag;
};

TEST_F(Query, AnnouncedFeaturesGoOnOnlyWhereTheTargetServesThem)
{
  const std::string all_announced
    = "qSupported:multiprocess+;swbreak+;hwbreak+;fork-events+;vfork-events+;"
      "exec-events+;vContSupported+;QThreadEvents+;no-resumed+;memory-tagging+";
  // With multi_process false and serves_all false, none of the target-dependent announcements can
  // take effect.
  target.multi_process = false;
  reply (all_announced);
  debugger_session &conn = debugger;
  // Adds the six target-dependent flags, so 0 here means every one stayed off.
  EXPECT_EQ (conn.multi_process + conn.swbreak_feature + conn.hwbreak_feature
	     + conn.reporting.fork_events + conn.reporting.vfork_events
	     + conn.reporting.exec_events, 0);
  EXPECT_FALSE (conn.memory_tagging_feature);
  // These two need nothing of the target.
  EXPECT_EQ (conn.vCont_supported, 1);
  EXPECT_TRUE (conn.report_no_resumed);

  target.serves_all = true;
  target.multi_process = true;
  reply (all_announced);
  // The same six flags now add up to 6, meaning each one was switched on.
  EXPECT_EQ (conn.multi_process + conn.swbreak_feature + conn.hwbreak_feature
	     + conn.reporting.fork_events + conn.reporting.vfork_events
	     + conn.reporting.exec_events, 6);
  EXPECT_TRUE (conn.memory_tagging_feature);
  // Thread events are switched by their own packet.
  EXPECT_EQ (conn.reporting.thread_events, 0);
}

TEST_F(Query, UnknownFeaturesGoToTheTargetAndEveryNegotiationStartsAfresh)
{
  // Bare "qSupported" passes no feature list to the target. "qSupported:" passes an empty list. In
  // the third packet, the known multiprocess+ and qRelocInsn+ and the empty element between ";;"
  // are dropped, leaving only the two unknown features. Each of the three packets still starts a
  // new debugger.
  reply ("qSupported");
  reply ("qSupported:");
  reply ("qSupported:xmlRegisters=i386;multiprocess+;;qRelocInsn+;swbreak-");
  EXPECT_EQ (target.qsupported_calls,
	     (std::vector<std::vector<std::string>>
	      { {}, { "xmlRegisters=i386", "swbreak-" } }));
  EXPECT_EQ (target.new_debuggers, 3);
}

// Every packet that changes what the debugger asks to hear of tells the
// target at once; "qSupported" does so before the target starts the new
// debugger's state, which depends on the events it follows.
TEST_F(Query, TheTargetIsToldWhatTheDebuggerAsksToHearOf)
{
  using told_check = bool (*) (const event_reporting &r);
  // Each case pairs a packet with a predicate over the event_reporting the target last received.
  const struct
  {
    const char *name;
    std::string packet;
    told_check told;
  } cases[] = {
    { "fork and exec events", "qSupported:fork-events+;exec-events+",
      [] (const event_reporting &r)
      { return r.fork_events && !r.vfork_events && r.exec_events; } },
    { "thread events", "QThreadEvents:1",
      [] (const event_reporting &r) { return r.thread_events; } },
    { "signals passed without a stop", "QPassSignals:e",
      [] (const event_reporting &r)
      { return r.pass_signals[VESK_SIGNAL_ALRM] == 1; } },
    { "signals a detached program receives", "QProgramSignals:1e",
      [] (const event_reporting &r)
      {
	// program_signals_p marks that a program-signals list has been given at all, apart from what
	// the list contains.
	return r.program_signals_p == 1
	       && r.program_signals[VESK_SIGNAL_USR1] == 1;
      } },
    { "thread events off, the rest kept", "QThreadEvents:0",
      [] (const event_reporting &r)
      {
	// This last case also requires the earlier fork and pass-signal settings, so each packet
	// changes only its own part of the reporting.
	return !r.thread_events && r.fork_events
	       && r.pass_signals[VESK_SIGNAL_ALRM] == 1;
      } },
  };
  // Without target support, fork-events+ and exec-events+ would be ignored and the first predicate
  // would fail.
  target.serves_all = true;
  for (const auto &c : cases)
    {
      reply (c.packet);
      EXPECT_TRUE (c.told (target.told)) << c.name;
    }
  // Only "qSupported" starts a new debugger, so there is exactly one entry. It is true because
  // fork events were already passed on at that moment.
  EXPECT_EQ (target.fork_events_at_new_debugger, std::vector<bool> { true });
}

/* Threads.  */

TEST_F(Query, ThreadListAsManyThreadsAsFitPerReply)
{
  // After "l", further "qsThreadInfo" packets keep answering "l". A new "qfThreadInfo" restarts
  // from the first thread.
  start_process ();
  check ({
    { "all three", "qfThreadInfo", "m10,11,12" },
    { "end", "qsThreadInfo", "l" },
    { "still the end", "qsThreadInfo", "l" },
    { "again from the start", "qfThreadInfo", "m10,11,12" },
  });
  // In multi-process mode, each id is written as "p" followed by pid.lwp.
  debugger.multi_process = 1;
  check ({
    { "multi-process form", "qfThreadInfo", "mp10.10,p10.11,p10.12" },
    { "end", "qsThreadInfo", "l" },
  });
}

// The ids of one "m" reply; every reply of a listing must be one.
std::vector<std::string>
listed_ids (const std::string &reply)
{
  // The reply must start with "m" and fit within PBUFSIZ - 1 bytes.
  EXPECT_EQ (reply[0], 'm') << reply.substr (0, 40);
  EXPECT_LE (reply.size (), (size_t) PBUFSIZ - 1);
  std::vector<std::string> ids;
  // Stepping while at <= size also takes the last id, which has no comma after it. std::min clamps
  // the npos from find. For "m10,11": at=1 gives "10", at=4 gives "11", then at becomes 7 and the
  // loop ends.
  for (size_t at = 1; at <= reply.size ();)
    {
      size_t comma = std::min (reply.find (',', at), reply.size ());
      ids.push_back (reply.substr (at, comma - at));
      at = comma + 1;
    }
  return ids;
}

// More threads than one reply holds: the listing goes on where it stopped,
// and neither reports a thread that is gone nor skips or repeats one that
// lives, however threads come and go between the packets.
TEST_F(Query, ThreadListStaysRightWhileThreadsComeAndGo)
{
  // The 5000 added threads plus the three of start_process make 5003 in total. The first reply
  // must hold fewer than that, so the listing has to continue over several packets.
  start_process ();
  for (long lwp = 0x1000; lwp < 0x1000 + 5000; lwp++)
    target.add_fake_thread (ptid_t (PID, lwp));
  std::vector<std::string> first = listed_ids (reply ("qfThreadInfo"));
  ASSERT_LT (first.size (), 5003u);
  std::set<std::string> seen (first.begin (), first.end ());
  EXPECT_EQ (seen.size (), first.size ());
  EXPECT_EQ (first[0], "10");

  // One thread already reported goes, and one not reported yet; two are
  // born.
  remove_thread (find_thread_ptid (MAIN));
  remove_thread (find_thread_ptid (ptid_t (PID, 0x1000 + 4999)));
  target.add_fake_thread (ptid_t (PID, 0x9000));
  target.add_fake_thread (ptid_t (PID, 0x9001));
  std::string next;
  while ((next = reply ("qsThreadInfo")) != "l")
    for (const std::string &id : listed_ids (next))
      EXPECT_TRUE (seen.insert (id).second) << "repeated " << id;

  // "10" stays expected because it was reported before it went. The loop stops below 4999, which
  // leaves out the removed thread that was never reported.
  std::set<std::string> expected = { "10", "11", "12", "9000", "9001" };
  for (long lwp = 0x1000; lwp < 0x1000 + 4999; lwp++)
    expected.insert (string_printf ("%lx", lwp));
  EXPECT_EQ (seen, expected);
}

TEST_F(Query, CurrentThread)
{
  start_process ();
  // null_ptid stands for "any thread". The listing that follows is expected to start at the first
  // thread without a "qfThreadInfo".
  debugger.general_thread = null_ptid;
  // "Any thread" is reported as the first, and the listing starts there.
  check ({
    { "any thread", "qC", "QC10" },
    { "listing from the first", "qsThreadInfo", "m10,11,12" },
    { "listing at its end", "qsThreadInfo", "l" },
  });
  // The general thread is 0x12 in process 0x10, so the multi-process form of the reply is
  // "QCp10.12".
  debugger.general_thread = THIRD;
  debugger.multi_process = 1;
  check ({ { "the general thread", "qC", "QCp10.12" } });
}

TEST_F(Query, SwitchedOffThreadPacketsAreUnknown)
{
  start_process ();
  // Switching off qfThreadInfo also makes "qsThreadInfo" unknown, as the third case expects.
  command_line_options options;
  options.disabled.qC = true;
  options.disabled.qfThreadInfo = true;
  install_command_line (options);
  check ({
    { "current thread", "qC", "" },
    { "first thread", "qfThreadInfo", "" },
    { "next thread", "qsThreadInfo", "" },
  });
}

/* Processes and symbols.  */

TEST_F(Query, AttachedOrStarted)
{
  start_process ();
  // This second process is marked attached, so "qAttached:20" answers "1". The first process was
  // started, so "qAttached:10" answers "0".
  target.add_fake_process (0x20, 1);
  target.add_fake_thread (ptid_t (0x20, 0x20));
  check ({
    { "started by the server", "qAttached", "0" },
    { "attached to, by id", "qAttached:20", "1" },
    { "started, by id", "qAttached:10", "0" },
    { "unknown process", "qAttached:99", "E01" },
    { "no id after the colon", "qAttached:", "E01" },
    { "id that is not hex", "qAttached:2x", "E01" },
    { "id beyond a process id", "qAttached:100000010", "E01" },
  });
}

TEST_F(Query, SectionOffsetsAndThreadAddresses)
{
  start_process ();
  target.serves_all = true;
  // The malformed cases check the field count, empty or non-hex fields, a 64-bit limit, and junk
  // after the thread id.
  check ({
    { "offsets", "qOffsets", "Text=1000;Data=A2000;Bss=A2000" },
    { "thread-local address", "qGetTLSAddr:11,10,7f0000", "7f0010" },
    { "missing field", "qGetTLSAddr:11,10", "E01" },
    { "extra field", "qGetTLSAddr:11,10,7f0000,1", "E01" },
    { "empty offset", "qGetTLSAddr:11,,7f0000", "E01" },
    { "offset that is not hex", "qGetTLSAddr:11,1g,7f0000", "E01" },
    { "offset beyond 64 bits", "qGetTLSAddr:11,10000000000000000,0", "E01" },
    { "junk after the thread", "qGetTLSAddr:11x,10,0", "E01" },
    { "unknown thread", "qGetTLSAddr:99,10,0", "E01" },
    { "thread information block", "qGetTIBAddr:12", "7012" },
  });
  // Only the one well-formed request for a known thread reached the target.
  EXPECT_EQ (target.tls_requests,
	     (std::vector<std::tuple<ptid_t, CORE_ADDR, CORE_ADDR>>
	      { { SECOND, 0x10, 0x7f0000 } }));

  // Each call now takes its failure value under the conventions noted at the result fields, so all
  // three answer E01.
  target.offsets_result = 0;
  target.tls_result = 1;
  target.tib_result = 0;
  check ({
    { "offsets unknown", "qOffsets", "E01" },
    { "thread-local address failed", "qGetTLSAddr:11,10,0", "E01" },
    { "information block failed", "qGetTIBAddr:12", "E01" },
  });
  // The target cannot tell at all: not supported.
  target.tls_result = -1;
  // -1 turns both replies into the empty unsupported answer instead of E01.
  target.tib_result = -1;
  check ({
    { "no thread library", "qGetTLSAddr:11,10,0", "" },
    { "no information block", "qGetTIBAddr:12", "" },
  });
}

TEST_F(Query, SymbolLookUpStartsWithSomeThreadOfTheProcess)
{
  start_process ();
  EXPECT_EQ (reply ("qSymbol::"), "OK");
  // A general thread that has gone leaves no current thread; any thread of
  // its process serves.
  debugger.general_thread = ptid_t (PID, 0x99);
  current_thread = nullptr;
  EXPECT_EQ (reply ("qSymbol::"), "OK");
  EXPECT_EQ (target.symbol_lookups, (std::vector<ptid_t> { MAIN, MAIN }));
  // Process 0x77 does not exist, so the packet fails with E01 before the target is asked. The
  // count stays at 2.
  debugger.general_thread = ptid_t (0x77, 0x77);
  EXPECT_EQ (reply ("qSymbol::"), "E01");
  EXPECT_EQ (target.symbol_lookups.size (), 2u);
}

/* Memory.  */

// Bit by bit, independent of the table the server uses.
uint32_t
reference_crc (const std::vector<vesk_byte> &bytes)
{
  // The CRC is computed most-significant-bit first with polynomial 0x04c11db7, starting from all
  // ones, with no final inversion. Over zero bytes it returns 0xffffffff, which matches the
  // "Cffffffff" reply for length 0.
  uint32_t crc = 0xffffffff;
  for (vesk_byte b : bytes)
    {
      crc ^= (uint32_t) b << 24;
      for (int i = 0; i < 8; i++)
	crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
  return crc;
}

TEST_F(Query, MemoryChecksum)
{
  start_process ();
  std::string check_text = "123456789";
  // Only these nine bytes are readable at 0x1000, so "qCRC:1000,a" reads one byte too many and
  // answers E01.
  target.poke (0x1000, std::vector<vesk_byte> (check_text.begin (), check_text.end ()));
  std::vector<vesk_byte> block;
  // The 10000-byte block is 0x2710 long, and the CRC over it is compared with reference_crc.
  for (int i = 0; i < 10000; i++)
    block.push_back ((vesk_byte) (i * 7 + i / 256));
  target.poke (0x20000, block);
  check ({
    // The published check value of this CRC over "123456789".
    { "check value", "qCRC:1000,9", "C376e6e7" },
    { "nothing", "qCRC:1000,0", "Cffffffff" },
    { "over several read blocks", "qCRC:20000,2710",
      string_printf ("C%x", reference_crc (block)) },
    { "unreadable byte at the end", "qCRC:1000,a", "E01" },
    { "no comma", "qCRC:1000", "E01" },
    { "empty length", "qCRC:1000,", "E01" },
    { "length beyond 32 bits", "qCRC:1000,100000000", "E01" },
    { "range past the end of memory", "qCRC:ffffffffffffff00,200", "E01" },
    { "address that is not hex", "qCRC:10z0,4", "E01" },
  });
}

TEST_F(Query, MemorySearch)
{
  start_process ();
  // The block is 40000 bytes, which is 0x9c40 in the packets below.
  std::vector<vesk_byte> block (40000, 0x11);
  // Straddles the first 16000-byte read and the next.
  block[15998] = 'a';
  block[15999] = '}';
  block[16000] = 'c';
  target.poke (0x100000, block);
  // In the protocol's binary escaping, "}" makes the next byte XOR 0x20. So "}]" decodes to "}"
  // and the pattern is the three bytes "a}c" at offset 15998, which is 0x103e7e.
  std::string escaped = "a}]c";
  testing::internal::CaptureStderr ();
  check ({
    { "across two reads", "qSearch:memory:100000;9c40;" + escaped, "1,103e7e" },
    { "not there", "qSearch:memory:100000;9c40;abd", "0" },
    { "shorter than the pattern", "qSearch:memory:100000;2;aaa", "0" },
    { "unreadable memory", "qSearch:memory:100000;9c41;xyz", "E00" },
    { "missing length", "qSearch:memory:100000;abc", "E01" },
    { "address that is not hex", "qSearch:memory:10q000;4;ab", "E01" },
    { "range past the end of memory", "qSearch:memory:ffffffffffffff00;200;ab", "E01" },
  });
  std::string err = testing::internal::GetCapturedStderr ();
  // The search covers 0x9c41 bytes, one past the poked block. The message names the rest of that
  // range: 0x107d02 + 7999 = 0x109c41 = 0x100000 + 0x9c41.
  EXPECT_NE (err.find ("Unable to access 7999 bytes of target memory at 0x107d02, "
		       "halting search."), std::string::npos) << err;
  EXPECT_NE (err.find ("veskstub: Error in parsing qSearch:memory packet\n"),
	     std::string::npos) << err;
}

TEST_F(Query, ChecksumAndSearchNeedAThreadToReadThrough)
{
  start_process ();
  target.poke (0x1000, { 1, 2, 3, 4 });
  debugger.general_thread = ptid_t (PID, 0x99);
  current_thread = nullptr;
  testing::internal::CaptureStderr ();
  // With no current thread, the checksum has nothing to read through and fails. The search below
  // still finds the bytes.
  EXPECT_EQ (reply ("qCRC:1000,4"), "E01");
  // A search reads as "m" does, through some thread of the process.
  EXPECT_EQ (reply (std::string ("qSearch:memory:1000;4;") + "\x02\x03"), "1,1001");
  testing::internal::GetCapturedStderr ();
}

TEST_F(Query, MemoryTags)
{
  start_process ();
  target.serves_all = true;
  // These tags belong to granules 0x1000 and 0x1010, which "two granules" reads back.
  target.tags[0x1000] = 0x3;
  target.tags[0x1010] = 0xa;
  check ({
    { "two granules", "qMemTags:1008,10:1", "m030a" },
    { "other tag type", "qMemTags:1000,10:2", "E01" },
    { "missing type", "qMemTags:1000,10", "E01" },
    { "type that is not hex", "qMemTags:1000,10:x", "E01" },
    { "store", "QMemTags:1000,20:1:0b0c", "OK" },
    { "read back", "qMemTags:1000,20:1", "m0b0c" },
    { "store without tags' colon", "QMemTags:1000,20:1", "E01" },
    { "tags that are not hex", "QMemTags:1000,20:1:0g", "E01" },
    { "odd tag digits", "QMemTags:1000,20:1:0b0", "E01" },
    { "store of another type", "QMemTags:1000,20:2:0b", "E01" },
  });
  // 9215 tags is the most one reply can carry; more are not even fetched.
  int fetches = target.tag_fetches;
  // 9215 tags cost two hex digits each, plus the "m", giving 18431 characters.
  EXPECT_EQ (reply ("qMemTags:0," + string_printf ("%x", 9215 * 16) + ":1").size (),
	     1u + 2 * 9215);
  // One byte more touches a 9216th granule, so the request is refused. Like the overflowing range
  // below, it is refused without a fetch, which is why the count rises by only one.
  EXPECT_EQ (reply ("qMemTags:0," + string_printf ("%x", 9215 * 16 + 1) + ":1"), "E01");
  EXPECT_EQ (reply ("qMemTags:ffffffffffffff00,200:1"), "E01");
  EXPECT_EQ (target.tag_fetches, fetches + 1);
  // No tags at all is no answer.
  target.fetch_nothing = true;
  // The fetch succeeds but returns no tags, so the reply is E01.
  EXPECT_EQ (reply ("qMemTags:1000,10:1"), "E01");
}

/* Monitor commands.  */

class Monitor : public Query
{
protected:
  void SetUp () override
  {
    Query::SetUp ();
    // After this, frames() receives only the server's own frames, with no acknowledgement
    // characters between them.
    EXPECT_EQ (reply ("QStartNoAckMode"), "OK");
  }

  // The console texts and the reply a command gets.
  std::pair<std::vector<std::string>, std::string> run (const std::string &command)
  {
    // Every frame before the last must be an "O" console frame carrying hex text. The last frame
    // is the command's reply.
    std::vector<std::string> sent = frames ("qRcmd," + hex_text (command));
    std::vector<std::string> console;
    std::string final_reply = sent.empty () ? "<none>" : sent.back ();
    for (size_t i = 0; i + 1 < sent.size (); i++)
      {
	EXPECT_EQ (sent[i][0], 'O') << sent[i];
	console.push_back (hex2str (sent[i].c_str () + 1));
      }
    return { console, final_reply };
  }
};

// Each element is one console frame as the server sends it. That is why the format options and the
// newline arrive as separate pieces.
const std::vector<std::string> help_text = {
  "The following monitor commands are supported:\n",
  "  set debug <0|1>\n",
  "    Enable general debugging messages\n",
  "  set debug-hw-points <0|1>\n",
  "    Enable h/w breakpoint/watchpoint debugging messages\n",
  "  set remote-debug <0|1>\n",
  "    Enable remote protocol debugging messages\n",
  "  set event-loop-debug <0|1>\n",
  "    Enable event loop debugging messages\n",
  "  set debug-format option1[,option2,...]\n",
  "    Add additional information to debugging messages\n",
  "    Options: all, none",
  ", timestamp",
  "\n",
  "  exit\n",
  "    Quit Veskstub\n",
};

std::vector<std::string>
after (std::vector<std::string> first, const std::vector<std::string> &rest)
{
  // first is a copy, so appending to it leaves the caller's vector untouched.
  first.insert (first.end (), rest.begin (), rest.end ());
  return first;
}

struct switch_case
{
  const char *command;
  const char *enabled;
  const char *disabled;
  // Reads the global that the command toggles, so each case can check the setting as well as the
  // message.
  int (*value) ();
};

TEST_F(Monitor, DebugSwitches)
{
  const switch_case cases[] = {
    { "set debug", "Debug output enabled.\n", "Debug output disabled.\n",
      [] { return debug_config ().debug; } },
    { "set debug-hw-points", "H/W point debugging output enabled.\n",
      "H/W point debugging output disabled.\n",
      [] { return (int) debug_config ().show_debug_regs; } },
    { "set remote-debug", "Protocol debug output enabled.\n",
      "Protocol debug output disabled.\n",
      [] { return debug_config ().remote_debug; } },
    { "set event-loop-debug", "Event loop debug output enabled.\n",
      "Event loop debug output disabled.\n", [] { return debug_event_loop; } },
  };
  testing::internal::CaptureStderr ();
  for (const switch_case &c : cases)
    {
      std::string on = std::string (c.command) + " 1";
      // Each switch must answer with exactly one console line and "OK", and must change its
      // global.
      EXPECT_EQ (run (on), std::make_pair (std::vector<std::string> { c.enabled },
					   std::string ("OK"))) << on;
      EXPECT_NE (c.value (), 0) << on;
      std::string off = std::string (c.command) + " 0";
      EXPECT_EQ (run (off), std::make_pair (std::vector<std::string> { c.disabled },
					    std::string ("OK"))) << off;
      EXPECT_EQ (c.value (), 0) << off;
    }
  // Event-loop debugging "on" is all of its output.
  run ("set event-loop-debug 1");
  EXPECT_EQ (debug_event_loop, 2);
  // Switches event-loop debugging off again, so its output does not follow the test.
  run ("set event-loop-debug 0");
  testing::internal::GetCapturedStderr ();
}

TEST_F(Monitor, HelpAndUnknownCommands)
{
  EXPECT_EQ (run ("help"), std::make_pair (help_text, std::string ("OK")));
  // Each of these gets an extra "Unknown monitor command." frame, then the whole help text, and
  // the reply E01. The cases cover a value other than 0 or 1, a missing value, a longer name, and
  // an empty command.
  const char *const unknown[] = { "set debug 2", "set debug", "helpme", "" };
  for (const char *command : unknown)
    EXPECT_EQ (run (command),
	       std::make_pair (after ({ "Unknown monitor command.\n\n" }, help_text),
			       std::string ("E01"))) << command;
}

TEST_F(Monitor, DebugFormat)
{
  // The options apply in order, so "timestamp" after "none" leaves timestamps on. All three
  // messages arrive in one console frame.
  EXPECT_EQ (run ("set debug-format all,none,timestamp"),
	     std::make_pair (std::vector<std::string>
			     { "All extra debug format options enabled.\n"
			       "All extra debug format options disabled.\n"
			       "Timestamps will be added to debug output.\n" },
			     std::string ("OK")));
  EXPECT_TRUE (debug_config ().timestamps);
  // "none" is applied before "bogus" is rejected, so timestamps are off even though the reply is
  // E01.
  EXPECT_EQ (run ("set debug-format none,bogus"),
	     std::make_pair (after ({ "All extra debug format options disabled.\n"
				      "Unknown debug-format argument: \"bogus\"\n" },
				    help_text),
			     std::string ("E01")));
  EXPECT_FALSE (debug_config ().timestamps);
}

TEST_F(Monitor, DebugFileAndBack)
{
  char path[] = "/tmp/vesk-monitor-XXXXXX";
  // mkstemp creates a uniquely named file. It is closed at once so that only the server writes to
  // it.
  int fd = mkstemp (path);
  ASSERT_GE (fd, 0);
  close (fd);
  EXPECT_EQ (run (std::string ("set debug-file ") + path).second, "OK");
  EXPECT_EQ (run ("set debug 1").second, "OK");
  // Served with general debugging on: its first debug line goes to the
  // file, before the file is closed.
  EXPECT_EQ (run ("set debug-file").second, "OK");
  testing::internal::CaptureStderr ();
  // This packet is served after the switch back, so its debug line appears on stderr.
  run ("set debug 0");
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "handling possible serial event\n");
  FILE *f = fopen (path, "r");
  ASSERT_NE (f, nullptr);
  char line[200] = "";
  EXPECT_NE (fgets (line, sizeof line, f), nullptr);
  fclose (f);
  unlink (path);
  EXPECT_EQ (std::string (line), "handling possible serial event\n");
}

TEST_F(Monitor, TheTargetSeesCommandsFirst)
{
  // The target claims "thread-db", so the server adds no console output. The target still sees
  // "help" first, and the server then serves it.
  EXPECT_EQ (run ("thread-db"), std::make_pair (std::vector<std::string> {},
						std::string ("OK")));
  run ("help");
  EXPECT_EQ (target.monitor_seen, (std::vector<std::string> { "thread-db", "help" }));
}

TEST_F(Monitor, MalformedCommandText)
{
  check ({
    { "odd number of digits", "qRcmd,686", "E01" },
    { "not hex", "qRcmd,68zz", "E01" },
    { "a NUL inside", "qRcmd,6800", "E01" },
  });
  // Malformed command text is rejected before the target is asked.
  EXPECT_TRUE (target.monitor_seen.empty ());
}

TEST_F(Monitor, ExitIsAnsweredBeforeTheServingEnds)
{
  EXPECT_EQ (run ("exit"), std::make_pair (std::vector<std::string> {},
					   std::string ("OK")));
  // The reply "OK" has already arrived by this point. Only then are the exit and the event-loop
  // stop checked.
  EXPECT_TRUE (run_state ().exit_requested);
  EXPECT_TRUE (event_loop_stop_requested ());
  // Clears the stop request, so the event loop of later tests can run.
  clear_event_loop_stop ();
}

/* Settings.  */

std::vector<int>
passed (const int (&table)[VESK_SIGNAL_LAST])
{
  // Lists the signal numbers whose table entry is set, in ascending order.
  std::vector<int> out;
  for (int i = 0; i < VESK_SIGNAL_LAST; i++)
    if (table[i])
      out.push_back (i);
  return out;
}

struct signal_case
{
  const char *name;
  std::string list;
  std::string reply;
  std::vector<int> passed;
};

TEST_F(Query, SignalTables)
{
  // The cases run in order, and a rejected list leaves the table as the case before left it. Hex
  // 97 is 151 and is the only one kept, so the E01 cases expect { 151 }. A number smaller than or
  // equal to the one before ends the list.
  const std::vector<signal_case> cases = {
    { "ascending", "3;e;f", "OK", { 3, 14, 15 } },
    { "empty list passes nothing", "", "OK", {} },
    { "a trailing separator", "1;2;", "OK", { 1, 2 } },
    { "out of order stops at the first smaller number", "5;3;9", "OK", { 5 } },
    { "repeated number", "3;3;4", "OK", { 3 } },
    { "the last signal and beyond", "97;98;1000", "OK", { 151 } },
    { "not hex leaves the table", "3;zz", "E01", { 151 } },
    { "empty element", "3;;4", "E01", { 151 } },
    { "number beyond an int", "1;80000000", "E01", { 151 } },
    { "two separators at the end", "1;;", "E01", { 151 } },
  };
  const event_reporting &cs = debugger.reporting;
  for (const signal_case &c : cases)
    {
      // Both packets parse the same list, so each case checks both tables.
      EXPECT_EQ (reply ("QPassSignals:" + c.list), c.reply) << c.name;
      EXPECT_EQ (passed (cs.pass_signals), c.passed) << c.name;
      EXPECT_EQ (reply ("QProgramSignals:" + c.list), c.reply) << c.name;
      EXPECT_EQ (passed (cs.program_signals), c.passed) << c.name;
    }
  // Program signals were given by well-formed lists, so the flag is set.
  EXPECT_EQ (cs.program_signals_p, 1);
}

TEST_F(Query, ProgramSignalsGivenOnlyByAWellFormedList)
{
  EXPECT_EQ (reply ("QProgramSignals:zz"), "E01");
  // The malformed list is rejected, and the flag stays 0.
  EXPECT_EQ (debugger.reporting.program_signals_p, 0);
}

TEST_F(Query, CatchSyscalls)
{
  start_process ();
  // The reference points at the process's own list, so each case sees the server's change
  // directly.
  std::vector<int> &caught = find_process_pid (PID)->syscalls_to_catch;
  caught = { 7 };
  // Without target support the packet fails, and the 7 set above stays.
  EXPECT_EQ (reply ("QCatchSyscalls:1"), "E01");	// the target cannot
  EXPECT_EQ (caught, (std::vector<int> { 7 }));

  target.serves_all = true;
  testing::internal::CaptureStderr ();
  const struct
  {
    const char *name;
    std::string args;
    std::string reply;
    std::vector<int> caught;
  } cases[] = {
    { "every system call", "1", "OK", { -2 } },
    { "listed ones", "1;3f;dd", "OK", { 0x3f, 0xdd } },
    { "none", "0", "OK", {} },
    { "on with an empty list", "1;", "OK", {} },
    { "unknown mode", "2", "E01", {} },
    { "number that is not hex", "1;3f;zz", "E01", {} },
    { "number beyond an int", "1;100000000", "E01", {} },
    { "mode with junk", "0x", "E01", {} },
  };
  for (const auto &c : cases)
    {
      EXPECT_EQ (reply ("QCatchSyscalls:" + c.args), c.reply) << c.name;
      EXPECT_EQ (caught, c.caught) << c.name;
    }
  // Each rejected packet is echoed in full to stderr with the same prefix.
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "Unknown catch-syscalls mode requested: QCatchSyscalls:2\n"
	     "Unknown catch-syscalls mode requested: QCatchSyscalls:1;3f;zz\n"
	     "Unknown catch-syscalls mode requested: QCatchSyscalls:1;100000000\n"
	     "Unknown catch-syscalls mode requested: QCatchSyscalls:0x\n");
}

TEST_F(Query, NonStopMode)
{
  testing::internal::CaptureStderr ();
  // Mode 2 never reaches the target, as the two recorded requests show.
  check ({
    { "on", "QNonStop:1", "OK" },
    { "unknown mode", "QNonStop:2", "E01" },
  });
  EXPECT_TRUE (run_state ().non_stop);
  // The target refuses all-stop, so the server replies E01 and stays in non-stop mode.
  target.non_stop_result = -1;
  check ({ { "target refuses", "QNonStop:0", "E01" } });
  EXPECT_TRUE (run_state ().non_stop);
  EXPECT_EQ (target.non_stop_requests, (std::vector<bool> { true, false }));
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "Unknown non-stop mode requested: QNonStop:2\n"
	     "Setting all-stop mode failed\n");
}

TEST_F(Query, OnOffSettings)
{
  server_state &settings = run_state ();
  testing::internal::CaptureStderr ();
  check ({
    { "randomization on", "QDisableRandomization:0", "OK" },
    { "randomization value that is not hex", "QDisableRandomization:1x", "E01" },
    { "randomization without a value", "QDisableRandomization:", "E01" },
  });
  // The randomization setting is 0 from the first case. The two malformed packets did not change
  // it.
  EXPECT_EQ (settings.disable_randomization, 0);
  check ({
    { "agent on", "QAgent:1", "OK" },
    { "unknown agent value", "QAgent:2", "E.Unknown QAgent value" },
    { "thread events on", "QThreadEvents:1", "OK" },
    { "unknown thread-events mode", "QThreadEvents:2",
      "E.Unknown thread-events mode requested: 2\n" },
    { "start without the shell", "QStartupWithShell:0", "OK" },
    { "unknown start-up value", "QStartupWithShell:yes", "E01" },
  });
  EXPECT_TRUE (settings.use_agent);
  EXPECT_EQ (debugger.reporting.thread_events, 1);
  EXPECT_FALSE (settings.startup_with_shell);
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "Unknown value to startup-with-shell: QStartupWithShell:yes\n");
}

TEST_F(Query, SettingsShowOnTheDebugStreamWithProtocolDebugging)
{
  // With protocol debugging on, each setting writes its own bracketed line, which is checked
  // below.
  debug_config ().remote_debug = 1;
  testing::internal::CaptureStderr ();
  for (const char *packet : { "QDisableRandomization:1", "QAgent:0",
			      "QThreadEvents:0", "QStartupWithShell:1",
			      "QNonStop:0" })
    EXPECT_EQ (reply (packet), "OK") << packet;
  std::string err = testing::internal::GetCapturedStderr ();
  // The shell line is matched without a newline, so it matches however that line ends.
  for (const char *line : { "[address space randomization disabled]\n",
			    "[Disable agent]\n", "[thread events are now disabled]\n",
			    "[Inferior will be started with shell]",
			    "[all-stop mode enabled]\n" })
    EXPECT_NE (err.find (line), std::string::npos) << line << " in " << err;
}

TEST_F(Query, WorkingDirectory)
{
  const char *old_home = getenv ("HOME");
  std::string saved_home = old_home != nullptr ? old_home : "";
  // A home holding pattern characters is taken as written.
  setenv ("HOME", "/tmp/h*me[1]", 1);
  // Whether a "root" entry exists depends on the host, so the "~root" case runs only when one is
  // found.
  passwd *root_entry = getpwnam ("root");
  std::optional<std::string> root_home;
  if (root_entry != nullptr)
    root_home = root_entry->pw_dir;
  testing::internal::CaptureStderr ();
  const std::vector<packet_case> cases = {
    { "plain", "QSetWorkingDir:" + hex_text ("/srv/a*b"), "OK" },
    { "home", "QSetWorkingDir:" + hex_text ("~/w"), "OK" },
    { "home alone", "QSetWorkingDir:" + hex_text ("~"), "OK" },
  };
  // Each entry is the working directory expected after the case with the same index.
  const char *const expected[] = { "/srv/a*b", "/tmp/h*me[1]/w", "/tmp/h*me[1]" };
  for (size_t i = 0; i < cases.size (); i++)
    {
      EXPECT_EQ (reply (cases[i].packet), cases[i].reply) << cases[i].name;
      EXPECT_STREQ (get_inferior_cwd (), expected[i]) << cases[i].name;
    }
  if (root_home.has_value ())
    {
      EXPECT_EQ (reply ("QSetWorkingDir:" + hex_text ("~root/x")), "OK");
      EXPECT_EQ (std::string (get_inferior_cwd ()), *root_home + "/x");
    }
  check ({
    { "unknown user", "QSetWorkingDir:" + hex_text ("~no-such-vesk-user/x"), "E01" },
    { "user named by a pattern", "QSetWorkingDir:" + hex_text ("~r*t"), "E01" },
    { "not hex", "QSetWorkingDir:2fzz", "E01" },
    { "odd digits", "QSetWorkingDir:2f7", "E01" },
    { "a NUL inside", "QSetWorkingDir:2f002f", "E01" },
  });
  EXPECT_EQ (std::string (get_inferior_cwd ()),
	     root_home.has_value () ? *root_home + "/x" : "/tmp/h*me[1]");
  // An empty value clears the setting, so the working directory reads as nullptr.
  EXPECT_EQ (reply ("QSetWorkingDir:"), "OK");
  EXPECT_EQ (get_inferior_cwd (), nullptr);
  std::string err = testing::internal::GetCapturedStderr ();
  EXPECT_NE (err.find ("veskstub: Could not find a match for '~no-such-vesk-user'.\n"),
	     std::string::npos) << err;
  // Puts HOME back for the rest of the run.
  setenv ("HOME", saved_home.c_str (), 1);
}

TEST_F(Query, BranchTrace)
{
  // With no process, both packets fail with the single-thread message before any operation is
  // parsed.
  check ({
    { "no thread selected", "Qbtrace:bts", "E.Must select a single thread." },
    { "configuration without a thread", "Qbtrace-conf:bts:size=1000",
      "E.Must select a single thread." },
  });
  start_process ();
  // No thread 0x99 exists, so the packet names the missing thread.
  debugger.general_thread = ptid_t (PID, 0x99);
  check ({ { "thread gone", "Qbtrace:pt", "E.No such thread." } });
  debugger.general_thread = SECOND;
  // The fake target cannot record, but configuration packets are only stored. Sizes up to ffffffff
  // are accepted, while 100000000 or a non-hex size is rejected.
  check ({
    { "recording is not supported", "Qbtrace:bts",
      "E.Target does not support branch tracing." },
    { "off while off", "Qbtrace:off", "E.Branch tracing not enabled." },
    { "unknown operation", "Qbtrace:lbr",
      "E.Bad Qbtrace operation.  Use bts, pt, or off." },
    { "buffer size", "Qbtrace-conf:bts:size=10000", "OK" },
    { "size of the other format", "Qbtrace-conf:pt:size=ffffffff", "OK" },
    { "size beyond 32 bits", "Qbtrace-conf:pt:size=100000000", "E.Bad size value." },
    { "size that is not hex", "Qbtrace-conf:pt:size=10k", "E.Bad size value." },
    { "no size", "Qbtrace-conf:bts:size=", "E.Bad size value." },
    { "unknown option", "Qbtrace-conf:lbr:size=1",
      "E.Bad Qbtrace configuration option." },
  });
}

TEST_F(Query, EnvironmentEdits)
{
  vesk_environ &env = run_state ().inferior_environment;
  testing::internal::CaptureStderr ();
  // Sets record "NAME=value", so a value may itself contain "=". Malformed hex or text without "="
  // answers E01. Unsetting a name never set still succeeds.
  check ({
    { "set", "QEnvironmentHexEncoded:" + hex_text ("A=1"), "OK" },
    { "value holding '='", "QEnvironmentHexEncoded:" + hex_text ("B=x=y"), "OK" },
    { "empty value", "QEnvironmentHexEncoded:" + hex_text ("C="), "OK" },
    { "no '='", "QEnvironmentHexEncoded:" + hex_text ("NOEQ"), "E01" },
    { "not hex", "QEnvironmentHexEncoded:413dzz", "E01" },
    { "odd digits", "QEnvironmentHexEncoded:413d3", "E01" },
    { "a NUL inside", "QEnvironmentHexEncoded:413d0031", "E01" },
    { "unset", "QEnvironmentUnset:" + hex_text ("B"), "OK" },
    { "unset of a name never set", "QEnvironmentUnset:" + hex_text ("D"), "OK" },
    { "unset, not hex", "QEnvironmentUnset:4z", "E01" },
  });
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Unexpected format for environment variable: 'NOEQ'\n");
  EXPECT_STREQ (env.get ("A"), "1");
  EXPECT_EQ (env.get ("B"), nullptr);
  EXPECT_STREQ (env.get ("C"), "");
  // B was set and then unset, so it leaves the set list. Both B and D appear in the unset list.
  EXPECT_EQ (env.user_set_env (), (std::set<std::string> { "A=1", "C=" }));
  EXPECT_EQ (env.user_unset_env (), (std::set<std::string> { "B", "D" }));

  setenv ("VESK_QUERY_TEST", "host", 1);
  // The reset drops every edit and reloads the host environment, which is why the host-only
  // variable appears.
  EXPECT_EQ (reply ("QEnvironmentReset"), "OK");
  EXPECT_EQ (env.get ("A"), nullptr);
  EXPECT_STREQ (env.get ("VESK_QUERY_TEST"), "host");
  EXPECT_TRUE (env.user_set_env ().empty ());
  unsetenv ("VESK_QUERY_TEST");
}

// The protocol debug log names the variables; their values can be secrets.
TEST_F(Query, EnvironmentValuesStayOutOfTheDebugLog)
{
  debug_config ().remote_debug = 1;
  testing::internal::CaptureStderr ();
  EXPECT_EQ (reply ("QEnvironmentHexEncoded:" + hex_text ("API_TOKEN=s3cr3t-value")), "OK");
  EXPECT_EQ (reply ("QEnvironmentUnset:" + hex_text ("OLD_TOKEN")), "OK");
  std::string log = testing::internal::GetCapturedStderr ();
  EXPECT_NE (log.find ("[QEnvironmentHexEncoded received 'API_TOKEN']\n"
		       "[Environment variable to be set: 'API_TOKEN']\n"),
	     std::string::npos) << log;
  EXPECT_NE (log.find ("[QEnvironmentUnset received 'OLD_TOKEN']\n"
		       "[Environment variable to be unset: 'OLD_TOKEN']\n"),
	     std::string::npos) << log;
  // Neither the log line for receiving nor the line for setting contains any part of the value.
  // The value still reaches the inferior's environment.
  EXPECT_EQ (log.find ("s3cr3t"), std::string::npos) << log;
  EXPECT_STREQ (run_state ().inferior_environment.get ("API_TOKEN"), "s3cr3t-value");
}
