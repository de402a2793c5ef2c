// Final clean-ups, global operator new, errno texts and the server's debug
// stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "vesklib/common-debug.h"
#include "vesklib/errors.h"
#include "vesklib/final-cleanups.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/common/debug.h"

namespace {

// The cleanup callback receives only a void pointer. Its effects are therefore gathered in this
// global, which each test clears first.
std::string cleanup_log;

void
log_cleanup (void *arg)
{
  cleanup_log += static_cast<const char *> (arg);
}

TEST(FinalCleanups, RunNewestFirstOnceEach)
{
  cleanup_log.clear ();
  make_final_cleanup (log_cleanup, (void *) "a");
  cleanup *before_b = make_final_cleanup (log_cleanup, (void *) "b");
  EXPECT_NE (before_b, nullptr);
  make_final_cleanup (log_cleanup, (void *) "c");
  do_final_cleanups ();
  // Cleanups run in reverse order of registration.
  EXPECT_EQ (cleanup_log, "cba");
  do_final_cleanups ();
  // A second run adds nothing: each registered cleanup runs at most once.
  EXPECT_EQ (cleanup_log, "cba");
}

TEST(OperatorNew, ZeroBytesGiveDistinctBlocks)
{
  void *a = ::operator new (0);
  void *b = ::operator new (0);
  EXPECT_NE (a, nullptr);
  EXPECT_NE (b, nullptr);
  // Even zero-byte requests give non-null blocks, each distinct from the others.
  EXPECT_NE (a, b);
  ::operator delete (a);
  ::operator delete (b);
  void *c = ::operator new (0, std::nothrow);
  EXPECT_NE (c, nullptr);
  ::operator delete (c);
}

TEST(OperatorNew, ExhaustionEndsTheServerWithItsMessage)
{
#ifdef __SANITIZE_ADDRESS__
  // Under AddressSanitizer the program's own operator new is not the one called, so its exit
  // message cannot be observed.
  GTEST_SKIP () << "AddressSanitizer replaces operator new";
#endif
  // 1 << 62 is 4611686018427387904 bytes, which is the number the expected message prints in
  // decimal.
  size_t huge = (size_t) 1 << 62;
  EXPECT_EXIT ((void) ::operator new (huge), testing::ExitedWithCode (1),
	       "^veskstub: ran out of memory while trying to allocate "
	       "4611686018427387904 bytes\n$");
  // The nothrow form reports the same failure as nullptr instead of ending the process.
  EXPECT_EQ (::operator new (huge, std::nothrow), nullptr);
}

TEST(SafeStrerror, KnownAndUnknownNumbers)
{
  EXPECT_STREQ (safe_strerror (ENOENT), strerror (ENOENT));
  std::string unknown = safe_strerror (99999);
  // Either the library's fallback text or the platform's own unknown-error message is accepted,
  // provided the number appears in it.
  EXPECT_TRUE (unknown == "(undocumented errno 99999)"
	       || unknown.find ("99999") != std::string::npos)
    << unknown;
}

// Redirects the debug stream to a temporary file for one test and reads
// back what was written.
class DebugStream : public testing::Test
{
protected:
  void SetUp () override
  {
    char name[] = "/tmp/vesk-debug-XXXXXX";
    // mkstemp only creates a unique file. The descriptor is closed because set_debug_output_file
    // opens the file again by name.
    int fd = mkstemp (name);
    ASSERT_GE (fd, 0);
    close (fd);
    path_ = name;
    set_debug_output_file (path_.c_str ());
  }

  void TearDown () override
  {
    set_debug_output_file (nullptr);
    // Timestamps and depth are process-wide settings. They are reset so one test's output format
    // cannot leak into the next.
    debug_config ().timestamps = false;
    debug_print_depth = 0;
    unlink (path_.c_str ());
  }

  std::string written ()
  {
    // Debug output may be buffered, so it is flushed before the file is read back.
    debug_flush_output ();
    std::ifstream in (path_);
    std::stringstream ss;
    ss << in.rdbuf ();
    return ss.str ();
  }

  std::string path_;
};

TEST_F (DebugStream, TimestampsOnlyAtTheStartOfALine)
{
  debug_config ().timestamps = true;
  debug_printf ("one ");
  // Empty writes must not count as a new line start. Only "one " and "three" receive a timestamp
  // of seconds with six decimal places.
  debug_printf ("%s", "");
  debug_printf ("two\n");
  const char *empty = "";
  debug_printf (empty, 0);
  debug_printf ("three\n");
  std::regex want ("[0-9]+\\.[0-9]{6} one two\n[0-9]+\\.[0-9]{6} three\n");
  std::string got = written ();
  EXPECT_TRUE (std::regex_match (got, want)) << got;
}

TEST_F (DebugStream, PrefixedLinesAndFunctionMarkers)
{
  // Depth 2 indents by four spaces. The module goes in brackets, then the function name and a
  // colon; a null function omits that part.
  debug_print_depth = 2;
  debug_prefixed_printf ("event-loop", "handle_file_event", "fd %d", 4);
  debug_print_depth = 0;
  debug_prefixed_printf ("infrun", nullptr, "%s", "go");
  debug_enter_function ("resume");
  debug_exit_function ("resume");
  // A null function name writes no marker line at all.
  debug_enter_function (nullptr);
  EXPECT_EQ (written (), "    [event-loop] handle_file_event: fd 4\n"
			 "[infrun] go\n"
			 ">>>> entering resume\n"
			 "<<<< exiting resume\n");
}

TEST_F (DebugStream, RawWritesAndReturnToStandardError)
{
  EXPECT_EQ (debug_write_raw ("raw", 3), 3);
  EXPECT_EQ (written (), "raw");
  set_debug_output_file ("");
  testing::internal::CaptureStderr ();
  debug_printf ("back on stderr\n");
  EXPECT_EQ (testing::internal::GetCapturedStderr (), "back on stderr\n");
  EXPECT_EQ (written (), "raw");
}

TEST_F (DebugStream, AnUnopenableFileKeepsStandardError)
{
  testing::internal::CaptureStderr ();
  // When the file cannot be opened, the message is printed and output keeps going to standard
  // error.
  set_debug_output_file ("/nonexistent-dir/debug.log");
  debug_printf ("still here\n");
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     std::string ("Cannot open /nonexistent-dir/debug.log for writing. ")
	     + strerror (ENOENT) + ". Switching to stderr.\nstill here\n");
}

} // namespace
