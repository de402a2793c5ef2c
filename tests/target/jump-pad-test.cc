// Threads inside fast-tracepoint jump pads, without an agent: the program
// carries a stand-in pad (below), and the tests install the agent's answers
// (loaded; before/at the relocated instruction or not collecting, from the
// PC) through the fast-tracepoint hooks.  Signals that arrive in the pad
// are held until the thread is out, a fault of the relocated instruction
// shows at the tracepoint, and a stop never leaves another thread in a pad
// unless one is stuck there at a breakpoint of the debugger.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/model/regcache.h"
#include "veskstub/tracing/fast-tracepoint-state.h"
#include "target/linux-target-fixture.h"

/* The stand-in pad: vesk_pad (tid, signals, operand, entered, spins)
   marks *ENTERED, counts SPINS down to zero, sends itself each signal of
   the zero-ended list SIGNALS with tkill, then executes its "relocated
   instruction", a load from OPERAND into x11, and one more instruction (a
   real pad's branch back) before it leaves.  The PC is "before" the
   instruction in [vesk_pad_start, vesk_pad_insn), "at" it in
   [vesk_pad_insn, vesk_pad_end).  vesk_pad_tracepoint stands for the
   tracepoint's own address.  */

extern "C" void vesk_pad (long tid, const int *signals, const void *operand,
			  int *entered, unsigned long spins);
extern "C" char vesk_pad_start[], vesk_pad_signal_loop[], vesk_pad_insn[],
  vesk_pad_insn_end[], vesk_pad_end[], vesk_pad_tracepoint[];

asm (R"(
	.text
	.p2align 2
	.globl vesk_pad
	.type vesk_pad, %function
vesk_pad:
	.globl vesk_pad_start
vesk_pad_start:
	mov x9, x0
	mov x10, x1
	mov w11, #1
	str w11, [x3]
1:	subs x4, x4, #1
	b.ne 1b
	.globl vesk_pad_signal_loop
vesk_pad_signal_loop:
	ldr w1, [x10], #4
	cbz w1, 2f
	mov x0, x9
	mov x8, #130
	svc #0
	b vesk_pad_signal_loop
2:
	.globl vesk_pad_insn
vesk_pad_insn:
	ldr x11, [x2]
	.globl vesk_pad_insn_end
vesk_pad_insn_end:
	nop
	.globl vesk_pad_end
vesk_pad_end:
	ret
	.size vesk_pad, .-vesk_pad

	.globl vesk_pad_tracepoint
	.type vesk_pad_tracepoint, %function
vesk_pad_tracepoint:
	nop
	ret
	.size vesk_pad_tracepoint, .-vesk_pad_tracepoint

	.globl vesk_svc_pad
	.type vesk_svc_pad, %function
vesk_svc_pad:
	.globl vesk_svc_pad_start
vesk_svc_pad_start:
	mov x8, #172
	mov w9, #1
	str w9, [x1]
1:	subs x0, x0, #1
	b.ne 1b
	.globl vesk_svc_pad_insn
vesk_svc_pad_insn:
	svc #0
	.globl vesk_svc_pad_insn_end
vesk_svc_pad_insn_end:
	cbnz x0, 2f
	mov x8, #93
	svc #0
2:
	.globl vesk_svc_pad_end
vesk_svc_pad_end:
	ret
	.size vesk_svc_pad, .-vesk_svc_pad
)");

/* The system-call pad: vesk_svc_pad (spins, entered) marks *ENTERED and
   counts SPINS down before its "relocated instruction", "svc #0" (getpid
   unless the test sets x8 and the arguments while the thread counts).  A
   thread that a clone there started returns 0 and exits at once.  */

extern "C" void vesk_svc_pad (unsigned long spins, int *entered);
extern "C" char vesk_svc_pad_start[], vesk_svc_pad_insn[],
  vesk_svc_pad_insn_end[], vesk_svc_pad_end[];

