#include "nat/linux-namespaces.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nat/eintr.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-debug.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/print-utils.h"
#include "vesklib/scoped-fd.h"

namespace vesk
{

namespace
{

const char *const ns_names[NUM_LINUX_NS_TYPES]
  = { "ipc", "mnt", "net", "pid", "user", "uts" };

std::string
ns_path (pid_t pid, linux_ns_type type)
{
  vesk_assert (pid > 0);
  vesk_assert (type >= 0 && type < NUM_LINUX_NS_TYPES);
  return string_printf ("/proc/%d/ns/%s", (int) pid, ns_names[type]);
}

std::optional<ino_t>
ns_inode (pid_t pid, linux_ns_type type)
{
  struct stat st;
  if (stat (ns_path (pid, type).c_str (), &st) != 0)
    return {};
  return st.st_ino;
}

// Read once: the server never changes namespaces.
std::optional<ino_t>
own_ns_inode (linux_ns_type type)
{
  static std::optional<ino_t> cached[NUM_LINUX_NS_TYPES];
  static bool known[NUM_LINUX_NS_TYPES];
  if (!known[type])
    {
      cached[type] = ns_inode (getpid (), type);
      known[type] = true;
    }
  return cached[type];
}

/* The helper's protocol: one message each way per request.  */

enum mnsh_msg_type : int
{
  MNSH_MSG_ERROR = 0,
  MNSH_REQ_SETNS = 1,
  MNSH_REQ_OPEN = 2,
  MNSH_REQ_UNLINK = 3,
  MNSH_REQ_READLINK = 4,
  MNSH_RET_INT = 5,
  MNSH_RET_FD = 6,
  MNSH_RET_INTSTR = 7,
};

const char *
mnsh_type_name (int type)
{
  static const char *const names[]
    = { "ERROR", "SETNS", "OPEN", "UNLINK", "READLINK", "MNSH_RET_INT",
	"MNSH_RET_FD", "MNSH_RET_INTSTR" };
  static char unknown[40];
  if (type >= 0 && type < (int) (sizeof names / sizeof names[0]))
    return names[type];
  xsnprintf (unknown, sizeof unknown, "unknown-packet-%d", type);
  return unknown;
}

struct mnsh_msg
{
  int type = MNSH_MSG_ERROR;
  int int1 = 0;
  int int2 = 0;
  // A file name (with its NUL) or readlink's text.
  std::string bytes;
  // A passed descriptor, -1 for none.
  int fd = -1;
};

const size_t mnsh_header_size = 3 * sizeof (int);
const size_t mnsh_max_bytes = PATH_MAX + 1;

bool
mnsh_debug ()
{
  return nat_debug_enabled ();
}

void
log_msg (const char *dir, const mnsh_msg &msg)
{
  if (mnsh_debug ())
    debug_prefixed_printf ("mnsh", nullptr, "%s: %s (%d, %d) fd %d, %zu bytes",
			   dir, mnsh_type_name (msg.type), msg.int1, msg.int2,
			   msg.fd, msg.bytes.size ());
}

// 0 or -1 with errno set.
int
mnsh_send (int sock, const mnsh_msg &msg)
{
  int header[3] = { msg.type, msg.int1, msg.int2 };
  iovec iov[2] = { { header, sizeof header },
		   { const_cast<char *> (msg.bytes.data ()), msg.bytes.size () } };
  msghdr mh {};
  mh.msg_iov = iov;
  mh.msg_iovlen = msg.bytes.empty () ? 1 : 2;
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
  if (msg.fd >= 0)
    {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr *cmsg = CMSG_FIRSTHDR (&mh);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN (sizeof (int));
      memcpy (CMSG_DATA (cmsg), &msg.fd, sizeof (int));
    }
  ssize_t n = handle_eintr (::sendmsg, sock, (const msghdr *) &mh, 0);
  return n < 0 ? -1 : 0;
}

// 0 or -1 with errno set (EBADMSG for a short or truncated message).
int
mnsh_recv (int sock, mnsh_msg &msg)
{
  int header[3];
  std::string bytes (mnsh_max_bytes, '\0');
  iovec iov[2] = { { header, sizeof header }, { bytes.data (), bytes.size () } };
  msghdr mh {};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  alignas (cmsghdr) char control[CMSG_SPACE (sizeof (int))] {};
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = handle_eintr (::recvmsg, sock, &mh, MSG_CMSG_CLOEXEC);
  if (n < 0)
    return -1;
  if ((size_t) n < mnsh_header_size || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
    {
      if (mnsh_debug ())
	debug_prefixed_printf ("namespace-helper", nullptr,
			       "recv truncated (%s 0x%x)",
			       pulongest (n), (unsigned) mh.msg_flags);
      errno = EBADMSG;
      return -1;
    }
  msg.type = header[0];
  msg.int1 = header[1];
  msg.int2 = header[2];
  msg.bytes.assign (bytes.data (), n - mnsh_header_size);
  msg.fd = -1;
  for (cmsghdr *cmsg = CMSG_FIRSTHDR (&mh); cmsg != nullptr;
       cmsg = CMSG_NXTHDR (&mh, cmsg))
    if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS)
      memcpy (&msg.fd, CMSG_DATA (cmsg), sizeof (int));
  return 0;
}

/* The helper's side.  */

mnsh_msg
ret_int (int result, int err)
{
  mnsh_msg reply;
  reply.type = MNSH_RET_INT;
  reply.int1 = result;
  reply.int2 = err;
  return reply;
}

mnsh_msg
helper_setns (const mnsh_msg &req)
{
  int result = setns (req.fd, req.int1);
  int err = errno;
  if (req.fd >= 0)
    close (req.fd);
  if (result < 0 && err == ENOSYS)
    err = EOPNOTSUPP;
  return ret_int (result, result < 0 ? err : 0);
}

// The name the request carries, without relying on a NUL the sender may
// have left out.
std::string
request_name (const mnsh_msg &req)
{
  return std::string (req.bytes.c_str ());
}

mnsh_msg
helper_open (const mnsh_msg &req)
{
  mnsh_msg reply;
  reply.type = MNSH_RET_FD;
  int fd = vesk_open_cloexec (request_name (req).c_str (), req.int1,
			      (mode_t) req.int2);
  reply.int1 = fd;
  reply.int2 = fd < 0 ? errno : 0;
  reply.fd = fd;
  return reply;
}

mnsh_msg
helper_unlink (const mnsh_msg &req)
{
  int result = unlink (request_name (req).c_str ());
  return ret_int (result, result < 0 ? errno : 0);
}

mnsh_msg
helper_readlink (const mnsh_msg &req)
{
  mnsh_msg reply;
  reply.type = MNSH_RET_INTSTR;
  std::string buf (PATH_MAX, '\0');
  ssize_t n = readlink (request_name (req).c_str (), buf.data (), buf.size ());
  reply.int1 = (int) n;
  reply.int2 = n < 0 ? errno : 0;
  if (n > 0)
    reply.bytes.assign (buf.data (), n);
  return reply;
}

[[noreturn]] void
helper_main (int sock)
{
  using handler = mnsh_msg (*) (const mnsh_msg &);
  static const handler handlers[] = { nullptr, helper_setns, helper_open,
				      helper_unlink, helper_readlink };
  for (;;)
    {
      mnsh_msg req;
      if (mnsh_recv (sock, req) < 0)
	{
	  if (errno == EBADMSG)
	    continue;
	  _exit (0);
	}
      mnsh_msg reply;
      if (req.type > 0 && req.type < (int) (sizeof handlers / sizeof handlers[0]))
	reply = handlers[req.type] (req);
      else
	reply = ret_int (-1, EINVAL);
      int sent = mnsh_send (sock, reply);
      if (reply.fd >= 0)
	close (reply.fd);
      if (sent < 0)
	_exit (0);
    }
}

/* The server's side.  */

struct helper_state
{
  pid_t pid = -1;
  scoped_fd sock;
  // The mount namespace the helper is in.
  std::optional<ino_t> ns;
  bool failed = false;
};

helper_state &
helper ()
{
  static helper_state state;
  return state;
}

// Reports how the helper went; later requests fail.
void
helper_gone ()
{
  helper_state &h = helper ();
  h.failed = true;
  int status;
  pid_t ret = vesk::waitpid (h.pid, &status, WNOHANG);
  if (ret != h.pid)
    warning (_("mount namespace helper vanished?"));
  else if (WIFEXITED (status))
    warning (_("mount namespace helper exited with status %d"),
	     WEXITSTATUS (status));
  else if (WIFSIGNALED (status))
    warning (_("mount namespace helper killed by signal %d"),
	     WTERMSIG (status));
  else
    internal_error (__FILE__, __LINE__, _("unhandled status %d"), status);
  h.sock.reset ();
}

bool
start_helper ()
{
  helper_state &h = helper ();
  if (h.sock.valid ())
    return true;
  if (h.failed)
    return false;
  // Packets keep each message whole, so a reply is never read in pieces.
  int fds[2];
  if (vesk_socketpair_cloexec (AF_UNIX, SOCK_SEQPACKET, 0, fds) < 0)
    return false;
  scoped_fd ours (fds[0]), theirs (fds[1]);
  pid_t pid = fork ();
  if (pid < 0)
    return false;
  if (pid == 0)
    {
      // Hold nothing of the server's: a connection kept open here would
      // never show its end to the debugger.
      mark_fd_no_cloexec (theirs.get ());
      close_most_fds ();
      helper_main (theirs.get ());
    }
  if (mnsh_debug ())
    debug_prefixed_printf ("mnsh", nullptr,
			   "Started mount namespace helper process %d",
			   (int) pid);
  h.pid = pid;
  h.sock = std::move (ours);
  return true;
}

// Sends REQ and waits for the reply; false (errno set) when the helper
// cannot be reached.
bool
exchange (const mnsh_msg &req, mnsh_msg &reply)
{
  helper_state &h = helper ();
  log_msg ("send", req);
  if (mnsh_send (h.sock.get (), req) < 0)
    {
      int err = errno;
      helper_gone ();
      errno = err;
      return false;
    }
  if (mnsh_recv (h.sock.get (), reply) < 0)
    {
      int err = errno;
      if (err != EBADMSG)
	helper_gone ();
      errno = err;
      return false;
    }
  log_msg ("recv", reply);
  return true;
}

// Puts the helper into PID's mount namespace; false with errno set.
bool
enter_namespace (pid_t pid, ino_t ns)
{
  helper_state &h = helper ();
  if (h.ns.has_value () && *h.ns == ns)
    return true;
  scoped_fd fd = vesk_open_cloexec_scoped (ns_path (pid, LINUX_NS_MNT).c_str (),
					   O_RDONLY, 0);
  if (!fd.valid ())
    return false;
  mnsh_msg req, reply;
  req.type = MNSH_REQ_SETNS;
  req.int1 = CLONE_NEWNS;
  req.fd = fd.get ();
  if (!exchange (req, reply))
    return false;
  if (reply.type != MNSH_RET_INT)
    internal_error (__FILE__, __LINE__, _("unhandled error %d"), reply.type);
  if (reply.int1 < 0)
    {
      errno = reply.int2;
      return false;
    }
  h.ns = ns;
  return true;
}

// The helper to use for PID, ready in its namespace; false when the
// operation runs here (RUN_HERE) or failed (errno set).
bool
helper_for (pid_t pid, bool *run_here)
{
  *run_here = false;
  std::optional<ino_t> ours = own_ns_inode (LINUX_NS_MNT);
  std::optional<ino_t> theirs = pid == getpid () ? ours
				: ns_inode (pid, LINUX_NS_MNT);
  if (!ours.has_value () || !theirs.has_value () || *ours == *theirs)
    {
      *run_here = true;
      return false;
    }
  if (!start_helper ())
    return false;
  return enter_namespace (pid, *theirs);
}

mnsh_msg
name_request (int type, const char *filename, int int1 = 0, int int2 = 0)
{
  mnsh_msg req;
  req.type = type;
  req.int1 = int1;
  req.int2 = int2;
  req.bytes.assign (filename, strlen (filename) + 1);
  return req;
}

} // namespace

bool
linux_ns_same (pid_t pid, linux_ns_type type)
{
  std::optional<ino_t> ours = own_ns_inode (type);
  std::optional<ino_t> theirs = ns_inode (pid, type);
  return !ours.has_value () || !theirs.has_value () || *ours == *theirs;
}

namespace
{

// Runs REQ in PID's mount namespace; false when it must run here instead
// (RUN_HERE) or could not run (errno set).  A reply of another type than
// WANT is the helper breaking the protocol.
bool
run_in_namespace (pid_t pid, const mnsh_msg &req, int want, mnsh_msg &reply,
		  bool *run_here)
{
  if (!helper_for (pid, run_here))
    return false;
  if (req.bytes.size () > mnsh_max_bytes)
    {
      errno = ENAMETOOLONG;
      return false;
    }
  if (!exchange (req, reply))
    return false;
  if (reply.type != want)
    internal_error (__FILE__, __LINE__, _("unhandled error %d"), reply.type);
  return true;
}

} // namespace

int
linux_mntns_open_cloexec (pid_t pid, const char *filename, int flags,
			  mode_t mode)
{
  bool run_here;
  mnsh_msg reply;
  if (!run_in_namespace (pid, name_request (MNSH_REQ_OPEN, filename, flags,
					    (int) mode),
			 MNSH_RET_FD, reply, &run_here))
    return run_here ? vesk_open_cloexec (filename, flags, mode) : -1;
  if (reply.fd < 0)
    {
      errno = reply.int2;
      return -1;
    }
  return reply.fd;
}

int
linux_mntns_unlink (pid_t pid, const char *filename)
{
  bool run_here;
  mnsh_msg reply;
  if (!run_in_namespace (pid, name_request (MNSH_REQ_UNLINK, filename),
			 MNSH_RET_INT, reply, &run_here))
    return run_here ? unlink (filename) : -1;
  errno = reply.int2;
  return reply.int1;
}

ssize_t
linux_mntns_readlink (pid_t pid, const char *filename, char *buf,
		      size_t bufsiz)
{
  bool run_here;
  mnsh_msg reply;
  if (!run_in_namespace (pid, name_request (MNSH_REQ_READLINK, filename),
			 MNSH_RET_INTSTR, reply, &run_here))
    return run_here ? readlink (filename, buf, bufsiz) : -1;
  if (reply.int1 < 0)
    {
      errno = reply.int2;
      return -1;
    }
  size_t n = std::min (reply.bytes.size (), bufsiz);
  memcpy (buf, reply.bytes.data (), n);
  return (ssize_t) n;
}

} // namespace vesk
