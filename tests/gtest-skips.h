// How a GoogleTest program of the target lane ends.  GoogleTest's own main
// exits 0 when cases were skipped, which CTest would count as a pass; these
// programs instead name each skipped case with its reason on a line
// "vesk-skip: CASE: REASON" (the test command's summary lists them) and exit
// with gtest_skipped_status, which vesk_target_test gives CTest as the
// test's SKIP_RETURN_CODE.  Used by tests/gtest-main.cc and by the target
// tests that have a main of their own.
#ifndef TESTS_GTEST_SKIPS_H
#define TESTS_GTEST_SKIPS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Automake's "skipped"; tests/binary/vesk_run.py exits with the same.
constexpr int gtest_skipped_status = 77;

// STATUS is what RUN_ALL_TESTS returned.
inline int
gtest_report_skips (int status)
{
  const testing::UnitTest &unit = *testing::UnitTest::GetInstance ();
  for (int i = 0; i < unit.total_test_suite_count (); i++)
    {
      const testing::TestSuite &suite = *unit.GetTestSuite (i);
      for (int j = 0; j < suite.total_test_count (); j++)
	{
	  const testing::TestInfo &info = *suite.GetTestInfo (j);
	  const testing::TestResult &result = *info.result ();
	  if (!info.should_run () || !result.Skipped ())
	    continue;
	  std::string reason;
	  for (int k = 0; k < result.total_part_count (); k++)
	    if (result.GetTestPartResult (k).skipped ())
	      reason = result.GetTestPartResult (k).message ();
	  // One line each, however the message was written.
	  for (char &c : reason)
	    if (c == '\n')
	      c = ' ';
	  printf ("vesk-skip: %s.%s: %s\n", suite.name (), info.name (),
		  reason.c_str ());
	}
    }
  fflush (stdout);
  if (status == 0 && unit.skipped_test_count () > 0)
    return gtest_skipped_status;
  return status;
}

#endif
