/* The kernel's own cost of resuming every stopped thread of a process: the
   floor under which no debugging server can resume all threads.  Run inside
   the VM by resume-bench, which sets it next to the server's time.

     resume-floor INFERIOR THREADS ROUNDS

   Starts INFERIOR (vesk-inferior) with the script "threads THREADS
   block-read", so that THREADS + 1 threads block in read(2); seizes every
   thread with PTRACE_SEIZE and stops them all with tgkill(SIGSTOP), as a
   server stops them.  Then, ROUNDS times, times one loop of PTRACE_CONT over
   every thread, waits (untimed) until all sleep in read again and stops them
   again.  Prints one line:
     floor threads=N cont_us=MEDIAN
   Exits 1 on any failure.  */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/bench/floor-common.h"

static void
stop_every_thread (const struct seized_program *p)
{
  for (int i = 0; i < p->n; ++i)
    if (syscall (SYS_tgkill, p->pid, p->tids[i], SIGSTOP) != 0)
      die ("tgkill");
  for (int i = 0; i < p->n; ++i)
    collect_stop (p->tids[i]);
}

static double
resume_every_thread (const struct seized_program *p)
{
  double start = now_us ();
  /* Resuming with no signal drops each thread's SIGSTOP.  */
  for (int i = 0; i < p->n; ++i)
    if (ptrace (PTRACE_CONT, p->tids[i], 0, 0) != 0)
      die ("PTRACE_CONT");
  return now_us () - start;
}

int
main (int argc, char **argv)
{
  struct floor_args args = parse_floor_args (argc, argv);
  struct seized_program p = seize_blocked_program (&args);
  wait_all_sleeping (&p);
  stop_every_thread (&p);

  static double times[MAX_ROUNDS];
  for (int r = 0; r < args.rounds; ++r)
    {
      times[r] = resume_every_thread (&p);
      wait_all_sleeping (&p);
      stop_every_thread (&p);
    }
  printf ("floor threads=%d cont_us=%.0f\n", p.n, median (times, args.rounds));
  fflush (stdout);
  end_seized_program (&p);
  return 0;
}
