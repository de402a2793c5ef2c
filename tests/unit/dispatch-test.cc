// The packet dispatcher through the real connection and framing: each case
// sends a framed packet over loopback TCP and checks the reply body (or its
// absence) and what the in-memory target was asked to do.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "session-target.h"
#include "unit/packet-session.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/codecs/memory-requests.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/debugger-exchange.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/server.h"

namespace
{

using namespace stopped_process;

// Hex text of BYTES, two digits per byte; the expected register and memory replies below are built
// with it, so they follow the same digit case as the server.
std::string
hex_of (const std::vector<vesk_byte> &bytes)
{
  return bin2hex (bytes.data (), (int) bytes.size ());
}

// Hex of the characters of TEXT, the form vRun carries its program path and arguments in.
std::string
hex_text (const std::string &text)
{
  return bin2hex ((const vesk_byte *) text.data (), (int) text.size ());
}

// Each test starts from one known server state: the target, the debugger's fields, the command
// line and the run state are process-wide and would otherwise carry one test's changes into the
// next.
class Dispatch : public testing::Test
{
protected:
  void SetUp () override
  {
    set_target (&target);
    debugger = debugger_session {};
    // An empty option set leaves every packet enabled; a test that disables some installs its own
    // options afterwards.
    install_command_line ({});
    server_state &state = run_state ();
    state.last_status = target_waitstatus ();
    state.last_ptid = null_ptid;
    state.extended_protocol = false;
    state.non_stop = false;
    state.exit_requested = false;
    state.program_path.reset ();
    state.program_args.clear ();
    state.signal_pid = 0;
    // A fresh buffer each time, so memory packets never see bytes left by an earlier test.
    state.mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
    // The session is made last, over the debugger state just reset, so the connection starts with
    // what the reset left.
    session.emplace (debugger);
  }

  void TearDown () override
  {
    // Closes this test's connection before the next SetUp makes a new one.
    session.reset ();
  }

  // The stopped process as the server would have it after start-up.
  void start_process ()
  {
    // Tests that never call this have no process, so "?" answers "W00" and thread-bound packets
    // answer "E01".
    start_stopped_process (target, debugger);
  }

  std::string reply (const std::string &packet)
  {
    // Sends PACKET framed over the connection and returns the reply body only, without framing or
    // acknowledgement.
    return session->reply (packet);
  }

  // This debugger goes away and the next one connects, with the state the
  // session loop gives a new debugger.
  void next_debugger ()
  {
    // The old connection is closed before the debugger state is replaced, so nothing of it is read
    // with the new state.
    session.reset ();
    debugger = debugger.for_next_debugger ();
    session.emplace (debugger);
  }

  // The thread's stop reply: signal, expedited sp and pc, thread.
  std::string stop_reply_of (ptid_t ptid, int sig, bool multi)
  {
    // Only MAIN (lwp 0x10) and SECOND are named, so any other lwp prints as "11"; in multi-process
    // form the process 0x10 is prefixed, e.g. SECOND gives "thread:p10.11;".
    std::string thread = multi ? "p10." + std::string (ptid.lwp () == 0x10 ? "10" : "11")
			       : (ptid.lwp () == 0x10 ? "10" : "11");
    // E.g. signal 5 gives "T05", then registers 2 and 3 as "02:<hex>;03:<hex>;", read from the
    // target at call time so later register writes are reflected.
    return string_printf ("T%02x", sig)
	   + "02:" + hex_of (target.get_register (ptid, 2)) + ";"
	   + "03:" + hex_of (target.get_register (ptid, 3)) + ";"
	   + "thread:" + thread + ";";
  }

  // Declared first, so it is constructed before the target and session and destroyed after them.
  fake_target_fixture fx;
  session_target target;
  debugger_session debugger;
  // Optional so next_debugger and TearDown can end the connection and make another.
  std::optional<packet_session> session;
};

} // namespace

// The cases run in order over one session, so each sees what the earlier ones changed, such as a
// write before its read-back.
class DispatchTable : public Dispatch
{
protected:
  void check (const std::vector<packet_case> &cases)
  {
    // The case name goes into the failure message, since every case runs in the same test.
    for (const packet_case &c : cases)
      EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  }
};

