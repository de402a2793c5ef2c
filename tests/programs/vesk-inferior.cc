// vesk-inferior: the one scriptable program that the end-to-end tests, the
// run command and the benchmarks debug.  Its arguments are a script of steps,
// run in order; each step prints one line on standard output, written with a
// single write(2) (no stdio buffer to lose in a fork, a vfork child or a
// signal handler), so that a test can synchronise on it.
//
//   vesk-inferior STEP...
//
// Grammar (each token is one argument):
//
//   script := step*
//   step   := "threads" N         start N threads that block in read(2) on a
//                                 pipe until "join"; prints once every one of
//                                 them sleeps in the kernel
//           | "spinners" N        start N threads that busy-loop until "join"
//           | "join"              release and join every thread started so far
//           | "tids"              print the number and ids of this process's threads
//           | "sleep" MS          sleep MS milliseconds (restarted after signals)
//           | "spin"              busy-loop forever (the test ends the process)
//           | "block-read"        read standard input up to a newline or end of file
//           | "print" WORD        print WORD
//           | "puts" WORD         print "puts WORD" through the C library's puts,
//                                 a library function a debugger can break in
//           | "print-addr" SYM    print the address of SYM: function | marker |
//                                 count | traced | stack (a 64-byte buffer in main's frame
//                                 holding bytes 0x40, 0x41, ... 0x7f) | tls (the
//                                 calling thread's copy of element 2 of the
//                                 thread-local vesk_inferior_tls, which starts
//                                 as 0x7e57ab1e5eed0001: 16 bytes into the
//                                 variable, so that the offset counts)
//           | "map-edge"          map two read-write pages right below an unmapped
//                                 one; byte I of them holds (I * 7 + 3) mod 256
//           | "map-bytes" N       map N read-write bytes; byte I holds (I * 7 + 3) mod 256
//           | "dlopen" PATH       load the shared library PATH (any name)
//           | "call-function"     call the function that "print-addr function" names
//           | "call-args" N       call vesk_inferior_args (N, N + 1), which a debugger
//                                 can break in (arguments in x0 and x1)
//           | "step-lines"        call vesk_inferior_lines: marker 1, a call of the
//                                 "call-function" function, marker 2, a line each
//           | "regs"              load known values into x0, x1, v0, z2 and p2 (the
//                                 last two with SVE), execute "brk #0", and print
//                                 what they and fpcr hold after the debugger moved
//                                 the PC past it
//           | "sve-vl" N          set this thread's SVE vector length to N bytes
//           | "write-marker" N    store N in the variable that "print-addr marker" names
//           | "count-calls" N     call the function that "print-addr count" names
//                                 N times with the iteration (0 to N-1) as its
//                                 argument; it stores the argument in the marker
//           | "trace-loop" N      call vesk_inferior_traced (I, &record) for I
//                                 from 0 to N-1, where the record (on the
//                                 stack) holds {I, the sum of squares so far,
//                                 "iteration I" and a NUL}; prints the sum
//                                 (tracepoints must leave it unchanged)
//           | "racers" N          start two threads that wait for each other and
//                                 then both run "count-calls" N at once; joins them
//           | "handle" SIG        install a handler that prints "caught SIG"
//           | "raise" SIG         send SIG to the calling thread
//           | "trap"              raise SIGTRAP
//           | "brk"               execute "brk #0" (a debugger must move the PC past it)
//           | "stop"              raise SIGSTOP: a job-control stop until SIGCONT
//           | "fork" script "end" fork; the child runs the script and exits 0,
//                                 the parent waits for the child
//           | "vfork" script "end" the same with vfork(2); the child shares the
//                                 parent's memory, so keep its script to print,
//                                 sleep, exit and exec-self
//           | "exec-self" script "end"  execute this program again with the
//                                 script as its arguments (the rest is not run)
//           | "traced-child"      fork a child that this process traces and
//                                 that stays in a ptrace stop (killed at exit)
//           | "zombie-child"      fork a child that exits at once and is not
//                                 reaped (reaped at exit)
//           | "ipc"               open a listening TCP socket and a UDP socket
//                                 on 127.0.0.1, attach a System V shared-memory
//                                 segment (4096 bytes), create a set of 3
//                                 semaphores and a message queue holding one
//                                 5-byte message (IPC objects removed at exit)
//           | "mte"               map one page of MTE-tagged memory and one
//                                 untagged page, enable synchronous tag checks,
//                                 tag even granules 5 and odd ones 10, and report a
//                                 tag-check fault by printing "mte-fault CODE"
//                                 and exiting 3
//           | "mte-load N"        load a byte from granule N / 16 of the tagged
//                                 page through a pointer tagged N % 16
//           | "exit" CODE         exit with CODE
//   N, MS, CODE := a decimal or 0x-hexadecimal number
//   SIG    := a number, or a name with or without "SIG" (USR1, SIGUSR1)
//
// The whole script is checked before the first step runs; a malformed one
// prints "vesk-inferior: bad script: ..." on standard error and exits 2.
//
// Output lines are "vesk-inferior PID: TEXT".  The first is "start"; then one
// per step: "threads N", "spinners N", "join N", "tids COUNT TID...",
// "print WORD", "print-addr SYM 0xADDR", "map-edge 0xADDR PAGESIZE",
// "map-bytes 0xADDR N", "dlopen PATH", "call-function COUNT",
// "call-args SUM", "step-lines MARKER" (2 once the function ran whole),
// "regs vl=N" (before the trap), "regs x0=0xX x1=0xX
// fpcr=0xX tag_ctl=0xX v0=HEX" followed
// with SVE by "regs-z2 HEX" and "regs-p2 HEX" (memory order), "sve-vl N"
// (the length now set, -1 without SVE),
// "write-marker N", "count-calls N LAST" (LAST: the marker afterwards),
// "racers N CALLS" (CALLS: the calls of both threads), "trace-loop N SUM", "handle SIGNAME",
// "fork PID exit CODE" (or
// "... signal N"), "vfork PID exit CODE", "traced-child PID",
// "zombie-child PID", "ipc TCPPORT UDPPORT SHMID SEMID MSQID",
// "mte 0xTAGGED 0xUNTAGGED", "mte-load N".  Steps that block or leave print before they do:
// "sleep MS", "spin", "block-read", "raise SIGNAME", "trap", "brk", "regs", "stop",
// "exec-self", "exit CODE".  A script that runs to its end prints "exit 0".
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/programs/task-state.h"

