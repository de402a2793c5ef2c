// Saving and restoring the signal state.
#include "vesklib/signal-state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "vesklib/errors.h"

namespace
{

constexpr int last_host_signal = 64;

struct saved_signal_state
{
  sigset_t mask;
  // Indexed by signal number, so slot 0 is unused; filled by save_original_signals_state and read
  // back by restore_original_signals_state.
  struct sigaction actions[last_host_signal + 1];
};

saved_signal_state original;

bool
has_custom_handler (const struct sigaction &act)
{
  // With SA_SIGINFO the handler lives in sa_sigaction, so sa_handler cannot be compared with
  // SIG_DFL or SIG_IGN; such an action always counts as custom.
  if (act.sa_flags & SA_SIGINFO)
    return true;
  return act.sa_handler != SIG_DFL && act.sa_handler != SIG_IGN;
}

// pthread_sigmask returns its error number instead of setting errno.
void
check_mask_result (int ret)
{
  if (ret != 0)
    {
      errno = ret;
      perror_with_name ("sigprocmask");
    }
}

} // namespace

void
save_original_signals_state (bool quiet)
{
  // SIG_BLOCK with a null set changes nothing and only reads the current mask.
  check_mask_result (pthread_sigmask (SIG_BLOCK, nullptr, &original.mask));

  bool found_custom = false;
  for (int sig = 1; sig <= last_host_signal; sig++)
    {
      if (sigaction (sig, nullptr, &original.actions[sig]) < 0)
	{
	  // Numbers the host does not have are simply not recorded.
	  if (errno == EINVAL)
	    continue;
	  perror_with_name ("sigaction");
	}
      if (!quiet && has_custom_handler (original.actions[sig]))
	{
	  fprintf (stderr,
		   _("warning: Found custom handler for signal %d (%s) preinstalled.\n"),
		   sig, strsignal (sig));
	  found_custom = true;
	}
    }

  // The closing note is printed once, after every signal was examined, and never when QUIET.
  if (found_custom)
    fprintf (stderr, _("Some signal dispositions inherited from the environment "
		       "(SIG_DFL/SIG_IGN)\nwon't be propagated to spawned programs.\n"));
}

void
restore_original_signals_state ()
{
  // EINVAL is skipped as in the save loop; it also covers SIGKILL and SIGSTOP, whose actions
  // cannot be set.
  for (int sig = 1; sig <= last_host_signal; sig++)
    if (sigaction (sig, &original.actions[sig], nullptr) < 0 && errno != EINVAL)
      perror_with_name ("sigaction");

  check_mask_result (pthread_sigmask (SIG_SETMASK, &original.mask, nullptr));
}