TEST_F(DispatchTable, NothingStarted)
{
  // An exited status on minus_one_ptid is what the server holds with no program.
  run_state ().last_status.set_exited (0);
  run_state ().last_ptid = minus_one_ptid;
  // Only the vKill case writes to stderr here; the check after the table proves the other cases
  // print nothing.
  testing::internal::CaptureStderr ();
  check ({
    { "extended mode", "!", "OK" },
    { "status without a program", "?", "W00" },
    { "continue needs a thread", "c", "E01" },
    { "step needs a thread", "s", "E01" },
    { "signal needs a thread", "C05", "E01" },
    { "registers need a thread", "g", "E01" },
    { "memory needs a thread", "m1000,4", "E01" },
    { "binary memory needs a thread", "x1000,4", "E01" },
    { "thread selection needs a thread", "Hg0", "E01" },
    { "thread alive needs a thread", "T10", "E01" },
    { "resume kinds", "vCont?", "vCont;c;C;t;s;S" },
    { "kill by id", "vKill;10", "E01" },
    { "detach", "D", "E01" },
    { "a single register needs a thread", "p0", "E01" },
    { "and so does writing one", "P0=00", "E01" },
    { "breakpoints are not supported yet", "Z0,1000,4", "" },
    { "breakpoint removal", "z0,1000,4", "" },
    { "watchpoint with options", "Z2,1000,4;X3,220c01", "" },
    { "queries", "qNoSuchQuery", "" },
    { "host I/O needs no program", "vFile:open:2f6e6f6e6578697374656e74,0,0", "F-1,2" },
    { "stop acknowledgement with nothing queued", "vStopped", "OK" },
    { "unknown v packet", "vMustReplyEmpty", "" },
    { "unknown letter", "y", "" },
    { "interrupt request", "vCtrlC", "OK" },
    { "a longer packet is not an exact name", "vCtrlCx", "" },
    { "vCont continue needs a thread", "vCont;c", "E01" },
    { "vCont stop needs a thread", "vCont;t", "E01" },
    { "vCont step of a named thread needs a thread", "vCont;s:p1.2;c", "E01" },
  });
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "No process to kill\n");
  // Set by the "!" case at the top of the table, and kept through every later case.
  EXPECT_TRUE (run_state ().extended_protocol);
}

TEST_F(DispatchTable, RestartOutsideExtendedModeIsNotSupported)
{
  // Without a prior "!" the session is not extended, so R gets the empty "not supported" reply.
  check ({ { "restart", "R00", "" } });
}

TEST_F(Dispatch, KillWithoutAProgramSendsNothingAndServingGoesOn)
{
  // nullopt means the server sent no reply packet; the "!" after it shows the session still
  // answers.
  EXPECT_EQ (session->request ("k"), std::nullopt);
  EXPECT_EQ (reply ("!"), "OK");
}

TEST_F(Dispatch, DisabledVContPacketsAreNotSupported)
{
  command_line_options options;
  options.disabled.vCont = true;
  // Installed after SetUp's empty options, so these replace them for this test only.
  install_command_line (options);
  EXPECT_EQ (reply ("vCont?"), "");
  EXPECT_EQ (reply ("vCtrlC"), "");
  // Switched off comes before the need for a thread.
  EXPECT_EQ (reply ("vCont;c"), "");
}

TEST_F(DispatchTable, RegistersMemoryAndThreads)
{
  start_process ();
  // Two hex digits per register byte, all zero; the two replacements put sp at characters 32..47
  // (bytes 16..23, register 2) and pc at 48..63 (register 3), matching the expedited values of the
  // stop reply.
  std::string main_regs (2 * fake_tdesc ()->registers_size, '0');
  main_regs.replace (32, 16, hex_of (bytes_of (0x7ff0, 8)));
  main_regs.replace (48, 16, hex_of (bytes_of (0x4000, 8)));
  // Memory at 0x1000 starts as 11 22 33 44. After M writes aabb, X1002,2 sends "}" plus 0x03 for
  // 0x23 and "*" for 0x2a, so m reads aabb232a; x escapes 0x23 and 0x2a back to "}" 0x03 and "}"
  // 0x0a. The refused writes in between must leave those bytes alone.
  check ({
    { "status", "?", stop_reply_of (MAIN, 5, false) },
    { "registers", "g", main_regs },
    { "one register", "p3", hex_of (bytes_of (0x4000, 8)) },
    { "write one register", "P1=0102030405060708", "OK" },
    { "read it back", "p1", "0102030405060708" },
    { "a register of another size", "P1=0102", "E01" },
    { "no such register", "p40", "E01" },
    { "memory", "m1000,4", "11223344" },
    { "memory in upper case", "m1000,2", "1122" },
    { "unreadable memory", "m9000,4", "E01" },
    { "write memory", "M1000,2:aabb", "OK" },
    { "read it back", "m1000,4", "aabb3344" },
    { "hex data short of its length", "M1000,2:cc", "E01" },
    { "hex data beyond its length", "M1000,2:ccddee", "E01" },
    { "write binary", std::string ("X1002,2:") + "}\x03*", "OK" },
    { "binary data short of its length", "X1000,2:z", "E01" },
    { "binary data beyond its length", "X1000,1:zz", "E01" },
    { "unchanged after refusals", "m1000,4", "aabb232a" },
    { "binary read, escaped", "x1000,4", std::string ("\xaa\xbb}\x03}\x0a") },
    { "binary read probe", "x0,0", "OK" },
    { "unreadable binary read", "x9000,4", "E01" },
    { "empty binary write probes X", "X1000,0:", "OK" },
    { "select the second thread", "Hg11", "OK" },
    { "its registers", "g", std::string (48, '0') + hex_of (bytes_of (0x4100, 8))
			     + std::string (2 * fake_tdesc ()->registers_size - 64, '0') },
    { "unknown thread", "Hg99", "E01" },
    { "unknown selection op", "Hx10", "" },
    { "step thread selection keeps nothing", "Hs10", "OK" },
    { "whole process selects a thread of it", "Hc0", "OK" },
    { "all threads names no thread without multi-process", "Hc-1", "E01" },
    { "live thread", "T11", "OK" },
    { "unknown thread is not alive", "T99", "E01" },
  });
  // The target itself holds the final bytes, not only what the m reply showed.
  EXPECT_EQ (target.peek (0x1000, 4), (std::vector<vesk_byte> { 0xaa, 0xbb, 0x23, 0x2a }));
  // Left by "Hg11"; the later Hg99 and Hx10 did not move it.
  EXPECT_EQ (debugger.general_thread, SECOND);
  // "Hc0" picks some thread of the process, so only its pid is checked.
  EXPECT_EQ (debugger.cont_thread.pid (), PID);
}

