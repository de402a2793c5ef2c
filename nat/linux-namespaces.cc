#include "nat/linux-namespaces.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/scoped-fd.h"

namespace vesk
{

namespace
{

const char *const ns_names[NUM_LINUX_NS_TYPES]
  = { "ipc", "mnt", "net", "pid", "user", "uts" };

void ns_debug (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));

void
ns_debug (const char *fmt, ...)
{
  if (!nat_debug_enabled ())
    return;
  va_list args;
  va_start (args, fmt);
  debug_vprintf (fmt, args);
  va_end (args);
}

// A namespace as the kernel names it: the inode of its /proc file.
struct ns_identity
{
  dev_t dev;
  ino_t ino;

  bool operator== (const ns_identity &) const = default;
};

ns_identity
identity_of (const struct stat &st)
{
  return ns_identity { st.st_dev, st.st_ino };
}

std::optional<ns_identity>
ns_identity_of (pid_t pid, linux_ns_type type)
{
  struct stat st;
  if (stat (linux_ns_path (pid, type).c_str (), &st) != 0)
    return std::nullopt;
  return identity_of (st);
}

// The server's own namespaces, read once: the server never calls setns or
// unshare, so they cannot change under it.
const std::optional<ns_identity> &
own_ns (linux_ns_type type)
{
  static std::optional<ns_identity> ids[NUM_LINUX_NS_TYPES];
  static bool known[NUM_LINUX_NS_TYPES];
  if (!known[type])
    {
      ids[type] = ns_identity_of (getpid (), type);
      known[type] = true;
    }
  return ids[type];
}

/* The messages between the server and its helper.  */

enum mnsh_msg_type
{
  MNSH_MSG_ERROR,
  MNSH_REQ_SETNS,
  MNSH_REQ_OPEN,
  MNSH_REQ_UNLINK,
  MNSH_REQ_READLINK,
  MNSH_RET_INT,
  MNSH_RET_FD,
  MNSH_RET_INTSTR,
};

const char *const mnsh_type_names[] = {
  "ERROR", "SETNS", "OPEN", "UNLINK", "READLINK",
  "RET_INT", "RET_FD", "RET_INTSTR",
};

std::string
mnsh_type_name (int type)
{
  if (type >= 0 && type < (int) std::size (mnsh_type_names))
    return mnsh_type_names[type];
  return string_printf ("unknown-packet-%d", type);
}

// Every message starts with three ints: its type and two arguments (flags
// and mode, or a result and an error number).  Then come at most PATH_MAX
// bytes -- a NUL-terminated file name, or the text of a link -- and maybe
// one descriptor.
constexpr size_t MNSH_HEADER_SIZE = 3 * sizeof (int);
constexpr size_t MNSH_MAX_BYTES = PATH_MAX;

struct mnsh_message
{
  int type = MNSH_MSG_ERROR;
  int arg1 = 0;
  int arg2 = 0;
  std::string bytes;
  scoped_fd fd;
};

// One message, one sendmsg: the socket keeps packet boundaries, so the
// other side gets it whole or learns that it was cut.  MSG_NOSIGNAL: a
// helper that has died must give an error, not a SIGPIPE that ends the
// server.
ssize_t
mnsh_send (int sock, int type, int arg1, int arg2, const void *bytes,
	   size_t len, int fd)
{
  int header[3] = { type, arg1, arg2 };
  iovec iov[2] = { { header, sizeof header },
		   { const_cast<void *> (bytes), len } };
  msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = len > 0 ? 2 : 1;
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))];
  if (fd >= 0)
    {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr *cmsg = CMSG_FIRSTHDR (&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN (sizeof (int));
      memcpy (CMSG_DATA (cmsg), &fd, sizeof fd);
    }
  ns_debug ("mnsh: send: %s (%d, %d, %zu bytes, fd %d)\n",
	    mnsh_type_name (type).c_str (), arg1, arg2, len, fd);
  return handle_eintr (::sendmsg, sock, &msg, MSG_NOSIGNAL);
}

// Takes the descriptor a message carried, if any, so that it is closed
// with the message even when the message is refused.
void
take_passed_fd (msghdr &msg, mnsh_message &out)
{
  for (cmsghdr *cmsg = CMSG_FIRSTHDR (&msg); cmsg != nullptr;
       cmsg = CMSG_NXTHDR (&msg, cmsg))
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS
	&& cmsg->cmsg_len == CMSG_LEN (sizeof (int)))
      {
	int fd;
	memcpy (&fd, CMSG_DATA (cmsg), sizeof fd);
	out.fd.reset (fd);
      }
}

