// Breakpoint requests while no breakpoint manager is built in: every type
// is "not supported", so no breakpoint ever exists to attach lists to.
#include "veskstub/breakpoints/mem-break.h"

breakpoint *
add_client_breakpoint (char, CORE_ADDR, int, int *err)
{
  *err = 1;
  return nullptr;
}

int
remove_client_breakpoint (char, CORE_ADDR, int)
{
  return 1;
}

void
clear_client_breakpoint_lists (breakpoint *)
{
}

int
attach_breakpoint_condition (breakpoint *, const char **)
{
  return 0;
}

int
attach_breakpoint_commands (breakpoint *, const char **, int)
{
  return 0;
}

int
has_persistent_commands (process_info *)
{
  return 0;
}
