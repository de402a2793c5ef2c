// The command line a started program gets: through the shell the program
// and every argument are quoted exactly once; directly they pass unchanged.
// And the check that refuses what cannot be executed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nat/fork-inferior.h"

namespace {

using strings = std::vector<std::string>;

// The program path contains a space, so the shell cases show its quoting; /bin/sh is the shell.
vesk::fork_inferior_request
request (bool shell, const char *wrapper, strings args)
{
  vesk::fork_inferior_request req;
  req.exec_file = "/bin/my prog";
  req.args = std::move (args);
  req.startup_with_shell = shell;
  req.shell_file = "/bin/sh";
  req.exec_wrapper = wrapper;
  return req;
}

} // namespace

// Through the shell, the vector is sh -c "exec ..." with the program and each argument
// backslash-escaped, an empty argument becoming '' and a single quote \'; the wrapper is inserted
// after exec as raw shell text. Direct, the words pass unchanged, and the wrapper is split on
// whitespace, dropping leading, trailing and repeated spaces.
TEST(InferiorExecVector, Cases)
{
  struct
  {
    const char *name;
    bool shell;
    const char *wrapper;
    strings args;
    strings vector;
  } cases[] = {
    { "shell quotes program and arguments once", true, "",
      { "a b", "", "'q'" },
      { "/bin/sh", "-c", "exec /bin/my\\ prog a\\ b '' \\'q\\'" } },
    { "shell without arguments", true, "", {},
      { "/bin/sh", "-c", "exec /bin/my\\ prog" } },
    { "wrapper stays shell text", true, "env A=1", { "x" },
      { "/bin/sh", "-c", "exec env A=1 /bin/my\\ prog x" } },
    { "direct passes words unchanged", false, "",
      { "a b", "", "$HOME", "*" },
      { "/bin/my prog", "a b", "", "$HOME", "*" } },
    { "direct wrapper words go first", false, "  env  A=1 ", { "x" },
      { "env", "A=1", "/bin/my prog", "x" } },
  };
  for (const auto &c : cases)
    EXPECT_EQ (vesk::inferior_exec_vector (request (c.shell, c.wrapper, c.args)),
	       c.vector) << c.name;
}

// check_executable answers an errno value, 0 when the file can be run.
TEST(CheckExecutable, Cases)
{
  char dir[] = "/tmp/vesk-exec-XXXXXX";
  ASSERT_NE (mkdtemp (dir), nullptr);
  std::string plain = std::string (dir) + "/plain";
  std::string runnable = std::string (dir) + "/runnable";
  FILE *f = fopen (plain.c_str (), "w");
  fclose (f);
  f = fopen (runnable.c_str (), "w");
  fclose (f);
  // Only runnable gets execute permission; fopen creates plain without it.
  chmod (runnable.c_str (), 0755);
  // The search path begins with a missing directory, so a lookup must go past it to the scratch
  // directory.
  std::string path = std::string ("/nonexistent:") + dir;

  struct
  {
    const char *name;
    std::string file;
    const char *path;
    int err;
  } cases[] = {
    { "absolute runnable", runnable, nullptr, 0 },
    { "absolute missing", std::string (dir) + "/missing", nullptr, ENOENT },
    { "not executable", plain, nullptr, EACCES },
    { "directory", dir, nullptr, EISDIR },
    { "found in PATH", "runnable", path.c_str (), 0 },
    { "found but not runnable", "plain", path.c_str (), EACCES },
    { "not in PATH", "missing", path.c_str (), ENOENT },
    { "empty name", "", nullptr, ENOENT },
  };
  for (const auto &c : cases)
    EXPECT_EQ (vesk::check_executable (c.file.c_str (), c.path), c.err) << c.name;

  unlink (plain.c_str ());
  unlink (runnable.c_str ());
  rmdir (dir);
}
