// Mapping a whole file into memory.
#include "vesklib/scoped-mmap.h"

#include <fcntl.h>
#include <unistd.h>

#include "vesklib/errors.h"
#include "vesklib/filestuff.h"

scoped_mmap
mmap_file (const char *filename)
{
  scoped_fd fd = vesk_open_cloexec_scoped (filename, O_RDONLY, 0);
  if (!fd.valid ())
    perror_with_name ("open");

  off_t size = lseek (fd.get (), 0, SEEK_END);
  if (size < 0)
    perror_with_name ("lseek");
  if (size == 0)
    error (_("file to mmap is empty"));

  // The mapping keeps the file's pages; the descriptor is not needed after.
  scoped_mmap map (nullptr, size, PROT_READ, MAP_PRIVATE, fd.get (), 0);
  if (!map.valid ())
    perror_with_name ("mmap");
  return map;
}
