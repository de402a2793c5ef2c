// vesk-guestd: the guest side of the test harness.  It runs inside the AArch64
// VM, listens on a TCP port that QEMU forwards to 127.0.0.1 on the host, and
// serves one request per connection, each in its own forked handler so that
// tests running in parallel do not wait for each other.
//
// Every message in either direction is a frame: one tag byte, a 32-bit
// big-endian payload length, the payload.
//
// Host to guest, before the request is started:
//   'A' one argument (argv[0] first)      'E' one "NAME=VALUE" added to the environment
//   'D' working directory                  'T' timeout in seconds (decimal text; 0: none)
//   'N' destination path of a file         'M' its mode (octal text)
//   'R' start the command                  'F' receive a file: 'B' frames follow, then 'C'
// Host to guest, while a command runs:
//   'I' bytes for its standard input       'C' close its standard input
//   'K' send a signal (decimal text) to its process group
// Guest to host:
//   'p' the command's pid                  'o' / 'e' standard output / error bytes
//   'x' the end, as text: "exit N", "signal N", "timeout" or "error MESSAGE"
//
// The command gets its own session, so its whole process group can be killed.
// When the host closes the connection, the group is killed: a test that dies
// leaves nothing running in the guest.  When the command itself ends, what is
// left of its group is killed too.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct frame
{
  char tag = 0;
  std::string payload;
};

bool write_all(int fd, const void *buf, size_t len)
{
  auto p = static_cast<const char *>(buf);
  while (len > 0)
    {
      ssize_t n = write(fd, p, len);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      len -= size_t(n);
    }
  return true;
}

bool read_all(int fd, void *buf, size_t len)
{
  auto p = static_cast<char *>(buf);
  while (len > 0)
    {
      ssize_t n = read(fd, p, len);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      len -= size_t(n);
    }
  return true;
}

bool send_frame(int sock, char tag, const std::string &payload)
{
  unsigned char head[5];
  uint32_t len = htonl(uint32_t(payload.size()));
  head[0] = static_cast<unsigned char>(tag);
  memcpy(head + 1, &len, 4);
  return write_all(sock, head, 5) && write_all(sock, payload.data(), payload.size());
}

// Frames above this size are a protocol error, not a reason to allocate.
constexpr uint32_t max_frame = 64u << 20;

std::optional<frame> recv_frame(int sock)
{
  unsigned char head[5];
  if (!read_all(sock, head, 5))
    return std::nullopt;
  uint32_t len;
  memcpy(&len, head + 1, 4);
  len = ntohl(len);
  if (len > max_frame)
    return std::nullopt;
  frame f;
  f.tag = char(head[0]);
  f.payload.resize(len);
  if (len > 0 && !read_all(sock, f.payload.data(), len))
    return std::nullopt;
  return f;
}

double now_seconds()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct request
{
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string path;
  mode_t mode = 0644;
  double timeout = 0;
};

void mkdir_parents(const std::string &path)
{
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/')
      mkdir(path.substr(0, i).c_str(), 0755);
}

// 'F': the file arrives in 'B' frames and is renamed into place only once
// complete, so a reader never sees half a program.
void receive_file(int sock, const request &req)
{
  if (req.path.empty() || req.path[0] != '/')
    {
      send_frame(sock, 'x', "error file path must be absolute");
      return;
    }
  mkdir_parents(req.path);
  std::string tmp = req.path + ".part";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, req.mode);
  if (fd < 0)
    {
      send_frame(sock, 'x', std::string("error open: ") + strerror(errno));
      return;
    }
  bool ok = true;
  for (;;)
    {
      auto f = recv_frame(sock);
      if (!f)
        {
          close(fd);
          unlink(tmp.c_str());
          return;
        }
      if (f->tag == 'C')
        break;
      if (f->tag == 'B' && ok)
        ok = write_all(fd, f->payload.data(), f->payload.size());
    }
  ok = fchmod(fd, req.mode) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), req.path.c_str()) != 0)
    {
      unlink(tmp.c_str());
      send_frame(sock, 'x', std::string("error write: ") + strerror(errno));
      return;
    }
  send_frame(sock, 'x', "exit 0");
}

