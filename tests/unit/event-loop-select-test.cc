// The event loop after a descriptor that poll cannot serve was registered:
// select serves every descriptor from then on.  A separate program, because
// the switch lasts for the rest of the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "unit/loop-scene.h"
#include "vesklib/event-loop.h"

namespace {

// A descriptor number that is not open: poll reports it as invalid.
int
closed_descriptor ()
{
  for (int fd = 900; fd > 100; fd--)
    if (fcntl (fd, F_GETFD) == -1)
      return fd;
  return -1;
}

void
ignore_event (int, void *)
{
}

// Switches the loop to select, keeping handlers registered earlier.
class EventLoopSelect : public testing::Test
{
protected:
  static void SetUpTestSuite ()
  {
    if (!event_loop_uses_poll ())
      return;
    earlier = std::make_unique<loop_scene> ();
    earlier->readable ("earlier");
    int bad = closed_descriptor ();
    ASSERT_GE (bad, 0);
    add_file_handler (bad, ignore_event, nullptr, "bad");
    switched = !event_loop_uses_poll ();
    delete_file_handler (bad);
  }

  static void TearDownTestSuite () { earlier.reset (); }

  static inline std::unique_ptr<loop_scene> earlier;
  static inline bool switched = false;
};

TEST_F (EventLoopSelect, AnInvalidDescriptorSwitchesToSelectForGood)
{
  EXPECT_TRUE (switched);
  loop_scene scene;
  scene.readable ("later");
  EXPECT_FALSE (event_loop_uses_poll ());

  // Both the handler registered before the switch and the one after it are
  // served, in turn.
  std::vector<std::string> all;
  for (int i = 0; i < 4; i++)
    {
      ASSERT_EQ (vesk_do_one_event (), 1);
      all.insert (all.end (), earlier->trace.begin (), earlier->trace.end ());
      all.insert (all.end (), scene.trace.begin (), scene.trace.end ());
      earlier->trace.clear ();
      scene.trace.clear ();
    }
  EXPECT_EQ (std::count (all.begin (), all.end (), "earlier"), 2);
  EXPECT_EQ (std::count (all.begin (), all.end (), "later"), 2);
}

TEST_F (EventLoopSelect, DeletingTheHandlerUnderTheCursorMovesItToTheNext)
{
  earlier.reset ();
  loop_scene scene;
  scene.remove ("idle");
  scene.readable ("a");
  scene.readable ("b");
  scene.readable ("c");
  // Newest first: the rotation visits c, b, a.  Turn until c has been
  // served, so that the cursor rests on b.
  for (int i = 0; i < 6 && (scene.trace.empty () || scene.trace.back () != "c");
       i++)
    ASSERT_EQ (vesk_do_one_event (), 1);
  ASSERT_EQ (scene.trace.back (), "c");

  scene.remove ("b");
  scene.trace.clear ();
  ASSERT_EQ (vesk_do_one_event (), 1);
  // The watchdog timer is two seconds away: only a descriptor can run.
  ASSERT_EQ (scene.trace.size (), 1u);
  EXPECT_EQ (scene.trace[0], "a");
}

TEST_F (EventLoopSelect, AHungUpDescriptorIsReportedReadable)
{
  loop_scene scene;
  scene.hung_up ("hup");
  for (int i = 0; i < 3 && scene.trace.empty (); i++)
    ASSERT_EQ (vesk_do_one_event (), 1);
  EXPECT_EQ (scene.trace, std::vector<std::string> { "hup" });
}

} // namespace