// Receives one message into OUT.  Returns its size, 0 when the other side
// has gone, or -1 with errno set: EBADMSG for a message without a whole
// header or one the kernel had to cut.
ssize_t
mnsh_recv (int sock, mnsh_message &out)
{
  int header[3] = { MNSH_MSG_ERROR, 0, 0 };
  out.bytes.resize (MNSH_MAX_BYTES);
  iovec iov[2] = { { header, sizeof header },
		   { out.bytes.data (), MNSH_MAX_BYTES } };
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))];
  msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t size = handle_eintr (::recvmsg, sock, &msg, MSG_CMSG_CLOEXEC);
  if (size <= 0)
    {
      out.bytes.clear ();
      return size;
    }
  take_passed_fd (msg, out);
  if ((size_t) size < MNSH_HEADER_SIZE
      || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    {
      ns_debug ("namespace-helper: recv truncated (%s 0x%x)\n",
		mnsh_type_name (header[0]).c_str (), msg.msg_flags);
      out.bytes.clear ();
      out.fd.reset ();
      errno = EBADMSG;
      return -1;
    }
  out.type = header[0];
  out.arg1 = header[1];
  out.arg2 = header[2];
  out.bytes.resize (size - MNSH_HEADER_SIZE);
  ns_debug ("mnsh: recv: %s (%d, %d, %zu bytes, fd %d)\n",
	    mnsh_type_name (out.type).c_str (), out.arg1, out.arg2,
	    out.bytes.size (), out.fd.get ());
  return size;
}

/* The helper's side.  */

// The file name a request carries; null unless it is NUL-terminated
// inside the message.
const char *
request_name (const mnsh_message &req)
{
  if (req.bytes.empty () || req.bytes.back () != '\0')
    return nullptr;
  return req.bytes.c_str ();
}

void
reply_int (int sock, int result, int error)
{
  mnsh_send (sock, MNSH_RET_INT, result, result < 0 ? error : 0, nullptr, 0,
	     -1);
}

void
serve_setns (int sock, mnsh_message &req)
{
  if (!req.fd.valid ())
    {
      reply_int (sock, -1, EBADF);
      return;
    }
  int result = setns (req.fd.get (), req.arg1);
  reply_int (sock, result, errno);
}

void
serve_open (int sock, mnsh_message &req)
{
  const char *name = request_name (req);
  if (name == nullptr)
    {
      mnsh_send (sock, MNSH_RET_FD, -1, EINVAL, nullptr, 0, -1);
      return;
    }
  scoped_fd fd (open (name, req.arg1 | O_CLOEXEC, (mode_t) req.arg2));
  int error = fd.valid () ? 0 : errno;
  mnsh_send (sock, MNSH_RET_FD, fd.get (), error, nullptr, 0, fd.get ());
}

void
serve_unlink (int sock, mnsh_message &req)
{
  const char *name = request_name (req);
  if (name == nullptr)
    {
      reply_int (sock, -1, EINVAL);
      return;
    }
  int result = unlink (name);
  reply_int (sock, result, errno);
}

void
serve_readlink (int sock, mnsh_message &req)
{
  const char *name = request_name (req);
  char text[MNSH_MAX_BYTES];
  ssize_t len = name != nullptr ? readlink (name, text, sizeof text) : -1;
  int error = name == nullptr ? EINVAL : len < 0 ? errno : 0;
  mnsh_send (sock, MNSH_RET_INTSTR, (int) len, error, text,
	     len > 0 ? (size_t) len : 0, -1);
}

using mnsh_request_handler = void (*) (int sock, mnsh_message &req);

struct mnsh_request_entry
{
  int type;
  mnsh_request_handler serve;
};

const mnsh_request_entry mnsh_requests[] = {
  { MNSH_REQ_SETNS, serve_setns },
  { MNSH_REQ_OPEN, serve_open },
  { MNSH_REQ_UNLINK, serve_unlink },
  { MNSH_REQ_READLINK, serve_readlink },
};

void
serve_request (int sock, mnsh_message &req)
{
  for (const mnsh_request_entry &entry : mnsh_requests)
    if (entry.type == req.type)
      {
	entry.serve (sock, req);
	return;
      }
  mnsh_send (sock, MNSH_MSG_ERROR, EINVAL, 0, nullptr, 0, -1);
}

// Closes every descriptor from FIRST up.
void
close_from (int first)
{
#ifdef SYS_close_range
  if (syscall (SYS_close_range, first, ~0U, 0) == 0)
    return;
#endif
  long max = sysconf (_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); fd++)
    close ((int) fd);
}