extern "C" {
// Named so that a debugger finds them by symbol as well as by the printed
// address.
volatile uint64_t vesk_inferior_marker;
volatile int vesk_inferior_calls;
// Thread-local, so that a debugger can look up one thread's copy through
// the thread library.
__thread uint64_t vesk_inferior_tls[3] = { 1, 2, 0x7e57ab1e5eed0001 };
__attribute__ ((noinline)) void
vesk_inferior_function ()
{
  vesk_inferior_calls = vesk_inferior_calls + 1;
  asm volatile ("" ::: "memory");
}

__attribute__ ((noinline)) long
vesk_inferior_args (long a, long b)
{
  asm volatile ("" ::: "memory");
  return a + b;
}

// Three statements on three lines, for debuggers that step by line.
// Unoptimised, as the builds people step through are: an optimised line
// table interleaves the lines, and a debugger stops at each piece.
__attribute__ ((noinline, optimize ("O0"))) void
vesk_inferior_lines ()
{
  vesk_inferior_marker = 1;
  vesk_inferior_function ();
  vesk_inferior_marker = 2;
}

// The record "trace-loop" hands to vesk_inferior_traced.
struct vesk_trace_record
{
  uint64_t iteration;
  uint64_t sum;
  char text[32];
};

// Adds the square of the iteration (x0) to the record's sum (x1 points at
// the record) and returns the new sum.  Written out instruction by
// instruction so that tracepoints and single steps meet the same code at
// the same offsets in every build: no branch before offset 20.
long vesk_inferior_traced (long iteration, vesk_trace_record *record);
asm (".text\n"
     ".global vesk_inferior_traced\n"
     ".type vesk_inferior_traced, %function\n"
     ".p2align 2\n"
     "vesk_inferior_traced:\n"
     "  ldr x2, [x1, #8]\n"
     "  mul x3, x0, x0\n"
     "  add x2, x2, x3\n"
     "  str x2, [x1, #8]\n"
     "  mov x0, x2\n"
     "  ret\n"
     ".size vesk_inferior_traced, . - vesk_inferior_traced\n");

// The iteration arrives in x0, where a breakpoint condition can read it.
__attribute__ ((noinline)) void
vesk_inferior_count (long iteration)
{
  vesk_inferior_marker = static_cast<uint64_t> (iteration);
  __atomic_add_fetch (&vesk_inferior_calls, 1, __ATOMIC_RELAXED);
  asm volatile ("" ::: "memory");
}
}

namespace
{

// One output line, built without allocating: safe in a vfork child and in
// a signal handler.
class line
{
public:
  line ()
  {
    add ("vesk-inferior ");
    add_dec (getpid ());
    add (": ");
  }

  line &add (const char *s)
  {
    while (*s != '\0' && len_ < sizeof buf_ - 1)
      buf_[len_++] = *s++;
    return *this;
  }

  line &add_dec (long v)
  {
    char digits[24];
    int n = 0;
    unsigned long u = v < 0 ? -static_cast<unsigned long> (v) : v;
    do
      digits[n++] = static_cast<char> ('0' + u % 10);
    while ((u /= 10) != 0);
    if (v < 0)
      add ("-");
    while (n > 0 && len_ < sizeof buf_ - 1)
      buf_[len_++] = digits[--n];
    return *this;
  }

  line &add_hex (uintptr_t v)
  {
    static const char hex[] = "0123456789abcdef";
    char digits[20];
    int n = 0;
    do
      digits[n++] = hex[v & 0xf];
    while ((v >>= 4) != 0);
    add ("0x");
    while (n > 0 && len_ < sizeof buf_ - 1)
      buf_[len_++] = digits[--n];
    return *this;
  }

  // Writes the line with one write(2) so lines of several processes never
  // interleave.
  void emit ()
  {
    buf_[len_++] = '\n';
    write_all (1, buf_, len_);
  }

