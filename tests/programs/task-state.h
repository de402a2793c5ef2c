/* The kernel's state letter of one thread of a process, as its
   /proc/PID/task/TID/stat shows it: 'S' while it sleeps (in read(2), say),
   'R' running, 't' in a ptrace stop, 'T' stopped, 'Z' ended; '?' when it
   cannot be read.  For the test programs and the benchmarks, C and C++, which
   wait with it until threads really block before they measure or report.  */
#ifndef VESK_TESTS_TASK_STATE_H
#define VESK_TESTS_TASK_STATE_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static inline char
vesk_task_state (int pid, int tid)
{
  char path[64], buf[512];
  snprintf (path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return '?';
  ssize_t n = read (fd, buf, sizeof buf - 1);
  close (fd);
  if (n <= 0)
    return '?';
  buf[n] = '\0';
  /* The command name in parentheses may itself hold ") ".  */
  const char *paren = strrchr (buf, ')');
  return paren != NULL && paren[1] == ' ' ? paren[2] : '?';
}

#endif
