// The exception types every recoverable failure travels as.  Errors and quits
// are thrown by value; the front end catches them and turns them into replies
// or messages.
#ifndef VESKLIB_COMMON_EXCEPTIONS_H
#define VESKLIB_COMMON_EXCEPTIONS_H

#include <csetjmp>
#include <cstdarg>
#include <cstdint>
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

  // 0: no exception is held.
  return_reason reason {};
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


// The setjmp-style catching protocol, for callers that cannot use language
// exceptions.  Nothing in the server uses it.  A protected block reads:
//
//   setjmp (exceptions_state_mc_init ());
//   while (exceptions_state_mc_action_iter ())
//     while (exceptions_state_mc_action_iter_1 ())
//       { body; }
//   vesk_exception ex;
//   if (exceptions_state_mc_catch (&ex, RETURN_MASK_ERROR)) ...
//
// throw_exception_sjlj jumps back into the newest block with longjmp, so the
// body must not own objects whose destructors have to run.

// Pushes a new catcher and returns the buffer to setjmp on.
jmp_buf &exceptions_state_mc_init ();
bool exceptions_state_mc_action_iter ();
bool exceptions_state_mc_action_iter_1 ();
// Delivers EX to the newest catcher.
[[noreturn]] void throw_exception_sjlj (const vesk_exception &ex);
// Pops the newest catcher and moves its exception into *OUT.  Returns 1 when
// an exception whose reason is in MASK was caught, 0 when the body completed;
// an exception outside MASK is relayed to the next catcher.
int exceptions_state_mc_catch (vesk_exception *out, int mask);

#endif
