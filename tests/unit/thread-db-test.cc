// Where the thread-debugging library may be loaded from, and the texts of
// its result codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch-dir.h"
#include "veskstub/linux/thread-db.h"

// 0755 and 0700 pass; a group or other write bit fails the check, as 0775, 0757 and even 01777
// with its sticky bit show, and relative, empty and missing paths fail too.
TEST(ThreadDbDirectory, OnlyDirectoriesNoOneElseCanWrite)
{
  scratch_dir tmp ("thread-db");
  ASSERT_FALSE (tmp.path ().empty ());
  struct
  {
    const char *name;
    mode_t mode;	// 0: a plain file instead of a directory
    const char *why;	// empty: the directory is safe
  } cases[] = {
    { "private", 0755, "" },
    { "owner-only", 0700, "" },
    { "group-writable", 0775, "writable by group or others" },
    { "others-writable", 0757, "writable by group or others" },
    { "sticky-but-open", 01777, "writable by group or others" },
    { "a-file", 0, "not a directory" },
  };
  for (auto &c : cases)
    {
      std::string path = tmp.file (c.name);
      // Mode 0 makes a plain file so the not-a-directory case can be checked.
      if (c.mode == 0)
	close (open (path.c_str (), O_CREAT | O_WRONLY, 0644));
      else
	{
	  ASSERT_EQ (mkdir (path.c_str (), 0700), 0) << c.name;
	  // chmod, not mkdir's mode: the umask would hide the open bits.
	  ASSERT_EQ (chmod (path.c_str (), c.mode), 0) << c.name;
	}
      std::string why;
      // The answer must be true exactly when the case expects no reason, and why must hold that
      // reason, staying empty on success.
      EXPECT_EQ (thread_db_directory_is_safe (path.c_str (), &why), *c.why == '\0')
	<< c.name;
      EXPECT_EQ (why, c.why) << c.name;
    }

  std::string why;
  EXPECT_FALSE (thread_db_directory_is_safe ("lib", &why));
  EXPECT_EQ (why, "not an absolute path");
  EXPECT_FALSE (thread_db_directory_is_safe ("", &why));
  EXPECT_EQ (why, "not an absolute path");
  // A missing path reports the system's error text instead of a fixed one.
  EXPECT_FALSE (thread_db_directory_is_safe (tmp.file ("missing").c_str (), &why));
  EXPECT_EQ (why, "No such file or directory");
}

// Known codes map to fixed texts; a code outside them, such as 21 or -1, gets a generic text
// quoting the number.
TEST(ThreadDbErrors, Texts)
{
  struct
  {
    int code;
    const char *text;
  } cases[] = {
    { 0, "generic 'call succeeded'" },
    { 1, "generic error" },
    { 12, "application not linked with libthread" },
    { 20, "X register set not available for this thread" },
    { 21, "unknown thread_db error '21'" },
    { -1, "unknown thread_db error '-1'" },
  };
  for (auto &c : cases)
    EXPECT_EQ (thread_db_err_str (c.code), c.text) << c.code;
}
