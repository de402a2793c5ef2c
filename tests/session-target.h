// The in-memory test target as a debugging session uses it: programs start
// and attach as scripted, and a stopped process of two threads can be put
// in place as start-up leaves it.  The dispatcher's unit tests and its fuzz
// target share it.
#ifndef TESTS_SESSION_TARGET_H
#define TESTS_SESSION_TARGET_H

#include <cstdint>
#include <string>
#include <vector>

#include "fake-target.h"
#include "veskstub/common/run-state.h"
#include "veskstub/packets/debugger-session.h"

// Process 0x10 with threads 0x10 and 0x11, stopped by a breakpoint trap.
namespace stopped_process
{
constexpr int PID = 0x10;
inline const ptid_t MAIN (PID, 0x10);
inline const ptid_t SECOND (PID, 0x11);
}

// VALUE as SIZE little-endian bytes.
inline std::vector<vesk_byte>
bytes_of (uint64_t value, size_t size)
{
  std::vector<vesk_byte> out;
  for (size_t i = 0; i < size; i++)
    out.push_back ((vesk_byte) (value >> (8 * i)));
  return out;
}

// The test target, plus starting and attaching programs as scripted.
class session_target : public fake_target
{
public:
  // What create_inferior was given: the program, then its arguments.
  std::vector<std::string> created;
  // When false, the started program "exits" at once (127, as after a
  // failed exec).
  bool program_starts = true;
  int next_pid = 0x40;
  std::vector<int> detached;

  std::optional<first_stop> create_inferior
    (const char *program, const std::vector<char *> &args) override
  {
    created.assign (1, program);
    for (char *arg : args)
      created.push_back (arg);
    // The kernel never hands out a pid in use, such as one attached to.
    while (find_process_pid (next_pid) != nullptr)
      next_pid++;
    int pid = next_pid++;
    first_stop stop;
    if (!program_starts)
      {
	stop.status.set_exited (127);
	stop.ptid = ptid_t (pid);
	return stop;
      }
    add_fake_process (pid);
    thread_info *thread = add_fake_thread (ptid_t (pid, pid));
    stop.status.set_stopped (VESK_SIGNAL_TRAP);
    stop.ptid = thread->id;
    thread->last_status = stop.status;
    thread->last_resume_kind = resume_stop;
    return stop;
  }

  int attach (unsigned long pid) override
  {
    add_fake_process ((int) pid, 1);
    add_fake_thread (ptid_t ((int) pid, (long) pid));
    target_waitstatus stop;
    stop.set_stopped (VESK_SIGNAL_STOP);
    push_event (ptid_t ((int) pid, (long) pid), stop);
    return 0;
  }

  int detach (process_info *proc) override
  {
    detached.push_back (proc->pid);
    mourn (proc);
    return 0;
  }
};

// The stopped process as the server would have it after start-up: sp and
// pc of both threads set, four bytes at 0x1000, the main thread current,
// DEBUGGER's general thread and last reported.
inline void
start_stopped_process (fake_target &target, debugger_session &debugger)
{
  using namespace stopped_process;
  server_state &state = run_state ();
  target.add_fake_process (PID);
  for (ptid_t ptid : { MAIN, SECOND })
    {
      thread_info *thread = target.add_fake_thread (ptid);
      thread->last_status.set_stopped (VESK_SIGNAL_TRAP);
      thread->last_resume_kind = resume_stop;
    }
  target.set_register (MAIN, 2, bytes_of (0x7ff0, 8));
  target.set_register (MAIN, 3, bytes_of (0x4000, 8));
  target.set_register (SECOND, 3, bytes_of (0x4100, 8));
  debugger.general_thread = MAIN;
  switch_to_thread (find_thread_ptid (MAIN));
  state.last_ptid = MAIN;
  state.last_status.set_stopped (VESK_SIGNAL_TRAP);
  state.signal_pid = PID;
  target.poke (0x1000, { 0x11, 0x22, 0x33, 0x44 });
}

#endif
