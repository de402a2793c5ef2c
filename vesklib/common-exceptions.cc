// Construction and throwing of the exception types, and the setjmp-style
// catching protocol.
#include "vesklib/common-exceptions.h"

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

// Formats the message once into a shared immutable string, so copies of the exception share it
// instead of formatting again.
vesk_exception::vesk_exception (return_reason r, enum errors e,
				const char *fmt, va_list ap)
  : reason (r), error (e),
    message (std::make_shared<const std::string> (string_vprintf (fmt, ap)))
{}

// The check reads the reason field after the move; the defaulted move copies that scalar, so it
// still holds the source's reason.
vesk_exception_error::vesk_exception_error (vesk_exception &&ex)
  : vesk_exception (std::move (ex))
{
  vesk_assert_in ("vesk_exception_error::vesk_exception_error(vesk_exception &&)",
		  ex.reason == RETURN_ERROR);
}

vesk_exception_quit::vesk_exception_quit (vesk_exception &&ex)
  : vesk_exception (std::move (ex))
{
  vesk_assert_in ("vesk_exception_quit::vesk_exception_quit(vesk_exception &&)",
		  ex.reason == RETURN_QUIT);
}

// Picks the subclass from the reason so that handlers catching vesk_exception_quit or
// vesk_exception_error by type see it; a reason of 0 (no exception held) or any other value is an
// internal error.
void
throw_exception (vesk_exception &&ex)
{
  if (ex.reason == RETURN_QUIT)
    throw vesk_exception_quit (std::move (ex));
  if (ex.reason == RETURN_ERROR)
    throw vesk_exception_error (std::move (ex));
  vesk_assert_not_reached_in ("void throw_exception(vesk_exception &&)",
			      _("invalid return reason"));
}

// The one place that builds and throws a formatted exception.
[[noreturn]] static void
throw_it (return_reason reason, enum errors error, const char *fmt,
	  va_list ap)
  __attribute__ ((format (printf, 3, 0)));

static void
throw_it (return_reason reason, enum errors error, const char *fmt,
	  va_list ap)
{
  if (reason == RETURN_QUIT)
    throw vesk_exception_quit (fmt, ap);
  if (reason == RETURN_ERROR)
    throw vesk_exception_error (error, fmt, ap);
  vesk_assert_not_reached_in
    ("void throw_it(enum return_reason, enum errors, const char *, va_list)",
     _("invalid return reason"));
}

void
throw_verror (enum errors error, const char *fmt, va_list ap)
{
  throw_it (RETURN_ERROR, error, fmt, ap);
}

// A quit never carries an error code.
void
throw_vquit (const char *fmt, va_list ap)
{
  throw_it (RETURN_QUIT, ERRCODE_NONE, fmt, ap);
}

void
throw_error (enum errors error, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  throw_verror (error, fmt, args);
}

void
throw_quit (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  throw_vquit (fmt, args);
}

namespace {

// CREATED until the first outer iteration, RUNNING between bodies, RUNNING_1 while the body runs,
// ABORTING once an exception has been delivered.
enum catcher_state
{
  CATCHER_CREATED,
  CATCHER_RUNNING,
  CATCHER_RUNNING_1,
  CATCHER_ABORTING,
};

enum catcher_action
{
  CATCH_ITER,
  CATCH_ITER_1,
  CATCH_THROWING,
};

// Popping moves prev into current_catcher, which destroys the popped catcher and everything it
// still owns.
struct catcher
{
  catcher_state state = CATCHER_CREATED;
  jmp_buf buf;
  vesk_exception exception;
  std::unique_ptr<catcher> prev;
};

// The newest catcher; each owns the one it was pushed over.
std::unique_ptr<catcher> current_catcher;

[[noreturn]] void
bad_state ()
{
  vesk_assert_not_reached ("bad state");
}

[[noreturn]] void
bad_switch ()
{
  vesk_assert_not_reached ("bad switch");
}

// Applies ACTION to the newest catcher and answers whether the protected
// block's loop goes on.
bool
exceptions_state_mc (catcher_action action)
{
  vesk_assert (current_catcher != nullptr);
  catcher &c = *current_catcher;
  switch (c.state)
    {
    // First pass after setjmp returns 0: enter the outer loop once.
    case CATCHER_CREATED:
      if (action != CATCH_ITER)
	bad_state ();
      c.state = CATCHER_RUNNING;
      return true;

    case CATCHER_RUNNING:
    case CATCHER_RUNNING_1:
      switch (action)
	{
	// A second outer iteration after the body finished ends the outer loop.
	case CATCH_ITER:
	  return false;
	case CATCH_ITER_1:
	  if (c.state == CATCHER_RUNNING_1)
	    {
	      // The body completed: leave the inner loop.
	      c.state = CATCHER_RUNNING;
	      return false;
	    }
	  c.state = CATCHER_RUNNING_1;
	  return true;
	// The state is switched before the longjmp so that, when setjmp returns again and the outer
	// loop condition is re-evaluated, the ABORTING case below ends the loop and the body is not
	// rerun.
	case CATCH_THROWING:
	  c.state = CATCHER_ABORTING;
	  return true;
	}
      bad_switch ();

    case CATCHER_ABORTING:
      if (action != CATCH_ITER)
	bad_state ();
      return false;
    }
  bad_switch ();
}

} // namespace

// Normal trace: iter moves CREATED to RUNNING, iter_1 moves to RUNNING_1 and runs the body, iter_1
// moves back to RUNNING and ends the inner loop, iter ends the outer loop, and catch returns 0
// because the held reason is still 0.
jmp_buf &
exceptions_state_mc_init ()
{
  auto c = std::make_unique<catcher> ();
  c->prev = std::move (current_catcher);
  current_catcher = std::move (c);
  return current_catcher->buf;
}

bool
exceptions_state_mc_action_iter ()
{
  return exceptions_state_mc (CATCH_ITER);
}

bool
exceptions_state_mc_action_iter_1 ()
{
  return exceptions_state_mc (CATCH_ITER_1);
}

void
throw_exception_sjlj (const vesk_exception &ex)
{
  exceptions_state_mc (CATCH_THROWING);
  // The exception is stored in the catcher before jumping, because longjmp can only pass an int.
  current_catcher->exception = ex;
  // The reason is negative and so never 0, which lets setjmp's return tell a delivered exception
  // from the first entry.
  longjmp (current_catcher->buf, ex.reason);
}

int
exceptions_state_mc_catch (vesk_exception *out, int mask)
{
  vesk_assert (current_catcher != nullptr);
  *out = std::move (current_catcher->exception);
  current_catcher = std::move (current_catcher->prev);

  // Only a delivered exception has a negative reason. Example: an error has reason -1, whose mask
  // bit is 1 << 1 = 2, so a mask of RETURN_MASK_ERROR (2) catches it while RETURN_MASK_QUIT (4)
  // relays it.
  if (out->reason < 0)
    {
      if (mask & RETURN_MASK (out->reason))
	return 1;
      throw_exception_sjlj (*out);
    }
  return 0;
}
