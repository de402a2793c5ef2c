// System calls that a signal may interrupt.  The server takes SIGCHLD and
// SIGIO while it waits and reads, so every blocking call goes through
// these: an interrupted call is simply made again, and a write that the
// kernel cut short is finished.
#ifndef NAT_EINTR_H
#define NAT_EINTR_H

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk
{

// Calls FN (ARGS...) until it returns something other than -1 with errno
// EINTR, and returns that.
template<typename Fn, typename... Args>
auto
handle_eintr (Fn fn, Args... args) -> decltype (fn (args...))
{
  decltype (fn (args...)) ret;
  do
    ret = fn (args...);
  while (ret == -1 && errno == EINTR);
  return ret;
}

inline pid_t
waitpid (pid_t pid, int *status, int options)
{
  return handle_eintr (::waitpid, pid, status, options);
}

inline ssize_t
read (int fd, void *buf, size_t count)
{
  return handle_eintr (::read, fd, buf, count);
}

// Writes all COUNT bytes: COUNT, or -1 with errno set when the descriptor
// fails before everything is written.
ssize_t write_all (int fd, const void *buf, size_t count);

} // namespace vesk

#endif
