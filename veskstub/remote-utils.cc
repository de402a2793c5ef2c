// Connection to the debugger: placeholder until the transport lands.
#include "veskstub/remote-utils.h"

#include "vesklib/errors.h"

void
connection_prepare (const char *)
{
}

void
connection_open (const char *)
{
  error ("remote connections are not available in this build");
}

void
connection_close ()
{
}

bool
connection_is_stdio ()
{
  return false;
}

bool
connection_is_up ()
{
  return false;
}