  static void write_all (int fd, const char *p, size_t n)
  {
    while (n > 0)
      {
	ssize_t w = write (fd, p, n);
	if (w < 0 && errno == EINTR)
	  continue;
	if (w <= 0)
	  return;
	p += w;
	n -= static_cast<size_t> (w);
      }
  }

private:
  char buf_[512];
  size_t len_ = 0;
};

void
say (const char *what)
{
  line ().add (what).emit ();
}

// The whole line goes through stdio in one call, flushed at once so that
// it reaches a pipe before the next step's lines.
void
run_puts (const char *word)
{
  std::string text = "vesk-inferior " + std::to_string (getpid ()) + ": puts " + word;
  puts (text.c_str ());
  fflush (stdout);
}

[[noreturn]] void
fail (const char *what)
{
  const char *err = strerror (errno);
  std::string msg = std::string ("vesk-inferior: ") + what + ": " + err + "\n";
  line::write_all (2, msg.data (), msg.size ());
  _exit (1);
}

// ------------------------------------------------------------- signals

struct signal_name
{
  const char *name;
  int number;
};

const signal_name signal_names[] = {
  { "HUP", SIGHUP },   { "INT", SIGINT },   { "QUIT", SIGQUIT }, { "ILL", SIGILL },
  { "TRAP", SIGTRAP }, { "ABRT", SIGABRT }, { "BUS", SIGBUS },   { "FPE", SIGFPE },
  { "KILL", SIGKILL }, { "USR1", SIGUSR1 }, { "SEGV", SIGSEGV }, { "USR2", SIGUSR2 },
  { "PIPE", SIGPIPE }, { "ALRM", SIGALRM }, { "TERM", SIGTERM }, { "CHLD", SIGCHLD },
  { "CONT", SIGCONT }, { "STOP", SIGSTOP }, { "TSTP", SIGTSTP }, { "URG", SIGURG },
};

const char *
name_of_signal (int sig)
{
  for (const signal_name &s : signal_names)
    if (s.number == sig)
      return s.name;
  return "?";
}

void
on_signal (int sig)
{
  int saved = errno;
  line ().add ("caught SIG").add (name_of_signal (sig)).emit ();
  errno = saved;
}

// ------------------------------------------------------------- the script

enum class op
{
  threads, spinners, join, tids, sleep, spin, block_read, print, print_addr,
  call_function, call_args, regs, sve_vl, write_marker, handle, raise, trap,
  brk, stop, fork, vfork, exec_self, traced_child, zombie_child, ipc, mte,
  mte_load, exit, map_edge, map_bytes, dlopen, count_calls, racers, step_lines,
  puts, trace_loop,
};

enum class arg_kind
{
  none, number, word, symbol, signal, block
};

struct op_syntax
{
  const char *word;
  op code;
  arg_kind arg;
};

const op_syntax syntax[] = {
  { "threads", op::threads, arg_kind::number },
  { "spinners", op::spinners, arg_kind::number },
  { "join", op::join, arg_kind::none },
  { "tids", op::tids, arg_kind::none },
  { "sleep", op::sleep, arg_kind::number },
  { "spin", op::spin, arg_kind::none },
  { "block-read", op::block_read, arg_kind::none },
  { "print", op::print, arg_kind::word },
  { "puts", op::puts, arg_kind::word },
  { "print-addr", op::print_addr, arg_kind::symbol },
  { "call-function", op::call_function, arg_kind::none },
  { "call-args", op::call_args, arg_kind::number },
  { "step-lines", op::step_lines, arg_kind::none },
  { "regs", op::regs, arg_kind::none },
  { "sve-vl", op::sve_vl, arg_kind::number },
  { "write-marker", op::write_marker, arg_kind::number },
  { "count-calls", op::count_calls, arg_kind::number },
  { "racers", op::racers, arg_kind::number },
  { "trace-loop", op::trace_loop, arg_kind::number },
  { "handle", op::handle, arg_kind::signal },
  { "raise", op::raise, arg_kind::signal },
  { "trap", op::trap, arg_kind::none },
  { "brk", op::brk, arg_kind::none },
  { "stop", op::stop, arg_kind::none },
  { "fork", op::fork, arg_kind::block },
  { "vfork", op::vfork, arg_kind::block },
  { "exec-self", op::exec_self, arg_kind::block },
  { "traced-child", op::traced_child, arg_kind::none },
  { "zombie-child", op::zombie_child, arg_kind::none },
  { "ipc", op::ipc, arg_kind::none },
  { "mte", op::mte, arg_kind::none },
  { "mte-load", op::mte_load, arg_kind::number },
  { "exit", op::exit, arg_kind::number },
  { "map-edge", op::map_edge, arg_kind::none },
  { "map-bytes", op::map_bytes, arg_kind::number },
  { "dlopen", op::dlopen, arg_kind::word },
};

// The buffer in main's frame that "print-addr stack" names.
unsigned char *stack_buffer;

struct symbol
{
  const char *name;
  uintptr_t (*address) ();
};

const symbol symbols[] = {
  { "function", [] { return reinterpret_cast<uintptr_t> (&vesk_inferior_function); } },
  { "marker", [] { return reinterpret_cast<uintptr_t> (&vesk_inferior_marker); } },
  { "stack", [] { return reinterpret_cast<uintptr_t> (stack_buffer); } },
  { "count", [] { return reinterpret_cast<uintptr_t> (&vesk_inferior_count); } },
  { "traced", [] { return reinterpret_cast<uintptr_t> (&vesk_inferior_traced); } },
  { "tls", [] { return reinterpret_cast<uintptr_t> (&vesk_inferior_tls[2]); } },
};

struct step
{
  op code;
  long number = 0;
  const char *word = nullptr;
  std::vector<step> body;
  // exec-self: the complete argument vector, built while parsing so that a
  // vfork child executes without allocating.
  std::vector<char *> exec_argv;
};

struct parse_error
{
  std::string what;
};

bool
parse_number (const char *text, long *out)
{
  if (*text == '\0' || *text == '-')
    return false;
  char *end;
  errno = 0;
  unsigned long v = strtoul (text, &end, 0);
  if (*end != '\0' || errno != 0 || v > 0x7fffffffUL)
    return false;
  *out = static_cast<long> (v);
  return true;
}

bool
parse_signal (const char *text, long *out)
{
  if (parse_number (text, out))
    return *out > 0 && *out < NSIG;
  const char *name = strncmp (text, "SIG", 3) == 0 ? text + 3 : text;
  for (const signal_name &s : signal_names)
    if (strcmp (s.name, name) == 0)
      {
	*out = s.number;
	return true;
      }
  return false;
}

class parser
{
public:
  parser (int argc, char **argv) : argc_ (argc), argv_ (argv) {}

