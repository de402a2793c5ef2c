// Planting points for the breakpoint manager: software breakpoints are
// instructions written into memory, every other kind goes to the
// architecture's debug registers.
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/linux/linux-low.h"

// Software breakpoints need nothing from the architecture but its
// breakpoint instruction; an architecture with debug registers adds the
// other types.
bool
linux_process_target::supports_z_point_type (char z_type)
{
  return z_type == '0';
}

int
linux_process_target::insert_point (raw_bkpt_type type, CORE_ADDR addr,
				    int size, raw_breakpoint *bp)
{
  if (type == raw_bkpt_type_sw)
    return write_sw_breakpoint (bp);
  return low_insert_point (type, addr, size, bp);
}

int
linux_process_target::remove_point (raw_bkpt_type type, CORE_ADDR addr,
				    int size, raw_breakpoint *bp)
{
  if (type == raw_bkpt_type_sw)
    return restore_sw_breakpoint (bp);
  return low_remove_point (type, addr, size, bp);
}

bool
linux_process_target::supports_range_stepping ()
{
  if (supports_software_single_step ())
    return true;
  return low_supports_range_stepping ();
}
