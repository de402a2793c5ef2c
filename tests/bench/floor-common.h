/* What the floor programs of the benchmarks share: failing with the
   errno text, a monotonic clock in microseconds, medians, and a program
   whose threads all block in read(2) under our tracing.  Plain C.  */
#ifndef TESTS_BENCH_FLOOR_COMMON_H
#define TESTS_BENCH_FLOOR_COMMON_H

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/programs/task-state.h"

extern char *program_invocation_short_name;

/* The most rounds a floor program keeps times for.  */
#define MAX_ROUNDS 100

/* How long a floor program waits for the inferior before it gives up: a
   bounded wait fails with a message where an unbounded one would stall the
   whole benchmark run.  */
#define FLOOR_WAIT_MS 300000

static void
die (const char *what)
{
  fprintf (stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror (errno));
  exit (1);
}

static double
now_us (void)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static inline int
compare_doubles (const void *a, const void *b)
{
  double x = *(const double *) a, y = *(const double *) b;
  return (x > y) - (x < y);
}

static inline double
median (double *v, int n)
{
  qsort (v, (size_t) n, sizeof *v, compare_doubles);
  return v[n / 2];
}

/* The arguments "INFERIOR THREADS ROUNDS" that the floor programs of the
   thread benchmarks take; exits with a usage message when they are not.  */
struct floor_args
{
  const char *inferior;
  const char *threads_text;
  int threads;
  int rounds;
};

static inline struct floor_args
parse_floor_args (int argc, char **argv)
{
  if (argc != 4)
    {
      fprintf (stderr, "usage: %s INFERIOR THREADS ROUNDS\n", program_invocation_short_name);
      exit (1);
    }
  struct floor_args a = { argv[1], argv[2], atoi (argv[2]), atoi (argv[3]) };
  if (a.threads < 0 || a.rounds < 1 || a.rounds > MAX_ROUNDS)
    {
      fprintf (stderr, "%s: bad THREADS or ROUNDS\n", program_invocation_short_name);
      exit (1);
    }
  return a;
}

/* Reads the child's output until NEEDLE appears in it.  */
static inline void
wait_for_line (int fd, const char *needle)
{
  static char seen[1 << 16];
  size_t len = 0;
  seen[0] = '\0';
  double deadline = now_us () + FLOOR_WAIT_MS * 1e3;
  while (strstr (seen, needle) == NULL)
    {
      if (len >= sizeof seen - 1)
	len = 0;
      struct pollfd p = { fd, POLLIN, 0 };
      int left = (int) ((deadline - now_us ()) / 1e3);
      if (left <= 0 || poll (&p, 1, left) == 0)
	{
	  errno = ETIMEDOUT;
	  die ("no line from the inferior in time");
	}
      ssize_t n = read (fd, seen + len, sizeof seen - 1 - len);
      if (n < 0 && errno == EINTR)
	continue;
      if (n <= 0)
	die ("the inferior ended before blocking");
      len += (size_t) n;
      seen[len] = '\0';
    }
}

static inline int
list_tasks (pid_t pid, pid_t *tids, int max)
{
  char path[64];
  snprintf (path, sizeof path, "/proc/%d/task", pid);
  DIR *d = opendir (path);
  if (d == NULL)
    die ("opendir task");
  int n = 0;
  struct dirent *e;
  while ((e = readdir (d)) != NULL && n < max)
    if (e->d_name[0] != '.')
      tids[n++] = atoi (e->d_name);
  closedir (d);
  return n;
}

/* vesk-inferior running "threads N block-read", every one of its N + 1
   threads seized (PTRACE_SEIZE: traced, still running).  */
struct seized_program
{
  pid_t pid;
  pid_t *tids;
  int n;
  int stdin_fd; /* kept open: the main thread reads it */
};

static inline struct seized_program
seize_blocked_program (const struct floor_args *a)
{
  int out[2], in[2];
  if (pipe (out) != 0 || pipe (in) != 0)
    die ("pipe");
  pid_t pid = fork ();
  if (pid < 0)
    die ("fork");
  if (pid == 0)
    {
      dup2 (in[0], 0);
      dup2 (out[1], 1);
      close (in[1]);
      close (out[0]);
      execl (a->inferior, a->inferior, "threads", a->threads_text, "block-read", (char *) NULL);
      die ("exec");
    }
  close (in[0]);
  close (out[1]);
  wait_for_line (out[0], ": block-read\n");
  close (out[0]);

  struct seized_program p = { pid, NULL, 0, in[1] };
  int max = a->threads + 1;
  p.tids = calloc ((size_t) max, sizeof *p.tids);
  if (p.tids == NULL)
    die ("calloc");
  p.n = list_tasks (pid, p.tids, max);
  if (p.n != max)
    {
      errno = 0;
      die ("the inferior has another number of threads than asked");
    }
  for (int i = 0; i < p.n; ++i)
    if (ptrace (PTRACE_SEIZE, p.tids[i], 0, 0) != 0)
      die ("PTRACE_SEIZE");
  return p;
}

/* Every round starts with every thread asleep in read again.  */
static inline void
wait_all_sleeping (const struct seized_program *p)
{
  double deadline = now_us () + FLOOR_WAIT_MS * 1e3;
  for (int i = 0; i < p->n; ++i)
    while (vesk_task_state (p->pid, p->tids[i]) != 'S')
      {
	if (now_us () > deadline)
	  {
	    errno = ETIMEDOUT;
	    die ("a thread did not go back to sleep in read");
	  }
	usleep (1000);
      }
}

/* Waits for the stop of WHICH (a thread, or -1 for any).  */
static inline void
collect_stop (pid_t which)
{
  int status;
  while (waitpid (which, &status, __WALL) < 0)
    if (errno != EINTR)
      die ("waitpid");
  if (!WIFSTOPPED (status))
    {
      errno = 0;
      die ("a thread ended instead of stopping");
    }
}

static inline void
end_seized_program (struct seized_program *p)
{
  /* Every traced thread's end is ours to collect, not only the leader's.  */
  kill (p->pid, SIGKILL);
  while (waitpid (-1, NULL, __WALL) > 0 || errno == EINTR)
    ;
  close (p->stdin_fd);
  free (p->tids);
}

#endif
