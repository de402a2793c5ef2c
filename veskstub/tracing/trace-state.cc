// The tracing module is not built in yet: there is never a trace run, and
// no trace frame exists to read from.
#include "veskstub/tracing/trace-state.h"

bool
tracing_active ()
{
  return false;
}

bool
disconnected_tracing_enabled ()
{
  return false;
}

void
stop_tracing ()
{
}

int
traceframe_read_mem (int, CORE_ADDR, unsigned char *, ULONGEST,
		     ULONGEST *nbytes)
{
  *nbytes = 0;
  return 1;
}

int
fetch_traceframe_registers (int, regcache *, int)
{
  return 1;
}

bool
in_readonly_region (CORE_ADDR, ULONGEST)
{
  return false;
}
