// Files in another process's mount namespace, inside the VM (as root):
// children unshare their mount namespace and mount a tmpfs that only they
// see, holding a file and a link; the server-side functions open, read,
// create, unlink and follow them by the child's pid, through the helper
// process, and never touch the test's own view.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nat/linux-namespaces.h"
#include "nat/linux-ptrace.h"
#include "scratch-dir.h"
#include "vesklib/scoped-fd.h"

using namespace vesk;

namespace
{

// A child in a mount namespace of its own, with a tmpfs on DIR that holds
// DIR/secret (CONTENT) and DIR/link (pointing at "link-text").  It lives
// until the object is destroyed or its release pipe closes.
class namespace_child
{
public:
  namespace_child (const std::string &dir, const std::string &content)
  {
    int ready[2], release[2];
    if (pipe (ready) != 0 || pipe (release) != 0)
      return;
    m_pid = fork ();
    if (m_pid == 0)
      {
	close (ready[0]);
	close (release[1]);
	_exit (serve (dir, content, ready[1], release[0]));
      }
    close (ready[1]);
    close (release[0]);
    m_release.reset (release[1]);
    char c;
    m_ready = read (ready[0], &c, 1) == 1;
    close (ready[0]);
  }

  // Killed rather than released: a stray copy of the pipe (in the helper,
  // say) must not keep the test waiting.
  ~namespace_child ()
  {
    if (m_pid > 0)
      {
	kill (m_pid, SIGKILL);
	waitpid (m_pid, nullptr, 0);
      }
  }

  namespace_child (const namespace_child &) = delete;
  namespace_child &operator= (const namespace_child &) = delete;

  pid_t pid () const { return m_pid; }
  bool ready () const { return m_ready; }

private:
  static int serve (const std::string &dir, const std::string &content,
		    int ready, int release)
  {
    if (unshare (CLONE_NEWNS) != 0)
      return 10;
    // Mounts made from here on stay in this namespace.
    if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 11;
    if (mount ("tmpfs", dir.c_str (), "tmpfs", 0, "size=1m") != 0)
      return 12;
    std::ofstream (dir + "/secret") << content;
    if (symlink ("link-text", (dir + "/link").c_str ()) != 0)
      return 13;
    if (write (ready, "r", 1) != 1)
      return 14;
    char c;
    // Until the test closes its end.
    while (read (release, &c, 1) > 0)
      ;
    return 0;
  }

  pid_t m_pid = -1;
  bool m_ready = false;
  scoped_fd m_release;
};

std::string
read_all (int fd)
{
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read (fd, buf, sizeof buf)) > 0)
    out.append (buf, n);
  return out;
}

// What PID sees in NAME, read through its namespace; "<errno text>" when
// the open fails.
std::string
contents_in (pid_t pid, const std::string &name)
{
  scoped_fd fd (linux_mntns_open_cloexec (pid, name.c_str (), O_RDONLY, 0));
  if (!fd.valid ())
    return std::string ("<") + strerror (errno) + ">";
  return read_all (fd.get ());
}

class MountNamespace : public testing::Test
{
protected:
  void SetUp () override { ASSERT_FALSE (m_scratch.path ().empty ()); }

  std::string file (const char *name) const { return m_scratch.file (name); }

  scratch_dir m_scratch { "vesk-mntns" };
  const std::string &m_dir = m_scratch.path ();
};

} // namespace

TEST_F(MountNamespace, PathsAndOwnNamespace)
{
  EXPECT_EQ (linux_ns_path (123, LINUX_NS_MNT), "/proc/123/ns/mnt");
  EXPECT_EQ (linux_ns_path (7, LINUX_NS_UTS), "/proc/7/ns/uts");
  EXPECT_TRUE (linux_ns_same (getpid (), LINUX_NS_MNT));
  EXPECT_TRUE (linux_ns_same (getppid (), LINUX_NS_MNT));
}

TEST_F(MountNamespace, FilesOnlyTheChildSees)
{
  namespace_child child (m_dir, "only in there");
  ASSERT_TRUE (child.ready ()) << "the child could not set up its namespace";
  pid_t pid = child.pid ();

  EXPECT_FALSE (linux_ns_same (pid, LINUX_NS_MNT));
  EXPECT_TRUE (linux_ns_same (pid, LINUX_NS_NET));
  EXPECT_EQ (access (file ("secret").c_str (), F_OK), -1) << "visible outside";

  scoped_fd fd (linux_mntns_open_cloexec (pid, file ("secret").c_str (),
					  O_RDONLY, 0));
  ASSERT_TRUE (fd.valid ()) << strerror (errno);
  EXPECT_EQ (read_all (fd.get ()), "only in there");
  EXPECT_NE (fcntl (fd.get (), F_GETFD) & FD_CLOEXEC, 0);

  char buf[64];
  ssize_t len = linux_mntns_readlink (pid, file ("link").c_str (), buf, sizeof buf);
  EXPECT_EQ (std::string (buf, len > 0 ? len : 0), "link-text");
  // Cut to the buffer, as readlink does.
  EXPECT_EQ (linux_mntns_readlink (pid, file ("link").c_str (), buf, 4), 4);
  EXPECT_EQ (std::string (buf, 4), "link");

  // A file made in there, with the flags and mode asked for.
  scoped_fd made (linux_mntns_open_cloexec (pid, file ("made").c_str (),
					    O_WRONLY | O_CREAT | O_EXCL, 0640));
  ASSERT_TRUE (made.valid ()) << strerror (errno);
  ASSERT_EQ (write (made.get (), "made", 4), 4);
  struct stat st;
  ASSERT_EQ (fstat (made.get (), &st), 0);
  EXPECT_EQ (st.st_mode & 0777, 0640u);
  EXPECT_EQ (contents_in (pid, file ("made")), "made");
  EXPECT_EQ (access (file ("made").c_str (), F_OK), -1) << "made outside";
  EXPECT_EQ (linux_mntns_open_cloexec (pid, file ("made").c_str (),
				       O_WRONLY | O_CREAT | O_EXCL, 0640), -1);
  EXPECT_EQ (errno, EEXIST);

  EXPECT_EQ (linux_mntns_unlink (pid, file ("secret").c_str ()), 0);
  EXPECT_EQ (contents_in (pid, file ("secret")), "<" + std::string (strerror (ENOENT)) + ">");
  EXPECT_EQ (linux_mntns_unlink (pid, file ("secret").c_str ()), -1);
  EXPECT_EQ (errno, ENOENT);
  EXPECT_EQ (linux_mntns_readlink (pid, file ("secret").c_str (), buf, sizeof buf), -1);
  EXPECT_EQ (errno, ENOENT);

  // The test's own view is served directly, and is the test's.
  EXPECT_EQ (contents_in (getpid (), m_dir + "/secret"),
	     "<" + std::string (strerror (ENOENT)) + ">");
}

