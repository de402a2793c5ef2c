// The fields of the host I/O ("vFile:") packets: numbers, file names, open
// flags and modes, and pwrite's escaped data, each read from a cursor over
// the received packet and checked against its bound before the handler
// acts.  A malformed field is an empty result, which the handlers answer
// with EINVAL.  Kept apart from the handlers, which act on files, so that
// the decoders can be exercised on their own.
#ifndef VESKSTUB_HOSTIO_FIELDS_H
#define VESKSTUB_HOSTIO_FIELDS_H

#include <climits>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "vesklib/common-types.h"

namespace hostio
{

// The file-type and permission bits the protocol defines; Linux gives them
// the same values.
constexpr int FILEIO_S_IFREG = 0x8000;
constexpr int FILEIO_S_IFDIR = 0x4000;
constexpr int FILEIO_S_IFCHR = 0x2000;
constexpr int FILEIO_S_PERMISSIONS = 0777;

// A name holds at most this many bytes, like a path the kernel accepts.
constexpr int HOSTIO_NAME_MAX = PATH_MAX - 1;

// The unread rest of a packet.  Fields end at the next "," or at the end
// of the packet, which the received length marks, not a NUL.
struct field_cursor
{
  const char *pos;
  const char *end;

  bool at_field_end () const { return pos == end || *pos == ','; }
  bool at_end () const { return pos == end; }

  // Steps over the "," that ends a field that is not the last.
  bool separator ()
  {
    if (pos == end || *pos != ',')
      return false;
    pos++;
    return true;
  }
};

// A number: at most eight hexadecimal digits, and eight only when the
// first is below 8, so that it fits a signed 32-bit int; no digits at all
// is 0.
std::optional<int> read_int (field_cursor &c);

// A file name as pairs of hexadecimal digits, decoded into NAME and
// NUL-terminated; false when malformed, too long or holding a NUL byte.
bool read_name (field_cursor &c, char (&name)[HOSTIO_NAME_MAX + 1]);

// A packet whose one field is a name.
bool read_name_only (field_cursor &c, char (&name)[HOSTIO_NAME_MAX + 1]);

// The escaped data that runs to the end of the packet, unescaped; none
// when an escape byte ends it.
std::optional<std::vector<vesk_byte>> read_data (field_cursor &c);

// The host flags for the protocol's open FLAGS; none when FLAGS holds a bit
// the protocol does not define.
std::optional<int> fileio_to_host_openflags (int flags);

// The host mode for the protocol's MODE; none when it holds a bit other
// than the file-type and permission bits the protocol defines.
std::optional<mode_t> fileio_to_host_mode (int mode);

} // namespace hostio

#endif
