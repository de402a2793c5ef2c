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
	source = &ex;
	copy = ex;
	EXPECT_EQ (copy.message.get (), ex.message.get ());
	vesk_exception moved (std::move (ex));
	EXPECT_EQ (source->message, nullptr);
	EXPECT_STREQ (moved.what (), "Register 7 is not available");
      }
  }
  EXPECT_STREQ (copy.what (), "Register 7 is not available");
  EXPECT_EQ (copy.error, ERRCODE_NOT_AVAILABLE);
}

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

TEST(Exceptions, InvalidReasonIsAnInternalError)
{
  EXPECT_EXIT (throw_exception (vesk_exception ()), testing::ExitedWithCode (1),
	       "A problem internal to Veskstub has been detected.\n.*"
	       "invalid return reason");
}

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
