// Host file I/O is not built in yet: no "vFile:" packet is recognised, so
// the debugger gets the empty reply and reads files some other way.
#include "veskstub/packets/hostio.h"

bool
handle_vFile (char *, int, int *)
{
  return false;
}
