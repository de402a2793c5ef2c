// Owning holder of a file descriptor.
//
// Closes the descriptor when it goes out of scope.  Move-only, and never
// converts to int by itself: handing the number to a system call is always
// an explicit get (), giving it away an explicit release ().
#ifndef VESKLIB_SCOPED_FD_H
#define VESKLIB_SCOPED_FD_H

#include <unistd.h>

class scoped_fd
{
public:
  scoped_fd () noexcept = default;
  explicit scoped_fd (int fd) noexcept : m_fd (fd) {}

  scoped_fd (scoped_fd &&other) noexcept : m_fd (other.release ()) {}

  scoped_fd &operator= (scoped_fd &&other) noexcept
  {
    if (this != &other)
      reset (other.release ());
    return *this;
  }

  scoped_fd (const scoped_fd &) = delete;
  scoped_fd &operator= (const scoped_fd &) = delete;

  ~scoped_fd () { reset (); }

  int get () const noexcept { return m_fd; }
  bool valid () const noexcept { return m_fd >= 0; }

  // Give up ownership without closing.
  [[nodiscard]] int release () noexcept
  {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Close the held descriptor (if any) and take FD.
  void reset (int fd = -1) noexcept
  {
    if (m_fd >= 0)
      ::close (m_fd);
    m_fd = fd;
  }

private:
  int m_fd = -1;
};

#endif
