/*
 * Opens the connection a replay runs over. "-" yields descriptors 0 and 1; any other argument is
 * split into host and port, resolved, and bound on the first usable address. A stream socket then
 * listens and accepts a single debugger, and the returned record carries that one descriptor for
 * both directions. Malformed or unresolvable arguments print to stderr and exit with status 1,
 * while failed system calls are raised through perror_with_name. close_mimic_connection closes the
 * output descriptor only when it differs from the input one.
 */
#include "veskmimic/connection.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/netstuff.h"
#include "vesklib/scoped-fd.h"

[[noreturn]] static void
usage_failure (const char *fmt, const char *a, const char *b = nullptr,
	       const char *c = nullptr)
{
  fprintf (stderr, fmt, a, b, c);
  exit (1);
}

static scoped_fd
bind_first_address (const addrinfo *list, bool wildcard)
{
  const addrinfo *ai;
  scoped_fd sock = open_first_listening_socket (list, &ai);
  if (ai == nullptr)
    perror_with_name ("Cannot open socket");

  // The bind address comes from the resolved entry and the wildcard flag; no value means the
  // family is not handled.
  std::optional<sockaddr_storage> addr = listening_address (*ai, wildcard);
  if (!addr.has_value ())
    {
      fprintf (stderr, "Invalid 'ai_family' %d\n", ai->ai_family);
      exit (1);
    }

  if (bind (sock.get (), (sockaddr *) &*addr, ai->ai_addrlen) != 0)
    perror_with_name ("Can't bind address");
  return sock;
}

static scoped_fd
accept_one (scoped_fd listener)
{
  // A backlog of 1 is enough because only one debugger is accepted.
  if (listen (listener.get (), 1) != 0)
    perror_with_name ("Can't listen on socket");

  sockaddr_storage peer {};
  socklen_t len = sizeof peer;
  scoped_fd conn (accept (listener.get (), (sockaddr *) &peer, &len));
  if (conn.get () < 0)
    perror_with_name ("Accept failed");

  int one = 1;
  // Keepalive notices a vanished peer, and TCP_NODELAY sends small protocol packets at once
  // instead of batching them.
  setsockopt (conn.get (), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt (conn.get (), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo ((sockaddr *) &peer, len, host, sizeof host, port,
		   sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    fprintf (stderr, "Remote debugging from host %s, port %s\n", host, port);

  // The debugger going away must show as a write error, not end the replay
  // without its message.
  signal (SIGPIPE, SIG_IGN);
  return conn;
}

mimic_connection
open_mimic_connection (const char *arg)
{
  if (strcmp (arg, "-") == 0)
    return { 0, 1 };

  if (strchr (arg, ':') == nullptr)
    usage_failure ("%s: Must specify tcp connection as host:addr\n", arg);

  addrinfo hint = tcp_stream_hints ();
  parsed_connection_spec parsed = parse_connection_spec (arg, &hint);
  if (parsed.port_text.empty ())
    error (_("Missing port on hostname '%s'"), arg);

  addrinfo *resolved = nullptr;
  int r = getaddrinfo (parsed.host_text.c_str (), parsed.port_text.c_str (), &hint,
		       &resolved);
  if (r != 0)
    usage_failure ("%s:%s: cannot resolve name: %s\n", parsed.host_text.c_str (),
		   parsed.port_text.c_str (), gai_strerror (r));
  scoped_free_addrinfo free_resolved (resolved);

  // Listen only where the user said: an unauthenticated replay port should not
  // be reachable from every interface unless asked for.
  scoped_fd sock = bind_first_address (resolved,
				       connection_host_is_wildcard (parsed));
  // The socket type is read from the hint as parsing left it; a datagram socket stays merely
  // bound, with no listen or accept.
  if (hint.ai_socktype == SOCK_STREAM)
    sock = accept_one (std::move (sock));

  // Released so the scoped_fd does not close the descriptor when it goes out of scope.
  int fd = sock.release ();
  fcntl (fd, F_SETFL, O_ASYNC);
  fprintf (stderr, "Replay logfile using %s\n", arg);
  fflush (stderr);
  return { fd, fd };
}

void
close_mimic_connection (const mimic_connection &conn)
{
  // For "-" this closes standard input and then standard output, because the two differ.
  close (conn.in_fd);
  if (conn.out_fd != conn.in_fd)
    close (conn.out_fd);
}
