// A guest-side peer for the client lane's plumbing tests.  It proves that a
// host-side test can reach a program in the VM over a forwarded TCP port or a
// virtio-serial port, the two ways a debugger will reach veskstub.
//
//   echo-peer tcp PORT      listen (PORT 0: any free port), print
//                           "echo-peer: listening on port N", echo one
//                           connection until it closes
//   echo-peer serial DEV    print "echo-peer: ready", echo DEV until EOF
//   echo-peer packet PORT   like tcp, but read one remote-protocol packet
//                           ("$" body "#" two hex digits), check its checksum,
//                           print it, close: a real debugger's first words
//
// At the end it prints "echo-peer: echoed N bytes" (or the packet) and exits
// 0; any failure exits 1.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
  fprintf(stderr, "echo-peer: %s: %s\n", what, strerror(errno));
  exit(1);
}

bool write_all(int fd, const char *p, size_t n)
{
  while (n > 0)
    {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return false;
      p += w;
      n -= size_t(w);
    }
  return true;
}

int accept_one(int port)
{
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0)
    die("socket");
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0)
    die("listen");
  socklen_t len = sizeof addr;
  if (getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    die("getsockname");
  printf("echo-peer: listening on port %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0)
    die("accept");
  close(ls);
  return s;
}

int echo(int in, int out)
{
  char buf[65536];
  unsigned long total = 0;
  for (;;)
    {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        die("read");
      if (n == 0)
        break;
      if (!write_all(out, buf, size_t(n)))
        die("write");
      total += size_t(n);
    }
  printf("echo-peer: echoed %lu bytes\n", total);
  return 0;
}

int first_packet(int s)
{
  // Acknowledgements ("+", "-") and noise may come before the packet.
  std::string seen;
  char c;
  for (;;)
    {
      ssize_t n = read(s, &c, 1);
      if (n <= 0)
        {
          fprintf(stderr, "echo-peer: connection ended before a packet: \"%s\"\n", seen.c_str());
          return 1;
        }
      seen += c;
      size_t start = seen.find('$');
      if (start == std::string::npos)
        continue;
      size_t hash = seen.find('#', start);
      if (hash == std::string::npos || seen.size() < hash + 3)
        continue;
      std::string body = seen.substr(start + 1, hash - start - 1);
      unsigned sum = 0;
      for (unsigned char b : body)
        sum += b;
      unsigned want = unsigned(strtoul(seen.substr(hash + 1, 2).c_str(), nullptr, 16));
      if ((sum & 0xff) != want)
        {
          fprintf(stderr, "echo-peer: bad checksum in \"%s\"\n", seen.c_str());
          return 1;
        }
      printf("echo-peer: packet \"%s\"\n", body.c_str());
      fflush(stdout);
      close(s);
      return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3)
    {
      fprintf(stderr, "usage: echo-peer tcp|packet PORT | echo-peer serial DEVICE\n");
      return 2;
    }
  std::string mode = argv[1];
  if (mode == "tcp")
    {
      int s = accept_one(atoi(argv[2]));
      return echo(s, s);
    }
  if (mode == "packet")
    return first_packet(accept_one(atoi(argv[2])));
  if (mode == "serial")
    {
      int fd = open(argv[2], O_RDWR | O_CLOEXEC);
      if (fd < 0)
        die(argv[2]);
      // The port reads as ended (and polls as hung up) until the host end is
      // connected; the guest learns of the connection a little after the
      // host made it, so wait for it within a bound.
      for (int i = 0; i < 100; ++i)
        {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP))
            break;
          usleep(100000);
        }
      printf("echo-peer: ready\n");
      fflush(stdout);
      return echo(fd, fd);
    }
  fprintf(stderr, "echo-peer: unknown mode %s\n", mode.c_str());
  return 2;
}
