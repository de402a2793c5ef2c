// Error-number texts through the status-returning strerror_r, into a buffer
// per thread so that concurrent callers do not overwrite each other.
#include "vesklib/safe-strerror.h"

#include <cstdio>
#include <cstring>

namespace {

// Glibc declares the GNU strerror_r under _GNU_SOURCE; pick the POSIX
// behaviour by overload so that both declarations compile.
[[maybe_unused]] int
fill_from (int status, char *, size_t)
{
  return status;
}

[[maybe_unused]] int
fill_from (char *text, char *buf, size_t size)
{
  if (text == nullptr)
    return -1;
  if (text != buf)
    snprintf (buf, size, "%s", text);
  return 0;
}

} // namespace

const char *
safe_strerror (int errnum)
{
  static thread_local char buf[1024];
  if (fill_from (strerror_r (errnum, buf, sizeof buf), buf, sizeof buf) != 0)
    snprintf (buf, sizeof buf, "(undocumented errno %d)", errnum);
  return buf;
}

std::string
errno_message (const char *string, int errnum)
{
  const char *text = safe_strerror (errnum);
  if (*text == '\0')
    text = "unknown error";
  std::string message (string);
  message += ": ";
  message += text;
  return message;
}
