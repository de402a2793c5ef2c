// Signal numbering, names and host conversions; saving the signal state.
#include <gtest/gtest.h>

#include <csignal>

#include "vesklib/signal-state.h"
#include "vesklib/signals.h"

namespace
{

// Members 45 and 141 print as real-time 33 and 127, and 77 and 78 as SIG32 and SIG64. UNKNOWN and
// values past the table give "?", and VESK_SIGNAL_LAST is one past LIBRT.
TEST(Signals, TextsOfRowsAndEdges)
{
  EXPECT_STREQ (vesk_signal_to_symbol_string (VESK_SIGNAL_HUP), "VESK_SIGNAL_HUP");
  EXPECT_STREQ (vesk_signal_to_symbol_string ((vesk_signal) 45), "VESK_SIGNAL_REALTIME_33");
  EXPECT_STREQ (vesk_signal_to_symbol_string ((vesk_signal) 141), "VESK_SIGNAL_REALTIME_127");
  EXPECT_STREQ (vesk_signal_to_name ((vesk_signal) 77), "SIG32");
  EXPECT_STREQ (vesk_signal_to_name ((vesk_signal) 78), "SIG64");
  EXPECT_STREQ (vesk_signal_to_name (VESK_SIGNAL_UNKNOWN), "?");
  EXPECT_STREQ (vesk_signal_to_name ((vesk_signal) 200), "?");
  EXPECT_STREQ (vesk_signal_to_string ((vesk_signal) 75), "Real-time event 63");
  EXPECT_STREQ (vesk_signal_to_string (VESK_SIGNAL_DEFAULT),
		"Internal error: printing VESK_SIGNAL_DEFAULT");
  EXPECT_STREQ (vesk_signal_to_string ((vesk_signal) 200), "Unknown signal");
  EXPECT_EQ (VESK_SIGNAL_LIBRT, 151);
  EXPECT_EQ (VESK_SIGNAL_LAST, 152);
}

TEST(Signals, OutOfRangeSymbolIsAnInternalError)
{
  // 152, LAST itself, still passes the range assertion; 153 is the first value that aborts.
  EXPECT_DEATH (vesk_signal_to_symbol_string ((vesk_signal) 153),
		"const char \\*vesk_signal_to_symbol_string\\(enum vesk_signal\\): "
		"Assertion `\\(int\\) sig >= VESK_SIGNAL_FIRST && \\(int\\) sig <= "
		"VESK_SIGNAL_LAST' failed.");
}

TEST(Signals, FromNameIsExactAndSkipsNamelessRows)
{
  // Matching is exact and case-sensitive, so "sighup" and "0" give UNKNOWN, while "SIG100" maps to
  // member 114.
  EXPECT_EQ (vesk_signal_from_name ("SIGINFO"), VESK_SIGNAL_INFO);
  EXPECT_EQ (vesk_signal_from_name ("SIGHUP"), VESK_SIGNAL_HUP);
  EXPECT_EQ (vesk_signal_from_name ("sighup"), VESK_SIGNAL_UNKNOWN);
  EXPECT_EQ (vesk_signal_from_name ("0"), VESK_SIGNAL_UNKNOWN);
  EXPECT_EQ (vesk_signal_from_name ("SIGLIBRT"), VESK_SIGNAL_LIBRT);
  EXPECT_EQ (vesk_signal_from_name ("SIG100"), 114);
}

TEST(Signals, FromHost)
{
  // Pairs of host number and expected member. Hosts 16, 65 and -1 all give member 143, and host 33
  // gives 45, the member printed as REALTIME_33 above.
  struct { int host; int member; } cases[] = {
    { 0, 0 }, { 5, 5 }, { 7, 10 }, { 10, 30 }, { 12, 31 }, { 16, 143 },
    { 17, 20 }, { 18, 19 }, { 19, 17 }, { 20, 18 }, { 23, 16 }, { 29, 23 },
    { 30, 32 }, { 31, 12 }, { 32, 77 }, { 33, 45 }, { 63, 75 }, { 64, 78 },
    { 65, 143 }, { -1, 143 },
  };
  for (const auto &c : cases)
    EXPECT_EQ (vesk_signal_from_host (c.host), c.member) << "host " << c.host;
}

TEST(Signals, ToHostInvertsFromHostForEveryHostSignal)
{
  // Every host number from 0 to 64 that maps to a member other than UNKNOWN must convert back to
  // the same number.
  for (int host = 0; host <= 64; host++)
    {
      vesk_signal sig = vesk_signal_from_host (host);
      if (sig == VESK_SIGNAL_UNKNOWN)
	continue;
      EXPECT_TRUE (vesk_signal_to_host_p (sig)) << host;
      EXPECT_EQ (vesk_signal_to_host (sig), host);
    }
  // POLL also converts to host 29.
  EXPECT_EQ (vesk_signal_to_host (VESK_SIGNAL_POLL), 29);
}

TEST(Signals, MembersWithoutHostSignalWarnAndGiveZero)
{
  for (int member : { 7, 29, 34, 44, 76, 79, 141, 142, 151 })
    EXPECT_FALSE (vesk_signal_to_host_p ((vesk_signal) member)) << member;

  testing::internal::CaptureStderr ();
  // Member 79, whose name is SIG65, warns and gives 0. VESK_SIGNAL_0 gives 0 without a warning, so
  // the captured text holds a single line.
  EXPECT_EQ (vesk_signal_to_host ((vesk_signal) 79), 0);
  EXPECT_EQ (vesk_signal_to_host (VESK_SIGNAL_0), 0);
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "veskstub: Signal SIG65 does not exist on this system.\n");
}