// The helper keeps no descriptor of the server but its socket (as 3) and
// standard error: a copy of the debugger's connection, say, would hold the
// connection open after the server closed it.  Standard input and output
// may be that connection, so they become /dev/null.
int
keep_only_socket (int sock)
{
  constexpr int helper_sock = 3;
  if (sock != helper_sock && dup2 (sock, helper_sock) < 0)
    _exit (127);
  close_from (helper_sock + 1);
  int null = open ("/dev/null", O_RDWR);
  if (null >= 0)
    {
      for (int fd = 0; fd <= 2; fd++)
	if (fd != 2 || sock == 2)
	  dup2 (null, fd);
      if (null > 2)
	close (null);
    }
  return helper_sock;
}

// The server's handlers (SIGCHLD, SIGIO) would act on the server's state,
// which the helper no longer has.
void
reset_signal_handlers ()
{
  for (int sig = 1; sig < NSIG; sig++)
    {
      struct sigaction old;
      if (sigaction (sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL
	  && old.sa_handler != SIG_IGN)
	signal (sig, SIG_DFL);
    }
}

[[noreturn]] void
run_helper (int sock, pid_t server)
{
  // The helper must not outlive the server, even one that is killed.
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  if (getppid () != server)
    _exit (0);
  reset_signal_handlers ();
  sock = keep_only_socket (sock);
  for (;;)
    {
      mnsh_message req;
      ssize_t size = mnsh_recv (sock, req);
      if (size == 0)
	_exit (0);
      if (size < 0 && errno == EBADMSG)
	mnsh_send (sock, MNSH_MSG_ERROR, EBADMSG, 0, nullptr, 0, -1);
      else if (size < 0)
	_exit (1);
      else
	serve_request (sock, req);
    }
}

/* The server's side.  */

class mount_ns_helper
{
public:
  // Sends the request TYPE (ARG1, ARG2, FILENAME) to be served in the mount
  // namespace of PID and stores the reply, which must be of type EXPECTED,
  // in REPLY.  Returns the reply's result, or -1 with errno set: the
  // helper's error number, or why the request could not be served.
  int call (pid_t pid, int type, int arg1, int arg2, const char *filename,
	    int expected, mnsh_message &reply);

private:
  bool ready ();
  bool start ();
  bool enter_namespace_of (pid_t pid);
  bool exchange (int type, int arg1, int arg2, const void *bytes,
		 size_t len, int fd, int expected, mnsh_message &reply);
  void report_gone ();

  pid_t m_pid = 0;
  // Once the helper has died, requests fail: a new one would have to
  // repeat whatever made the last one die.
  bool m_gone = false;
  scoped_fd m_sock;
  // The mount namespace the helper is in.
  std::optional<ns_identity> m_ns;
};

int
mount_ns_helper::call (pid_t pid, int type, int arg1, int arg2,
		       const char *filename, int expected,
		       mnsh_message &reply)
{
  size_t len = strlen (filename) + 1;
  if (len > MNSH_MAX_BYTES)
    {
      errno = ENAMETOOLONG;
      return -1;
    }
  if (!ready () || !enter_namespace_of (pid)
      || !exchange (type, arg1, arg2, filename, len, -1, expected, reply))
    return -1;
  if (reply.arg1 < 0)
    {
      errno = reply.arg2;
      return -1;
    }
  return reply.arg1;
}

bool
mount_ns_helper::ready ()
{
  if (m_gone)
    {
      errno = ECHILD;
      return false;
    }
  return m_sock.valid () || start ();
}

bool
mount_ns_helper::start ()
{
  int fds[2];
  if (vesk_socketpair_cloexec (AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
    return false;
  scoped_fd ours (fds[0]);
  scoped_fd theirs (fds[1]);
  pid_t server = getpid ();
  pid_t pid = fork ();
  if (pid < 0)
    return false;
  if (pid == 0)
    {
      ours.reset ();
      run_helper (theirs.release (), server);
    }
  ns_debug ("Started mount namespace helper process %d\n", (int) pid);
  m_pid = pid;
  m_sock = std::move (ours);
  m_ns = own_ns (LINUX_NS_MNT);
  return true;
}

// Moves the helper into the mount namespace of PID unless it is there
// already.  The namespace is named by a descriptor, opened and identified
// here, so that the helper enters exactly the namespace that was checked.
bool
mount_ns_helper::enter_namespace_of (pid_t pid)
{
  scoped_fd ns = vesk_open_cloexec_scoped
    (linux_ns_path (pid, LINUX_NS_MNT).c_str (), O_RDONLY, 0);
  struct stat st;
  if (!ns.valid () || fstat (ns.get (), &st) != 0)
    return false;
  if (m_ns == identity_of (st))
    return true;

  mnsh_message reply;
  if (!exchange (MNSH_REQ_SETNS, CLONE_NEWNS, 0, nullptr, 0, ns.get (),
		 MNSH_RET_INT, reply))
    return false;
  if (reply.arg1 != 0)
    {
      // A kernel without setns: the operation, not the call, is missing.
      errno = reply.arg2 == ENOSYS ? EOPNOTSUPP : reply.arg2;
      return false;
    }
  m_ns = identity_of (st);
  return true;
}

bool
mount_ns_helper::exchange (int type, int arg1, int arg2, const void *bytes,
			   size_t len, int fd, int expected,
			   mnsh_message &reply)
{
  // A helper that dies before it reads the request leaves the request
  // unread, and the kernel then reports a reset instead of the end.
  auto helper_died = [] (ssize_t size) {
    return size == 0 || (size < 0 && (errno == EPIPE || errno == ECONNRESET));
  };
  ssize_t size = mnsh_send (m_sock.get (), type, arg1, arg2, bytes, len, fd);
  if (size >= 0)
    size = mnsh_recv (m_sock.get (), reply);
  if (helper_died (size))
    report_gone ();
  if (size <= 0)
    return false;
  if (reply.type != expected)
    {
      errno = EBADMSG;
      return false;
    }
  return true;
}

// The helper closed its end: it has exited or was killed.  Says which, and
// reaps it.  Leaves errno ECHILD for the caller.
void
mount_ns_helper::report_gone ()
{
  m_gone = true;
  m_sock.reset ();
  int status;
  pid_t ret = vesk::waitpid (m_pid, &status, 0);
  if (ret == -1 && errno == ECHILD)
    warning (_("mount namespace helper vanished?"));
  else if (ret == -1)
    internal_error (__FILE__, __LINE__, _("unhandled error %d"), errno);
  else if (ret != m_pid)
    internal_error (__FILE__, __LINE__, _("unknown pid %d"), (int) ret);
  else if (WIFEXITED (status))
    warning (_("mount namespace helper exited with status %d"),
	     WEXITSTATUS (status));
  else if (WIFSIGNALED (status))
    warning (_("mount namespace helper killed by signal %d"),
	     WTERMSIG (status));
  else
    internal_error (__FILE__, __LINE__, _("unhandled status %d"), status);
  errno = ECHILD;
}

mount_ns_helper &
the_helper ()
{
  static mount_ns_helper helper;
  return helper;
}

} // namespace

std::string
linux_ns_path (pid_t pid, linux_ns_type type)
{
  vesk_assert (type >= 0 && type < NUM_LINUX_NS_TYPES);
  vesk_assert (pid > 0);
  return string_printf ("/proc/%d/ns/%s", (int) pid, ns_names[type]);
}

bool
linux_ns_same (pid_t pid, linux_ns_type type)
{
  if (pid == getpid ())
    return true;
  const std::optional<ns_identity> &own = own_ns (type);
  // Without namespace files of its own the server cannot tell namespaces
  // apart (a kernel without them, or no /proc): its view is all there is.
  if (!own)
    return true;
  return ns_identity_of (pid, type) == own;
}

int
linux_mntns_open_cloexec (pid_t pid, const char *filename, int flags,
			  mode_t mode)
{
  if (linux_ns_same (pid, LINUX_NS_MNT))
    return vesk_open_cloexec (filename, flags, mode);

  mnsh_message reply;
  if (the_helper ().call (pid, MNSH_REQ_OPEN, flags, (int) mode, filename,
			  MNSH_RET_FD, reply) < 0)
    return -1;
  if (!reply.fd.valid ())
    {
      errno = EBADMSG;
      return -1;
    }
  return reply.fd.release ();
}

int
linux_mntns_unlink (pid_t pid, const char *filename)
{
  if (linux_ns_same (pid, LINUX_NS_MNT))
    return unlink (filename);

  mnsh_message reply;
  return the_helper ().call (pid, MNSH_REQ_UNLINK, 0, 0, filename,
			     MNSH_RET_INT, reply) < 0 ? -1 : 0;
}

ssize_t
linux_mntns_readlink (pid_t pid, const char *filename, char *buf,
		      size_t bufsiz)
{
  if (linux_ns_same (pid, LINUX_NS_MNT))
    return readlink (filename, buf, bufsiz);

  mnsh_message reply;
  if (the_helper ().call (pid, MNSH_REQ_READLINK, 0, 0, filename,
			  MNSH_RET_INTSTR, reply) < 0)
    return -1;
  // Cut to the caller's buffer without a word, as readlink does.
  size_t len = std::min (reply.bytes.size (), bufsiz);
  memcpy (buf, reply.bytes.data (), len);
  return (ssize_t) len;
}

} // namespace vesk