// Each id would name a live thread (or "any") if its number were wrapped
// or truncated to the field.
TEST_F(DispatchTable, ThreadIdsThatDoNotFitAreMalformed)
{
  start_process ();
  // With multi-process on, ids are read as p<pid>.<tid>, the form these cases overflow.
  debugger.multi_process = 1;
  testing::internal::CaptureStderr ();
  check ({
    { "most negative process id", "Hgp-8000000000000000.0", "E01" },
    { "process id beyond 32 bits", "Hgp100000010.10", "E01" },
    { "thread id beyond 64 bits", "Hgp10.10000000000000011", "E01" },
    { "alive check of a truncated process id", "Tp100000010.11", "E01" },
    { "vCont naming a truncated process id", "vCont;s:p100000010.11;c", "E01" },
    { "the session goes on", "Hgp10.11", "OK" },
  });
  std::string expected;
  // Each refusal logs the id text after the packet letter followed by an empty line; for vCont
  // that text runs on to the end of the packet, ";c" included.
  for (const char *text : { "p-8000000000000000.0", "p100000010.10",
			    "p10.10000000000000011", "p100000010.11",
			    "p100000010.11;c" })
    expected += "veskstub: invalid remote ptid: " + std::string (text) + "\n\n";
  EXPECT_EQ (testing::internal::GetCapturedStderr (), expected);
  // The refused vCont reached the target with no request.
  EXPECT_TRUE (target.resumed.empty ());
  // Set by the last case, which shows the session kept serving after the refusals.
  EXPECT_EQ (debugger.general_thread, SECOND);
}

TEST_F(Dispatch, WrittenRegistersAreReadBack)
{
  start_process ();
  std::string regs = reply ("g");
  // The first 16 hex digits are register 0's eight bytes.
  regs.replace (0, 16, "0123456789abcdef");
  EXPECT_EQ (reply ("G" + regs), "OK");
  EXPECT_EQ (reply ("g"), regs);
}

TEST_F(Dispatch, MalformedRegisterBlocksAreRefusedAndChangeNothing)
{
  start_process ();
  // The baseline every refused G below must leave untouched.
  const std::string regs = reply ("g");
  std::string changed = regs;
  changed.replace (0, 16, "0123456789abcdef");
  const struct
  {
    const char *name;
    std::string packet;
  } cases[] = {
    { "short", "G" + changed.substr (0, changed.size () - 2) },
    { "long", "G" + changed + "00" },
    { "odd", "G" + changed.substr (0, changed.size () - 1) },
    { "not hex", "G" + changed.substr (0, changed.size () - 2) + "zz" },
    { "empty", "G" },
  };
  for (const auto &c : cases)
    {
      EXPECT_EQ (reply (c.packet), "E01") << c.name;
      // Read back after each refusal, so a partial write before the error would show.
      EXPECT_EQ (reply ("g"), regs) << c.name;
    }
}

TEST_F(Dispatch, DeadThreadIsNotAlive)
{
  start_process ();
  // 0x11 is SECOND's lwp; the thread is still listed, so only the target's liveness check refuses
  // it.
  target.dead_lwps.insert (0x11);
  EXPECT_EQ (reply ("T11"), "E01");
}

