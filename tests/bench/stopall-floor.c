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
#include <errno.h>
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

static double
stop_all (const struct seized_program *p, const struct method *m)
{
  pid_t pid = p->pid;
  const pid_t *tids = p->tids;
  int n = p->n;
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
  struct floor_args args = parse_floor_args (argc, argv);
  struct seized_program p = seize_blocked_program (&args);
  wait_all_sleeping (&p);

  static double times[METHODS][MAX_ROUNDS];
  for (int r = 0; r < args.rounds; ++r)
    for (size_t k = 0; k < METHODS; ++k)
      {
	times[k][r] = stop_all (&p, &methods[k]);
	wait_all_sleeping (&p);
      }
  printf ("floor threads=%d", p.n);
  for (size_t k = 0; k < METHODS; ++k)
    printf (" %s_us=%.0f", methods[k].name, median (times[k], args.rounds));
  printf ("\n");
  fflush (stdout);
  end_seized_program (&p);
  return 0;
}
