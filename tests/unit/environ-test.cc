// The inferior environment, argument quoting and job control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "unit/error-text.h"
#include "vesk-config.h"
#include "vesklib/environ.h"
#include "vesklib/job-control.h"

namespace {

// Walks the null-terminated envp array, giving its entries in order for comparison.
std::vector<std::string>
entries (const vesk_environ &env)
{
  std::vector<std::string> out;
  for (char **p = env.envp (); *p != nullptr; p++)
    out.push_back (*p);
  return out;
}

using strings = std::vector<std::string>;

} // namespace

TEST(Environ, NewIsEmpty)
{
  vesk_environ env;
  // Even an empty environment has an array, holding only the terminating null.
  ASSERT_NE (env.envp (), nullptr);
  EXPECT_EQ (env.envp ()[0], nullptr);
  EXPECT_TRUE (env.user_set_env ().empty ());
  EXPECT_TRUE (env.user_unset_env ().empty ());
}

TEST(Environ, FromHostCopiesInOrder)
{
  setenv ("VESK_ENV_TEST", "x y", 1);
  vesk_environ env = vesk_environ::from_host_environ ();
  // The host's own environment, which from_host_environ copied.
  extern char **environ;
  size_t i = 0;
  for (; environ[i] != nullptr; i++)
    {
      ASSERT_NE (env.envp ()[i], nullptr);
      EXPECT_STREQ (env.envp ()[i], environ[i]);
      // A copy, not the host's text.
      EXPECT_NE (env.envp ()[i], environ[i]);
    }
  // The copy ends where the host's list does.
  EXPECT_EQ (env.envp ()[i], nullptr);
  EXPECT_STREQ (env.get ("VESK_ENV_TEST"), "x y");
  unsetenv ("VESK_ENV_TEST");
}

TEST(Environ, SetTwiceKeepsOneEntryAtTheEnd)
{
  vesk_environ env;
  env.set ("A", "1");
  env.set ("B", "x");
  env.set ("A", "2");
  // The second set removes the first "A=1" and adds "A=2" at the end, after B.
  EXPECT_EQ (entries (env), (strings { "B=x", "A=2" }));
  // The record keeps the latest value only.
  EXPECT_EQ (env.user_set_env (), (std::set<std::string> { "A=2", "B=x" }));
}

TEST(Environ, UnsetRecordsEvenAbsentNames)
{
  vesk_environ env;
  env.set ("A", "1");
  // Unsetting B records it although it was never set.
  env.unset ("B");
  EXPECT_EQ (entries (env), (strings { "A=1" }));
  EXPECT_EQ (env.user_unset_env (), (std::set<std::string> { "B" }));
  // Setting B takes it out of the unset record.
  env.set ("B", "2");
  EXPECT_TRUE (env.user_unset_env ().empty ());
  env.unset ("A");
  EXPECT_EQ (entries (env), (strings { "B=2" }));
  EXPECT_EQ (env.user_set_env (), (std::set<std::string> { "B=2" }));
  // Without the update, nothing is recorded.
  env.unset ("B", false);
  EXPECT_EQ (env.user_unset_env (), (std::set<std::string> { "A" }));
  EXPECT_EQ (env.envp ()[0], nullptr);
}

TEST(Environ, GetMatchesWholeNames)
{
  vesk_environ env;
  env.set ("PATHX", "1");
  env.set ("A", "");
  // "PATH" is a prefix of "PATHX" and must not match it.
  EXPECT_EQ (env.get ("PATH"), nullptr);
  // An empty value is returned as "", not as absent.
  EXPECT_STREQ (env.get ("A"), "");
  // Only the first matching entry goes.
  env.unset ("PATHX");
  EXPECT_EQ (env.get ("PATHX"), nullptr);
}

TEST(Environ, MoveLeavesSourceEmpty)
{
  vesk_environ a;
  a.set ("A", "1");
  a.unset ("B");
  vesk_environ b = std::move (a);
  EXPECT_EQ (entries (b), (strings { "A=1" }));
  // The moved-from object is left a valid, empty environment.
  EXPECT_EQ (a.envp ()[0], nullptr);
  EXPECT_TRUE (a.user_set_env ().empty ());
  EXPECT_TRUE (a.user_unset_env ().empty ());
  vesk_environ c;
  c.set ("C", "3");
  c = std::move (b);
  EXPECT_EQ (entries (c), (strings { "A=1" }));
  // Move assignment drops C and takes B's unset record too.
  EXPECT_EQ (c.user_unset_env (), (std::set<std::string> { "B" }));
}

