// Exception values, the throwing helpers and the server's error printers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

TEST(Exceptions, ErrorCarriesFormattedTextAndCode)
{
  try
    {
      error ("bad %s %d", "thing", 42);
      FAIL () << "error returned";
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "bad thing 42");
      EXPECT_EQ (ex.reason, RETURN_ERROR);
      EXPECT_EQ (ex.error, ERRCODE_GENERIC);
    }
}

// Copy assignment makes the copy share the thrown exception's message object, so both report the
// same pointer, while move construction takes that object and leaves the source's message null.
TEST(Exceptions, CopiesShareTextAndMovesTakeIt)
{
  vesk_exception copy;
  {
    vesk_exception_error *source = nullptr;
    try
      {
	throw_error (ERRCODE_NOT_AVAILABLE, "Register %d is not available", 7);
      }
    catch (vesk_exception_error &ex)
      {
	// The address is kept so that the moved-from state can be checked after the move has run.
	source = &ex;
	copy = ex;
	EXPECT_EQ (copy.message.get (), ex.message.get ());
	vesk_exception moved (std::move (ex));
	EXPECT_EQ (source->message, nullptr);
	EXPECT_STREQ (moved.what (), "Register 7 is not available");
      }
  }
  // The thrown object is gone once the handler ends, yet the copy still holds its own shared
  // reference to the text.
  EXPECT_STREQ (copy.what (), "Register 7 is not available");
  EXPECT_EQ (copy.error, ERRCODE_NOT_AVAILABLE);
}

// The quit is caught through the base class and held as a plain vesk_exception, but
// throw_exception picks the class from the reason, so RETURN_QUIT comes back as
// vesk_exception_quit.
TEST(Exceptions, QuitAndRethrowKeepTheirClass)
{
  EXPECT_THROW (throw_quit ("stop"), vesk_exception_quit);
  vesk_exception held;
  try
    {
      throw_quit ("interrupted %d", 3);
    }
  catch (const vesk_exception &ex)
    {
      held = ex;
    }
  EXPECT_EQ (held.reason, RETURN_QUIT);
  EXPECT_EQ (held.error, ERRCODE_NONE);
  EXPECT_THROW (throw_exception (std::move (held)), vesk_exception_quit);
}

// errno is set just before the call because perror_with_name reads it; the result has the form
// "name: text of errno.", here "open: " plus the ENOENT text and a final period.
TEST(Exceptions, PerrorWithNameAppendsErrnoText)
{
  errno = ENOENT;
  try
    {
      perror_with_name ("open");
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_EQ (std::string (ex.what ()),
		 std::string ("open: ") + strerror (ENOENT) + ".");
    }
}

// A default-constructed exception has a reason that throw_exception does not accept; it reports an
// internal problem and the process exits with status 1, which EXPECT_EXIT checks in a child
// process.
TEST(Exceptions, InvalidReasonIsAnInternalError)
{
  EXPECT_EXIT (throw_exception (vesk_exception ()), testing::ExitedWithCode (1),
	       "A problem internal to Veskstub has been detected.\n.*"
	       "invalid return reason");
}

// "%04x" on 0x2a pads to "002a"; string_appendf must extend s with the whole 300-character
// argument; xsnprintf fits "1234567" (7 characters plus terminator) in 8 bytes, but "12345678"
// needs 9, so its assertion fires.
TEST(StringFormatting, PrintfAppendfAndFixedBuffers)
{
  EXPECT_EQ (string_printf ("%s-%04x", "ab", 0x2a), "ab-002a");
  std::string s = "x";
  string_appendf (s, "%d%s", 12, std::string (300, 'y').c_str ());
  EXPECT_EQ (s, "x12" + std::string (300, 'y'));
  char buf[8];
  EXPECT_EQ (xsnprintf (buf, sizeof buf, "%d", 1234567), 7);
  EXPECT_DEATH (xsnprintf (buf, sizeof buf, "%d", 12345678), "Assertion");
}

// The converting move constructor asserts that the reason is RETURN_ERROR, so moving a quit into
// the error class stops the process.
TEST(Exceptions, MovingTheWrongReasonIntoAClassIsAnInternalError)
{
  auto make_quit = [] {
    vesk_exception ex;
    ex.reason = RETURN_QUIT;
    return ex;
  };
  EXPECT_EXIT (vesk_exception_error { make_quit () }, testing::ExitedWithCode (1),
	       "vesk_exception_error::vesk_exception_error\\(vesk_exception "
	       "&&\\): Assertion `ex.reason == RETURN_ERROR' failed.");
}