namespace {

std::string &self_path = target_test_self_path ();

const unsigned long loaded_value = 0x5eed0f1a5eed0f1aUL;
const unsigned long forever = ~0UL;

// Where the child's pad lies, as the child writes it to a file.
struct pad_layout
{
  CORE_ADDR start = 0, signal_loop = 0, insn = 0, insn_end = 0, end = 0;
  CORE_ADDR tracepoint = 0;
  // What the relocated instruction loads from.
  CORE_ADDR operand = 0;
};

/* The child programs.  */

const unsigned long operand_word = loaded_value;

pad_layout
own_layout ()
{
  pad_layout l;
  l.start = (CORE_ADDR) vesk_pad_start;
  l.signal_loop = (CORE_ADDR) vesk_pad_signal_loop;
  l.insn = (CORE_ADDR) vesk_pad_insn;
  l.insn_end = (CORE_ADDR) vesk_pad_insn_end;
  l.end = (CORE_ADDR) vesk_pad_end;
  l.tracepoint = (CORE_ADDR) vesk_pad_tracepoint;
  l.operand = (CORE_ADDR) &operand_word;
  return l;
}

// Writes L to FILE and stops once, so that the test can read it.
int
publish (const char *file, const pad_layout &l)
{
  FILE *f = fopen (file, "w");
  if (f == nullptr)
    return 2;
  fprintf (f, "%lx %lx %lx %lx %lx %lx %lx", (unsigned long) l.start,
	   (unsigned long) l.signal_loop, (unsigned long) l.insn,
	   (unsigned long) l.insn_end, (unsigned long) l.end,
	   (unsigned long) l.tracepoint, (unsigned long) l.operand);
  fclose (f);
  raise (SIGTRAP);
  return 0;
}

long
own_tid ()
{
  return syscall (SYS_gettid);
}

// FILE SIG...: runs the pad with the signals, then traps once more.
int
child_signals (int argc, char **argv)
{
  std::vector<int> sigs;
  for (int i = 1; i < argc; i++)
    sigs.push_back (atoi (argv[i]));
  sigs.push_back (0);
  if (publish (argv[0], own_layout ()) != 0)
    return 2;
  int entered = 0;
  vesk_pad (own_tid (), sigs.data (), &operand_word, &entered, 1);
  raise (SIGTRAP);
  return 0;
}

// Maps N read-write pages; null on failure.
char *
map_pages (int n)
{
  void *p = mmap (nullptr, 4096 * n, PROT_READ | PROT_WRITE,
		  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char *> (p);
}

// FILE data: the relocated instruction loads from an unmapped address.
// FILE fetch: the "pad" is a page that cannot be executed; its first
// instruction is the relocated one.
// FILE before: after a SIGUSR1, reading the signal list faults, before
// the relocated instruction.
// The published operand is the address that faults.
int
child_fault (int, char **argv)
{
  static const int no_signals[] = { 0 };
  int entered = 0;
  pad_layout l = own_layout ();
  if (strcmp (argv[1], "fetch") == 0)
    {
      char *page = map_pages (1);
      if (page == nullptr)
	return 3;
      l.start = l.insn = l.operand = (CORE_ADDR) page;
      l.insn_end = l.start + 4;
      l.end = l.start + 8;
      if (publish (argv[0], l) != 0)
	return 2;
      ((void (*) ()) page) ();
      return 0;
    }
  if (strcmp (argv[1], "before") == 0)
    {
      char *pages = map_pages (2);
      if (pages == nullptr || mprotect (pages + 4096, 4096, PROT_NONE) != 0)
	return 3;
      int *list = reinterpret_cast<int *> (pages + 4096) - 1;
      *list = SIGUSR1;
      l.operand = (CORE_ADDR) (pages + 4096);
      if (publish (argv[0], l) != 0)
	return 2;
      vesk_pad (own_tid (), list, &operand_word, &entered, 1);
      return 0;
    }
  l.operand = 8;
  if (publish (argv[0], l) != 0)
    return 2;
  vesk_pad (own_tid (), no_signals, (const void *) l.operand, &entered, 1);
  return 0;
}

std::atomic<int> main_entered;

// The second thread: traps once the main thread is in the pad, then goes
// through the pad itself.
void *
pad_follower (void *)
{
  static const int no_signals[] = { 0 };
  while (main_entered.load () == 0)
    ;
  raise (SIGTRAP);
  int entered = 0;
  vesk_pad (own_tid (), no_signals, &operand_word, &entered, 1);
  return nullptr;
}

// FILE: the main thread counts down in the pad until the test shortens
// the count (register x4); a second thread traps meanwhile.
int
child_threads (int, char **argv)
{
  static const int no_signals[] = { 0 };
  if (publish (argv[0], own_layout ()) != 0)
    return 2;
  pthread_t t;
  pthread_create (&t, nullptr, pad_follower, nullptr);
  int entered = 0;
  vesk_pad (own_tid (), no_signals, &operand_word,
	    reinterpret_cast<int *> (&main_entered), forever);
  pthread_join (t, nullptr);
  return entered;
}

std::atomic<int> svc_entered[2];

void *
svc_pad_thread (void *entered)
{
  vesk_svc_pad (forever, static_cast<int *> (entered));
  return nullptr;
}

// FILE [N]: N threads (1 by default, at most 2) count down before the
// system-call pad's "svc"; the main thread traps meanwhile, then joins
// them.
int
child_svc (int argc, char **argv)
{
  int n = argc > 1 ? atoi (argv[1]) : 1;
  if (n < 1 || n > 2)
    return 3;
  pad_layout l;
  l.start = (CORE_ADDR) vesk_svc_pad_start;
  l.signal_loop = l.insn = (CORE_ADDR) vesk_svc_pad_insn;
  l.insn_end = (CORE_ADDR) vesk_svc_pad_insn_end;
  l.end = (CORE_ADDR) vesk_svc_pad_end;
  l.tracepoint = (CORE_ADDR) vesk_pad_tracepoint;
  if (publish (argv[0], l) != 0)
    return 2;
  pthread_t t[2];
  for (int i = 0; i < n; i++)
    {
      pthread_create (&t[i], nullptr, svc_pad_thread,
		      reinterpret_cast<int *> (&svc_entered[i]));
      while (svc_entered[i].load () == 0)
	;
    }
  raise (SIGTRAP);
  for (int i = 0; i < n; i++)
    pthread_join (t[i], nullptr);
  return 0;
}

const target_test_child children[] = {
  { "signals", child_signals },
  { "fault", child_fault },
  { "threads", child_threads },
  { "svc", child_svc },
};

/* The tests.  */

class JumpPad : public linux_target_fixture
{
protected:
  void SetUp () override
  {
    linux_target_fixture::SetUp ();
    m_file = "/tmp/vesk-jump-pad-" + std::to_string (getpid ());
  }

  void TearDown () override
  {
    end_child ();
    unlink (m_file.c_str ());
    linux_target_fixture::TearDown ();
  }

  // Starts the child in MODE with ARGS and runs it to the stop after it
  // published its pad.
  void start_child (const std::string &mode,
		    const std::vector<std::string> &args = {})
  {
    std::vector<std::string> argv = { "--child", mode, m_file };
    argv.insert (argv.end (), args.begin (), args.end ());
    ASSERT_GT (start (argv), 0);
    target_waitstatus ws;
    continue_and_wait (ws);
    ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
    ASSERT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
    std::ifstream in (m_file);
    in >> std::hex >> m_pad.start >> m_pad.signal_loop >> m_pad.insn
       >> m_pad.insn_end >> m_pad.end >> m_pad.tracepoint >> m_pad.operand;
    ASSERT_TRUE (in) << "no pad layout from the child";
    m_insn_word = code_word (current_thread, m_pad.insn);
  }

  // Kills the child; the agent is gone with it.
  void end_child ()
  {
    for_each_process ([] (process_info *proc) { kill_process (proc); });
    target ().set_fast_tracepoint_agent (nullptr);
    m_unlocks = 0;
  }

  // From now on the agent counts as loaded and answers from the PC as its
  // jump-pad lookup would.
  void agent_answers ()
  {
    m_agent.pad = m_pad;
    m_agent.unlocks = &m_unlocks;
    target ().set_fast_tracepoint_agent (&m_agent);
  }

  // The agent of the child's pad, as its jump-pad lookup answers.
  struct pad_agent final : fast_tracepoint_agent
  {
    pad_layout pad {};
    int *unlocks = nullptr;

    bool loaded () override { return true; }

    fast_tpoint_collect_result
    collecting (CORE_ADDR, CORE_ADDR pc,
		fast_tpoint_collect_status *status) override
    {
      if (pc < pad.start || pc >= pad.end)
	return fast_tpoint_collect_result::not_collecting;
      status->tpoint_num = 1;
      status->tpoint_addr = pad.tracepoint;
      status->adjusted_insn_addr = pad.insn;
      status->adjusted_insn_addr_end = pad.insn_end;
      return pc < pad.insn ? fast_tpoint_collect_result::before_insn
	     : fast_tpoint_collect_result::at_insn;
    }

    void force_unlock_trace_buffer () override { ++*unlocks; }
  };

  // Runs the "threads" child until its second thread (*OTHER) traps
  // while the main one (*MAIN) counts down before the relocated
  // instruction; no agent is loaded yet.
  void trap_beside_the_pad (thread_info **main, thread_info **other)
  {
    ASSERT_NO_FATAL_FAILURE (start_child ("threads"));
    target_waitstatus ws;
    continue_and_wait (ws);
    ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
    *main = main_thread ();
    *other = other_thread ();
    ASSERT_NE (*other, nullptr);
    ASSERT_EQ (current_thread, *other);
    ASSERT_TRUE (in_countdown (pc_of (*main))) << std::hex << pc_of (*main);
  }

  // Steps THREAD alone and waits for the next event, as "vCont;s:THREAD".
  ptid_t step_and_wait (thread_info *thread, target_waitstatus &ws)
  {
    thread_resume r;
    r.thread = thread->id;
    r.kind = resume_step;
    r.sig = 0;
    target ().resume (&r, 1);
    ptid_t ptid = target_wait (minus_one_ptid, &ws, 0);
    current_thread->last_status = ws;
    all_stopped ();
    return ptid;
  }

  bool in_countdown (CORE_ADDR pc) const
  {
    return pc >= m_pad.start && pc < m_pad.signal_loop;
  }

  static thread_info *main_thread ()
  {
    return find_thread ([] (thread_info *t)
			{ return t->id.lwp () == t->id.pid (); });
  }

  static thread_info *other_thread ()
  {
    return find_thread ([] (thread_info *t)
			{ return t->id.lwp () != t->id.pid (); });
  }

  static CORE_ADDR pc_of (thread_info *thread)
  {
    return regcache_read_pc (get_thread_regcache (thread, 1));
  }

  static unsigned long reg_of (thread_info *thread, const char *name)
  {
    unsigned long value = 0;
    collect_register_by_name (get_thread_regcache (thread, 1), name, &value);
    return value;
  }

  static siginfo_t siginfo_of (thread_info *thread)
  {
    siginfo_t info {};
    ptrace (PTRACE_GETSIGINFO, thread->id.lwp (), nullptr, &info);
    return info;
  }

  // The word at ADDR in the child as the kernel has it, breakpoints and
  // all.
  static uint32_t code_word (thread_info *thread, CORE_ADDR addr)
  {
    errno = 0;
    long word = ptrace (PTRACE_PEEKTEXT, thread->id.lwp (), addr, nullptr);
    EXPECT_EQ (errno, 0);
    return (uint32_t) word;
  }

  // Nothing of the pad exit is left behind on THREAD.
  void expect_out_of_pad (thread_info *thread)
  {
    lwp_info *lwp = get_thread_lwp (thread);
    EXPECT_EQ (lwp->collecting_fast_tracepoint,
	       fast_tpoint_collect_result::not_collecting);
    EXPECT_EQ (lwp->exit_jump_pad_bkpt, nullptr);
    EXPECT_EQ (code_word (thread, m_pad.insn), m_insn_word)
      << "the exit breakpoint is still planted";
  }

  std::string m_file;
  pad_layout m_pad;
  // The relocated instruction as the child has it.
  uint32_t m_insn_word = 0;
  int m_unlocks = 0;
  pad_agent m_agent;
};

TEST_F (JumpPad, SignalsInThePadAreReportedOnceTheThreadIsOut)
{
  const int rt = SIGRTMIN + 1;
  struct
  {
    const char *name;
    std::vector<int> sent;
    std::vector<int> reported;
  } cases[] = {
    { "one signal", { SIGUSR1 }, { SIGUSR1 } },
    { "in order, a standard one only once",
      { SIGUSR1, SIGUSR2, SIGUSR1 }, { SIGUSR1, SIGUSR2 } },
    { "a real-time one each time", { rt, rt }, { rt, rt } },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      std::vector<std::string> args;
      for (int sig : c.sent)
	args.push_back (std::to_string (sig));
      start_child ("signals", args);
      agent_answers ();

      for (int sig : c.reported)
	{
	  target_waitstatus ws;
	  continue_and_wait (ws);
	  ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
	  EXPECT_EQ (ws.sig (), vesk_signal_from_host (sig));
	  EXPECT_EQ (pc_of (current_thread), m_pad.end)
	    << "reported inside the pad";
	  siginfo_t info = siginfo_of (current_thread);
	  EXPECT_EQ (info.si_signo, sig);
	  EXPECT_EQ (info.si_code, SI_TKILL) << "not the signal's own siginfo";
	}
      // The relocated instruction ran, once, on the way out.
      EXPECT_EQ (reg_of (current_thread, "x11"), loaded_value);
      expect_out_of_pad (current_thread);
      EXPECT_TRUE (get_thread_lwp (current_thread)
		     ->pending_signals_to_report.empty ());

      // Nothing else was held back: the next stop is the program's own.
      target_waitstatus ws;
      continue_and_wait (ws);
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
      EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
      end_child ();
    }
}

TEST_F (JumpPad, FaultsInThePadAreReportedAtOnce)
{
  struct
  {
    const char *how;
    // A fault of the relocated instruction shows at the tracepoint (and
    // frees the collecting lock); others stay where they happened.
    bool at_tracepoint;
    // The fault address is the PC, and so moves with it.
    bool address_is_pc;
    // A signal that came before the fault, still held back: the thread
    // has not left the pad.
    int held_back;
  } cases[] = {
    { "data", true, false, 0 },
    { "fetch", true, true, 0 },
    { "before", false, false, SIGUSR1 },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.how);
      start_child ("fault", { c.how });
      agent_answers ();

      target_waitstatus ws;
      continue_and_wait (ws);
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
      EXPECT_EQ (ws.sig (), VESK_SIGNAL_SEGV);
      CORE_ADDR pc = c.at_tracepoint ? m_pad.tracepoint : m_pad.signal_loop;
      EXPECT_EQ (pc_of (current_thread), pc);
      EXPECT_EQ (get_thread_lwp (current_thread)->stop_pc, pc);
      siginfo_t info = siginfo_of (current_thread);
      EXPECT_EQ (info.si_signo, SIGSEGV);
      EXPECT_EQ ((CORE_ADDR) info.si_addr,
		 c.address_is_pc ? m_pad.tracepoint : m_pad.operand);
      EXPECT_EQ (m_unlocks, c.at_tracepoint ? 1 : 0);
      expect_out_of_pad (current_thread);

      std::vector<int> held;
      for (const pending_signal &p
	   : get_thread_lwp (current_thread)->pending_signals_to_report)
	held.push_back (p.signal);
      EXPECT_EQ (held, c.held_back != 0 ? std::vector<int> { c.held_back }
			: std::vector<int> {});
      end_child ();
    }
}

TEST_F (JumpPad, StopMovesOtherThreadsOutOfThePad)
{
  thread_info *main, *other;
  ASSERT_NO_FATAL_FAILURE (trap_beside_the_pad (&main, &other));

  // Let its count end, so that it can leave; then step the other thread.
  target_waitstatus ws;
  unsigned long one = 1;
  supply_register_by_name (get_thread_regcache (main, 1), "x4", &one);
  agent_answers ();
  CORE_ADDR other_pc = pc_of (other);
  ptid_t ptid = step_and_wait (other, ws);

  EXPECT_EQ (ptid, other->id);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
  EXPECT_NE (pc_of (other), other_pc) << "the step did not happen";
  EXPECT_TRUE (get_thread_lwp (main)->stopped ());
  EXPECT_EQ (pc_of (main), m_pad.end) << "left in the pad";
  EXPECT_EQ (reg_of (main, "x11"), loaded_value);
  EXPECT_TRUE (get_thread_lwp (main)->pending_signals_to_report.empty ())
    << "a stop the debugger never asked for is held for it";
  expect_out_of_pad (main);
}

TEST_F (JumpPad, ThreadAtABreakpointInThePadKeepsTheOthersWhereTheyAre)
{
  thread_info *main, *other;
  ASSERT_NO_FATAL_FAILURE (trap_beside_the_pad (&main, &other));

  // The other thread now goes through the pad too and stops at the
  // debugger's breakpoint there, with the main thread still counting.
  ptid_t general = other->id;
  int err = 0;
  CORE_ADDR at = m_pad.signal_loop;
  int kind = target ().breakpoint_kind_from_pc (&at);
  ASSERT_NE (add_client_breakpoint (general, '0', at, kind, &err), nullptr)
    << err;
  agent_answers ();
  target_waitstatus ws;
  ptid_t ptid = continue_and_wait (ws);

  EXPECT_EQ (ptid, other->id);
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
  EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
  EXPECT_EQ (pc_of (other), m_pad.signal_loop);
  EXPECT_TRUE (in_countdown (pc_of (main))) << std::hex << pc_of (main);
  EXPECT_EQ (get_thread_lwp (main)->exit_jump_pad_bkpt, nullptr);
  EXPECT_EQ (code_word (main, m_pad.insn), m_insn_word);
}

// The relocated instruction can be a system call (a fast tracepoint on the
// "svc" of clone or of a thread's exit): the thread that stabilization
// steps out of the pad makes a thread or ends, maybe while another still
// counts its way out.
TEST_F (JumpPad, SystemCallOfTheRelocatedInstructionWhileOthersStop)
{
  const unsigned long thread_clone_flags
    = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
      | CLONE_SYSVSEM;
  struct
  {
    const char *name;
    unsigned long number, arg0;
    bool thread_events;
    // A second thread in the pad, before the "svc" with this many spins
    // to go (0: none): long enough to still count when the other's system
    // call is done.
    unsigned long counting_spins;
  } cases[] = {
    { "clone", SYS_clone, thread_clone_flags, false, 0 },
    { "exit", SYS_exit, 0, true, 0 },
    { "exit beside a thread still counting", SYS_exit, 0, true, 2000000 },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.name);
      ASSERT_NO_FATAL_FAILURE
	(start_child ("svc", { c.counting_spins != 0 ? "2" : "1" }));
      target_waitstatus ws;
      continue_and_wait (ws);
      ASSERT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
      thread_info *main = main_thread ();
      ASSERT_EQ (current_thread, main);
      std::vector<thread_info *> in_pad;
      for_each_thread ([&] (thread_info *t)
	{
	  if (t != main)
	    in_pad.push_back (t);
	});
      ASSERT_EQ (in_pad.size (), c.counting_spins != 0 ? 2u : 1u);
      thread_info *other = in_pad[0];
      thread_info *counting = c.counting_spins != 0 ? in_pad[1] : nullptr;
      for (thread_info *t : in_pad)
	ASSERT_TRUE (pc_of (t) >= m_pad.start && pc_of (t) < m_pad.insn)
	  << std::hex << pc_of (t);

      // The other thread is about to make the system call: at the
      // relocated instruction, which only a step gets it past.
      regcache *regs = get_thread_regcache (other, 1);
      CORE_ADDR at = m_pad.insn;
      unsigned long zero = 0;
      supply_register_by_name (regs, "pc", &at);
      supply_register_by_name (regs, "x8", &c.number);
      supply_register_by_name (regs, "x0", &c.arg0);
      for (const char *arg : { "x1", "x2", "x3", "x4" })
	supply_register_by_name (regs, arg, &zero);
      if (counting != nullptr)
	supply_register_by_name (get_thread_regcache (counting, 1), "x0",
				 &c.counting_spins);
      reporting.thread_events = c.thread_events;
      report ();
      agent_answers ();

      ptid_t ptid = step_and_wait (main, ws);
      EXPECT_EQ (ptid, main->id);
      EXPECT_EQ (ws.kind (), TARGET_WAITKIND_STOPPED);
      EXPECT_EQ (ws.sig (), VESK_SIGNAL_TRAP);
      for_each_thread ([] (thread_info *t)
	{
	  EXPECT_EQ (get_thread_lwp (t)->suspended, 0) << t->id.lwp ();
	  EXPECT_TRUE (get_thread_lwp (t)->stopped ()) << t->id.lwp ();
	});
      if (counting != nullptr)
	{
	  EXPECT_EQ (pc_of (counting), m_pad.end) << "left in the pad";
	  expect_out_of_pad (counting);
	}

      if (c.number == SYS_clone)
	{
	  // Out of the pad; the new thread is known and held where it began.
	  EXPECT_EQ (pc_of (other), m_pad.end);
	  EXPECT_EQ (get_thread_lwp (other)->collecting_fast_tracepoint,
		     fast_tpoint_collect_result::not_collecting);
	  thread_info *born = find_thread ([&] (thread_info *t)
					   { return t != main && t != other; });
	  ASSERT_NE (born, nullptr) << "the new thread is unknown";
	  EXPECT_EQ (pc_of (born), m_pad.insn_end);
	}
      else
	{
	  // The end of the thread is the debugger's next news.
	  ptid_t gone = other->id;
	  ptid = continue_and_wait (ws);
	  EXPECT_EQ (ptid, gone);
	  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_THREAD_EXITED);
	  EXPECT_EQ (find_thread_ptid (gone), nullptr);
	}

      // Everything runs on to the program's end.
      do
	continue_and_wait (ws);
      while (ws.kind () == TARGET_WAITKIND_STOPPED
	     || ws.kind () == TARGET_WAITKIND_THREAD_EXITED);
      EXPECT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
      EXPECT_EQ (ws.exit_status (), 0);
      reporting.thread_events = false;
      report ();
      end_child ();
    }
}

} // namespace

int
main (int argc, char **argv)
{
  return target_test_main (argc, argv, children);
}
