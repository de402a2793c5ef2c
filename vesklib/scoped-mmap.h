// Owning holder of a memory mapping, and mapping a whole file read-only.
// Used by the replay program and by readers of whole files.
#ifndef VESKLIB_SCOPED_MMAP_H
#define VESKLIB_SCOPED_MMAP_H

#include <cstddef>
#include <sys/mman.h>

class scoped_mmap
{
public:
  scoped_mmap () noexcept = default;
  // Takes ownership of a mapping made elsewhere (MAP_FAILED means none).
  scoped_mmap (void *addr, size_t length) noexcept
    : m_addr (addr), m_length (length)
  {}
  // Maps like mmap (2); on failure the holder holds nothing.
  scoped_mmap (void *addr, size_t length, int prot, int flags, int fd,
	       off_t offset) noexcept
    : m_addr (mmap (addr, length, prot, flags, fd, offset)),
      m_length (length)
  {}

  scoped_mmap (scoped_mmap &&other) noexcept
    : m_addr (other.m_addr), m_length (other.m_length)
  {
    other.m_addr = MAP_FAILED;
    other.m_length = 0;
  }

  scoped_mmap &operator= (scoped_mmap &&other) noexcept
  {
    if (this != &other)
      {
	reset ();
	m_addr = other.m_addr;
	m_length = other.m_length;
	other.m_addr = MAP_FAILED;
	other.m_length = 0;
      }
    return *this;
  }

  scoped_mmap (const scoped_mmap &) = delete;
  scoped_mmap &operator= (const scoped_mmap &) = delete;

  ~scoped_mmap () { reset (); }

  void *get () const noexcept { return m_addr; }
  size_t size () const noexcept { return m_length; }
  bool valid () const noexcept { return m_addr != MAP_FAILED; }

  void reset () noexcept
  {
    if (m_addr != MAP_FAILED)
      munmap (m_addr, m_length);
    m_addr = MAP_FAILED;
    m_length = 0;
  }

private:
  void *m_addr = MAP_FAILED;
  size_t m_length = 0;
};

// The whole of FILENAME, mapped read-only and private.  Raises an error when
// the file cannot be opened or mapped, or is empty.
scoped_mmap mmap_file (const char *filename);

#endif
