// Parsing connection strings.
#include <gtest/gtest.h>

#include <cstring>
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
