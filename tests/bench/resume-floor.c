/* The kernel's own cost of resuming every stopped thread of a process: the
   floor under which no debugging server can resume all threads.  Run inside
   the VM by resume-bench, which sets it next to the server's time.

     resume-floor INFERIOR THREADS ROUNDS

   Starts INFERIOR (vesk-inferior) with the script "threads THREADS
   block-read", so that THREADS + 1 threads block in read(2); seizes every
   thread with PTRACE_SEIZE and stops them all with tgkill(SIGSTOP), as a
   server stops them.  Then, ROUNDS times, times one loop of PTRACE_CONT over
   every thread, waits (untimed) until all sleep in read again and stops them
   again.  Then the same with each thread's general registers read
   (PTRACE_GETREGSET of NT_PRSTATUS) before its PTRACE_CONT: a server has to
   know where a thread stands before it resumes it, to step it over a
   breakpoint planted there.  Prints one line:
     floor threads=N cont_us=MEDIAN pc_cont_us=MEDIAN cont_min_us=LEAST pc_cont_min_us=LEAST
   Exits 1 on any failure.  */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <elf.h>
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

/* Resuming with no signal drops each thread's SIGSTOP.  */
static void
resume_thread (pid_t tid)
{
  if (ptrace (PTRACE_CONT, tid, 0, 0) != 0)
    die ("PTRACE_CONT");
}

static void
read_pc_and_resume_thread (pid_t tid)
{
  struct user_regs_struct regs;
  struct iovec iov = { &regs, sizeof regs };
  if (ptrace (PTRACE_GETREGSET, tid, (void *) NT_PRSTATUS, &iov) != 0)
    die ("PTRACE_GETREGSET");
  resume_thread (tid);
}

struct timing
{
  double median, least;
};

/* The median and least of ROUNDS timed loops of RESUME over every thread.  */
static struct timing
time_resumes (const struct seized_program *p, int rounds, void (*resume) (pid_t))
{
  static double times[MAX_ROUNDS];
  for (int r = 0; r < rounds; ++r)
    {
      double start = now_us ();
      for (int i = 0; i < p->n; ++i)
	resume (p->tids[i]);
      times[r] = now_us () - start;
      wait_all_sleeping (p);
      stop_every_thread (p);
    }
  struct timing t;
  t.median = median (times, rounds);
  t.least = times[0]; /* median sorted them */
  return t;
}

int
main (int argc, char **argv)
{
  struct floor_args args = parse_floor_args (argc, argv);
  struct seized_program p = seize_blocked_program (&args);
  wait_all_sleeping (&p);
  stop_every_thread (&p);

  struct timing cont = time_resumes (&p, args.rounds, resume_thread);
  struct timing pc_cont = time_resumes (&p, args.rounds, read_pc_and_resume_thread);
  printf ("floor threads=%d cont_us=%.0f pc_cont_us=%.0f cont_min_us=%.0f pc_cont_min_us=%.0f\n",
	  p.n, cont.median, pc_cont.median, cont.least, pc_cont.least);
  fflush (stdout);
  end_seized_program (&p);
  return 0;
}
