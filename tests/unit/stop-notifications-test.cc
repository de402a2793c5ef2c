// Non-stop stop delivery through real frames: target events become one
// "%Stop" notification and then replies to "vStopped", "?" queues what is
// stopped, and events nobody listens to are forwarded to the program.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake-target.h"
#include "unit/packet-session.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/packet-handlers.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/server.h"

namespace
{

constexpr int PID = 0x10;
const ptid_t MAIN (PID, 0x10);
const ptid_t SECOND (PID, 0x11);

std::vector<vesk_byte>
bytes_of (uint64_t value)
{
  std::vector<vesk_byte> out;
  for (size_t i = 0; i < 8; i++)
    out.push_back ((vesk_byte) (value >> (8 * i)));
  return out;
}

// The bodies of the "%" frames in WIRE, checksums checked, expanded.
std::vector<std::string>
notifications (const std::string &wire)
{
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = wire.find ('%', pos)) != std::string::npos)
    {
      size_t hash = wire.find ('#', pos);
      if (hash == std::string::npos || hash + 3 > wire.size ())
	{
	  ADD_FAILURE () << "malformed notification: " << wire.substr (pos);
	  break;
	}
      std::string body = wire.substr (pos + 1, hash - pos - 1);
      char sum[3];
      pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
      EXPECT_EQ (std::string (sum, 2), wire.substr (hash + 1, 2)) << "checksum";
      out.push_back (packet_session::expand (body));
      pos = hash + 3;
    }
  return out;
}

class NonStop : public testing::Test
{
protected:
  void SetUp () override
  {
    set_target (&target);
    debugger = debugger_session {};
    debugger.multi_process = 1;
    run_state ().non_stop = true;
    session.emplace (debugger);
    discard_stop_notifications (minus_one_ptid);
    // The head is never discarded: acknowledge whatever an earlier test
    // left there.
    char buf[PBUFSIZ + 1] = "vStopped";
    packet_context ack { debugger, buf, 8 };
    handle_vStopped (ack);

    target.add_fake_process (PID);
    for (ptid_t ptid : { MAIN, SECOND })
      {
	thread_info *thread = target.add_fake_thread (ptid);
	thread->last_status.set_stopped (VESK_SIGNAL_0);
	thread->last_resume_kind = resume_continue;
      }
    target.set_register (MAIN, 3, bytes_of (0x4000));
    target.set_register (SECOND, 3, bytes_of (0x4100));
    debugger.general_thread = MAIN;
    current_thread = find_thread_ptid (MAIN);
  }

  void TearDown () override
  {
    session.reset ();
    discard_stop_notifications (minus_one_ptid);
  }

  void push_trap (ptid_t ptid)
  {
    target_waitstatus status;
    status.set_stopped (VESK_SIGNAL_TRAP);
    target.push_event (ptid, status);
  }

  // The stop reply of a trap in PTID: expedited sp and pc, the thread.
  std::string trap_reply (ptid_t ptid, int sig = 5)
  {
    return string_printf ("T%02x", sig)
	   + "02:" + bin2hex (target.get_register (ptid, 2).data (), 8) + ";"
	   + "03:" + bin2hex (target.get_register (ptid, 3).data (), 8) + ";"
	   + string_printf ("thread:p%x.%lx;", ptid.pid (), (long) ptid.lwp ());
  }

  std::string reply (const std::string &packet)
  {
    return session->reply (packet);
  }

  fake_target_fixture fx;
  fake_target target;
  debugger_session debugger;
  std::optional<packet_session> session;
};

} // namespace

// Two threads stop at once: the first stop is announced, the second is the
// reply to the debugger's "vStopped", and the next "vStopped" gets "OK".
TEST_F(NonStop, TwoStopsOneNotificationThenVStopped)
{
  push_trap (MAIN);
  push_trap (SECOND);
  handle_target_event (debugger);
  handle_target_event (debugger);
  EXPECT_EQ (notifications (session->received (500)),
	     std::vector<std::string> { "Stop:" + trap_reply (MAIN) });
  EXPECT_EQ (stop_notifications_queued (), 2u);
  EXPECT_TRUE (in_queued_stop_replies (SECOND));
  EXPECT_TRUE (in_queued_stop_replies (ptid_t (PID)));

  EXPECT_EQ (reply ("vStopped"), trap_reply (SECOND));
  EXPECT_EQ (reply ("vStopped"), "OK");
  EXPECT_EQ (reply ("vStopped"), "OK");
  EXPECT_FALSE (in_queued_stop_replies (SECOND));
  // Both threads count as stopped by the debugger's wish, with their stop.
  for (ptid_t ptid : { MAIN, SECOND })
    {
      thread_info *thread = find_thread_ptid (ptid);
      EXPECT_EQ (thread->last_resume_kind, resume_stop);
      EXPECT_EQ (thread->last_status.sig (), VESK_SIGNAL_TRAP);
    }
  // The handler leaves the general thread current.
  EXPECT_EQ (current_thread, find_thread_ptid (MAIN));
  EXPECT_TRUE (target.resumed.empty ());
}

TEST_F(NonStop, AcknowledgementMustBeExact)
{
  EXPECT_EQ (reply ("vStopped"), "OK");
  EXPECT_EQ (reply ("vStoppedx"), "");
  push_trap (MAIN);
  handle_target_event (debugger);
  session->received (500);
  EXPECT_EQ (reply ("vStoppedx"), "");
  EXPECT_EQ (stop_notifications_queued (), 1u);
}

