// File access inside another process's mount namespace.  A debugged
// process may see a different file tree (a container, an app sandbox); the
// host file operations name files as that process sees them.  When its
// mount namespace is the server's own the operations run directly;
// otherwise a helper process, forked once, enters the namespace with setns
// and runs them there, talking to the server over a socket pair.
#ifndef NAT_LINUX_NAMESPACES_H
#define NAT_LINUX_NAMESPACES_H

#include <sys/types.h>

namespace vesk
{

enum linux_ns_type : int
{
  LINUX_NS_IPC,
  LINUX_NS_MNT,
  LINUX_NS_NET,
  LINUX_NS_PID,
  LINUX_NS_USER,
  LINUX_NS_UTS,
  NUM_LINUX_NS_TYPES,
};

// Whether PID is in the server's namespace of TYPE (also when either
// cannot be examined: then nothing better can be done than to act here).
bool linux_ns_same (pid_t pid, linux_ns_type type);

// open (close-on-exec), unlink and readlink as PID sees the file system.
// Results and errno as the plain calls give them.
int linux_mntns_open_cloexec (pid_t pid, const char *filename, int flags,
			      mode_t mode);
int linux_mntns_unlink (pid_t pid, const char *filename);
ssize_t linux_mntns_readlink (pid_t pid, const char *filename, char *buf,
			      size_t bufsiz);

} // namespace vesk

#endif