TEST_F(Dispatch, LengthsBeyondTheBuffersAreClampedOrRefused)
{
  start_process ();
  // Longer than one read reply, and filled with 0x5a so a clamped read is all 0x5a and any stray
  // write shows in the final peek.
  std::vector<vesk_byte> block (MAX_MEMORY_READ + 16, 0x5a);
  target.poke (0x2000, block);

  testing::internal::CaptureStderr ();
  // A read is cut to what one reply can carry; the debugger asks again.
  EXPECT_EQ (reply ("m2000,ffffffff"), hex_of (std::vector<vesk_byte> (MAX_MEMORY_READ, 0x5a)));
  // 0x2401 is also beyond what one reply carries and is cut to the same length.
  EXPECT_EQ (reply ("m2000,2401"), hex_of (std::vector<vesk_byte> (MAX_MEMORY_READ, 0x5a)));
  // 0x5a needs no escaping in a binary reply, so the body is exactly MAX_MEMORY_READ raw bytes.
  EXPECT_EQ (reply ("x2000,ffffffff"), std::string (MAX_MEMORY_READ, 0x5a));
  // Lengths that do not even fit the decoder are refused.
  EXPECT_EQ (reply ("m2000,ffffffffffffffff"), "E01");
  EXPECT_EQ (reply ("M2000,ffffffffffffffff:00"), "E01");
  EXPECT_EQ (reply ("X2000,fffffffffffffffe:"), "E01");
  // Writes longer than the memory buffer are refused without reading on.
  EXPECT_EQ (reply ("M2000,4801:00"), "E01");
  EXPECT_EQ (reply ("X2000,4801:"), "E01");
  EXPECT_EQ (reply ("M2000,ffffffff:00"), "E01");
  std::string err = testing::internal::GetCapturedStderr ();
  EXPECT_NE (err.find ("veskstub: Packet length too large"), std::string::npos) << err;
  // None of the refused writes reached memory.
  EXPECT_EQ (target.peek (0x2000, block.size ()), block);
}

TEST_F(Dispatch, ATraceFrameRefusesWritesAndUnrecordedMemory)
{
  start_process ();
  // With a trace frame selected, the frame decides what is readable; it holds no memory or
  // registers here.
  debugger.current_traceframe = 0;
  EXPECT_EQ (reply ("m1000,4"), "E01");
  EXPECT_EQ (reply ("M1000,1:00"), "E01");
  EXPECT_EQ (reply ("X1000,1:a"), "E01");
  EXPECT_EQ (reply ("g"), "E01");
  EXPECT_EQ (reply ("G00"), "E01");
  // Still the byte the process started with, so the refused writes changed nothing.
  EXPECT_EQ (target.peek (0x1000, 1), (std::vector<vesk_byte> { 0x11 }));
}

/* Resuming.  */

struct resume_case
{
  // Failure messages name the case by this.
  const char *name;
  // Sent in order; only the reply to the last one is checked.
  std::vector<std::string> packets;
  // The requests the target got: (thread, kind, host signal).
  std::vector<std::tuple<ptid_t, resume_kind, int>> resumed;
};

// Every Resume test has a started process and multi-process ids, so stop replies name threads as
// p10.xx.
class Resume : public Dispatch
{
protected:
  void SetUp () override
  {
    Dispatch::SetUp ();
    start_process ();
    debugger.multi_process = 1;
  }

  void push_trap (ptid_t ptid)
  {
    // A SIGTRAP stop queued on the target; the next resume's wait reports it.
    target_waitstatus stop;
    stop.set_stopped (VESK_SIGNAL_TRAP);
    target.push_event (ptid, stop);
  }

  // Drops the fields the tables do not compare, such as a range step's bounds.
  std::vector<std::tuple<ptid_t, resume_kind, int>> resumed ()
  {
    std::vector<std::tuple<ptid_t, resume_kind, int>> out;
    for (const thread_resume &r : target.resumed)
      out.emplace_back (r.thread, r.kind, r.sig);
    return out;
  }
};

TEST_F(Resume, RequestsOfEachForm)
{
  const ptid_t all = minus_one_ptid;
  // E.g. "s" gives two requests: a step for the current thread MAIN, then a continue for all the
  // rest. "C0b" passes 11 as MAIN's signal; "S0a" sends signal 10, translated with
  // vesk_signal_to_host.
  const std::vector<resume_case> cases = {
    { "continue all", { "c" }, { { all, resume_continue, 0 } } },
    { "step the current thread, continue the rest", { "s" },
      { { MAIN, resume_step, 0 }, { all, resume_continue, 0 } } },
    { "signal to the current thread", { "C0b" },
      { { MAIN, resume_continue, 11 }, { all, resume_continue, 0 } } },
    { "step with a signal", { "S0a" },
      { { MAIN, resume_step, vesk_signal_to_host (VESK_SIGNAL_BUS) },
	{ all, resume_continue, 0 } } },
    { "signal without a host number is dropped", { "C97" },
      { { all, resume_continue, 0 } } },
    { "Hcp0.0 resumes everything", { "Hcp0.0", "c" },
      { { all, resume_continue, 0 } } },
    { "Hc of a thread resumes only the current thread", { "Hcp10.11", "c" },
      { { MAIN, resume_continue, 0 } } },
    { "vCont continue all", { "vCont;c" }, { { all, resume_continue, 0 } } },
    { "vCont step one, continue others", { "vCont;s:p10.11;c" },
      { { SECOND, resume_step, 0 }, { all, resume_continue, 0 } } },
    { "vCont signal to one thread", { "vCont;C0b:p10.10;c" },
      { { MAIN, resume_continue, 11 }, { all, resume_continue, 0 } } },
    { "vCont only named threads", { "vCont;s:p10.10;t:p10.11" },
      { { MAIN, resume_step, 0 }, { SECOND, resume_stop, 0 } } },
    // Only the entries filled go to the target, not one per ";".
    { "vCont repeated default", { "vCont;c;c" }, { { all, resume_continue, 0 } } },
    { "vCont whole process", { "vCont;c:p10.-1" },
      { { ptid_t (PID, -1), resume_continue, 0 } } },
  };
  for (const resume_case &c : cases)
    {
      // Cleared per case so each case's requests are checked alone.
      target.resumed.clear ();
      // Reset so an Hc of an earlier case does not decide what this case resumes.
      debugger.cont_thread = null_ptid;
      std::string last;
      for (const std::string &packet : c.packets)
	{
	  // The trap is queued only before the last packet, the one that resumes, so the reply checked
	  // is MAIN's stop.
	  if (&packet == &c.packets.back ())
	    push_trap (MAIN);
	  last = reply (packet);
	}
      EXPECT_EQ (last, stop_reply_of (MAIN, 5, true)) << c.name;
      EXPECT_EQ (resumed (), c.resumed) << c.name;
    }
}