// The helper moves between namespaces as the requests ask: two children
// with different files under the same name, read in turn.
TEST_F(MountNamespace, TwoNamespacesInTurn)
{
  namespace_child first (m_dir, "first");
  namespace_child second (m_dir, "second");
  ASSERT_TRUE (first.ready () && second.ready ());
  for (int round = 0; round < 2; round++)
    {
      EXPECT_EQ (contents_in (first.pid (), file ("secret")), "first") << round;
      EXPECT_EQ (contents_in (second.pid (), file ("secret")), "second") << round;
    }
  // And back to the server's own namespace through the helper's state.
  std::ofstream (file ("mine")) << "mine";
  EXPECT_EQ (contents_in (getpid (), file ("mine")), "mine");
  EXPECT_EQ (contents_in (first.pid (), file ("mine")),
	     "<" + std::string (strerror (ENOENT)) + ">");
  unlink (file ("mine").c_str ());
}

TEST_F(MountNamespace, ProcessThatIsGone)
{
  pid_t pid = fork ();
  if (pid == 0)
    _exit (0);
  ASSERT_EQ (waitpid (pid, nullptr, 0), pid);
  EXPECT_EQ (linux_mntns_open_cloexec (pid, "/", O_RDONLY, 0), -1);
  EXPECT_EQ (errno, ENOENT);
  EXPECT_EQ (linux_mntns_unlink (pid, "/nothing"), -1);
}

TEST_F(MountNamespace, OverlongNameIsRefusedBeforeTheHelper)
{
  namespace_child child (m_dir, "x");
  ASSERT_TRUE (child.ready ());
  std::string name (5000, 'n');
  EXPECT_EQ (linux_mntns_unlink (child.pid (), name.c_str ()), -1);
  EXPECT_EQ (errno, ENAMETOOLONG);
}

namespace
{

// The helper: this process's children other than CHILD.
std::vector<pid_t>
helpers_besides (pid_t child)
{
  std::ifstream in ("/proc/self/task/" + std::to_string (getpid ()) + "/children");
  std::vector<pid_t> out;
  pid_t pid;
  while (in >> pid)
    if (pid != child)
      out.push_back (pid);
  return out;
}

// Run in a fresh process (a death test): holds no descriptor of ours, and
// once killed, requests fail and the server is told how it ended.
[[noreturn]] void
helper_lifecycle (const std::string &dir)
{
  static const int debug_on = 1;
  set_nat_debug_switch (&debug_on);
  namespace_child child (dir, "x");
  // Made after the child, which would hold a copy, and before the helper.
  int probe[2];
  if (!child.ready () || pipe (probe) != 0)
    _exit (20);
  if (contents_in (child.pid (), dir + "/secret") != "x")
    _exit (21);
  std::vector<pid_t> helpers = helpers_besides (child.pid ());
  if (helpers.size () != 1)
    _exit (22);
  // The helper holds no copy of the pipe's writing end: closing ours ends
  // the pipe at once.
  close (probe[1]);
  pollfd p = { probe[0], POLLIN, 0 };
  char c;
  if (poll (&p, 1, 5000) != 1 || read (probe[0], &c, 1) != 0)
    _exit (23);

  kill (helpers[0], SIGKILL);
  if (contents_in (child.pid (), dir + "/secret") != "<" + std::string (strerror (ECHILD)) + ">")
    _exit (24);
  // Later requests fail too: the helper is not started again.
  if (linux_mntns_unlink (child.pid (), (dir + "/secret").c_str ()) != -1 || errno != ECHILD)
    _exit (25);
  // The server's own view needs no helper.
  if (contents_in (getpid (), "/proc/self/comm").empty ())
    _exit (26);
  _exit (0);
}

} // namespace

TEST_F(MountNamespace, HelperHoldsNothingAndItsDeathIsReported)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  EXPECT_EXIT (helper_lifecycle (m_dir), testing::ExitedWithCode (0),
	       "Started mount namespace helper process [0-9]+\n"
	       ".*mnsh: send: SETNS.*mnsh: recv: RET_FD"
	       ".*veskstub: mount namespace helper killed by signal 9\n");
}
