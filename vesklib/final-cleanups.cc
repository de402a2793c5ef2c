// The final clean-up chain: records allocated with xmalloc, linked newest
// first above a static sentinel that marks the end.
#include "vesklib/final-cleanups.h"

#include <memory>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

struct cleanup
{
  cleanup *next;
  make_cleanup_ftype *function;
  void *arg;
  void (*free_arg) (void *);
};

static cleanup sentinel_cleanup;
static cleanup *final_cleanup_chain = &sentinel_cleanup;

static cleanup *
make_my_cleanup2 (cleanup **pmy_chain, make_cleanup_ftype *function,
		  void *arg, void (*free_arg) (void *))
{
  cleanup *new_chain = static_cast<cleanup *> (xmalloc (sizeof (cleanup)));
  cleanup *old_chain = *pmy_chain;

  new_chain->next = *pmy_chain;
  new_chain->function = function;
  new_chain->arg = arg;
  new_chain->free_arg = free_arg;
  *pmy_chain = new_chain;

  vesk_assert_in ("struct cleanup *make_my_cleanup2(struct cleanup **, "
		  "make_cleanup_ftype *, void *, void (*)(void *))",
		  old_chain != NULL);
  return old_chain;
}

cleanup *
make_final_cleanup (make_cleanup_ftype *function, void *arg)
{
  return make_my_cleanup2 (&final_cleanup_chain, function, arg, nullptr);
}

void
do_final_cleanups ()
{
  while (final_cleanup_chain != &sentinel_cleanup)
    {
      // Unlinked before it runs, so that a clean-up that registers or runs
      // clean-ups itself sees a consistent chain; freed even if it raises.
      std::unique_ptr<cleanup, xfree_deleter> head (final_cleanup_chain);
      final_cleanup_chain = head->next;
      head->function (head->arg);
      if (head->free_arg != nullptr)
	head->free_arg (head->arg);
    }
}