TEST_F(Resume, RangeStepCarriesItsRange)
{
  push_trap (MAIN);
  // The r action asks to step while pc stays in [0x1000, 0x1010); the default ";c" adds the second
  // request.
  reply ("vCont;r1000,1010:p10.10;c");
  ASSERT_EQ (target.resumed.size (), 2u);
  EXPECT_EQ (target.resumed[0].kind, resume_step);
  EXPECT_EQ (target.resumed[0].step_range_start, 0x1000u);
  EXPECT_EQ (target.resumed[0].step_range_end, 0x1010u);
}

TEST_F(Resume, MalformedVContIsRefusedWithoutResuming)
{
  const packet_case cases[] = {
    { "signal without digits", "vCont;C", "E01" },
    { "signal without digits before a thread", "vCont;C:p10.10", "E01" },
    { "signal the host lacks", "vCont;C97", "E01" },
    { "unknown action", "vCont;x", "E01" },
    { "range without end", "vCont;r1000", "E01" },
    { "empty thread", "vCont;s:", "E01" },
    { "thread followed by junk", "vCont;s:p10.10x", "E01" },
    { "no action", "vCont;", "E01" },
  };
  for (const packet_case &c : cases)
    EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  // Each malformed vCont is refused before any request reaches the target.
  EXPECT_TRUE (target.resumed.empty ());
}

TEST_F(Resume, NothingToWaitForIsReportedAsText)
{
  // No event is queued, so the wait finds nothing to report; unless no-resumed reporting was asked
  // for, that is sent as this text error.
  EXPECT_EQ (reply ("c"), "E.No unwaited-for children left.");
  debugger.multi_process = 1;
  debugger.report_no_resumed = true;
  EXPECT_EQ (reply ("c"), "N");
}

// What one debugger negotiated ends with it: the next one did not ask for
// "no-resumed" events and hears of an empty wait as text.
TEST_F(Resume, NoResumedReportingEndsWithItsDebugger)
{
  // The negotiation sets the debugger's multi-process and no-resumed flags that the first "c"
  // relies on.
  reply ("qSupported:multiprocess+;no-resumed+");
  EXPECT_EQ (reply ("c"), "N");
  next_debugger ();
  EXPECT_EQ (reply ("c"), "E.No unwaited-for children left.");
}

TEST_F(Resume, ExitIsReportedAndTheProcessMourned)
{
  target_waitstatus exited;
  exited.set_exited (3);
  // The exit is queued for the process, pid 0x10, with status 3.
  target.push_event (ptid_t (PID), exited);
  // Exit code 3 and the process id, both in hex.
  EXPECT_EQ (reply ("c"), "W03;process:10");
  EXPECT_EQ (find_process_pid (PID), nullptr);
  // With the process mourned there is nothing stopped to report.
  EXPECT_EQ (reply ("?"), "W00");
}

TEST_F(Resume, APendingStatusIsReportedInsteadOfResuming)
{
  thread_info *second = find_thread_ptid (SECOND);
  second->last_status.set_stopped (VESK_SIGNAL_USR1);
  // Pending on SECOND, so the next resume reports this status and does not resume.
  second->status_pending_p = 1;
  EXPECT_EQ (reply ("c"), stop_reply_of (SECOND, VESK_SIGNAL_USR1, true));
  EXPECT_TRUE (target.resumed.empty ());
  // The report consumes the pending status.
  EXPECT_EQ (second->status_pending_p, 0);
  EXPECT_EQ (run_state ().last_ptid, SECOND);
}

