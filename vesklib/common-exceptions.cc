// Construction and throwing of the exception types.
#include "vesklib/common-exceptions.h"

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

vesk_exception::vesk_exception (return_reason r, enum errors e,
				const char *fmt, va_list ap)
  : reason (r), error (e),
    message (std::make_shared<const std::string> (string_vprintf (fmt, ap)))
{}

vesk_exception_error::vesk_exception_error (vesk_exception &&ex)
  : vesk_exception (std::move (ex))
{
  vesk_assert (ex.reason == RETURN_ERROR);
}

vesk_exception_quit::vesk_exception_quit (vesk_exception &&ex)
  : vesk_exception (std::move (ex))
{
  vesk_assert (ex.reason == RETURN_QUIT);
}

void
throw_exception (vesk_exception &&ex)
{
  if (ex.reason == RETURN_QUIT)
    throw vesk_exception_quit (std::move (ex));
  if (ex.reason == RETURN_ERROR)
    throw vesk_exception_error (std::move (ex));
  vesk_assert_not_reached (_("invalid return reason"));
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
  vesk_assert_not_reached (_("invalid return reason"));
}

void
throw_verror (enum errors error, const char *fmt, va_list ap)
{
  throw_it (RETURN_ERROR, error, fmt, ap);
}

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
