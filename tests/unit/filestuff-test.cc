// Close-on-exec opening, descriptor lists and file-system helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vesklib/filestuff.h"

namespace {

// F_GETFD fails on a closed descriptor, so a closed descriptor counts as not marked.
bool
is_cloexec (int fd)
{
  int flags = fcntl (fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

bool
is_open (int fd)
{
  return fcntl (fd, F_GETFD) != -1;
}

// A fresh directory under the temporary directory, removed by the test's
// own cleanup of what it created.
std::string
scratch_dir ()
{
  // mkdtemp overwrites the six X characters in place, so the array ends up holding the created
  // path; a failure is reported but the template is still returned.
  char templ[] = "/tmp/vesk-filestuff-XXXXXX";
  EXPECT_NE (mkdtemp (templ), nullptr);
  return templ;
}

} // namespace

// Each creator marks its result: open, socket, both ends of a socketpair and of a pipe, and an
// fopen stream; a missing path gives -1 with ENOENT, or a null stream.
TEST(Cloexec, EveryKindOfDescriptorIsMarked)
{
  scoped_fd file = vesk_open_cloexec_scoped ("/proc/self/status", O_RDONLY, 0);
  ASSERT_TRUE (file.valid ());
  EXPECT_TRUE (is_cloexec (file.get ()));

  scoped_fd sock (vesk_socket_cloexec (AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE (sock.valid ());
  EXPECT_TRUE (is_cloexec (sock.get ()));

  int pair[2];
  ASSERT_EQ (vesk_socketpair_cloexec (AF_UNIX, SOCK_STREAM, 0, pair), 0);
  scoped_fd a (pair[0]), b (pair[1]);
  EXPECT_TRUE (is_cloexec (a.get ()) && is_cloexec (b.get ()));

  int pipe_fds[2];
  ASSERT_EQ (vesk_pipe_cloexec (pipe_fds), 0);
  scoped_fd r (pipe_fds[0]), w (pipe_fds[1]);
  EXPECT_TRUE (is_cloexec (r.get ()) && is_cloexec (w.get ()));

  vesk_file_up f = vesk_fopen_cloexec ("/proc/self/status", "r");
  ASSERT_NE (f, nullptr);
  EXPECT_TRUE (is_cloexec (fileno (f.get ())));

  EXPECT_EQ (vesk_open_cloexec ("/nonexistent/x", O_RDONLY, 0), -1);
  EXPECT_EQ (errno, ENOENT);
  EXPECT_EQ (vesk_fopen_cloexec ("/nonexistent/x", "r"), nullptr);
}

TEST(ScopedFd, ClosesOnceAndMovesOwnership)
{
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  // Only the read end is tracked; the write end is closed at once.
  close (fds[1]);
  int raw = fds[0];
  {
    scoped_fd outer;
    {
      scoped_fd inner (raw);
      // After the move, inner holds nothing, so its destruction leaves raw open; outer closes it
      // when its own scope ends.
      outer = std::move (inner);
      EXPECT_FALSE (inner.valid ());
    }
    EXPECT_TRUE (is_open (raw));
    EXPECT_EQ (outer.get (), raw);
  }
  EXPECT_FALSE (is_open (raw));

  ASSERT_EQ (pipe (fds), 0);
  close (fds[1]);
  scoped_fd kept (fds[0]);
  // release hands the descriptor back without closing it, which is why the test closes it itself.
  int released = kept.release ();
  EXPECT_FALSE (kept.valid ());
  EXPECT_TRUE (is_open (released));
  close (released);
}

TEST(OpenFds, CloseMostFdsKeepsListedOnes)
{
  // In a child, so that the descriptors of the test runner stay untouched.
  pid_t child = fork ();
  ASSERT_NE (child, -1);
  // The child records its open descriptors, then opens two more, marks both no-cloexec and unmarks
  // one; close_most_fds must keep the marked one and standard error and close the other, and the
  // outcome comes back as exit status 0 or 1. _exit skips the test runner's exit handlers.
  if (child == 0)
    {
      notice_open_fds ();
      int keep = vesk_open_cloexec ("/proc/self/status", O_RDONLY, 0);
      int drop = vesk_open_cloexec ("/proc/self/status", O_RDONLY, 0);
      mark_fd_no_cloexec (keep);
      mark_fd_no_cloexec (drop);
      unmark_fd_no_cloexec (drop);
      close_most_fds ();
      _exit (is_open (keep) && !is_open (drop) && is_open (2) ? 0 : 1);
    }
  int status;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

TEST(OpenFdsDeath, UnmarkingAnUnknownDescriptorIsAnInternalError)
{
  // A descriptor that was never marked is an internal error that names the function and exits with
  // status 1.
  EXPECT_EXIT (unmark_fd_no_cloexec (12345), testing::ExitedWithCode (1),
	       "void unmark_fd_no_cloexec\\(int\\): fd not found in open_fds");
}

// err receives the reason: a directory gives EISDIR, a device EINVAL, a missing path ENOENT.
TEST(Files, IsRegularFile)
{
  int err = 0;
  EXPECT_TRUE (is_regular_file ("/proc/self/status", &err));
  EXPECT_FALSE (is_regular_file ("/", &err));
  EXPECT_EQ (err, EISDIR);
  EXPECT_FALSE (is_regular_file ("/dev/null", &err));
  EXPECT_EQ (err, EINVAL);
  EXPECT_FALSE (is_regular_file ("/nonexistent/x", &err));
  EXPECT_EQ (err, ENOENT);
}

TEST(Files, MkdirRecursive)
{
  std::string base = scratch_dir ();
  // The leading extra slash, doubled slashes and trailing slash must all be tolerated; since base
  // begins with a slash, the path starts with two.
  std::string messy = "/" + base + "//x///y/";
  EXPECT_TRUE (mkdir_recursive (messy.c_str ()));
  struct stat st;
  ASSERT_EQ (stat ((base + "/x/y").c_str (), &st), 0);
  EXPECT_TRUE (S_ISDIR (st.st_mode));
  EXPECT_EQ (st.st_mode & 0777, 0700u);
  // An existing tree succeeds again.
  EXPECT_TRUE (mkdir_recursive (messy.c_str ()));
  // A component that is a file cannot become a directory.
  std::string file = base + "/f";
  // Makes an empty regular file, closing the descriptor open returns.
  close (open (file.c_str (), O_CREAT | O_WRONLY, 0600));
  EXPECT_FALSE (mkdir_recursive ((file + "/z").c_str ()));

  // Cleanup runs from the innermost entry outwards, because rmdir removes only empty directories.
  unlink (file.c_str ());
  rmdir ((base + "/x/y").c_str ());
  rmdir ((base + "/x").c_str ());
  rmdir (base.c_str ());
}
