// Debug lines of the Linux target, gated by the general debugging switch.
#ifndef VESKSTUB_LINUX_LINUX_DEBUG_H
#define VESKSTUB_LINUX_LINUX_DEBUG_H

#include "veskstub/common/debug.h"

#define threads_debug_printf(fmt, ...)					\
  do									\
    {									\
      if (debug_config ().debug)					\
	debug_printf (fmt, ##__VA_ARGS__);				\
    }									\
  while (0)

#endif
