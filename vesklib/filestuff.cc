// Close-on-exec opening and the descriptor list of started programs.
#include "vesklib/filestuff.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "vesklib/errors.h"

namespace {

// Descriptors that close_most_fds keeps.
std::vector<int> open_fds;

// Whether the kernel honours the close-on-exec flag given when a descriptor
// is created: 0 not yet known, positive yes, negative no (then the flag is
// set again with fcntl every time).
int cloexec_trust;

// The C library refused the "e" fopen mode letter once; stop asking.
bool fopen_e_rejected;

// Sets FD_CLOEXEC with fcntl until the kernel is known to honour the creation flag. The first
// successful look records whether the flag was already there: if it was, later calls return at
// once; if not, trust becomes negative and every later descriptor gets the flag set again.
void
mark_cloexec (int fd)
{
  if (cloexec_trust > 0)
    return;
  int old = fcntl (fd, F_GETFD, 0);
  // When F_GETFD fails, nothing changes and trust stays unknown for the next descriptor.
  if (old == -1)
    return;
  fcntl (fd, F_SETFD, old | FD_CLOEXEC);
  if (cloexec_trust == 0)
    cloexec_trust = (old & FD_CLOEXEC) != 0 ? 1 : -1;
}

// A whole decimal number that fits in an int, or -1.
int
parse_fd_name (const char *name)
{
  // A leading digit is required because strtol would accept spaces and signs; it also rejects the
  // "." and ".." entries.
  if (*name < '0' || *name > '9')
    return -1;
  errno = 0;
  char *end;
  long value = strtol (name, &end, 10);
  // errno catches overflow of long, *end catches trailing text ("12x"), and INT_MAX catches values
  // that fit a long but not an int.
  if (errno != 0 || *end != '\0' || value > INT_MAX)
    return -1;
  return value;
}

struct closedir_deleter
{
  void operator() (DIR *d) const { closedir (d); }
};

// Call ACTION on every open descriptor until it returns non-zero.
template <typename Action>
void
for_each_open_fd (Action action)
{
  std::unique_ptr<DIR, closedir_deleter> dir (opendir ("/proc/self/fd"));
  if (dir != nullptr)
    {
      // The directory's own descriptor shows up in the listing and is skipped, so the action never
      // sees a descriptor that closes with the scan.
      int own = dirfd (dir.get ());
      while (struct dirent *entry = readdir (dir.get ()))
	{
	  int fd = parse_fd_name (entry->d_name);
	  if (fd >= 0 && fd != own && action (fd) != 0)
	    return;
	}
      return;
    }

  // Without /proc, probe every number below the descriptor limit.
  long limit;
  struct rlimit rl;
  if (getrlimit (RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY)
    limit = rl.rlim_max;
  else
    limit = sysconf (_SC_OPEN_MAX);
  // Only numbers that fstat accepts are open descriptors, so the others are passed over.
  for (long fd = 0; fd < limit; fd++)
    {
      struct stat st;
      if (fstat (fd, &st) == 0 && action (fd) != 0)
	return;
    }
}

} // namespace

int
vesk_open_cloexec (const char *path, int flags, mode_t mode)
{
  int fd = open (path, flags | O_CLOEXEC, mode);
  if (fd >= 0)
    mark_cloexec (fd);
  return fd;
}

vesk_file_up
vesk_fopen_cloexec (const char *path, const char *mode)
{
  FILE *f = nullptr;
  if (!fopen_e_rejected)
    {
      // The "e" letter is tried first. On EINVAL the plain mode is retried, and success there
      // marks the letter as rejected so that later calls skip it. Other failures return null.
      std::string with_e = std::string (mode) + "e";
      f = fopen (path, with_e.c_str ());
      if (f == nullptr && errno == EINVAL)
	{
	  f = fopen (path, mode);
	  if (f != nullptr)
	    fopen_e_rejected = true;
	}
    }
  else
    f = fopen (path, mode);
  // Files opened without "e" still get the flag here.
  if (f != nullptr)
    mark_cloexec (fileno (f));
  return vesk_file_up (f);
}

int
vesk_socket_cloexec (int domain, int style, int protocol)
{
  int fd = socket (domain, style | SOCK_CLOEXEC, protocol);
  if (fd >= 0)
    mark_cloexec (fd);
  return fd;
}

int
vesk_socketpair_cloexec (int domain, int style, int protocol, int fds[2])
{
  int result = socketpair (domain, style | SOCK_CLOEXEC, protocol, fds);
  if (result != -1)
    {
      mark_cloexec (fds[0]);
      mark_cloexec (fds[1]);
    }
  return result;
}

int
vesk_pipe_cloexec (int fds[2])
{
  int result = pipe2 (fds, O_CLOEXEC);
  if (result != -1)
    {
      mark_cloexec (fds[0]);
      mark_cloexec (fds[1]);
    }
  return result;
}

void
notice_open_fds ()
{
  for_each_open_fd ([] (int fd) {
    open_fds.push_back (fd);
    return 0;
  });
}

void
mark_fd_no_cloexec (int fd)
{
  open_fds.push_back (fd);
}

void
unmark_fd_no_cloexec (int fd)
{
  // Every copy of FD is removed, and at least one must be present.
  auto it = std::remove (open_fds.begin (), open_fds.end (), fd);
  if (it == open_fds.end ())
    vesk_assert_not_reached ("fd not found in open_fds");
  open_fds.erase (it, open_fds.end ());
}

void
close_most_fds ()
{
  for_each_open_fd ([] (int fd) {
    // Repeated entries in open_fds only keep a descriptor open; they never close one twice.
    if (std::find (open_fds.begin (), open_fds.end (), fd) == open_fds.end ())
      close (fd);
    return 0;
  });
}

bool
is_regular_file (const char *name, int *error_out)
{
  struct stat st;
  if (stat (name, &st) != 0)
    {
      if (errno == ENOENT)
	{
	  *error_out = ENOENT;
	  return false;
	}
      // A stat failure other than ENOENT counts as a regular file, and *ERROR_OUT is left
      // untouched.
      return true;
    }
  if (S_ISREG (st.st_mode))
    return true;
  *error_out = S_ISDIR (st.st_mode) ? EISDIR : EINVAL;
  return false;
}

bool
mkdir_recursive (const char *dir)
{
  std::string path = dir;
  size_t pos = 0;
  for (;;)
    {
      // Runs of slashes are skipped, and each prefix is created in turn. For "/a//b" that is "/a",
      // then "/a//b". EEXIST is accepted for every component.
      pos = path.find_first_not_of ('/', pos);
      if (pos == std::string::npos)
	return true;
      size_t end = path.find ('/', pos);
      std::string prefix = path.substr (0, end);
      if (mkdir (prefix.c_str (), 0700) != 0 && errno != EEXIST)
	return false;
      if (end == std::string::npos)
	return true;
      pos = end;
    }
}
