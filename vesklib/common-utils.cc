// String formatting and allocation helpers.
#include "vesklib/common-utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesklib/errors.h"

void *
xmalloc (size_t size)
{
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
  vesk_assert (ret >= 0 && (size_t) ret < size);
  return ret;
}

char *
savestring (const char *ptr, size_t len)
{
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
  v.clear ();
}