  std::vector<step> script () { return block (false); }

private:
  // Steps up to the end of the arguments, or up to "end" when nested.
  std::vector<step> block (bool nested)
  {
    std::vector<step> steps;
    while (pos_ < argc_)
      {
	const char *w = argv_[pos_];
	if (nested && strcmp (w, "end") == 0)
	  {
	    ++pos_;
	    return steps;
	  }
	steps.push_back (one ());
      }
    if (nested)
      throw parse_error{ "a block has no \"end\"" };
    return steps;
  }

  const char *next (const char *for_what)
  {
    if (pos_ >= argc_)
      throw parse_error{ std::string ("\"") + for_what + "\" needs an argument" };
    return argv_[pos_++];
  }

  step one ()
  {
    const char *w = argv_[pos_++];
    for (const op_syntax &s : syntax)
      if (strcmp (s.word, w) == 0)
	return with_argument (s);
    throw parse_error{ std::string ("unknown step \"") + w + "\"" };
  }

  step with_argument (const op_syntax &s)
  {
    step st;
    st.code = s.code;
    switch (s.arg)
      {
      case arg_kind::none:
	break;
      case arg_kind::number:
	{
	  const char *a = next (s.word);
	  if (!parse_number (a, &st.number))
	    throw parse_error{ std::string ("not a number: \"") + a + "\"" };
	  break;
	}
      case arg_kind::word:
	st.word = next (s.word);
	break;
      case arg_kind::symbol:
	{
	  st.word = next (s.word);
	  bool known = false;
	  for (const symbol &sym : symbols)
	    known = known || strcmp (sym.name, st.word) == 0;
	  if (!known)
	    throw parse_error{ std::string ("unknown symbol \"") + st.word + "\"" };
	  break;
	}
      case arg_kind::signal:
	{
	  const char *a = next (s.word);
	  if (!parse_signal (a, &st.number))
	    throw parse_error{ std::string ("not a signal: \"") + a + "\"" };
	  break;
	}
      case arg_kind::block:
	{
	  int first = pos_;
	  st.body = block (true);
	  if (st.code == op::exec_self)
	    {
	      st.exec_argv.push_back (argv_[0]);
	      for (int i = first; i < pos_ - 1; ++i)
		st.exec_argv.push_back (argv_[i]);
	      st.exec_argv.push_back (nullptr);
	    }
	  break;
	}
      }
    return st;
  }

