/* The kernel's own cost of a breakpoint that is stepped over at every hit:
   the ceiling for a server that evaluates a breakpoint condition without
   the debugger.  Run inside the VM by brk-bench, which sets it next to the
   server's rate.

     brk-floor INFERIOR CALLS

   Starts INFERIOR (vesk-inferior) traced, with the script "print-addr count
   trap count-calls CALLS exit 0"; at its trap, plants BRK #0 at the counting
   function and then, at every hit, puts the original instruction back,
   single-steps it, plants the BRK again and continues, until the program
   exits.  Prints one line:
     floor hits=N us=MICROSECONDS
   Exits 1 on any failure.  */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/bench/floor-common.h"

static int
wait_stop (pid_t pid)
{
  int status;
  while (waitpid (pid, &status, 0) < 0)
    if (errno != EINTR)
      die ("waitpid");
  return status;
}

/* The counting function's address, from the line the inferior prints.  */
static unsigned long
read_address (int fd)
{
  static char seen[4096];
  size_t len = 0;
  const char *needle = "print-addr count 0x";
  char *at;
  while ((at = strstr (seen, needle)) == NULL || strchr (at, '\n') == NULL)
    {
      ssize_t n = read (fd, seen + len, sizeof seen - 1 - len);
      if (n <= 0)
	die ("no address from the inferior");
      len += (size_t) n;
      seen[len] = '\0';
    }
  return strtoul (at + strlen (needle), NULL, 16);
}

static void
poke_insn (pid_t pid, unsigned long addr, unsigned long word, unsigned insn)
{
  unsigned long planted = (word & ~0xffffffffUL) | insn;
  if (ptrace (PTRACE_POKETEXT, pid, (void *) addr, (void *) planted) != 0)
    die ("PTRACE_POKETEXT");
}

int
main (int argc, char **argv)
{
  if (argc != 3)
    {
      fprintf (stderr, "usage: brk-floor INFERIOR CALLS\n");
      return 1;
    }
  int out[2];
  if (pipe (out) != 0)
    die ("pipe");
  pid_t pid = fork ();
  if (pid < 0)
    die ("fork");
  if (pid == 0)
    {
      dup2 (out[1], 1);
      close (out[0]);
      if (ptrace (PTRACE_TRACEME, 0, 0, 0) != 0)
	die ("PTRACE_TRACEME");
      execl (argv[1], argv[1], "print-addr", "count", "trap", "count-calls", argv[2],
	     "exit", "0", (char *) NULL);
      die ("exec");
    }
  close (out[1]);
  wait_stop (pid);				/* the exec */
  if (ptrace (PTRACE_CONT, pid, 0, 0) != 0)
    die ("PTRACE_CONT");
  wait_stop (pid);				/* the script's trap */
  unsigned long addr = read_address (out[0]);
  errno = 0;
  unsigned long word = (unsigned long) ptrace (PTRACE_PEEKTEXT, pid, (void *) addr, 0);
  if (errno != 0)
    die ("PTRACE_PEEKTEXT");
  unsigned original = (unsigned) (word & 0xffffffffUL);
  poke_insn (pid, addr, word, 0xd4200000u);

  long hits = 0;
  double start = now_us ();
  if (ptrace (PTRACE_CONT, pid, 0, 0) != 0)
    die ("PTRACE_CONT");
  for (;;)
    {
      int status = wait_stop (pid);
      if (WIFEXITED (status) || WIFSIGNALED (status))
	break;
      if (WSTOPSIG (status) != SIGTRAP)
	{
	  if (ptrace (PTRACE_CONT, pid, 0, (void *) (long) WSTOPSIG (status)) != 0)
	    die ("PTRACE_CONT");
	  continue;
	}
      hits++;
      poke_insn (pid, addr, word, original);
      if (ptrace (PTRACE_SINGLESTEP, pid, 0, 0) != 0)
	die ("PTRACE_SINGLESTEP");
      wait_stop (pid);
      poke_insn (pid, addr, word, 0xd4200000u);
      if (ptrace (PTRACE_CONT, pid, 0, 0) != 0)
	die ("PTRACE_CONT");
    }
  printf ("floor hits=%ld us=%.0f\n", hits, now_us () - start);
  return 0;
}
