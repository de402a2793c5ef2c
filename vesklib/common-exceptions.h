// The exception types every recoverable failure travels as.  Errors and quits
// are thrown by value; the front end catches them and turns them into replies
// or messages.
#ifndef VESKLIB_COMMON_EXCEPTIONS_H
#define VESKLIB_COMMON_EXCEPTIONS_H

#include <cstdarg>
#include <memory>
#include <new>
#include <string>

enum return_reason : int32_t
{
  RETURN_QUIT = -2,
  RETURN_ERROR = -1,
};

// The bit that selects a reason in a catch mask.
#define RETURN_MASK(reason) (1 << (int) (-(reason)))
#define RETURN_MASK_QUIT RETURN_MASK (RETURN_QUIT)
#define RETURN_MASK_ERROR RETURN_MASK (RETURN_ERROR)
#define RETURN_MASK_ALL (RETURN_MASK_QUIT | RETURN_MASK_ERROR)

enum errors : int32_t
{
  ERRCODE_NONE = 0,
  ERRCODE_GENERIC = 1,
  // Codes 2-8 are reserved.
  ERRCODE_NOT_AVAILABLE = 9,
};

// A plain value: copies share the (immutable) message text.
struct vesk_exception
{
  vesk_exception () = default;
  vesk_exception (return_reason r, enum errors e, const char *fmt, va_list ap)
    __attribute__ ((format (printf, 4, 0)));
  vesk_exception (const vesk_exception &) = default;
  vesk_exception (vesk_exception &&) = default;
  vesk_exception &operator= (const vesk_exception &) = default;
  vesk_exception &operator= (vesk_exception &&) = default;

  // The message text; empty when the exception carries none.
  const char *what () const noexcept
  {
    return message ? message->c_str () : "";
  }

  int32_t reason = 0;
  enum errors error = ERRCODE_NONE;
  std::shared_ptr<const std::string> message;
};

struct vesk_exception_error : public vesk_exception
{
  vesk_exception_error (enum errors e, const char *fmt, va_list ap)
    __attribute__ ((format (printf, 3, 0)))
    : vesk_exception (RETURN_ERROR, e, fmt, ap)
  {}
  explicit vesk_exception_error (vesk_exception &&ex);
};

struct vesk_exception_quit : public vesk_exception
{
  vesk_exception_quit (const char *fmt, va_list ap)
    __attribute__ ((format (printf, 2, 0)))
    : vesk_exception (RETURN_QUIT, ERRCODE_NONE, fmt, ap)
  {}
  explicit vesk_exception_quit (vesk_exception &&ex);
};

// Thrown by operator new when the allocation-failure hook raises: callers that
// only know the standard library still see a std::bad_alloc.
struct vesk_quit_bad_alloc : public vesk_exception_quit, public std::bad_alloc
{
  explicit vesk_quit_bad_alloc (vesk_exception &&ex) noexcept
    : vesk_exception_quit (std::move (ex))
  {}
  using std::bad_alloc::what;
};

[[noreturn]] void throw_exception (vesk_exception &&ex);
[[noreturn]] void throw_error (enum errors e, const char *fmt, ...)
  __attribute__ ((format (printf, 2, 3)));
[[noreturn]] void throw_verror (enum errors e, const char *fmt, va_list ap)
  __attribute__ ((format (printf, 2, 0)));
[[noreturn]] void throw_quit (const char *fmt, ...)
  __attribute__ ((format (printf, 1, 2)));
[[noreturn]] void throw_vquit (const char *fmt, va_list ap)
  __attribute__ ((format (printf, 1, 0)));

#endif
