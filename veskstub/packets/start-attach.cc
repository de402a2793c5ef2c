// Starting the stored program and attaching to a process: the steps that
// start-up, "vRun", "R" and "vAttach" share.
#include "veskstub/packets/start-attach.h"

#include <cstdio>
#include <string>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/gettext.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"

int
create_stored_inferior ()
{
  if (the_target == nullptr)
    error (_("Starting programs is not supported on this target"));
  const char *program = get_exec_file (true);
  std::vector<char *> argv;
  for (std::string &arg : server_config ().program_args)
    argv.push_back (arg.data ());
  return the_target->create_inferior (program, argv);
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
  server_config ().signal_pid = pid;

  if (server_config ().non_stop)
    return 0;

  protocol_state &cs = get_client_state ();
  cs.last_ptid = wait_for_target_event (ptid_t (pid), &cs.last_status, 0,
					     announce_exits ());
  // The first stop of an attached process is the kernel's SIGSTOP; the
  // debugger expects the trap an attach reports.
  if (cs.last_status.kind () == TARGET_WAITKIND_STOPPED
      && cs.last_status.sig () == VESK_SIGNAL_STOP)
    cs.last_status.set_stopped (VESK_SIGNAL_TRAP);
  if (current_thread != nullptr)
    {
      current_thread->last_resume_kind = resume_stop;
      current_thread->last_status = cs.last_status;
      current_thread->at_first_stop = true;
    }
  return 0;
}

bool
announce_exits ()
{
  return !connection_is_stdio ();
}
