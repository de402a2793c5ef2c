// The stop-notification queue is not built in yet.  Without it nothing is
// ever queued: "?" in non-stop mode has no stop to report, and "vStopped"
// is not recognised.
#include "veskstub/packets/stop-notifications.h"

#include <cstring>

bool
handle_vStopped (char *, int)
{
  return false;
}

void
handle_status_non_stop (char *own_buf)
{
  strcpy (own_buf, "OK");
}
