/*
 * Builds the argument vector of a program to debug: either a start-up shell running "exec" on a
 * quoted command, or the wrapper's words followed by the program and its arguments unchanged.
 * fork_inferior then forks, and the child closes descriptors, changes directory when asked, leads
 * its own process group, runs the caller's set-up step, restores the original signal state and
 * calls execvp. Any failure in the child prints warnings and ends it with status 127.
 * check_executable separately follows execvp's search path to tell why a program could not run.
 */
#include "nat/fork-inferior.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vesklib/environ.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/job-control.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/signal-state.h"

extern char **environ;

namespace vesk
{

namespace
{

std::vector<std::string>
split_words (const std::string &text)
{
  std::vector<std::string> words;
  size_t pos = 0;
  // Splits on blanks, tabs and newlines with no quoting: "env -i" gives "env" and "-i"; an empty
  // or blank wrapper gives no words.
  while ((pos = text.find_first_not_of (" \t\n", pos)) != std::string::npos)
    {
      size_t end = text.find_first_of (" \t\n", pos);
      words.push_back (text.substr (pos, end - pos));
      // When no separator follows, end is npos, and the next search from npos ends the loop.
      pos = end;
    }
  return words;
}

// The shell's command: the program and each argument quoted exactly once.
std::string
shell_command (const fork_inferior_request &req)
{
  // The shell's exec replaces the shell with the program, so the forked pid becomes the program's.
  std::string command = "exec ";
  if (!req.exec_wrapper.empty ())
    command += req.exec_wrapper + " ";
  std::vector<std::string> words { req.exec_file };
  words.insert (words.end (), req.args.begin (), req.args.end ());
  return command + construct_inferior_arguments (words, true);
}

[[noreturn]] void
exec_failed (const std::vector<char *> &argv)
{
  // errno is saved before warning can change it.
  int err = errno;
  warning ("Cannot exec %s", argv[0]);
  for (size_t i = 1; argv[i] != nullptr; i++)
    warning (" %s", argv[i]);
  warning ("Error: %s", safe_strerror (err));
  fflush (stderr);
  // _exit rather than exit, so the forked copy runs none of the server's exit handlers; stderr was
  // flushed just before.
  _exit (127);
}

[[noreturn]] void
run_child (const fork_inferior_request &req, std::vector<std::string> &words)
{
  close_most_fds ();
  if (!req.cwd.empty () && chdir (req.cwd.c_str ()) < 0)
    start_error (req.cwd.c_str (), errno);
  if (vesk_setpgid () < 0)
    perror (_("setpgrp failed in child"));
  if (req.child_setup)
    req.child_setup ();
  // Restored only after CHILD_SETUP, which therefore still runs under the server's signal state.
  restore_original_signals_state ();

  std::vector<char *> argv;
  // argv points into the strings of WORDS, so WORDS must stay alive until the exec.
  for (std::string &word : words)
    argv.push_back (word.data ());
  argv.push_back (nullptr);
  // execvp hands environ to the program, so the requested environment is installed just before it.
  environ = req.env;
  execvp (argv[0], argv.data ());
  exec_failed (argv);
}

bool
is_executable_file (const std::string &path, int *err)
{
  struct stat st;
  if (stat (path.c_str (), &st) != 0)
    {
      *err = errno;
      return false;
    }
  if (S_ISDIR (st.st_mode))
    {
      *err = EISDIR;
      return false;
    }
  if (!S_ISREG (st.st_mode) || access (path.c_str (), X_OK) != 0)
    {
      *err = EACCES;
      return false;
    }
  return true;
}

} // namespace

std::vector<std::string>
inferior_exec_vector (const fork_inferior_request &req)
{
  if (req.startup_with_shell)
    return { req.shell_file, "-c", shell_command (req) };
  std::vector<std::string> words = split_words (req.exec_wrapper);
  words.push_back (req.exec_file);
  words.insert (words.end (), req.args.begin (), req.args.end ());
  return words;
}

void
start_error (const char *what, int err)
{
  warning ("Could not trace the inferior process.");
  warning ("%s: %s", what, safe_strerror (err));
  fflush (stderr);
  _exit (127);
}

int
check_executable (const char *name, const char *path)
{
  int err = ENOENT;
  // An empty name never names a program.
  if (*name == '\0')
    return ENOENT;
  // A name with a slash is taken as a path and not searched for.
  if (strchr (name, '/') != nullptr)
    return is_executable_file (name, &err) ? 0 : err;

  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  size_t pos = 0;
  for (;;)
    {
      size_t end = dirs.find (':', pos);
      std::string dir = dirs.substr (pos, end - pos);
      int this_err;
      // An empty search-path entry means the current directory: in "/bin::/usr/bin" the middle
      // entry tries "./NAME".
      if (is_executable_file ((dir.empty () ? "." : dir) + "/" + name,
			      &this_err))
	return 0;
      // A file found but not runnable says more than one not found.
      if (this_err != ENOENT && this_err != ENOTDIR)
	err = this_err;
      if (end == std::string::npos)
	return err;
      pos = end + 1;
    }
}

pid_t
fork_inferior (const fork_inferior_request &req)
{
  std::vector<std::string> words = inferior_exec_vector (req);

  signal (SIGTTOU, SIG_DFL);
  signal (SIGTTIN, SIG_DFL);
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  fflush (stdout);
  fflush (stderr);

  // A plain fork rather than vfork: the child allocates (reading the
  // descriptor table, building the vector), which a vfork child sharing
  // the server's memory must not do.
  pid_t pid = fork ();
  if (pid < 0)
    perror_with_name ("fork");
  // Only the child sees 0; run_child never returns.
  if (pid == 0)
    run_child (req, words);
  return pid;
}

} // namespace vesk