TEST(Environ, ClearEmptiesEverything)
{
  vesk_environ env;
  env.set ("A", "1");
  env.unset ("B");
  env.clear ();
  EXPECT_EQ (env.envp ()[0], nullptr);
  EXPECT_TRUE (env.user_set_env ().empty ());
  EXPECT_TRUE (env.user_unset_env ().empty ());
}

TEST(InferiorArguments, ShellQuoting)
{
  struct
  {
    const char *name;
    strings args;
    const char *text;
  } cases[] = {
    { "plain words stay", { "a", "b-c", "x=1,2:3@4%5+6/7.8_" }, "a b-c x=1,2:3@4%5+6/7.8_" },
    { "space, empty, dollar", { "a b", "", "x$y" }, "a\\ b '' x\\$y" },
    { "quotes", { "it's", "\"q\"" }, "it\\'s \\\"q\\\"" },
    { "glob and home", { "*", "$HOME", "~" }, "\\* \\$HOME \\~" },
    { "newline is quoted, not escaped", { "a\nb" }, "a'\n'b" },
    { "tab and bang", { "a\tb!" }, "a\\\tb\\!" },
    { "none", {}, "" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (construct_inferior_arguments (c.args, true), c.text) << c.name;
}

TEST(InferiorArguments, DirectJoinsUnchanged)
{
  EXPECT_EQ (construct_inferior_arguments ({ "a", "" }, false), "a ");
  EXPECT_EQ (construct_inferior_arguments ({ "$x", "'" }, false), "$x '");
  // Without shell quoting, whitespace inside an argument cannot be kept apart, so it raises an
  // error.
  for (const char *bad : { "a b", "a\tb", "a\nb" })
    EXPECT_EQ (error_of ([&] {
		 construct_inferior_arguments ({ "ok", bad }, false);
	       }),
	       "can't handle command-line argument containing whitespace")
      << bad;
}

// The quoted text, read back by a real shell, gives the same words.
TEST(InferiorArguments, ShellReadsBackTheSameWords)
{
  strings args = { "a b", "", "it's", "$HOME", "*", "\"", "a\nb", "\\", "`x`",
		   "é", "-n" };
  // Each word is printed NUL-terminated, so arguments holding newlines split back exactly.
  std::string script = "for a in " + construct_inferior_arguments (args, true)
		       + "; do printf '%s\\0' \"$a\"; done";
  // The whole script is quoted once more as the single argument of -c.
  FILE *p = popen (("/bin/sh -c " + shell_quote_argument (script)).c_str (),
		   "r");
  ASSERT_NE (p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread (buf, 1, sizeof buf, p)) > 0)
    out.append (buf, n);
  // A failing shell fails the test before the split.
  ASSERT_EQ (pclose (p), 0);
  strings words;
  for (size_t start = 0, end; (end = out.find ('\0', start)) != std::string::npos;
       start = end + 1)
    words.push_back (out.substr (start, end - start));
  EXPECT_EQ (words, args);
}

TEST(Shell, FromEnvironmentElseDefault)
{
  const char *old = getenv ("SHELL");
  std::string saved = old != nullptr ? old : "";
  setenv ("SHELL", "/bin/zsh", 1);
  EXPECT_STREQ (get_shell (), "/bin/zsh");
  unsetenv ("SHELL");
  // With SHELL unset, the default under the configured prefix.
  EXPECT_STREQ (get_shell (), VESK_PREFIX "/bin/sh");
  if (old != nullptr)
    setenv ("SHELL", saved.c_str (), 1);
}

TEST(JobControl, SetpgidOnlyAfterDetection)
{
  // Run in a child so the test process keeps its own process group.
  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0)
    {
      pid_t group = getpgrp ();
      // Before job control is detected, the call succeeds but leaves the group unchanged.
      if (vesk_setpgid () != 0 || getpgrp () != group)
	_exit (1);
      have_job_control ();
      // After detection it makes the child the leader of its own group.
      if (vesk_setpgid () != 0 || getpgrp () != getpid ())
	_exit (2);
      _exit (0);
    }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 0);
}
