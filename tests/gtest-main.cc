// The main of the target lane's GoogleTest programs (vesk_target_test
// ... GTEST): GoogleTest's own, except that skipped cases are named and end
// the run as skipped (tests/gtest-skips.h).
#include "gtest-skips.h"

int
main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  return gtest_report_skips (RUN_ALL_TESTS ());
}
