// Starting the stored program and attaching to a process: the steps that
// start-up, "vRun", "R" and "vAttach" share.
#include "veskstub/packets/start-attach.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/gettext.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"

bool
create_stored_inferior ()
{
  if (the_target == nullptr)
    error (_("Starting programs is not supported on this target"));
  const char *program = get_exec_file (true);
  server_state &state = run_state ();
  std::vector<char *> argv;
  for (std::string &arg : state.program_args)
    argv.push_back (arg.data ());
  std::optional<first_stop> stop = the_target->create_inferior (program, argv);
  if (!stop.has_value ())
    return false;
  state.last_ptid = stop->ptid;
  state.last_status = stop->status;
  return true;
}

int
attach_inferior (int pid)
{
  if (find_process_pid (pid) != nullptr)
    error (_("Already attached to process %d\n"), pid);
  if (the_target == nullptr || the_target->attach (pid) != 0)
    return -1;

  fprintf (stderr, "Attached; pid = %d\n", pid);
  fflush (stderr);
  server_state &state = run_state ();
  state.signal_pid = pid;

  if (state.non_stop)
    return 0;

  state.last_ptid = wait_for_target_event (ptid_t (pid), &state.last_status,
					   0, announce_exits ());
  // The first stop of an attached process is the kernel's SIGSTOP; the
  // debugger expects the trap an attach reports.
  if (state.last_status.kind () == TARGET_WAITKIND_STOPPED
      && state.last_status.sig () == VESK_SIGNAL_STOP)
    state.last_status.set_stopped (VESK_SIGNAL_TRAP);
  if (current_thread != nullptr)
    {
      current_thread->last_resume_kind = resume_stop;
      current_thread->last_status = state.last_status;
      current_thread->at_first_stop = true;
    }
  return 0;
}

bool
announce_exits ()
{
  return !connection_is_stdio ();
}
