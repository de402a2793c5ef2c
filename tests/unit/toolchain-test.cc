// Proves the unit lane runs AArch64 code: the architecture is fixed at compile
// time, and the emulated kernel must report itself as aarch64 at run time.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <string>

TEST(Toolchain, RunsAsAarch64)
{
#if !defined(__aarch64__)
  FAIL() << "not an AArch64 build";
#endif
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(std::string(u.machine), "aarch64");
}
