// A process with a file system view of its own, for the host file I/O
// tests: it unshares its mount namespace, mounts a tmpfs on DIR holding
// DIR/secret (CONTENT) and DIR/link (pointing at "link-text"), prints
// "mntns-peer ready pid PID" and waits until it is killed or its standard
// input ends.  Needs root (the VM runs tests as root).
//
//   mntns-peer DIR CONTENT
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

int
main (int argc, char **argv)
{
  if (argc != 3)
    {
      fprintf (stderr, "usage: mntns-peer DIR CONTENT\n");
      return 2;
    }
  std::string dir = argv[1];
  if (unshare (CLONE_NEWNS) != 0)
    {
      perror ("mntns-peer: unshare");
      return 1;
    }
  // Mounts made from here on stay in this namespace.
  if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
      || mount ("tmpfs", dir.c_str (), "tmpfs", 0, "size=1m") != 0)
    {
      perror ("mntns-peer: mount");
      return 1;
    }
  std::ofstream (dir + "/secret") << argv[2];
  if (symlink ("link-text", (dir + "/link").c_str ()) != 0)
    {
      perror ("mntns-peer: symlink");
      return 1;
    }
  printf ("mntns-peer ready pid %d\n", (int) getpid ());
  fflush (stdout);
  char c;
  while (read (0, &c, 1) > 0)
    ;
  return 0;
}