  int argc_;
  char **argv_;
  int pos_ = 1;
};

// ------------------------------------------------------------- threads

struct batch
{
  int release[2] = { -1, -1 };
  std::vector<pthread_t> threads;
};

std::vector<batch> batches;
std::atomic<bool> stop_spinning{ false };
std::atomic<int> started{ 0 };
std::vector<pid_t> blocked_tids;
pthread_mutex_t tids_lock = PTHREAD_MUTEX_INITIALIZER;

void *
blocker (void *arg)
{
  int fd = static_cast<int> (reinterpret_cast<intptr_t> (arg));
  pid_t tid = static_cast<pid_t> (syscall (SYS_gettid));
  pthread_mutex_lock (&tids_lock);
  blocked_tids.push_back (tid);
  pthread_mutex_unlock (&tids_lock);
  started.fetch_add (1);
  char c;
  while (read (fd, &c, 1) < 0 && errno == EINTR)
    ;
  return nullptr;
}

void *
spinner (void *)
{
  started.fetch_add (1);
  while (!stop_spinning.load (std::memory_order_relaxed))
    ;
  return nullptr;
}

void
nap_ms (long ms)
{
  timespec left = { ms / 1000, (ms % 1000) * 1000000 };
  while (nanosleep (&left, &left) != 0 && errno == EINTR)
    ;
}

// Starts N threads with small stacks (thousands of them fit in the guest).
void
start_threads (long n, void *(*body) (void *), void *arg, batch &b)
{
  pthread_attr_t attr;
  pthread_attr_init (&attr);
  pthread_attr_setstacksize (&attr, 64 * 1024);
  for (long i = 0; i < n; ++i)
    {
      pthread_t t;
      int err = pthread_create (&t, &attr, body, arg);
      if (err != 0)
	{
	  errno = err;
	  fail ("pthread_create");
	}
      b.threads.push_back (t);
    }
  pthread_attr_destroy (&attr);
}

void
run_threads (long n)
{
  batch b;
  if (pipe2 (b.release, O_CLOEXEC) != 0)
    fail ("pipe");
  size_t before = blocked_tids.size ();
  started.store (0);
  start_threads (n, blocker, reinterpret_cast<void *> (static_cast<intptr_t> (b.release[0])), b);
  while (started.load () < n)
    nap_ms (1);
  // "Started" is not yet "asleep in read": wait for the kernel to say so,
  // so that a benchmark or a test interrupts threads that really block.
  pthread_mutex_lock (&tids_lock);
  std::vector<pid_t> mine (blocked_tids.begin () + static_cast<long> (before),
			   blocked_tids.end ());
  pthread_mutex_unlock (&tids_lock);
  for (pid_t tid : mine)
    while (vesk_task_state (getpid (), tid) != 'S')
      nap_ms (1);
  batches.push_back (std::move (b));
  line ().add ("threads ").add_dec (n).emit ();
}

void
run_spinners (long n)
{
  batch b;
  started.store (0);
  start_threads (n, spinner, nullptr, b);
  while (started.load () < n)
    nap_ms (1);
  batches.push_back (std::move (b));
  line ().add ("spinners ").add_dec (n).emit ();
}

void
count_calls (long n)
{
  for (long i = 0; i < n; ++i)
    vesk_inferior_count (i);
}

// "iteration I" and its NUL in TEXT.
void
write_iteration_text (char (&text)[32], long i)
{
  static const char prefix[] = "iteration ";
  memcpy (text, prefix, sizeof prefix - 1);
  char digits[24];
  int n = 0;
  unsigned long u = static_cast<unsigned long> (i);
  do
    digits[n++] = static_cast<char> ('0' + u % 10);
  while ((u /= 10) != 0);
  size_t at = sizeof prefix - 1;
  while (n > 0)
    text[at++] = digits[--n];
  text[at] = '\0';
}

long
trace_loop (long n)
{
  vesk_trace_record record{};
  long sum = 0;
  for (long i = 0; i < n; ++i)
    {
      record.iteration = static_cast<uint64_t> (i);
      write_iteration_text (record.text, i);
      sum = vesk_inferior_traced (i, &record);
    }
  return sum;
}

struct race
{
  long calls;
  std::atomic<int> ready{ 0 };
};

void *
racer (void *arg)
{
  race *r = static_cast<race *> (arg);
  // Both threads leave the wait together, so they reach the function at
  // the same moment.
  r->ready.fetch_add (1);
  while (r->ready.load () < 2)
    ;
  count_calls (r->calls);
  return nullptr;
}

void
run_racers (long n)
{
  race r;
  r.calls = n;
  int before = vesk_inferior_calls;
  pthread_t t[2];
  for (pthread_t &th : t)
    if (int err = pthread_create (&th, nullptr, racer, &r); err != 0)
      {
	errno = err;
	fail ("pthread_create");
      }
  for (pthread_t th : t)
    pthread_join (th, nullptr);
  line ().add ("racers ").add_dec (n).add (" ")
    .add_dec (vesk_inferior_calls - before).emit ();
}

void
run_join ()
{
  long joined = 0;
  stop_spinning.store (true);
  for (batch &b : batches)
    {
      if (b.release[1] >= 0)
	close (b.release[1]);
      for (pthread_t t : b.threads)
	{
	  pthread_join (t, nullptr);
	  ++joined;
	}
      if (b.release[0] >= 0)
	close (b.release[0]);
    }
  batches.clear ();
  blocked_tids.clear ();
  stop_spinning.store (false);
  line ().add ("join ").add_dec (joined).emit ();
}

void
run_tids ()
{
  std::vector<long> tids;
  if (DIR *d = opendir ("/proc/self/task"))
    {
      while (dirent *e = readdir (d))
	if (e->d_name[0] != '.')
	  tids.push_back (strtol (e->d_name, nullptr, 10));
      closedir (d);
    }
  std::string text = "vesk-inferior " + std::to_string (getpid ()) + ": tids "
		     + std::to_string (tids.size ());
  for (long t : tids)
    text += " " + std::to_string (t);
  text += "\n";
  line::write_all (1, text.data (), text.size ());
}

// ------------------------------------------------------------- processes

// Children that only exist to be looked at (traced, zombie); ended at exit.
std::vector<pid_t> kept_children;
// Semaphore sets and message queues of "ipc"; removed at exit, since the
// kernel keeps them after the process.
std::vector<int> kept_semaphores, kept_queues;

[[noreturn]] void
finish (int code)
{
  for (int id : kept_semaphores)
    semctl (id, 0, IPC_RMID);
  for (int id : kept_queues)
    msgctl (id, IPC_RMID, nullptr);
  for (pid_t pid : kept_children)
    {
      kill (pid, SIGKILL);
      waitpid (pid, nullptr, __WALL);
    }
  _exit (code);
}

void run_script (const std::vector<step> &steps);

void
report_child (const char *what, pid_t pid)
{
  int status;
  while (waitpid (pid, &status, 0) < 0)
    if (errno != EINTR)
      fail ("waitpid");
  line l;
  l.add (what).add (" ").add_dec (pid);
  if (WIFEXITED (status))
    l.add (" exit ").add_dec (WEXITSTATUS (status));
  else
    l.add (" signal ").add_dec (WTERMSIG (status));
  l.emit ();
}

void
run_fork (const step &st)
{
  pid_t pid = fork ();
  if (pid < 0)
    fail ("fork");
  if (pid == 0)
    {
      // The child's threads did not come along; nothing of the parent's
      // is the child's to join or to reap.
      batches.clear ();
      blocked_tids.clear ();
      kept_children.clear ();
      say ("start");
      run_script (st.body);
      say ("exit 0");
      _exit (0);
    }
  report_child ("fork", pid);
}

void
run_vfork (const step &st)
{
  pid_t pid = vfork ();
  if (pid < 0)
    fail ("vfork");
  if (pid == 0)
    {
      say ("start");
      run_script (st.body);
      say ("exit 0");
      _exit (0);
    }
  report_child ("vfork", pid);
}

void
run_exec_self (const step &st)
{
  say ("exec-self");
  execv ("/proc/self/exe", st.exec_argv.data ());
  fail ("exec /proc/self/exe");
}

void
run_traced_child ()
{
  pid_t pid = fork ();
  if (pid < 0)
    fail ("fork");
  if (pid == 0)
    {
      ptrace (PTRACE_TRACEME, 0, nullptr, nullptr);
      raise (SIGSTOP);
      _exit (0);
    }
  int status;
  // Its first stop makes it a traced, stopped process; it stays so.
  while (waitpid (pid, &status, 0) < 0)
    if (errno != EINTR)
      fail ("waitpid");
  kept_children.push_back (pid);
  line ().add ("traced-child ").add_dec (pid).emit ();
}

void
run_zombie_child ()
{
  pid_t pid = fork ();
  if (pid < 0)
    fail ("fork");
  if (pid == 0)
    _exit (0);
  // Wait until it has exited, without reaping it.
  siginfo_t info;
  while (waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR)
      fail ("waitid");
  kept_children.push_back (pid);
  line ().add ("zombie-child ").add_dec (pid).emit ();
}

// ------------------------------------------------------------- IPC objects

// A socket of TYPE bound to 127.0.0.1 on any port, left open until exit;
// its port.
int
bound_socket (int type)
{
  int fd = socket (AF_INET, type, 0);
  if (fd < 0)
    fail ("socket");
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (bind (fd, reinterpret_cast<sockaddr *> (&sin), len) != 0
      || getsockname (fd, reinterpret_cast<sockaddr *> (&sin), &len) != 0)
    fail ("bind");
  if (type == SOCK_STREAM && listen (fd, 1) != 0)
    fail ("listen");
  return ntohs (sin.sin_port);
}

void
run_ipc ()
{
  int tcp_port = bound_socket (SOCK_STREAM);
  int udp_port = bound_socket (SOCK_DGRAM);
  int shm = shmget (IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (shm < 0 || shmat (shm, nullptr, 0) == reinterpret_cast<void *> (-1))
    fail ("shmget");
  // Marked for removal at once: it stays while attached, and goes with us.
  shmctl (shm, IPC_RMID, nullptr);
  int sem = semget (IPC_PRIVATE, 3, IPC_CREAT | 0640);
  if (sem < 0)
    fail ("semget");
  kept_semaphores.push_back (sem);
  int msq = msgget (IPC_PRIVATE, IPC_CREAT | 0620);
  if (msq < 0)
    fail ("msgget");
  kept_queues.push_back (msq);
  struct
  {
    long mtype;
    char mtext[5];
  } message = { 1, { 'h', 'e', 'l', 'l', 'o' } };
  if (msgsnd (msq, &message, sizeof message.mtext, 0) != 0)
    fail ("msgsnd");
  line ().add ("ipc ").add_dec (tcp_port).add (" ").add_dec (udp_port)
    .add (" ").add_dec (shm).add (" ").add_dec (sem).add (" ").add_dec (msq)
    .emit ();
}

// ------------------------------------------------------------- MTE

constexpr int PROT_MTE_FLAG = 0x20;
constexpr unsigned long TAGGED_ADDR_ENABLE = 1, MTE_TCF_SYNC = 1ul << 1;
constexpr int MTE_TAG_SHIFT = 3;
constexpr int SET_TAGGED_ADDR_CTRL = 55;
constexpr size_t MTE_PAGE = 4096, MTE_GRANULE = 16;

uintptr_t mte_page;

uintptr_t
with_tag (uintptr_t address, unsigned tag)
{
  return (address & ~(0xfful << 56)) | (static_cast<uintptr_t> (tag) << 56);
}

// Gives the granule at P the tag in P's top byte.
__attribute__ ((target ("arch=armv8.5-a+memtag"))) void
set_allocation_tag (uintptr_t p)
{
  asm volatile ("stg %0, [%0]" :: "r" (p) : "memory");
}

void
on_mte_fault (int, siginfo_t *info, void *)
{
  line ().add ("mte-fault ").add_dec (info->si_code).emit ();
  _exit (3);
}

void
run_mte ()
{
  // Every tag but 0 may be generated; checks fault at the access itself.
  if (prctl (SET_TAGGED_ADDR_CTRL,
	     TAGGED_ADDR_ENABLE | MTE_TCF_SYNC | (0xfffeul << MTE_TAG_SHIFT),
	     0, 0, 0) != 0)
    fail ("prctl");
  void *tagged = mmap (nullptr, MTE_PAGE, PROT_READ | PROT_WRITE | PROT_MTE_FLAG,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void *plain = mmap (nullptr, MTE_PAGE, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (tagged == MAP_FAILED || plain == MAP_FAILED)
    fail ("mmap");
  mte_page = reinterpret_cast<uintptr_t> (tagged);
  for (size_t g = 0; g < MTE_PAGE / MTE_GRANULE; g++)
    set_allocation_tag (with_tag (mte_page + g * MTE_GRANULE, g % 2 ? 10 : 5));
  struct sigaction sa = {};
  sa.sa_sigaction = on_mte_fault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset (&sa.sa_mask);
  if (sigaction (SIGSEGV, &sa, nullptr) != 0)
    fail ("sigaction");
  line ().add ("mte ").add_hex (mte_page).add (" ")
    .add_hex (reinterpret_cast<uintptr_t> (plain)).emit ();
}

void
run_mte_load (long n)
{
  size_t granule = static_cast<size_t> (n) / 16;
  if (mte_page == 0 || granule >= MTE_PAGE / MTE_GRANULE)
    {
      errno = EINVAL;
      fail ("mte-load before mte, or past the page");
    }
  auto p = reinterpret_cast<volatile char *> (
    with_tag (mte_page + granule * MTE_GRANULE, static_cast<unsigned> (n % 16)));
  (void) *p;
  line ().add ("mte-load ").add_dec (n).emit ();
}

// ------------------------------------------------------------- the rest

void
run_print_addr (const char *name)
{
  for (const symbol &s : symbols)
    if (strcmp (s.name, name) == 0)
      line ().add ("print-addr ").add (name).add (" ").add_hex (s.address ()).emit ();
}

// LEN read-write bytes holding the pattern the memory tests expect.
unsigned char *
map_pattern (size_t len)
{
  auto *p = static_cast<unsigned char *> (mmap (nullptr, len, PROT_READ | PROT_WRITE,
						MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED)
    fail ("mmap");
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<unsigned char> (i * 7 + 3);
  return p;
}

void
run_map_edge ()
{
  long page = sysconf (_SC_PAGESIZE);
  unsigned char *p = map_pattern (3 * page);
  if (munmap (p + 2 * page, page) != 0)
    fail ("munmap");
  line ().add ("map-edge ").add_hex (reinterpret_cast<uintptr_t> (p)).add (" ")
    .add_dec (page).emit ();
}

void
run_dlopen (const char *path)
{
  if (dlopen (path, RTLD_NOW | RTLD_LOCAL) == nullptr)
    {
      std::string msg = std::string ("vesk-inferior: dlopen: ") + dlerror () + "\n";
      line::write_all (2, msg.data (), msg.size ());
      _exit (1);
    }
  line ().add ("dlopen ").add (path).emit ();
}

// To the calling thread, as raise(3) does, without its signal masking.
void
send_to_self (int sig)
{
  syscall (SYS_tgkill, getpid (), syscall (SYS_gettid), sig);
}

void
run_block_read ()
{
  say ("block-read");
  char c;
  for (;;)
    {
      ssize_t n = read (0, &c, 1);
      if (n < 0 && errno == EINTR)
	continue;
      if (n <= 0 || c == '\n')
	return;
    }
}

void
add_bytes (line &l, const unsigned char *bytes, size_t n)
{
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++)
    {
      const char pair[3] = { hex[bytes[i] >> 4], hex[bytes[i] & 0xf], 0 };
      l.add (pair);
    }
}

// The registers a debugger test writes: known values before the trap, and
// the values the program sees after it.
struct reg_values
{
  uint64_t x[2] = { 0x1111222233334444, 0x5555666677778888 };
  unsigned char v[16];
  unsigned char z[256];
  unsigned char p[32];
  uint64_t fpcr = 0;
};

// The traps carry global names (vesk_inferior_regs_trap with SVE,
// vesk_inferior_regs_trap_fp without) so that a debugger can stop there
// with a breakpoint of its own: a plain trap ends LLDB's batch mode.
__attribute__ ((noinline)) void
run_regs ()
{
  reg_values r;
  for (unsigned i = 0; i < sizeof r.v; i++)
    r.v[i] = static_cast<unsigned char> (0xa0 + i);
  for (unsigned i = 0; i < sizeof r.z; i++)
    r.z[i] = static_cast<unsigned char> (i * 3 + 1);
  for (unsigned i = 0; i < sizeof r.p; i++)
    r.p[i] = static_cast<unsigned char> (0x11 * (i % 15 + 1));
  const bool sve = (getauxval (AT_HWCAP) & HWCAP_SVE) != 0;
  const int vl = sve ? prctl (PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK : 0;
  line ().add ("regs vl=").add_dec (vl).emit ();
  if (sve)
    asm volatile (".arch_extension sve\n"
		  "ldr z2, [%[z]]\n"
		  "ldr p2, [%[p]]\n"
		  "ldp x0, x1, [%[x]]\n"
		  "ldr q0, [%[v]]\n"
		  ".globl vesk_inferior_regs_trap\n"
		  "vesk_inferior_regs_trap:\n"
		  "brk #0\n"
		  "stp x0, x1, [%[x]]\n"
		  "str q0, [%[v]]\n"
		  "str z2, [%[z]]\n"
		  "str p2, [%[p]]\n"
		  "mrs %[fpcr], fpcr\n"
		  : [fpcr] "=r" (r.fpcr)
		  : [x] "r" (r.x), [v] "r" (r.v), [z] "r" (r.z), [p] "r" (r.p)
		  : "x0", "x1", "v0", "v2", "p2", "memory");
  else
    asm volatile ("ldp x0, x1, [%[x]]\n"
		  "ldr q0, [%[v]]\n"
		  ".globl vesk_inferior_regs_trap_fp\n"
		  "vesk_inferior_regs_trap_fp:\n"
		  "brk #0\n"
		  "stp x0, x1, [%[x]]\n"
		  "str q0, [%[v]]\n"
		  "mrs %[fpcr], fpcr\n"
		  : [fpcr] "=r" (r.fpcr)
		  : [x] "r" (r.x), [v] "r" (r.v)
		  : "x0", "x1", "v0", "memory");
  line l;
  l.add ("regs x0=").add_hex (r.x[0]).add (" x1=").add_hex (r.x[1])
    .add (" fpcr=").add_hex (r.fpcr)
    .add (" tag_ctl=").add_hex (static_cast<uintptr_t>
			       (prctl (PR_GET_TAGGED_ADDR_CTRL, 0, 0, 0, 0)))
    .add (" v0=");
  add_bytes (l, r.v, sizeof r.v);
  l.emit ();
  if (!sve)
    return;
  line z;
  z.add ("regs-z2 ");
  add_bytes (z, r.z, vl);
  z.emit ();
  line p;
  p.add ("regs-p2 ");
  add_bytes (p, r.p, vl / 8);
  p.emit ();
}

void
run_step (const step &st)
{
  switch (st.code)
    {
    case op::threads:
      run_threads (st.number);
      break;
    case op::spinners:
      run_spinners (st.number);
      break;
    case op::join:
      run_join ();
      break;
    case op::tids:
      run_tids ();
      break;
    case op::sleep:
      line ().add ("sleep ").add_dec (st.number).emit ();
      nap_ms (st.number);
      break;
    case op::spin:
      say ("spin");
      for (;;)
	asm volatile ("" ::: "memory");
    case op::block_read:
      run_block_read ();
      break;
    case op::print:
      line ().add ("print ").add (st.word).emit ();
      break;
    case op::puts:
      run_puts (st.word);
      break;
    case op::print_addr:
      run_print_addr (st.word);
      break;
    case op::map_edge:
      run_map_edge ();
      break;
    case op::map_bytes:
      line ().add ("map-bytes ")
	.add_hex (reinterpret_cast<uintptr_t> (map_pattern (st.number)))
	.add (" ").add_dec (st.number).emit ();
      break;
    case op::dlopen:
      run_dlopen (st.word);
      break;
    case op::call_function:
      vesk_inferior_function ();
      line ().add ("call-function ").add_dec (vesk_inferior_calls).emit ();
      break;
    case op::step_lines:
      vesk_inferior_lines ();
      line ().add ("step-lines ")
	.add_dec (static_cast<long> (vesk_inferior_marker)).emit ();
      break;
    case op::call_args:
      line ().add ("call-args ")
	.add_dec (vesk_inferior_args (st.number, st.number + 1)).emit ();
      break;
    case op::regs:
      run_regs ();
      break;
    case op::sve_vl:
      {
	int vl = prctl (PR_SVE_SET_VL, static_cast<unsigned long> (st.number));
	line ().add ("sve-vl ").add_dec (vl < 0 ? -1 : vl & PR_SVE_VL_LEN_MASK)
	  .emit ();
	break;
      }
    case op::count_calls:
      count_calls (st.number);
      line ().add ("count-calls ").add_dec (st.number).add (" ")
	.add_dec (static_cast<long> (vesk_inferior_marker)).emit ();
      break;
    case op::racers:
      run_racers (st.number);
      break;
    case op::trace_loop:
      {
	long sum = trace_loop (st.number);
	line ().add ("trace-loop ").add_dec (st.number).add (" ")
	  .add_dec (sum).emit ();
      }
      break;
    case op::write_marker:
      vesk_inferior_marker = static_cast<uint64_t> (st.number);
      line ().add ("write-marker ").add_dec (st.number).emit ();
      break;
    case op::handle:
      {
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset (&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	if (sigaction (static_cast<int> (st.number), &sa, nullptr) != 0)
	  fail ("sigaction");
	line ().add ("handle SIG").add (name_of_signal (static_cast<int> (st.number))).emit ();
	break;
      }
    case op::raise:
      line ().add ("raise SIG").add (name_of_signal (static_cast<int> (st.number))).emit ();
      send_to_self (static_cast<int> (st.number));
      break;
    case op::trap:
      say ("trap");
      send_to_self (SIGTRAP);
      break;
    case op::brk:
      say ("brk");
      asm volatile ("brk #0" ::: "memory");
      break;
    case op::stop:
      say ("stop");
      send_to_self (SIGSTOP);
      break;
    case op::fork:
      run_fork (st);
      break;
    case op::vfork:
      run_vfork (st);
      break;
    case op::exec_self:
      run_exec_self (st);
      break;
    case op::traced_child:
      run_traced_child ();
      break;
    case op::zombie_child:
      run_zombie_child ();
      break;
    case op::ipc:
      run_ipc ();
      break;
    case op::mte:
      run_mte ();
      break;
    case op::mte_load:
      run_mte_load (st.number);
      break;
    case op::exit:
      line ().add ("exit ").add_dec (st.number).emit ();
      finish (static_cast<int> (st.number));
    }
}

void
run_script (const std::vector<step> &steps)
{
  for (const step &st : steps)
    run_step (st);
}

int
run_main (int argc, char **argv)
{
  std::vector<step> script;
  try
    {
      script = parser (argc, argv).script ();
    }
  catch (const parse_error &e)
    {
      std::string msg = "vesk-inferior: bad script: " + e.what + "\n";
      line::write_all (2, msg.data (), msg.size ());
      return 2;
    }
  unsigned char stack_bytes[64];
  for (size_t i = 0; i < sizeof stack_bytes; i++)
    stack_bytes[i] = static_cast<unsigned char> (0x40 + i);
  stack_buffer = stack_bytes;
  say ("start");
  run_script (script);
  say ("exit 0");
  finish (0);
}

} // namespace

int
main (int argc, char **argv)
{
  return run_main (argc, argv);
}
