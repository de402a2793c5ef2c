// A child process that stops itself under ptrace right after the fork, for
// tests of the native helpers; killed and reaped at scope exit.  BODY, when
// given, is what the child runs once continued (then it exits 0).
#ifndef TESTS_TARGET_STOPPED_CHILD_H
#define TESTS_TARGET_STOPPED_CHILD_H

#include <csignal>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/eintr.h"

class stopped_child
{
public:
  explicit stopped_child (void (*body) () = nullptr)
  {
    pid = fork ();
    if (pid == 0)
      {
	ptrace (PTRACE_TRACEME, 0, nullptr, nullptr);
	raise (SIGSTOP);
	if (body != nullptr)
	  body ();
	_exit (0);
      }
    int status = 0;
    EXPECT_EQ (vesk::waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFSTOPPED (status));
  }

  ~stopped_child ()
  {
    if (pid > 0)
      {
	kill (pid, SIGKILL);
	int status;
	vesk::waitpid (pid, &status, 0);
      }
  }

  stopped_child (const stopped_child &) = delete;
  stopped_child &operator= (const stopped_child &) = delete;

  pid_t pid = -1;
};

#endif
