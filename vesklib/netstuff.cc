// Parsing connection strings.
#include "vesklib/netstuff.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "vesklib/errors.h"
#include "vesklib/filestuff.h"

namespace {

// Pairs a prefix text with the address family and socket type it selects; AF_UNSPEC leaves the
// family for the resolver to choose.
struct connection_prefix
{
  const char *text;
  int family;
  int socktype;
};

// Tried in this order; the first that prefixes the connection text wins.
constexpr connection_prefix connection_prefixes[] = {
  { "udp:", AF_UNSPEC, SOCK_DGRAM },
  { "tcp:", AF_UNSPEC, SOCK_STREAM },
  { "udp4:", AF_INET, SOCK_DGRAM },
  { "tcp4:", AF_INET, SOCK_STREAM },
  { "udp6:", AF_INET6, SOCK_DGRAM },
  { "tcp6:", AF_INET6, SOCK_STREAM },
};

} // namespace

parsed_connection_spec
parse_connection_spec_without_prefix (std::string text, addrinfo *hint)
{
  parsed_connection_spec ret;
  // The text is IPv6 when the hint already says so. Unless the hint says IPv4, it is also IPv6
  // when it opens with '[' or has more than one colon: "::1" is IPv6, "host:2345" is not.
  bool is_ipv6 = hint->ai_family == AF_INET6
		 || (hint->ai_family != AF_INET
		     && (text[0] == '['
			 || std::count (text.begin (), text.end (), ':') > 1));
  bool may_have_port = true;

  if (is_ipv6)
    {
      if (text[0] == '[')
	{
	  // For "[::1]:2345", close is 4 and a colon follows, so ']' and then '[' are erased, giving
	  // "::1:2345". The ']' goes first so that close still indexes it; "[::1]" alone has no port.
	  size_t close = text.find (']');
	  if (close == std::string::npos)
	    error (_("Missing close bracket in hostname '%s'"), text.c_str ());
	  hint->ai_family = AF_INET6;
	  if (close + 1 == text.size ())
	    may_have_port = false;
	  else if (text[close + 1] != ':')
	    error (_("Invalid cruft after close bracket in '%s'"),
		   text.c_str ());
	  text.erase (close, 1);
	  text.erase (0, 1);
	}
      else if (text.find (']') != std::string::npos)
	error (_("Missing open bracket in hostname '%s'"), text.c_str ());
    }

  // The last colon splits off the port, which keeps an IPv6 host's colons in host_text: "::1:2345"
  // gives "::1" and "2345".
  size_t sep = may_have_port ? text.rfind (':') : std::string::npos;
  if (sep != std::string::npos)
    {
      ret.host_text = text.substr (0, sep);
      ret.port_text = text.substr (sep + 1);
    }
  else
    ret.host_text = text;

  // A text like ":2345" names no host; the filled-in "localhost" is flagged so that
  // connection_host_is_wildcard treats it as every address.
  if (ret.host_text.empty ())
    {
      ret.host_text = "localhost";
      ret.host_defaulted = true;
    }
  return ret;
}

parsed_connection_spec
parse_connection_spec (const char *text, addrinfo *hint)
{
  for (const connection_prefix &prefix : connection_prefixes)
    {
      size_t len = strlen (prefix.text);
      if (strncmp (text, prefix.text, len) == 0)
	{
	  hint->ai_family = prefix.family;
	  hint->ai_socktype = prefix.socktype;
	  hint->ai_protocol
	    = prefix.socktype == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
	  return parse_connection_spec_without_prefix (text + len, hint);
	}
    }
  // Without a matching prefix HINT is left as the caller set it, for example from
  // tcp_stream_hints.
  return parse_connection_spec_without_prefix (text, hint);
}

bool
connection_host_is_wildcard (const parsed_connection_spec &parsed)
{
  return parsed.host_defaulted || parsed.host_text == "0.0.0.0"
	 || parsed.host_text == "::";
}

addrinfo
tcp_stream_hints ()
{
  // Value-initialised so that flags and the address and name pointers are zero, as getaddrinfo
  // expects of hints.
  addrinfo hint {};
  hint.ai_family = AF_UNSPEC;
  hint.ai_socktype = SOCK_STREAM;
  hint.ai_protocol = IPPROTO_TCP;
  return hint;
}

scoped_fd
open_first_listening_socket (const addrinfo *list, const addrinfo **chosen)
{
  for (const addrinfo *p = list; p != nullptr; p = p->ai_next)
    {
      // An address that cannot get a socket is skipped; a failed SO_REUSEADDR still returns the
      // socket.
      scoped_fd sock (vesk_socket_cloexec (p->ai_family, p->ai_socktype,
					   p->ai_protocol));
      if (sock.valid ())
	{
	  int one = 1;
	  setsockopt (sock.get (), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	  *chosen = p;
	  return sock;
	}
    }
  *chosen = nullptr;
  return scoped_fd ();
}

std::optional<sockaddr_storage>
listening_address (const addrinfo &ai, bool wildcard)
{
  sockaddr_storage addr {};
  // The copy fills ai_addrlen bytes of a zeroed sockaddr_storage, which is sized for any socket
  // address.
  memcpy (&addr, ai.ai_addr, ai.ai_addrlen);
  if (wildcard && !make_wildcard_address (&addr))
    return std::nullopt;
  return addr;
}

bool
make_wildcard_address (sockaddr_storage *addr)
{
  switch (addr->ss_family)
    {
    case AF_INET:
      // Only the address changes; sin_port and sin6_port keep the resolver's value.
      reinterpret_cast<sockaddr_in *> (addr)->sin_addr.s_addr
	= htonl (INADDR_ANY);
      return true;
    case AF_INET6:
      reinterpret_cast<sockaddr_in6 *> (addr)->sin6_addr = in6addr_any;
      return true;
    default:
      return false;
    }
}
