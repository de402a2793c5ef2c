// Job-control detection and process groups.
#include "vesklib/job-control.h"

#include <unistd.h>

int job_control;

void
have_job_control ()
{
  job_control = 1;
}

int
vesk_setpgid ()
{
  if (job_control == 0)
    return 0;
  return setpgid (getpid (), getpid ());
}
