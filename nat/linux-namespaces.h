// Files as another process sees them.  A process may live in its own mount
// namespace (a container, an Android app with its own view of /data), so a
// path the debugger names for it can mean a different file, or none, in the
// server's view.  The Linux target's multifs operations call the three
// linux_mntns_* functions below; the host file I/O packets reach them
// through the target after the debugger's "vFile:setfs:".
//
// A process that shares the server's mount namespace is served directly.
// For any other one a helper process, forked once and kept for the rest of
// the server's run, enters the namespace with setns and makes the call
// there; the two talk over a socket pair, and an opened descriptor comes
// back as SCM_RIGHTS.  The server itself never changes namespace: setns of
// a mount namespace is refused to a multi-threaded process and would change
// every later path lookup of the server.  Should the helper die, a warning
// says how, and every later call for another namespace fails with ECHILD.
#ifndef NAT_LINUX_NAMESPACES_H
#define NAT_LINUX_NAMESPACES_H

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace vesk
{

// The namespace kinds under /proc/PID/ns.
enum linux_ns_type
{
  LINUX_NS_IPC,
  LINUX_NS_MNT,
  LINUX_NS_NET,
  LINUX_NS_PID,
  LINUX_NS_USER,
  LINUX_NS_UTS,

  NUM_LINUX_NS_TYPES
};

// "/proc/PID/ns/NAME" for namespace kind TYPE of PID (PID > 0).
std::string linux_ns_path (pid_t pid, linux_ns_type type);

// Whether PID shares the server's namespace of kind TYPE.  Unknown for PID
// (gone, say) counts as not shared, so that the caller goes the careful
// way, through the helper, and gets the real error from there.  A server
// that cannot see its own namespace (a kernel without namespaces) counts
// every process as sharing it.
bool linux_ns_same (pid_t pid, linux_ns_type type);

// open (FILENAME, FLAGS | O_CLOEXEC, MODE) in the mount namespace of PID.
// The descriptor belongs to the server, like any it opened itself.
// Returns it, or -1 with errno set, as open does.
int linux_mntns_open_cloexec (pid_t pid, const char *filename, int flags,
			      mode_t mode);

// unlink (FILENAME) in the mount namespace of PID: 0, or -1 with errno.
int linux_mntns_unlink (pid_t pid, const char *filename);

// readlink (FILENAME, BUF, BUFSIZ) in the mount namespace of PID: the
// number of bytes placed in BUF (not NUL-terminated, at most BUFSIZ), or -1
// with errno.
ssize_t linux_mntns_readlink (pid_t pid, const char *filename, char *buf,
			      size_t bufsiz);

} // namespace vesk

#endif
