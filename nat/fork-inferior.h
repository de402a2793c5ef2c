// Starting a program to debug: the command line (through the start-up shell
// or direct), the fork, and the child's preparation up to the exec.  The
// Linux target calls fork_inferior and then waits for the child's exec
// traps itself.
#ifndef NAT_FORK_INFERIOR_H
#define NAT_FORK_INFERIOR_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk
{

struct fork_inferior_request
{
  // The program as the debugger named it (looked up in PATH when it has
  // no slash).
  std::string exec_file;
  // The arguments exactly as the debugger sent them; quoted here, once,
  // when a shell reads them.
  std::vector<std::string> args;
  // NAME=VALUE entries and a null pointer.
  char **env = nullptr;
  bool startup_with_shell = true;
  std::string shell_file;
  // Words put before the program; empty for none.
  std::string exec_wrapper;
  // Working directory of the program; empty to keep the server's.
  std::string cwd;
  // The child's set-up step (e.g. asking to be traced), run after the
  // child has its own process group and before the exec.  Reports its
  // failures with start_error.
  std::function<void ()> child_setup;
};

// The vector the child executes: shell, "-c", "exec [WRAPPER ]PROG ARGS"
// with the program and every argument quoted for the shell; or, direct,
// the wrapper's words, the program and the arguments unchanged.
std::vector<std::string> inferior_exec_vector (const fork_inferior_request &req);

// Forks the child, which closes the descriptors the server does not hand
// on, changes directory, leads its own process group, runs CHILD_SETUP,
// restores the signal state the server started with and execs.  Returns
// the child's pid; raises when the fork fails.
pid_t fork_inferior (const fork_inferior_request &req);

// In the started child: reports that WHAT failed with ERR and ends the
// child with status 127.
[[noreturn]] void start_error (const char *what, int err);

// Whether NAME can be executed, as execvp would look for it with the
// search path PATH (null: the default path): 0 or an error number.
int check_executable (const char *name, const char *path);

} // namespace vesk

#endif
