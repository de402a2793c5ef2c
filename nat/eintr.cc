#include "nat/eintr.h"

namespace vesk
{

ssize_t
write_all (int fd, const void *buf, size_t count)
{
  const char *p = static_cast<const char *> (buf);
  size_t done = 0;
  while (done < count)
    {
      ssize_t n = handle_eintr (::write, fd, p + done, count - done);
      if (n < 0)
	return -1;
      // Nothing written for a non-empty request: the descriptor will not
      // take more, and asking again would spin.
      if (n == 0)
	{
	  errno = EIO;
	  return -1;
	}
      done += n;
    }
  return (ssize_t) count;
}

} // namespace vesk
