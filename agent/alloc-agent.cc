// The in-process agent's allocation glue.  The allocation helpers themselves
// (xmalloc, xcalloc, xrealloc, xzalloc, xstrdup, xfree) are the support
// library's; they report exhaustion through xmalloc_failed, which in the
// agent ends the program with the agent's own message.
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

#ifndef IN_PROCESS_AGENT
#error "alloc-agent.cc is built for the in-process agent only"
#endif

void
xmalloc_failed (size_t size)
{
  malloc_failure (size);
}
