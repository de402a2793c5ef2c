// String formatting and allocation helpers.
#include "vesklib/common-utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesklib/errors.h"

void *
xmalloc (size_t size)
{
  // A 0-byte request is bumped to 1 so that a null from malloc (0) is never mistaken for
  // exhaustion.
  if (size == 0)
    size = 1;
  void *p = malloc (size);
  if (p == nullptr)
    xmalloc_failed (size);
  return p;
}

void *
xcalloc (size_t count, size_t size)
{
  if (count == 0 || size == 0)
    count = size = 1;
  void *p = calloc (count, size);
  if (p == nullptr)
    xmalloc_failed (count * size);
  return p;
}

void *
xrealloc (void *ptr, size_t size)
{
  if (size == 0)
    size = 1;
  // A null pointer is served by malloc, matching realloc's own rule.
  void *p = ptr != nullptr ? realloc (ptr, size) : malloc (size);
  if (p == nullptr)
    xmalloc_failed (size);
  return p;
}

void *
xzalloc (size_t size)
{
  return xcalloc (1, size);
}

char *
xstrdup (const char *text)
{
  // The length includes the terminating NUL, so the copy is terminated.
  size_t len = strlen (text) + 1;
  return static_cast<char *> (memcpy (xmalloc (len), text, len));
}

void
xfree (void *ptr)
{
  free (ptr);
}

std::string
string_vprintf (const char *fmt, va_list args)
{
  // vsnprintf consumes a va_list, so the measuring pass uses a copy and ARGS stays usable for the
  // real pass. Example: "%d" with 42 measures 2, and the string is sized to exactly 2 characters.
  va_list measure;
  va_copy (measure, args);
  int size = vsnprintf (nullptr, 0, fmt, measure);
  va_end (measure);
  vesk_assert (size >= 0);

  std::string str (size, '\0');
  // std::string keeps room for the terminating NUL beyond size ().
  vsprintf (&str[0], fmt, args);
  return str;
}

std::string
string_printf (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  std::string str = string_vprintf (fmt, args);
  va_end (args);
  return str;
}

void
string_vappendf (std::string &str, const char *fmt, va_list args)
{
  va_list measure;
  va_copy (measure, args);
  int grow = vsnprintf (nullptr, 0, fmt, measure);
  va_end (measure);
  vesk_assert (grow >= 0);

  // The new text is formatted in place at the old end; its NUL lands at str[old + grow], the slot
  // std::string keeps past size ().
  size_t old = str.size ();
  str.resize (old + grow);
  vsprintf (&str[old], fmt, args);
}

void
string_appendf (std::string &str, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  string_vappendf (str, fmt, args);
  va_end (args);
}

char *
xstrvprintf (const char *fmt, va_list args)
{
  char *ret = nullptr;
  // vasprintf allocates the result with malloc, so xfree can release it; failure ends the program
  // instead of returning null.
  if (vasprintf (&ret, fmt, args) < 0)
    vesk_assert_not_reached ("vasprintf call failed");
  return ret;
}

char *
xstrprintf (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  char *ret = xstrvprintf (fmt, args);
  va_end (args);
  return ret;
}

int
xsnprintf (char *buf, size_t size, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  int ret = vsnprintf (buf, size, fmt, args);
  va_end (args);
  // Fails on truncation as well: a result of SIZE or more means the text did not fit in BUF.
  vesk_assert (ret >= 0 && (size_t) ret < size);
  return ret;
}

char *
savestring (const char *ptr, size_t len)
{
  // Copies exactly LEN bytes, whether or not PTR holds a NUL earlier, and always terminates the
  // copy.
  char *p = static_cast<char *> (xmalloc (len + 1));
  memcpy (p, ptr, len);
  p[len] = '\0';
  return p;
}

void
free_vector_argv (std::vector<char *> &v)
{
  for (char *el : v)
    xfree (el);
  // Clearing after freeing leaves no freed pointers in the vector.
  v.clear ();
}

namespace {

bool
is_white (char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'
	 || c == '\r';
}

// Value of C as a digit in a base up to 36, or 36 when it is none.
int
digit_value (char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // 36 is at least any accepted base, so it ends strtoulst's digit loop, including at the
  // terminating NUL.
  return 36;
}

} // namespace

const char *
skip_spaces (const char *text)
{
  if (text == nullptr)
    return nullptr;
  while (is_white (*text))
    text++;
  return text;
}

char *
skip_spaces (char *text)
{
  return const_cast<char *> (skip_spaces (static_cast<const char *> (text)));
}

const char *
skip_to_space (const char *text)
{
  if (text == nullptr)
    return nullptr;
  while (*text != '\0' && !is_white (*text))
    text++;
  return text;
}

char *
skip_to_space (char *text)
{
  return const_cast<char *> (skip_to_space (static_cast<const char *> (text)));
}

std::string
extract_string_maybe_quoted (const char **arg)
{
  const char *p = skip_spaces (*arg);
  std::string result;
  char quote = '\0';
  bool escaped = false;
  for (; *p != '\0'; p++)
    {
      if (escaped)
	{
	  result += *p;
	  escaped = false;
	}
      else if (*p == '\\')
	escaped = true;
      else if (quote != '\0')
	{
	  if (*p == quote)
	    quote = '\0';
	  else
	    result += *p;
	}
      else if (*p == '\'' || *p == '"')
	quote = *p;
      else if (is_white (*p))
	break;
      else
	result += *p;
    }
  *arg = p;
  return result;
}

ULONGEST
strtoulst (const char *text, const char **end_out, int base)
{
  const char *p = skip_spaces (text);
  bool minus = false;
  if (*p == '+' || *p == '-')
    minus = *p++ == '-';

  // For bases 0 and 16 a 0x prefix is skipped; base 0 then falls back to 8 for a leading 0 and to
  // 10 otherwise.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    {
      p += 2;
      if (base == 0)
	base = 16;
    }
  if (base == 0)
    base = *p == '0' ? 8 : 10;
  if (base < 2 || base > 36)
    {
      errno = EINVAL;
      return 0;
    }

  // The value is kept as a high part and a 56-bit low part so that overflow
  // shows as the high part growing past 8 bits.
  constexpr ULONGEST low_mask = (ULONGEST (1) << 56) - 1;
  ULONGEST high = 0, low = 0;
  for (int d; (d = digit_value (*p)) < base; p++)
    {
      // low stays below 2^56 between digits, so low * 36 + 35 fits in 64 bits; the bits above 56
      // are carried into high.
      low = low * base + d;
      high = high * base + (low >> 56);
      low &= low_mask;
      // high above 0xff means the value needs more than 64 bits. Clearing minus keeps the overflow
      // result at all ones instead of negating it.
      if (high > 0xff)
	{
	  errno = ERANGE;
	  high = low = ~ULONGEST (0);
	  minus = false;
	  break;
	}
    }
  if (end_out != nullptr)
    *end_out = p;
  ULONGEST value = (high << 56) | low;
  // Negation wraps modulo 2^64, so "-1" yields all ones.
  return minus ? -value : value;
}

ULONGEST
align_up (ULONGEST v, int n)
{
  vesk_assert (n && (n & (n-1)) == 0);
  // Adding n - 1 and clearing the low bits rounds up. Example: v = 13, n = 8 gives 20 & ~7 = 16;
  // align_down gives 13 & ~7 = 8.
  return (v + n - 1) & -(ULONGEST) n;
}

ULONGEST
align_down (ULONGEST v, int n)
{
  vesk_assert (n && (n & (n-1)) == 0);
  return v & -(ULONGEST) n;
}
