// Parsing connection strings, and the addresses and sockets a listener
// starts from.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>

#include "unit/error-text.h"
#include "vesklib/netstuff.h"

TEST(ConnectionSpec, Parses)
{
  struct
  {
    const char *text, *host, *port;
    int family, socktype, protocol;
  } cases[] = {
    // Without a prefix the hints stay as the caller set them (here zero).
    { "1234", "1234", "", AF_UNSPEC, 0, 0 },
    { ":1234", "localhost", "1234", AF_UNSPEC, 0, 0 },
    { "localhost:2345", "localhost", "2345", AF_UNSPEC, 0, 0 },
    { "[::1]:2345", "::1", "2345", AF_INET6, 0, 0 },
    { "::1", ":", "1", AF_UNSPEC, 0, 0 },
    { "/dev/ttyS0", "/dev/ttyS0", "", AF_UNSPEC, 0, 0 },
    { "tcp6:[::1]", "::1", "", AF_INET6, SOCK_STREAM, IPPROTO_TCP },
    { "udp:host:5", "host", "5", AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP },
    { "tcp4:[::1]:5", "[::1]", "5", AF_INET, SOCK_STREAM, IPPROTO_TCP },
    { "tcp:host", "host", "", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP },
    { "udp6:ff::1:7", "ff::1", "7", AF_INET6, SOCK_DGRAM, IPPROTO_UDP },
  };
  for (auto &c : cases)
    {
      addrinfo hint {};
      parsed_connection_spec parsed = parse_connection_spec (c.text, &hint);
      EXPECT_EQ (parsed.host_text, c.host) << c.text;
      EXPECT_EQ (parsed.port_text, c.port) << c.text;
      EXPECT_EQ (hint.ai_family, c.family) << c.text;
      EXPECT_EQ (hint.ai_socktype, c.socktype) << c.text;
      EXPECT_EQ (hint.ai_protocol, c.protocol) << c.text;
      EXPECT_EQ (parsed.host_defaulted, strcmp (c.text, ":1234") == 0) << c.text;
    }
}

TEST(ConnectionSpec, BracketErrors)
{
  struct
  {
    const char *text, *message;
  } cases[] = {
    { "[::1", "Missing close bracket in hostname '[::1'" },
    { "[::1]x", "Invalid cruft after close bracket in '[::1]x'" },
    { "::1]", "Missing open bracket in hostname '::1]'" },
  };
  for (auto &c : cases)
    {
      addrinfo hint {};
      EXPECT_EQ (error_of ([&] { parse_connection_spec (c.text, &hint); }),
		 c.message);
    }
}

// A listener binds the named address, or with a wildcard host every
// address of the family, on the same port; a family without a wildcard
// address has none.
TEST(ListeningAddress, WildcardKeepsThePort)
{
  sockaddr_in loopback {};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons (2345);
  loopback.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addrinfo ai {};
  ai.ai_family = AF_INET;
  ai.ai_addr = reinterpret_cast<sockaddr *> (&loopback);
  ai.ai_addrlen = sizeof loopback;

  for (bool wildcard : { false, true })
    {
      std::optional<sockaddr_storage> addr = listening_address (ai, wildcard);
      ASSERT_TRUE (addr.has_value ()) << wildcard;
      const auto *in = reinterpret_cast<const sockaddr_in *> (&*addr);
      EXPECT_EQ (in->sin_port, htons (2345)) << wildcard;
      EXPECT_EQ (in->sin_addr.s_addr,
		 htonl (wildcard ? INADDR_ANY : INADDR_LOOPBACK)) << wildcard;
    }

  loopback.sin_family = AF_UNIX;
  EXPECT_TRUE (listening_address (ai, false).has_value ());
  EXPECT_FALSE (listening_address (ai, true).has_value ());
}

// The first address that allows a socket is taken, and the socket reuses
// its address; with none, nothing is.
TEST(ListeningSocket, FirstAddressThatAllowsOne)
{
  addrinfo hint = tcp_stream_hints ();
  EXPECT_EQ (hint.ai_family, AF_UNSPEC);
  EXPECT_EQ (hint.ai_socktype, SOCK_STREAM);
  EXPECT_EQ (hint.ai_protocol, IPPROTO_TCP);

  addrinfo bad = hint, good = hint;
  bad.ai_family = -1;
  good.ai_family = AF_INET;
  bad.ai_next = &good;
  const addrinfo *chosen = nullptr;
  scoped_fd sock = open_first_listening_socket (&bad, &chosen);
  ASSERT_TRUE (sock.valid ());
  EXPECT_EQ (chosen, &good);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ (getsockopt (sock.get (), SOL_SOCKET, SO_REUSEADDR, &reuse, &len),
	     0);
  EXPECT_EQ (reuse, 1);

  bad.ai_next = nullptr;
  EXPECT_FALSE (open_first_listening_socket (&bad, &chosen).valid ());
  EXPECT_EQ (chosen, nullptr);
}