// Registers are read when the stop happens: a later change does not alter
// the queued reply.
TEST_F(NonStop, QueuedStopKeepsTheRegistersOfItsMoment)
{
  push_trap (MAIN);
  push_trap (SECOND);
  handle_target_event (debugger);
  handle_target_event (debugger);
  session->received (500);
  std::string expected = trap_reply (SECOND);
  target.set_register (SECOND, 3, bytes_of (0x9999));
  EXPECT_EQ (reply ("vStopped"), expected);
}

TEST_F(NonStop, NothingWaitingIsNoEvent)
{
  handle_target_event (debugger);
  EXPECT_EQ (stop_notifications_queued (), 0u);
  EXPECT_EQ (session->received (200), "");
}

TEST_F(NonStop, NoResumedIsDroppedUnlessTheDebuggerAskedForIt)
{
  target_waitstatus none;
  none.set_no_resumed ();
  target.push_event (null_ptid, none);
  handle_target_event (debugger);
  EXPECT_EQ (stop_notifications_queued (), 0u);

  debugger.report_no_resumed = true;
  target.push_event (null_ptid, none);
  handle_target_event (debugger);
  EXPECT_EQ (notifications (session->received (500)),
	     std::vector<std::string> { "Stop:N" });
}

// "?" queues every stopped thread without announcing anything; a thread
// whose stop already waits is reported once, through that entry.
TEST_F(NonStop, StatusQueuesStoppedThreadsOnce)
{
  push_trap (SECOND);
  handle_target_event (debugger);
  session->received (500);
  EXPECT_EQ (reply ("?"), trap_reply (SECOND));
  EXPECT_EQ (reply ("vStopped"), trap_reply (MAIN, 0));
  EXPECT_EQ (reply ("vStopped"), "OK");
  EXPECT_EQ (session->received (200), "");
}

TEST_F(NonStop, StatusAsksTheTargetWhichThreadsAreStopped)
{
  target.thread_stopped_supported = true;
  target.stopped_lwps = { 0x11 };
  EXPECT_EQ (reply ("?"), trap_reply (SECOND, 0));
  EXPECT_EQ (reply ("vStopped"), "OK");
}

// A debugger that goes away in the middle of a burst: the head it was told
// of stays, the rest is dropped as at every reconnection, and the next
// debugger's "?" reports each stopped thread exactly once.
TEST_F(NonStop, ReconnectionSeesEachStopOnce)
{
  push_trap (MAIN);
  push_trap (SECOND);
  handle_target_event (debugger);
  handle_target_event (debugger);
  session->received (500);

  session.reset ();
  discard_stop_notifications (minus_one_ptid);
  EXPECT_EQ (stop_notifications_queued (), 1u);
  session.emplace (debugger);

  EXPECT_EQ (reply ("?"), trap_reply (MAIN));
  EXPECT_EQ (reply ("vStopped"), trap_reply (SECOND));
  EXPECT_EQ (reply ("vStopped"), "OK");
}

// Discarding a process keeps the head (already sent) and drops the rest of
// that process's stops; other processes keep theirs.
TEST_F(NonStop, DiscardKeepsTheHead)
{
  const ptid_t OTHER (0x20, 0x20);
  target.add_fake_process (0x20);
  target.add_fake_thread (OTHER);
  push_trap (MAIN);
  push_trap (SECOND);
  push_trap (OTHER);
  for (int i = 0; i < 3; i++)
    handle_target_event (debugger);
  session->received (500);
  discard_stop_notifications (ptid_t (PID));
  EXPECT_EQ (stop_notifications_queued (), 2u);
  EXPECT_EQ (reply ("vStopped"), trap_reply (OTHER));
  EXPECT_EQ (reply ("vStopped"), "OK");
}

// A fork child waits with its parent's event: the target must not resume it.
TEST_F(NonStop, ForkChildCountsAsQueued)
{
  target_waitstatus fork;
  fork.set_forked (ptid_t (0x30, 0x30));
  target.push_event (MAIN, fork);
  handle_target_event (debugger);
  session->received (500);
  EXPECT_TRUE (in_queued_stop_replies (ptid_t (0x30, 0x30)));
  EXPECT_FALSE (in_queued_stop_replies (ptid_t (0x31, 0x31)));
}

// With the process detached from the debugger's side the program goes on:
// a breakpoint hit is continued with its signal, and nothing is queued.
TEST_F(NonStop, DetachedProcessEventsAreForwarded)
{
  find_process_pid (PID)->debugger_detached = 1;
  push_trap (SECOND);
  handle_target_event (debugger);
  EXPECT_EQ (stop_notifications_queued (), 0u);
  ASSERT_EQ (target.resumed.size (), 1u);
  EXPECT_EQ (target.resumed[0].thread, SECOND);
  EXPECT_EQ (target.resumed[0].kind, resume_continue);
  EXPECT_EQ (target.resumed[0].sig, SIGTRAP);
  EXPECT_EQ (session->received (200), "");
}

// Without a debugger, the exit of the last process ends the server.
TEST_F(NonStop, LastExitWithoutDebuggerEndsTheServer)
{
  session.reset ();
  target_waitstatus exited;
  exited.set_exited (0);
  target.push_event (ptid_t (PID), exited);
  EXPECT_EXIT (handle_target_event (debugger), testing::ExitedWithCode (0), "");
}