TEST_F(Resume, VanishedGeneralThreadGetsAnErrorAndServingGoesOn)
{
  EXPECT_EQ (reply ("Hgp10.11"), "OK");
  EXPECT_EQ (reply ("Hcp10.10"), "OK");
  // The thread named by Hg goes away, and with the current thread cleared no thread remains
  // selected for the resumes below.
  remove_thread (find_thread_ptid (SECOND));
  current_thread = nullptr;
  EXPECT_EQ (reply ("c"), "E01");
  EXPECT_EQ (reply ("s"), "E01");
  EXPECT_EQ (reply ("C05"), "E01");
  EXPECT_TRUE (target.resumed.empty ());
  // "?" picks a live thread again.
  EXPECT_EQ (reply ("?"), stop_reply_of (MAIN, 5, true));
}

TEST_F(Resume, NonStopResumeAnswersAtOnce)
{
  // In non-stop mode the resume replies OK at once; stops come later as notifications.
  run_state ().non_stop = true;
  EXPECT_EQ (reply ("vCont;c"), "OK");
  EXPECT_EQ (resumed (), (std::vector<std::tuple<ptid_t, resume_kind, int>>
			  { { minus_one_ptid, resume_continue, 0 } }));
  // The target tells that the resumed threads run: "?" has no stop to
  // report.
  target.thread_stopped_supported = true;
  EXPECT_EQ (reply ("?"), "OK");
}

// Reporting a stop selects the reporting thread for register access and
// tells of changed libraries once; a later report of the same stop does
// not repeat it.
TEST_F(Resume, ReportingAStopSelectsItsThreadAndTellsOfLibrariesOnce)
{
  // A newly loaded library marks the library list as changed, which the next stop reply tells with
  // "library:;".
  loaded_dll (find_process_pid (PID), "libc.so", 0x1000);
  push_trap (SECOND);
  EXPECT_EQ (reply ("c"), stop_reply_of (SECOND, 5, true) + "library:;");
  EXPECT_EQ (debugger.general_thread, SECOND);
  // Characters 48..63 are register 3; 0x4100 is SECOND's pc, so g now reads the reporting thread.
  EXPECT_EQ (reply ("g").substr (48, 16), hex_of (bytes_of (0x4100, 8)));
  EXPECT_EQ (reply ("?"), stop_reply_of (SECOND, 5, true));
}

TEST_F(Resume, StatusMarksStopsWithRealSignalsPending)
{
  thread_info *second = find_thread_ptid (SECOND);
  // A real signal is left on SECOND without marking it pending; "?" does the marking.
  second->last_status.set_stopped (VESK_SIGNAL_SEGV);
  find_process_pid (PID)->debugger_detached = 1;
  // MAIN's trap is the one reported; SECOND's SEGV is kept for later.
  EXPECT_EQ (reply ("?"), stop_reply_of (MAIN, 5, true));
  EXPECT_EQ (second->status_pending_p, 1);
  // Cleared by the "?" reply.
  EXPECT_EQ (find_process_pid (PID)->debugger_detached, 0);
  // The pending stop is the next thing a resume reports.
  EXPECT_EQ (reply ("c"), stop_reply_of (SECOND, VESK_SIGNAL_SEGV, true));
  EXPECT_TRUE (target.resumed.empty ());
}

/* Processes.  */

// The arguments reach the target as sent; the start code quotes them once
// for the shell (quoting here as well would quote them twice).
TEST_F(Dispatch, RunDecodesAndKeepsItsArgumentsRaw)
{
  // An exited last status leaves no running process, so vRun may start one.
  run_state ().last_status.set_exited (0);
  // The ";;" between the hex arguments makes an empty argument, which arrives as "".
  std::string packet = "vRun;" + hex_text ("/bin/prog") + ";"
		       + hex_text ("it's") + ";" + hex_text ("two\nlines")
		       + ";;" + hex_text ("plain");
  std::string r = reply (packet);
  EXPECT_EQ (r.substr (0, 3), "T05");
  // The new process is 0x40; without multi-process the thread appears as "40" with no "p" prefix.
  EXPECT_NE (r.find ("thread:40;"), std::string::npos) << r;
  EXPECT_EQ (target.created, (std::vector<std::string>
			      { "/bin/prog", "it's", "two\nlines", "", "plain" }));
  EXPECT_EQ (*run_state ().program_path, "/bin/prog");
}

TEST_F(Dispatch, RunProgramChoices)
{
  testing::internal::CaptureStderr ();
  // An empty program name means the stored path, and none is stored yet.
  EXPECT_EQ (reply ("vRun;"), "E01");		// no program stored
  // "zz" is not hex; the decode error is refused and logged, and nothing is created.
  EXPECT_EQ (reply ("vRun;zz"), "E01");
  EXPECT_TRUE (target.created.empty ());
  // The target fails to start the program; the path is still stored, so the empty name in the next
  // vRun reuses "/missing".
  target.program_starts = false;
  EXPECT_EQ (reply ("vRun;" + hex_text ("/missing")), "E01");
  target.program_starts = true;
  EXPECT_EQ (reply ("vRun;;" + hex_text ("again")).substr (0, 3), "T05");
  // Holds the latest create only: the stored path plus the one new argument.
  EXPECT_EQ (target.created, (std::vector<std::string> { "/missing", "again" }));
  // A second program needs extended multi-process mode.
  EXPECT_EQ (reply ("vRun;" + hex_text ("/bin/other")), "E01");
  EXPECT_EQ (reply ("vAttach;99"), "E01");
  std::string err = testing::internal::GetCapturedStderr ();
  EXPECT_EQ (err, "veskstub: Invalid hex digit 122\n"
		  "Already debugging a process\nAlready debugging a process\n");
}

