// The event loop in poll mode: which handler or timer runs on which turn,
// with real pipes and timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <unistd.h>

#include "unit/loop-scene.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"

namespace {

// Consecutive groups of handler names; inside a group any order is right
// (which source goes first depends on where the rotation stands), but every
// name of a group must run before any name of the next.
using trace_groups = std::vector<std::vector<std::string>>;

struct loop_case
{
  const char *name;
  std::function<void (loop_scene &)> setup;
  trace_groups expected;
  // No handler runs twice in a row (fair rotation among busy descriptors).
  bool no_repeat = false;
  // Text that must appear on standard error while the loop turns.
  const char *warning = "";
};

std::string
join (const std::vector<std::string> &v)
{
  std::string s;
  for (const std::string &e : v)
    s += (s.empty () ? "" : " ") + e;
  return s;
}

// Whether TRACE is the groups in order, each group in any order.
bool
matches_groups (const std::vector<std::string> &trace,
		const trace_groups &groups)
{
  size_t pos = 0;
  for (const std::vector<std::string> &group : groups)
    {
      if (pos + group.size () > trace.size ())
	return false;
      std::vector<std::string> got (trace.begin () + pos,
				    trace.begin () + pos + group.size ());
      std::vector<std::string> want = group;
      std::sort (got.begin (), got.end ());
      std::sort (want.begin (), want.end ());
      if (got != want)
	return false;
      pos += group.size ();
    }
  return pos == trace.size ();
}

const loop_case loop_cases[] = {
  { "timers due together fire in creation order, one per call",
    [] (loop_scene &s) {
      s.timer ("t1", 0);
      s.timer ("t2", 0);
      s.timer ("t3", 0);
    },
    { { "t1" }, { "t2" }, { "t3" } } },
  { "an earlier due time fires first whatever the creation order",
    [] (loop_scene &s) {
      s.timer ("late", 40);
      s.timer ("early", 0);
    },
    { { "early" }, { "late" } } },
  { "a zero-delay timer runs on a later call, never inside create_timer",
    [] (loop_scene &s) {
      s.timer ("zero", 0);
      EXPECT_TRUE (s.trace.empty ());
    },
    { { "zero" } } },
  { "a deleted timer never runs",
    [] (loop_scene &s) {
      s.readable ("r");
      s.timer ("gone", 0);
      s.timer ("kept", 0);
      s.cancel ("gone");
      delete_timer (12345);
    },
    { { "r", "kept" }, { "r" }, { "r" } } },
  { "a ready descriptor and a due timer both run within two calls",
    [] (loop_scene &s) {
      s.readable ("fd");
      s.timer ("timer", 0);
    },
    { { "fd", "timer" }, { "fd" } } },
  { "two busy descriptors alternate",
    [] (loop_scene &s) {
      s.readable ("a");
      s.readable ("b");
    },
    { { "a", "b" }, { "a", "b" }, { "a", "b" } }, true },
  { "three busy descriptors take turns in a fixed cycle",
    [] (loop_scene &s) {
      s.readable ("a");
      s.readable ("b");
      s.readable ("c");
    },
    { { "a", "b", "c" }, { "a", "b", "c" } }, true },
  { "a busy descriptor lets the other descriptor and a timer run",
    [] (loop_scene &s) {
      s.readable ("busy");
      s.readable ("other");
      s.timer ("timer", 0);
    },
    { { "busy", "other", "timer" } } },
  { "a deleted descriptor is not served",
    [] (loop_scene &s) {
      s.readable ("gone");
      s.readable ("kept");
      s.remove ("gone");
      delete_file_handler (9999);
    },
    { { "kept" }, { "kept" } } },
  { "re-registering a descriptor replaces its handler",
    [] (loop_scene &s) {
      s.readable ("first");
      s.rename ("first", "second");
    },
    { { "second" }, { "second" } } },
  { "a hung-up descriptor still calls its handler, without error",
    [] (loop_scene &s) { s.hung_up ("hup"); },
    { { "hup" } } },
  { "an error condition reaches the handler as error 1",
    [] (loop_scene &s) { s.broken ("broken"); },
    { { "broken!" } }, false, "veskstub: Error detected on fd " },
};

// Turns the loop until WANT handlers have run (at most 20 calls); answers
// what went wrong, or "".
std::string
turn_until (loop_scene &scene, size_t want)
{
  for (int calls = 0; scene.trace.size () < want && calls < 20; calls++)
    {
      size_t before = scene.trace.size ();
      int result = vesk_do_one_event ();
      if (result != 1)
	return "vesk_do_one_event returned " + std::to_string (result);
      if (scene.trace.size () > before + 1)
	return "more than one handler ran in one call";
    }
  return "";
}

TEST(EventLoop, HandlersAndTimersRunInOrder)
{
  for (const loop_case &c : loop_cases)
    {
      SCOPED_TRACE (c.name);
      loop_scene scene;
      c.setup (scene);

      size_t want = 0;
      for (const auto &group : c.expected)
	want += group.size ();
      // Warnings about error conditions go to standard error; keep them out
      // of the test log, and release the capture before reporting.
      testing::internal::CaptureStderr ();
      std::string problem = turn_until (scene, want);
      std::string err = testing::internal::GetCapturedStderr ();
      EXPECT_EQ (problem, "");
      EXPECT_NE (err.find (c.warning), std::string::npos) << err;

      EXPECT_TRUE (matches_groups (scene.trace, c.expected))
	<< "ran: " << join (scene.trace);
      for (size_t i = 1; c.no_repeat && i < scene.trace.size (); i++)
	EXPECT_NE (scene.trace[i], scene.trace[i - 1])
	  << "ran: " << join (scene.trace);
    }
}

TEST(EventLoop, NoDescriptorMeansNoEventSourceEvenWithATimerPending)
{
  int fired = 0;
  auto count = [] (void *data) { ++*static_cast<int *> (data); };
  int id = create_timer (10000, count, &fired);
  EXPECT_EQ (vesk_do_one_event (), -1);
  EXPECT_EQ (fired, 0);
  delete_timer (id);

  // A timer that is already due is a non-blocking source: it still runs.
  create_timer (0, count, &fired);
  usleep (1000);
  EXPECT_EQ (vesk_do_one_event (), 1);
  EXPECT_EQ (fired, 1);
  EXPECT_EQ (vesk_do_one_event (), -1);
}

TEST(EventLoop, ErrorsRaisedByAHandlerReachTheCaller)
{
  loop_scene scene;
  scene.readable ("fd");
  auto raise = [] (void *) { error ("timer failed %d", 7); };
  create_timer (0, raise, nullptr);
  usleep (1000);

  bool raised = false;
  for (int i = 0; i < 2; i++)
    {
      try
	{
	  vesk_do_one_event ();
	}
      catch (const vesk_exception_error &ex)
	{
	  EXPECT_STREQ (ex.what (), "timer failed 7");
	  raised = true;
	}
    }
  EXPECT_TRUE (raised);
  // The loop is still usable after the error.
  size_t before = scene.trace.size ();
  EXPECT_EQ (vesk_do_one_event (), 1);
  EXPECT_EQ (scene.trace.size (), before + 1);
}

TEST(EventLoop, DebugLineNamesTheHandlerUnlessHiddenAsUserInterface)
{
  struct level_case
  {
    int level;
    bool is_ui;
    bool printed;
  };
  const level_case cases[] = {
    { 0, false, false }, { 1, false, true }, { 1, true, false },
    { 2, true, true },
  };
  for (const level_case &c : cases)
    {
      SCOPED_TRACE (testing::Message () << "level " << c.level << " ui "
					<< c.is_ui);
      loop_scene scene;
      scene.readable ("conn", c.is_ui);
      debug_event_loop = c.level;
      testing::internal::CaptureStderr ();
      EXPECT_EQ (vesk_do_one_event (), 1);
      std::string out = testing::internal::GetCapturedStderr ();
      debug_event_loop = 0;
      EXPECT_EQ (out, c.printed ? "[event-loop] handle_file_event: invoking "
				  "fd file handler `conn`\n"
				: "");
    }
}

} // namespace
