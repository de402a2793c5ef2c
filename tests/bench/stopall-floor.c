/* The kernel's own cost of stopping every thread of a process: the floor
   under which no debugging server can stop all threads.  Run inside the VM
   by stopall-bench, which sets it next to the server's time.

     stopall-floor INFERIOR THREADS ROUNDS

   Starts INFERIOR (vesk-inferior) with the script "threads THREADS
   block-read", so that THREADS + 1 threads block in read(2); seizes every
   thread with PTRACE_SEIZE; then, ROUNDS times for each method, stops all of
   them and waits until the last stop is collected, and resumes them:
     sigstop      tgkill(SIGSTOP) to each thread, then waitpid(TID, __WALL)
                  for each: the floor;
     sigstop_any  the same signals, then waitpid(-1, __WALL) until every
                  thread reported (how a server that waits for any child
                  collects them; the kernel scans all tracees per call);
     interrupt    PTRACE_INTERRUPT each thread, then waitpid(TID, __WALL).
   Prints one line:
     floor threads=N sigstop_us=MEDIAN sigstop_any_us=MEDIAN interrupt_us=MEDIAN
   Exits 1 on any failure.  */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/bench/floor-common.h"
#include "tests/programs/task-state.h"

#define MAX_ROUNDS 100

static int
compare_doubles (const void *a, const void *b)
{
  double x = *(const double *) a, y = *(const double *) b;
  return (x > y) - (x < y);
}

static double
median (double *v, int n)
{
  qsort (v, (size_t) n, sizeof *v, compare_doubles);
  return v[n / 2];
}

/* Reads the child's output until it says it blocks in read.  */
static void
wait_for_line (int fd, const char *needle)
{
  static char seen[1 << 16];
  size_t len = 0;
  while (strstr (seen, needle) == NULL)
    {
      if (len >= sizeof seen - 1)
	len = 0;
      ssize_t n = read (fd, seen + len, sizeof seen - 1 - len);
      if (n < 0 && errno == EINTR)
	continue;
      if (n <= 0)
	die ("the inferior ended before blocking");
      len += (size_t) n;
      seen[len] = '\0';
    }
}

static int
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

/* Every round starts with every thread asleep in read again.  */
static void
wait_all_sleeping (pid_t pid, const pid_t *tids, int n)
{
  for (int i = 0; i < n; ++i)
    while (vesk_task_state (pid, tids[i]) != 'S')
      usleep (1000);
}

struct method
{
  const char *name;
  int interrupt;	/* PTRACE_INTERRUPT, else tgkill(SIGSTOP) */
  int wait_any;		/* waitpid(-1), else waitpid(TID) */
};

static const struct method methods[] = {
  { "sigstop", 0, 0 },
  { "sigstop_any", 0, 1 },
  { "interrupt", 1, 0 },
};
#define METHODS (sizeof methods / sizeof methods[0])

static void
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

static double
stop_all (pid_t pid, const pid_t *tids, int n, const struct method *m)
{
  double start = now_us ();
  for (int i = 0; i < n; ++i)
    {
      long r = m->interrupt ? ptrace (PTRACE_INTERRUPT, tids[i], 0, 0)
			    : syscall (SYS_tgkill, pid, tids[i], SIGSTOP);
      if (r != 0)
	die (m->interrupt ? "PTRACE_INTERRUPT" : "tgkill");
    }
  for (int i = 0; i < n; ++i)
    collect_stop (m->wait_any ? -1 : tids[i]);
  double elapsed = now_us () - start;
  /* Resuming with no signal drops each thread's SIGSTOP.  */
  for (int i = 0; i < n; ++i)
    if (ptrace (PTRACE_CONT, tids[i], 0, 0) != 0)
      die ("PTRACE_CONT");
  return elapsed;
}

int
main (int argc, char **argv)
{
  if (argc != 4)
    {
      fprintf (stderr, "usage: stopall-floor INFERIOR THREADS ROUNDS\n");
      return 1;
    }
  const char *inferior = argv[1];
  int threads = atoi (argv[2]);
  int rounds = atoi (argv[3]);
  if (threads < 0 || rounds < 1 || rounds > MAX_ROUNDS)
    {
      fprintf (stderr, "stopall-floor: bad THREADS or ROUNDS\n");
      return 1;
    }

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
      execl (inferior, inferior, "threads", argv[2], "block-read", (char *) NULL);
      die ("exec");
    }
  close (in[0]);
  close (out[1]);
  wait_for_line (out[0], ": block-read\n");

  int max = threads + 1;
  pid_t *tids = calloc ((size_t) max, sizeof *tids);
  if (tids == NULL)
    die ("calloc");
  int n = list_tasks (pid, tids, max);
  if (n != max)
    {
      errno = 0;
      die ("the inferior has another number of threads than asked");
    }
  for (int i = 0; i < n; ++i)
    if (ptrace (PTRACE_SEIZE, tids[i], 0, 0) != 0)
      die ("PTRACE_SEIZE");
  wait_all_sleeping (pid, tids, n);

  static double times[METHODS][MAX_ROUNDS];
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < METHODS; ++k)
      {
	times[k][r] = stop_all (pid, tids, n, &methods[k]);
	wait_all_sleeping (pid, tids, n);
      }
  printf ("floor threads=%d", n);
  for (size_t k = 0; k < METHODS; ++k)
    printf (" %s_us=%.0f", methods[k].name, median (times[k], rounds));
  printf ("\n");
  fflush (stdout);

  /* Every traced thread's end is ours to collect, not only the leader's.  */
  kill (pid, SIGKILL);
  while (waitpid (-1, NULL, __WALL) > 0 || errno == EINTR)
    ;
  free (tids);
  return 0;
}
