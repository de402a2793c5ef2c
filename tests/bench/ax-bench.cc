// Evaluations per second of a typical breakpoint condition, "reg0 == 5"
// (reg, const8, equal, end), through the bytecode interpreter and through a
// hand-written function that reads the same register through the same hook,
// in one run.  Conditions run on every breakpoint hit, so the run also
// counts heap allocations made while interpreting: there must be none.
//
// Usage: ax-bench [evaluations]   (default 2000000)
#include <cstdio>
#include <cstdlib>

#include "tests/bench/rate.h"
#include "tests/unit/ax-fake-host.h"

#if !defined(__SANITIZE_ADDRESS__)
// Counts the program's heap allocations; glibc's own allocator does the work.
extern "C" void *__libc_malloc (size_t size);
static long malloc_calls;

extern "C" void *
malloc (size_t size)
{
  malloc_calls++;
  return __libc_malloc (size);
}
#define COUNTS_ALLOCATIONS 1
#else
static long malloc_calls;
#define COUNTS_ALLOCATIONS 0
#endif

namespace {

constexpr ULONGEST wanted = 5;

// What the debugger's condition computes, written by hand.
[[gnu::noinline]] bool
native_condition (eval_agent_expr_context *ctx)
{
  unsigned char buf[8] = {};
  if (agent_register_size (ctx, 0) != 8)
    return true;
  agent_collect_register (ctx, 0, buf);
  ULONGEST value = 0;
  for (int i = 7; i >= 0; i--)
    value = (value << 8) | buf[i];
  return value == wanted;
}

} // namespace

int
main (int argc, char **argv)
{
  long n = argc > 1 ? atol (argv[1]) : 2000000;
  fake_host &host = fake_host::reset ();
  host.regs = { { 5, 0, 0, 0, 0, 0, 0, 0 } };

  agent_expr condition = make_expr ({ vesk_agent_op_reg, 0, 0,
				      vesk_agent_op_const8, wanted,
				      vesk_agent_op_equal, vesk_agent_op_end });
  eval_agent_expr_context ctx;

  // The counter must see an allocation before its zero means anything.
  long probe = malloc_calls;
  void *volatile block = malloc (16);
  free (block);
  bool counting = COUNTS_ALLOCATIONS && malloc_calls != probe;

  volatile long hits = 0;
  long allocs_before = malloc_calls;
  double interpreted = per_second (n, [&] (long) {
    ULONGEST value = 0;
    if (vesk_eval_agent_expr (&ctx, &condition, &value) == expr_result_ok
	&& value != 0)
      hits = hits + 1;
  });
  long allocs = malloc_calls - allocs_before;

  double native = per_second (n, [&] (long) {
    if (native_condition (&ctx))
      hits = hits + 1;
  });

  if (hits != 2 * n)
    {
      fprintf (stderr, "condition evaluated wrongly: %ld hits of %ld\n",
	       (long) hits, 2 * n);
      return 1;
    }
  printf ("evaluations:        %ld each\n", n);
  printf ("interpreter:        %.0f evaluations/s\n", interpreted);
  printf ("hand-written C++:   %.0f evaluations/s\n", native);
  printf ("ratio native/interp: %.2f\n", native / interpreted);
  if (counting)
    printf ("heap allocations while interpreting: %ld\n", allocs);
  else
    printf ("heap allocations while interpreting: not counted\n");
  return counting && allocs != 0 ? 1 : 0;
}
