// Test helper: the message of the error a callable raises.
#ifndef TESTS_UNIT_ERROR_TEXT_H
#define TESTS_UNIT_ERROR_TEXT_H

#include <string>

#include "vesklib/common-exceptions.h"

// The text of the vesk_exception_error that F raises, or "<no error>".
template <typename F>
std::string
error_of (F f)
{
  try
    {
      f ();
    }
  catch (const vesk_exception_error &ex)
    {
      return ex.what ();
    }
  return "<no error>";
}

#endif