TEST_F(Dispatch, AttachReportsTheFirstStopAsATrap)
{
  debugger.multi_process = 1;
  testing::internal::CaptureStderr ();
  // Pid 0 and a trailing non-hex character are both refused.
  EXPECT_EQ (reply ("vAttach;0"), "E01");
  EXPECT_EQ (reply ("vAttach;2x"), "E01");
  // Pid 0x20; the log prints it in decimal, 32.
  std::string r = reply ("vAttach;20");
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "Attached; pid = 32\n");
  EXPECT_EQ (r.substr (0, 3), "T05") << r;
  EXPECT_NE (r.find ("thread:p20.20;"), std::string::npos) << r;
  // The attached process becomes the one signals go to.
  EXPECT_EQ (run_state ().signal_pid, 0x20);
}

TEST_F(Dispatch, KillOneProcessById)
{
  start_process ();
  debugger.multi_process = 1;
  // No process 0x99 exists, so nothing is killed.
  EXPECT_EQ (reply ("vKill;99"), "E01");
  EXPECT_EQ (reply ("vKill;10"), "OK");
  EXPECT_EQ (target.killed, (std::vector<int> { PID }));
  // A killed process is left as a signalled status of its pid.
  EXPECT_EQ (run_state ().last_status.kind (), TARGET_WAITKIND_SIGNALLED);
  EXPECT_EQ (run_state ().last_ptid, ptid_t (PID));
}

TEST_F(Dispatch, KillWithoutMultiProcessKillsTheInterruptTarget)
{
  start_process ();
  // Without multi-process the pid in the packet is not looked up; the started process is killed.
  EXPECT_EQ (reply ("vKill;1234"), "OK");
  EXPECT_EQ (target.killed, (std::vector<int> { PID }));
}

TEST_F(Dispatch, DetachInExtendedModeKeepsServing)
{
  start_process ();
  run_state ().extended_protocol = true;
  debugger.multi_process = 1;
  testing::internal::CaptureStderr ();
  EXPECT_EQ (reply ("D;99"), "E01");
  // In multi-process mode a plain D names no process and is refused.
  EXPECT_EQ (reply ("D"), "E01");
  EXPECT_EQ (reply ("D;10"), "OK");
  // 0x10 printed in decimal.
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "Detaching from process 16\n");
  EXPECT_EQ (target.detached, (std::vector<int> { PID }));
  EXPECT_EQ (run_state ().last_status.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (run_state ().last_ptid, ptid_t (PID));
  // The detached process is gone, so "?" reports an exit.
  EXPECT_EQ (reply ("?"), "W00");
}

TEST_F(Dispatch, KillInExtendedModeSendsNothingAndKeepsServing)
{
  start_process ();
  run_state ().extended_protocol = true;
  testing::internal::CaptureStderr ();
  // In extended mode k sends no reply and the session stays open.
  EXPECT_EQ (session->request ("k"), std::nullopt);
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "Killing all inferiors\n");
  EXPECT_EQ (target.killed, (std::vector<int> { PID }));
  EXPECT_EQ (run_state ().last_status.kind (), TARGET_WAITKIND_EXITED);
  // The exit status a kill leaves in extended mode.
  EXPECT_EQ (run_state ().last_status.exit_status (), 9);
  EXPECT_EQ (reply ("!"), "OK");
}

TEST_F(Dispatch, RestartStartsTheStoredProgramAgain)
{
  start_process ();
  run_state ().extended_protocol = true;
  testing::internal::CaptureStderr ();
  // The first restart only kills: there is no stored program to start again.
  EXPECT_EQ (session->request ("R00"), std::nullopt);
  EXPECT_EQ (run_state ().last_status.exit_status (), 9);
  // The stored program and arguments that the second restart starts.
  run_state ().program_path = "/bin/prog";
  run_state ().program_args = { "x" };
  EXPECT_EQ (session->request ("R00"), std::nullopt);
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "Veskstub restarting\nVeskstub restarting\n");
  EXPECT_EQ (target.created, (std::vector<std::string> { "/bin/prog", "x" }));
  // The restarted process, 0x40, becomes the general thread.
  EXPECT_EQ (debugger.general_thread, ptid_t (0x40, 0x40));
  EXPECT_EQ (reply ("!"), "OK");
}

