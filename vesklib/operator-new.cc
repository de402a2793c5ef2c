// Global allocation for programs that link the support library.  Exhaustion
// goes to the program's malloc_failure; when that raises instead of ending
// the program, the caller sees a std::bad_alloc that is also a quit.
#include <cstdlib>
#include <new>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"

void *
operator new (std::size_t size)
{
  if (size == 0)
    size = 1;
  void *p = malloc (size);
  if (p == nullptr)
    {
      try
	{
	  malloc_failure (size);
	}
      catch (vesk_exception &ex)
	{
	  throw vesk_quit_bad_alloc (std::move (ex));
	}
    }
  return p;
}

void *
operator new (std::size_t size, const std::nothrow_t &) noexcept
{
  return malloc (size != 0 ? size : 1);
}

void *
operator new[] (std::size_t size)
{
  return ::operator new (size);
}

void *
operator new[] (std::size_t size, const std::nothrow_t &tag) noexcept
{
  return ::operator new (size, tag);
}

// The matching releases, so that every block from the forms above goes back
// to free even where a tool replaces the standard library's operators.
void
operator delete (void *p) noexcept
{
  free (p);
}

void
operator delete (void *p, std::size_t) noexcept
{
  free (p);
}

void
operator delete (void *p, const std::nothrow_t &) noexcept
{
  free (p);
}

void
operator delete[] (void *p) noexcept
{
  free (p);
}

void
operator delete[] (void *p, std::size_t) noexcept
{
  free (p);
}

void
operator delete[] (void *p, const std::nothrow_t &) noexcept
{
  free (p);
}
