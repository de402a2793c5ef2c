// Connection strings such as "tcp:host:port" or "[::1]:2345": split into
// host and port text, with the socket hints their prefix selects.  Used by
// the server's connection setup and by the replay program.
#ifndef VESKLIB_NETSTUFF_H
#define VESKLIB_NETSTUFF_H

#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "vesklib/scoped-fd.h"

struct parsed_connection_spec
{
  std::string host_text;
  // Empty when the connection text names no port.
  std::string port_text;
  // The connection text named no host ("localhost" was filled in).
  bool host_defaulted = false;
};

// Owns a resolver result list.
class scoped_free_addrinfo
{
public:
  explicit scoped_free_addrinfo (addrinfo *ainfo) noexcept : m_res (ainfo) {}
  ~scoped_free_addrinfo () { if (m_res != nullptr) freeaddrinfo (m_res); }

  scoped_free_addrinfo (const scoped_free_addrinfo &) = delete;
  scoped_free_addrinfo &operator= (const scoped_free_addrinfo &) = delete;

  addrinfo *get () const noexcept { return m_res; }

private:
  addrinfo *m_res;
};

// Whether the host, as the user wrote it, means every address: none at all,
// "0.0.0.0" or "::".  Listening sockets bind exactly the named host
// otherwise, since whoever reaches a debugging port can run code.
bool connection_host_is_wildcard (const parsed_connection_spec &parsed);

// Replaces ADDR's address by the wildcard address of its family, keeping the
// port.  False for a family other than IPv4 and IPv6.
bool make_wildcard_address (sockaddr_storage *addr);

// Hints for a TCP stream of any address family, as a connection text
// without a prefix means.
addrinfo tcp_stream_hints ();

// A close-on-exec socket for the first address in LIST that allows one,
// set to reuse its address so that a listener started again at once can
// bind; *CHOSEN gets that address.  None, with *CHOSEN null and errno from
// the last attempt, when no address allows a socket.
scoped_fd open_first_listening_socket (const addrinfo *list,
				       const addrinfo **chosen);

// The address a listener binds for AI: AI's own, or with WILDCARD the
// wildcard address of its family, keeping the port.  None for a family
// without one (neither IPv4 nor IPv6).
std::optional<sockaddr_storage> listening_address (const addrinfo &ai,
						  bool wildcard);

// Strips a "tcp:"/"udp:"/"tcp4:"/... prefix, narrowing HINT's family,
// socket type and protocol, then parses the rest.  Raises an error on
// unbalanced IPv6 brackets.
parsed_connection_spec parse_connection_spec (const char *text,
					      addrinfo *hint);
parsed_connection_spec parse_connection_spec_without_prefix (std::string text,
							     addrinfo *hint);

#endif