[[noreturn]] void exec_child(const request &req, int in_fd, int out_fd, int err_fd, int report_fd)
{
  setsid();
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  for (const auto &e : req.env)
    putenv(const_cast<char *>(e.c_str()));
  const char *what = "chdir";
  if (req.cwd.empty() || chdir(req.cwd.c_str()) == 0)
    {
      std::vector<char *> args;
      for (const auto &a : req.argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      what = "exec";
    }
  std::string msg = std::string(what) + " " + req.argv[0] + ": " + strerror(errno);
  write_all(report_fd, msg.data(), msg.size());
  _exit(127);
}

void kill_group(pid_t pid, int sig)
{
  // The command leads its own session, so its pid names its process group.
  kill(-pid, sig);
  kill(pid, sig);
}

void run_command(int sock, const request &req)
{
  if (req.argv.empty())
    {
      send_frame(sock, 'x', "error no command");
      return;
    }
  int in_pipe[2], out_pipe[2], err_pipe[2], report_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0
      || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(report_pipe, O_CLOEXEC) != 0)
    {
      send_frame(sock, 'x', std::string("error pipe: ") + strerror(errno));
      return;
    }
  pid_t pid = fork();
  if (pid < 0)
    {
      send_frame(sock, 'x', std::string("error fork: ") + strerror(errno));
      return;
    }
  if (pid == 0)
    exec_child(req, in_pipe[0], out_pipe[1], err_pipe[1], report_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(report_pipe[1]);

  // The report pipe closes on a successful exec and carries the reason
  // otherwise; wait for it so that a bad path is an error, not "exit 127".
  std::string exec_error;
  char buf[65536];
  for (;;)
    {
      ssize_t n = read(report_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      exec_error.append(buf, size_t(n));
    }
  close(report_pipe[0]);
  if (!exec_error.empty())
    {
      waitpid(pid, nullptr, 0);
      send_frame(sock, 'x', "error " + exec_error);
      return;
    }
  send_frame(sock, 'p', std::to_string(pid));

  // A pidfd tells when the command ends even if something it started in the
  // background keeps its output pipes open.
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  // Input is queued and written as the command reads it, so a command that
  // writes before it reads cannot deadlock against us.
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::string pending_in;
  bool close_in = false;
  constexpr size_t max_pending_in = 4u << 20;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  double deadline = req.timeout > 0 ? now_seconds() + req.timeout : 0;
  bool host_gone = false;
  bool exited = false;
  bool timed_out = false;
  int status = 0;

  while (!exited || out_fd >= 0 || err_fd >= 0)
    {
      pollfd fds[5];
      int nfds = 0;
      int sock_idx = -1, out_idx = -1, err_idx = -1, pid_idx = -1, in_idx = -1;
      if (in_fd >= 0 && !pending_in.empty())
        {
          in_idx = nfds;
          fds[nfds++] = {in_fd, POLLOUT, 0};
        }
      // While much input waits for the command, leave the rest in the socket.
      if (!host_gone && pending_in.size() < max_pending_in)
        {
          sock_idx = nfds;
          fds[nfds++] = {sock, POLLIN, 0};
        }
      if (out_fd >= 0)
        {
          out_idx = nfds;
          fds[nfds++] = {out_fd, POLLIN, 0};
        }
      if (err_fd >= 0)
        {
          err_idx = nfds;
          fds[nfds++] = {err_fd, POLLIN, 0};
        }
      if (!exited && pidfd >= 0)
        {
          pid_idx = nfds;
          fds[nfds++] = {pidfd, POLLIN, 0};
        }
      int wait_ms = 100;
      if (deadline > 0 && !exited)
        {
          double left = deadline - now_seconds();
          if (left <= 0)
            {
              timed_out = true;
              kill_group(pid, SIGKILL);
            }
          else if (left * 1000 < wait_ms)
            wait_ms = int(left * 1000) + 1;
        }
      if (exited)
        {
          // The command is gone; whatever still holds the pipes was killed
          // with its group, so the pipes close promptly.  Bound it anyway.
          if (deadline == 0 || deadline > now_seconds() + 5)
            deadline = now_seconds() + 5;
          if (now_seconds() >= deadline)
            break;
        }
      int r = poll(fds, nfds_t(nfds), wait_ms);
      if (r < 0 && errno != EINTR)
        break;

      auto pump = [&](int idx, int &fd, char tag) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
          return;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
          {
            if (!host_gone && !send_frame(sock, tag, std::string(buf, size_t(n))))
              host_gone = true;
          }
        else if (n == 0 || errno != EINTR)
          {
            close(fd);
            fd = -1;
          }
      };
      pump(out_idx, out_fd, 'o');
      pump(err_idx, err_fd, 'e');

      if (sock_idx >= 0 && (fds[sock_idx].revents & (POLLIN | POLLHUP | POLLERR)))
        {
          auto f = recv_frame(sock);
          if (!f)
            host_gone = true;
          else if (f->tag == 'I' && in_fd >= 0)
            pending_in += f->payload;
          else if (f->tag == 'C')
            close_in = true;
          else if (f->tag == 'K')
            kill_group(pid, atoi(f->payload.c_str()));
        }
      if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP)))
        {
          ssize_t n = write(in_fd, pending_in.data(), pending_in.size());
          if (n > 0)
            pending_in.erase(0, size_t(n));
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            {
              // The command closed its input; drop what it will never read.
              pending_in.clear();
              close(in_fd);
              in_fd = -1;
            }
        }
      if (close_in && pending_in.empty() && in_fd >= 0)
        {
          close(in_fd);
          in_fd = -1;
        }
      if (host_gone && !exited)
        kill_group(pid, SIGKILL);

      if (!exited && (pidfd < 0 || (pid_idx >= 0 && (fds[pid_idx].revents & POLLIN))))
        {
          pid_t w = waitpid(pid, &status, pidfd < 0 ? WNOHANG : 0);
          if (w == pid)
            {
              exited = true;
              kill_group(pid, SIGKILL);
            }
        }
    }
  if (!exited)
    {
      kill_group(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  if (in_fd >= 0)
    close(in_fd);
  if (pidfd >= 0)
    close(pidfd);
  if (host_gone)
    return;
  std::string end;
  if (timed_out)
    end = "timeout";
  else if (WIFEXITED(status))
    end = "exit " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    end = "signal " + std::to_string(WTERMSIG(status));
  else
    end = "error unknown wait status " + std::to_string(status);
  send_frame(sock, 'x', end);
}

void serve(int sock)
{
  request req;
  for (;;)
    {
      auto f = recv_frame(sock);
      if (!f)
        return;
      switch (f->tag)
        {
        case 'A': req.argv.push_back(f->payload); break;
        case 'E': req.env.push_back(f->payload); break;
        case 'D': req.cwd = f->payload; break;
        case 'T': req.timeout = atof(f->payload.c_str()); break;
        case 'N': req.path = f->payload; break;
        case 'M': req.mode = mode_t(strtoul(f->payload.c_str(), nullptr, 8)); break;
        case 'R': run_command(sock, req); return;
        case 'F': receive_file(sock, req); return;
        default:
          send_frame(sock, 'x', std::string("error unknown frame tag ") + f->tag);
          return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    {
      fprintf(stderr, "usage: %s PORT\n", argv[0]);
      return 2;
    }
  int port = atoi(argv[1]);
  int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
      || listen(lsock, 64) != 0)
    {
      perror("vesk-guestd: listen");
      return 1;
    }
  // Handlers are reaped by the kernel; the host sees their results on the wire.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  fprintf(stderr, "vesk-guestd: listening on port %d\n", port);
  for (;;)
    {
      int sock = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0)
        continue;
      pid_t pid = fork();
      if (pid == 0)
        {
          close(lsock);
          signal(SIGCHLD, SIG_DFL);
          setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          serve(sock);
          _exit(0);
        }
      close(sock);
    }
}