void
custom_handler (int)
{
}

TEST(SignalState, RestoreBringsBackTheRecordedDispositionsAndMask)
{
  sigset_t blocked;
  sigemptyset (&blocked);
  sigaddset (&blocked, SIGUSR2);
  // Records a blocked SIGUSR2 and an ignored SIGUSR1, then changes both after saving, so restoring
  // must bring back the recorded state.
  ASSERT_EQ (pthread_sigmask (SIG_BLOCK, &blocked, nullptr), 0);
  signal (SIGUSR1, SIG_IGN);

  save_original_signals_state (true);

  signal (SIGUSR1, custom_handler);
  ASSERT_EQ (pthread_sigmask (SIG_UNBLOCK, &blocked, nullptr), 0);
  restore_original_signals_state ();

  struct sigaction act;
  sigaction (SIGUSR1, nullptr, &act);
  EXPECT_EQ (act.sa_handler, SIG_IGN);
  sigset_t now;
  pthread_sigmask (SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE (sigismember (&now, SIGUSR2));

  // Undoes this test's disposition and mask changes for later tests.
  signal (SIGUSR1, SIG_DFL);
  pthread_sigmask (SIG_UNBLOCK, &blocked, nullptr);
}

TEST(SignalState, CustomHandlersAreReportedUnlessQuiet)
{
  signal (SIGUSR1, custom_handler);
  testing::internal::CaptureStderr ();
  // With quiet set to true, the custom SIGUSR1 handler is recorded without output. With false, the
  // warning names the signal and a note says inherited dispositions won't reach spawned programs.
  save_original_signals_state (true);
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "");

  testing::internal::CaptureStderr ();
  save_original_signals_state (false);
  std::string err = testing::internal::GetCapturedStderr ();
  signal (SIGUSR1, SIG_DFL);
  EXPECT_NE (err.find ("warning: Found custom handler for signal 10 ("),
	     std::string::npos) << err;
  EXPECT_NE (err.find ("Some signal dispositions inherited from the environment "
		       "(SIG_DFL/SIG_IGN)\nwon't be propagated to spawned programs.\n"),
	     std::string::npos) << err;
}

} // namespace
