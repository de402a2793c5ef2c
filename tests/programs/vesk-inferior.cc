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
//           | "print-addr" SYM    print the address of SYM: function | marker
//           | "call-function"     call the function that "print-addr function" names
//           | "write-marker" N    store N in the variable that "print-addr marker" names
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
//           | "exit" CODE         exit with CODE
//   N, MS, CODE := a decimal or 0x-hexadecimal number
//   SIG    := a number, or a name with or without "SIG" (USR1, SIGUSR1)
//
// The whole script is checked before the first step runs; a malformed one
// prints "vesk-inferior: bad script: ..." on standard error and exits 2.
//
// Output lines are "vesk-inferior PID: TEXT".  The first is "start"; then one
// per step: "threads N", "spinners N", "join N", "tids COUNT TID...",
// "print WORD", "print-addr SYM 0xADDR", "call-function COUNT",
// "write-marker N", "handle SIGNAME", "fork PID exit CODE" (or
// "... signal N"), "vfork PID exit CODE", "traced-child PID",
// "zombie-child PID".  Steps that block or leave print before they do:
// "sleep MS", "spin", "block-read", "raise SIGNAME", "trap", "brk", "stop",
// "exec-self", "exit CODE".  A script that runs to its end prints "exit 0".
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/ptrace.h>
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
__attribute__ ((noinline)) void
vesk_inferior_function ()
{
  vesk_inferior_calls = vesk_inferior_calls + 1;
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
  call_function, write_marker, handle, raise, trap, brk, stop, fork, vfork,
  exec_self, traced_child, zombie_child, exit,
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
  { "print-addr", op::print_addr, arg_kind::symbol },
  { "call-function", op::call_function, arg_kind::none },
  { "write-marker", op::write_marker, arg_kind::number },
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
  { "exit", op::exit, arg_kind::number },
};

struct symbol
{
  const char *name;
  uintptr_t address;
};

const symbol symbols[] = {
  { "function", reinterpret_cast<uintptr_t> (&vesk_inferior_function) },
  { "marker", reinterpret_cast<uintptr_t> (&vesk_inferior_marker) },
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

[[noreturn]] void
finish (int code)
{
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

// ------------------------------------------------------------- the rest

void
run_print_addr (const char *name)
{
  for (const symbol &s : symbols)
    if (strcmp (s.name, name) == 0)
      line ().add ("print-addr ").add (name).add (" ").add_hex (s.address).emit ();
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
    case op::print_addr:
      run_print_addr (st.word);
      break;
    case op::call_function:
      vesk_inferior_function ();
      line ().add ("call-function ").add_dec (vesk_inferior_calls).emit ();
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
