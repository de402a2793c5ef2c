#include "memory-connection.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "vesklib/protocol-encoding.h"

namespace
{

int
memory_file (const char *name)
{
  int fd = memfd_create (name, MFD_CLOEXEC);
  if (fd < 0)
    {
      perror ("memfd_create");
      abort ();
    }
  return fd;
}

[[noreturn]] void
malformed (const std::string &wire, size_t pos, const char *why)
{
  fprintf (stderr, "server output malformed at byte %zu (%s): %s\n", pos, why,
	   wire.substr (pos, 200).c_str ());
  abort ();
}

} // namespace

memory_connection::memory_connection (connection_events &events)
{
  m_in = memory_file ("fuzz-in");
  m_out = memory_file ("fuzz-out");
  if (dup2 (m_in, STDIN_FILENO) < 0 || dup2 (m_out, STDOUT_FILENO) < 0)
    {
      perror ("dup2");
      abort ();
    }
  m_link = std::make_unique<debugger_connection> ("stdio", events);
}

memory_connection &
memory_connection::instance (connection_events &events)
{
  static memory_connection conn (events);
  return conn;
}

void
memory_connection::feed (const uint8_t *data, size_t size)
{
  // The read-ahead buffer may hold bytes of the previous input when the
  // server stopped reading early; they must not leak into this one: the
  // connection that still holds them ends.
  m_link->close ();
  fflush (stdout);
  if (ftruncate (m_in, 0) != 0 || ftruncate (m_out, 0) != 0
      || (size > 0 && pwrite (m_in, data, size, 0) != (ssize_t) size)
      || lseek (m_in, 0, SEEK_SET) != 0 || lseek (m_out, 0, SEEK_SET) != 0)
    {
      perror ("memory_connection::feed");
      abort ();
    }
  // The connection reads a duplicate of standard input, which shares the
  // file position just reset; the dispatcher closes it at end of input.
  if (!m_link->is_up ())
    m_link->open ();
}

void
memory_connection::feed (const std::string &data)
{
  feed (reinterpret_cast<const uint8_t *> (data.data ()), data.size ());
}

std::string
memory_connection::output () const
{
  fflush (stdout);
  off_t size = lseek (m_out, 0, SEEK_END);
  std::string out (size > 0 ? size : 0, '\0');
  if (size > 0 && pread (m_out, out.data (), size, 0) != size)
    {
      perror ("memory_connection::output");
      abort ();
    }
  return out;
}

void
check_server_output (const std::string &wire)
{
  size_t pos = 0;
  while (pos < wire.size ())
    {
      char c = wire[pos];
      if (c == '+' || c == '-')
	{
	  pos++;
	  continue;
	}
      if (c != '$' && c != '%')
	malformed (wire, pos, "not an acknowledgement or a frame");
      size_t hash = wire.find ('#', pos);
      if (hash == std::string::npos || hash + 3 > wire.size ())
	malformed (wire, pos, "unterminated frame");
      char sum[2];
      pack_hex_byte (sum, remote_checksum (wire.data () + pos + 1,
					   hash - pos - 1));
      // The server writes lower-case digits only.
      if (wire.compare (hash + 1, 2, sum, 2) != 0)
	malformed (wire, pos, "checksum");
      pos = hash + 3;
    }
}

std::string
frame_packet (const std::string &body)
{
  char sum[2];
  pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
  return "$" + body + "#" + std::string (sum, 2);
}
