// The served connection and the session loop's stop flag.
#include "veskstub/packets/debugger-link.h"

#include <cerrno>
#include <cstdio>

#include "veskstub/protocol/debugger-connection.h"

namespace
{

debugger_connection *served;
bool stop_requested;

// What a packet operation without a connection does: it fails as on a
// closed descriptor, and says so as the framing says it.
int
fail_unconnected (const char *what)
{
  errno = EBADF;
  perror (what);
  return -1;
}

} // namespace

void
set_served_connection (debugger_connection *conn)
{
  served = conn;
}

debugger_connection *
served_connection ()
{
  return served;
}

int
putpkt (const char *buf)
{
  return served != nullptr ? served->putpkt (buf)
			   : fail_unconnected ("putpkt(write)");
}

int
putpkt_counted (const char *buf, int count)
{
  return served != nullptr ? served->putpkt_counted (buf, count)
			   : fail_unconnected ("putpkt(write)");
}

int
putpkt_notification (const char *buf)
{
  return served != nullptr ? served->putpkt_notification (buf)
			   : fail_unconnected ("putpkt(write)");
}

int
getpkt (char *buf)
{
  return served != nullptr ? served->getpkt (buf)
			   : fail_unconnected ("readchar");
}

void
connection_close ()
{
  if (served != nullptr)
    served->close ();
}

bool
connection_is_up ()
{
  return served != nullptr && served->is_up ();
}

bool
connection_is_stdio ()
{
  return served != nullptr && served->is_stdio ();
}

void
set_noack_mode (bool on)
{
  if (served != nullptr)
    served->set_noack_mode (on);
}

bool
noack_mode ()
{
  return served != nullptr && served->noack_mode ();
}

void
request_event_loop_stop ()
{
  stop_requested = true;
}

bool
event_loop_stop_requested ()
{
  return stop_requested;
}

void
clear_event_loop_stop ()
{
  stop_requested = false;
}
