// The debugger's "Z"/"z" requests as the breakpoint manager serves them.
// Kept apart from the manager's core so that a test of the packet side
// can stand in for exactly these entry points.
#include "veskstub/breakpoints/mem-break.h"

#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"

namespace
{

// Without a target nothing can hold a breakpoint: every type is
// unsupported, as the empty reply says.
bool
z_type_supported (char z_type)
{
  return z_type >= '0' && z_type <= '4' && the_target != nullptr
	 && the_target->supports_z_point_type (z_type);
}

} // namespace

breakpoint *
add_client_breakpoint (ptid_t &general_thread, char z_type, CORE_ADDR addr,
		       int kind, int *err)
{
  if (!z_type_supported (z_type))
    {
      *err = 1;
      return nullptr;
    }
  // Every kind acts on a thread of the debugger's process: memory for
  // "Z0", the debug registers for the others.  Chosen here, since in
  // non-stop mode no stop may have made any thread current.
  scoped_memory_access access (general_thread);
  if (!access.ready ())
    {
      *err = -1;
      return nullptr;
    }

  bkpt_type type = (bkpt_type) (z_type - '0');
  breakpoint *bp = find_client_breakpoint (type, addr);
  if (bp != nullptr && bp->raw->kind != kind)
    {
      // The old one is gone for good; memory is left alone.
      bp->raw->inserted = -1;
      remove_breakpoint (bp);
      bp = nullptr;
    }
  else if (bp != nullptr && z_type == '0')
    {
      // Reuse it only if its instruction is still in memory.
      revalidate_sw_breakpoints ();
      bp = find_client_breakpoint (type, addr, kind);
    }

  if (bp == nullptr)
    bp = set_breakpoint (type, (raw_bkpt_type) (z_type - '0'), addr, kind,
			 nullptr, err);
  return bp;
}

int
remove_client_breakpoint (ptid_t &general_thread, char z_type, CORE_ADDR addr,
			  int kind)
{
  if (!z_type_supported (z_type))
    return 1;
  scoped_memory_access access (general_thread);
  if (!access.ready ())
    return -1;
  int ret = -1;
  breakpoint *bp = find_client_breakpoint ((bkpt_type) (z_type - '0'), addr,
					   kind);
  if (bp != nullptr)
    {
      clear_client_breakpoint_lists (bp);
      ret = remove_breakpoint (bp) != 0 ? -1 : 0;
    }
  return ret;
}

void
clear_client_breakpoint_lists (breakpoint *bp)
{
  bp->conditions.clear ();
  bp->commands.clear ();
}

int
has_persistent_commands (process_info *proc)
{
  for (breakpoint *bp = proc->breakpoints; bp != nullptr; bp = bp->next)
    if (bp->type <= client_bkpt_Z4)
      for (const breakpoint_command &c : bp->commands)
	if (c.persistence)
	  return 1;
  return 0;
}