// Built from a held quit, vesk_quit_bad_alloc is catchable as std::bad_alloc and reports the
// standard bad_alloc text, while a cross-cast to vesk_exception_quit still reaches the quit's
// reason and message.
TEST(Exceptions, BadAllocQuitIsBothAQuitAndAStandardBadAlloc)
{
  vesk_exception held;
  try
    {
      throw_quit ("no memory for %d", 5);
    }
  catch (const vesk_exception &ex)
    {
      held = ex;
    }
  try
    {
      throw vesk_quit_bad_alloc (std::move (held));
    }
  catch (const std::bad_alloc &ex)
    {
      EXPECT_STREQ (ex.what (), std::bad_alloc ().what ());
      auto *quit = dynamic_cast<const vesk_exception_quit *> (&ex);
      ASSERT_NE (quit, nullptr);
      EXPECT_EQ (quit->reason, RETURN_QUIT);
      EXPECT_EQ (*quit->message, "no memory for 5");
    }
}

// Runs BODY inside one setjmp-style protected block and answers what
// exceptions_state_mc_catch returned; the caught exception goes to *OUT.
// The body runs in a separate function so that nothing with a destructor
// lives in the frame that longjmp leaves.
static int
run_protected (void (*body) (), int mask, vesk_exception *out)
{
  // The buffer from exceptions_state_mc_init receives any longjmp raised by throw_exception_sjlj;
  // control then resumes here, the loop conditions are asked again, and once they report false
  // exceptions_state_mc_catch decides whether the exception matched MASK.
  setjmp (exceptions_state_mc_init ());
  while (exceptions_state_mc_action_iter ())
    while (exceptions_state_mc_action_iter_1 ())
      body ();
  return exceptions_state_mc_catch (out, mask);
}

// The error code follows the reason: ERRCODE_GENERIC for errors and ERRCODE_NONE for everything
// else.
static vesk_exception
make_exception (return_reason reason, const char *text)
{
  vesk_exception ex;
  ex.reason = reason;
  ex.error = reason == RETURN_ERROR ? ERRCODE_GENERIC : ERRCODE_NONE;
  ex.message = std::make_shared<const std::string> (text);
  return ex;
}

static void
body_completes ()
{
}

static void
body_raises_error ()
{
  throw_exception_sjlj (make_exception (RETURN_ERROR, "sjlj error"));
}

static void
body_raises_quit ()
{
  throw_exception_sjlj (make_exception (RETURN_QUIT, "sjlj quit"));
}

// An inner block that catches errors only, around a body that quits.
static int inner_result = -1;

// The inner block accepts errors only, so the quit passes it by and reaches the enclosing block;
// run_protected never returns here and inner_result keeps whatever it held before.
static void
body_with_inner_block ()
{
  vesk_exception inner;
  inner_result = run_protected (body_raises_quit, RETURN_MASK_ERROR, &inner);
}

TEST(CatcherProtocol, CompletedCaughtAndRelayedExceptions)
{
  struct catch_case
  {
    const char *name;
    void (*body) ();
    int mask;
    int result;
    int reason;
    const char *text;
  };
  // A result of 0 means nothing was caught and OUT keeps reason 0 and empty text; 1 means the
  // exception was caught and copied into OUT.
  const catch_case cases[] = {
    { "a body that completes catches nothing", body_completes,
      RETURN_MASK_ALL, 0, 0, "" },
    { "an error inside the mask is caught", body_raises_error,
      RETURN_MASK_ERROR, 1, RETURN_ERROR, "sjlj error" },
    { "a quit inside the mask is caught", body_raises_quit, RETURN_MASK_ALL,
      1, RETURN_QUIT, "sjlj quit" },
    { "a quit outside the inner mask reaches the outer block",
      body_with_inner_block, RETURN_MASK_QUIT, 1, RETURN_QUIT, "sjlj quit" },
  };
  for (const catch_case &c : cases)
    {
      SCOPED_TRACE (c.name);
      // Reset on each case, so the check after the loop sees only the last case, the one with the
      // inner block.
      inner_result = -1;
      vesk_exception got;
      EXPECT_EQ (run_protected (c.body, c.mask, &got), c.result);
      EXPECT_EQ (got.reason, c.reason);
      EXPECT_STREQ (got.what (), c.text);
    }
  // The inner block never returned: the quit left it through the relay.
  EXPECT_EQ (inner_result, -1);
  // Every block popped its catcher: a throw now has no catcher to reach.
  EXPECT_EXIT (throw_exception_sjlj (make_exception (RETURN_ERROR, "x")),
	       testing::ExitedWithCode (1), "Assertion");
}