using DispatchDeathTest = Dispatch;

TEST_F(DispatchDeathTest, KillOutsideExtendedModeEndsTheRunWithoutReply)
{
  start_process ();
  // The kill ends the server process with code 0, with the kill message on stderr.
  EXPECT_EXIT (session->request ("k"), testing::ExitedWithCode (0),
	       "Killing all inferiors");
  // Only the acknowledgement of "k" came before the exit; no reply frame.
  EXPECT_EQ (session->received (200), "+");
}

TEST_F(DispatchDeathTest, DetachOfTheLastProcessRepliesBeforeTheExit)
{
  start_process ();
  EXPECT_EXIT (session->request ("D"), testing::ExitedWithCode (0),
	       "Detaching from process 16");
  // Unlike k, a D of the last process sends its OK reply before exiting.
  EXPECT_EQ (session->received (200), "+" + packet_session::frame ("OK"));
}

/* Acknowledgement mode and errors below the handlers.  */

TEST_F(Dispatch, AfterNoAckModeABadHexDigitIsAnsweredE01AndServingGoesOn)
{
  start_process ();
  // From here the server sends no "+" for packets.
  EXPECT_EQ (reply ("QStartNoAckMode"), "OK");
  EXPECT_EQ (noack_mode (), 1);
  testing::internal::CaptureStderr ();
  // The bad digit is refused and logged rather than ending the session.
  EXPECT_EQ (reply ("m10zz,4"), "E01");
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Invalid hex digit 122\n");
  // The same session still serves reads.
  EXPECT_EQ (reply ("m1000,2"), "1122");
}

// Acknowledgements belong to the connection: the next debugger starts with
// them, and gets the "+" for its packet again.
TEST_F(Dispatch, NoAckModeEndsWithItsDebugger)
{
  EXPECT_EQ (reply ("QStartNoAckMode"), "OK");
  EXPECT_EQ (noack_mode (), 1);
  // The new debugger's connection starts with acknowledgements on again.
  next_debugger ();
  EXPECT_EQ (noack_mode (), 0);
  // The reply helper expects the ack "+" again, so this passing shows the new connection
  // acknowledges once more.
  EXPECT_EQ (reply ("vStopped"), "OK");
}

/* The exchanges with the debugger through the real packet layer.  */

TEST_F(Dispatch, ExchangesKeepTheMemoryPacketBounds)
{
  start_process ();
  std::vector<vesk_byte> block (MAX_MEMORY_READ + 1, 0x77);
  target.poke (0x3000, block);
  // The debugger's side is queued ahead: while waiting for its qSymbol answer the server must
  // first serve a read and a vCont?, then take "qSymbol:4010:" plus "main" in hex as the answer.
  session->send_raw ("+" + packet_session::frame ("m3000,ffffffff") + "+"
		     + packet_session::frame ("vCont?") + "+"
		     + packet_session::frame ("qSymbol:4010:6d61696e"));
  CORE_ADDR addr = 0;
  // The lookup succeeds with the address the queued answer gave.
  EXPECT_EQ (look_up_symbol_via_debugger ("main", &addr, 1), 1);
  EXPECT_EQ (addr, 0x4010u);
  std::string read_reply = hex_of (std::vector<vesk_byte> (MAX_MEMORY_READ, 0x77));
  // What the server sent: its symbol request, the read cut to MAX_MEMORY_READ, and the vCont?
  // reply.
  EXPECT_EQ (packet_session::bodies (session->received (200)),
	     (std::vector<std::string>
	      { "qSymbol:6d61696e", read_reply, "vCont;c;C;t;s;S" }));

  // During the relocation exchange the odd, too long, short and over-buffer writes are each
  // refused; only "M3000,2:abcd" is done, and "qRelocInsn:4" answers with a length of 4.
  session->send_raw ("+" + packet_session::frame ("M3000,2:abc") + "+"
		     + packet_session::frame ("M3000,2:abcdef") + "+"
		     + packet_session::frame ("X3000,2:a") + "+"
		     + packet_session::frame ("M3000,4801:00") + "+"
		     + packet_session::frame ("M3000,2:abcd") + "+"
		     + packet_session::frame ("qRelocInsn:4"));
  CORE_ADDR to = 0x5000;
  EXPECT_EQ (relocate_via_debugger (&to, 0x4000), 0);
  // 0x5000 moved on by the 4 the answer gave.
  EXPECT_EQ (to, 0x5004u);
  EXPECT_EQ (packet_session::bodies (session->received (200)),
	     (std::vector<std::string>
	      { "qRelocInsn:4000;5000", "E01", "E01", "E01", "E01", "OK" }));
  // Only the accepted write changed memory; the third byte keeps the poked 0x77.
  EXPECT_EQ (target.peek (0x3000, 3), (std::vector<vesk_byte> { 0xab, 0xcd, 0x77 }));
  // Cleared before TearDown closes the session whose connection the exchange used.
  set_debugger_channel (nullptr);
}
