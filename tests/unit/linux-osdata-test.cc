// The operating-system tables built from a small fixture tree laid out as
// /proc: rows, escaping, vanished processes, malformed lines, and the
// snapshot windows the target serves them through.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "nat/linux-osdata.h"
#include "scratch-dir.h"

namespace
{

namespace fs = std::filesystem;

// A stat line whose processor field (the 37th after the command) is CORE.
std::string
stat_line (long pid, const std::string &comm, int core)
{
  // The state letter S counts as the first field after the command. The loop adds fields 2 to 36
  // as zeros, so CORE lands in field 37. For pid 7 and comm "a" the line reads "7 (a) S 0 … 0 CORE
  // 0 0 0".
  std::string line = std::to_string (pid) + " (" + comm + ") S";
  for (int i = 1; i < 36; i++)
    line += " 0";
  // Three more fields follow CORE, so the processor field is not the last one on the line.
  return line + " " + std::to_string (core) + " 0 0 0\n";
}

// Writes files and links under a scratch directory laid out as /proc. Its root() is passed as the
// proc root to the functions under test.
class proc_fixture
{
public:
  proc_fixture () : m_dir ("osdata") {}

  const std::string &root () const { return m_dir.path (); }

  void file (const std::string &name, const std::string &text) const
  {
    // Parent directories are created first, so nested names such as "99/stat" or "10/fd/7" can be
    // written into an empty tree.
    fs::path p = fs::path (root ()) / name;
    fs::create_directories (p.parent_path ());
    // Binary mode writes the string byte for byte, including the embedded NULs that the command
    // lines below are built with.
    std::ofstream (p, std::ios::binary) << text;
  }

  // A process with one thread (its pid) on CORE.
  void process (long pid, const std::string &comm, const std::string &cmdline,
		int core = 0) const
  {
    std::string dir = std::to_string (pid);
    // The process stat, its command line and the stat of one task whose tid equals the pid; a tree
    // without the task file looks like a process with no threads.
    file (dir + "/stat", stat_line (pid, comm, core));
    file (dir + "/cmdline", cmdline);
    file (dir + "/task/" + dir + "/stat", stat_line (pid, comm, core));
  }

  void link (const std::string &name, const std::string &target) const
  {
    fs::path p = fs::path (root ()) / name;
    fs::create_directories (p.parent_path ());
    // A symlink may point at a path that does not exist, so the fd targets below are plain text
    // and never opened.
    fs::create_symlink (target, p);
  }

private:
  scratch_dir m_dir;
};

std::string
table (const proc_fixture &f, const char *name)
{
  // A missing table fails the test but not at once; the empty fallback lets the remaining checks
  // report what else is wrong.
  std::optional<std::string> doc = vesk::linux_osdata_table (name, f.root ());
  EXPECT_TRUE (doc.has_value ()) << name;
  return doc.value_or ("");
}

std::string
col (const char *name, const std::string &value)
{
  // The value is inserted as given, so callers pass text that is already XML-escaped.
  return std::string ("<column name=\"") + name + "\">" + value + "</column>";
}

size_t
count_of (const std::string &text, const std::string &what)
{
  size_t n = 0;
  // The search restarts one character after each match, so overlapping matches are counted too.
  for (size_t at = text.find (what); at != std::string::npos;
       at = text.find (what, at + 1))
    n++;
  return n;
}

TEST (LinuxOsdata, ProcessRows)
{
  proc_fixture f;
  // The explicit length of 15 keeps both NULs ("/sbin/init" is 10, "\0--x\0" is 5). Each NUL
  // becomes a space, which is why the expected command ends in a space.
  f.process (1, "init", std::string ("/sbin/init\0--x\0", 15));
  // A kernel thread has an empty command line.
  f.process (42, "kworker/0:1", "");
  // Length 14 is "a<b&c" (5), NUL, "--x=\"q\"" (7) and NUL. The row must show <, & and " escaped.
  f.process (77, "a<b&c", std::string ("a<b&c\0--x=\"q\"\0", 14));
  // A command holding spaces and parentheses.
  f.process (80, "x) (y", std::string ("x\0", 2));
  // Gone while the table is built: the stat file is left, the rest is not.
  f.file ("99/stat", stat_line (99, "gone", 0));
  // "self" is not a number, so it is not listed even though its stat file names pid 5.
  f.file ("self/stat", stat_line (5, "notapid", 0));

  std::string doc = table (f, "processes");
  struct
  {
    long pid;
    const char *command;
  } rows[] = {
    { 1, "/sbin/init --x " },
    { 42, "[kworker/0:1]" },
    { 77, "a&lt;b&amp;c --x=&quot;q&quot; " },
    { 80, "x " },
  };
  for (auto &r : rows)
    {
      std::string pid = col ("pid", std::to_string (r.pid));
      // The pid column ends in its closing tag, so pid 1 cannot match inside pid 10 or 100.
      size_t at = doc.find (pid);
      ASSERT_NE (at, std::string::npos) << r.pid << "\n" << doc;
      // The row runs from the pid column to the end of its item, so the command and cores checks
      // cannot pick up another process's columns.
      size_t end = doc.find ("</item>", at);
      std::string row = doc.substr (at, end - at);
      EXPECT_NE (row.find (col ("command", r.command)), std::string::npos) << row;
      EXPECT_NE (row.find (col ("cores", "0")), std::string::npos) << row;
    }
  // Exactly four rows: pid 99, with only a stat file, and "self" are both left out.
  EXPECT_EQ (count_of (doc, "<item>"), std::size (rows)) << doc;
  // An rfind anchored at 0 tests that the document starts with this header.
  EXPECT_EQ (doc.rfind ("<osdata type=\"processes\">\n", 0), 0u);
  EXPECT_TRUE (doc.ends_with ("</osdata>\n"));

  std::string threads = table (f, "threads");
  // The threads table takes its command from the stat name, not the command line, in the order
  // pid, command, tid, core.
  EXPECT_NE (threads.find (col ("pid", "80") + col ("command", "x) (y")
			   + col ("tid", "80") + col ("core", "0")),
	     std::string::npos) << threads;
  EXPECT_NE (threads.find (col ("command", "a&lt;b&amp;c")), std::string::npos);
}

TEST (LinuxOsdata, CoreOfThread)
{
  proc_fixture f;
  struct
  {
    const char *comm;
    int core;
  } cases[] = { { "plain", 3 }, { "a ) b", 1 }, { "((", 0 } };
  long pid = 100;
  for (auto &c : cases)
    {
      f.process (pid, c.comm, "x", c.core);
      // The pid is passed twice, as process and thread, since process() writes the task entry
      // under the pid.
      EXPECT_EQ (vesk::linux_common_core_of_thread (pid, pid, f.root ()), c.core)
	<< c.comm;
      pid++;
    }
  // Pid 555 has no files at all, and pid 556 has a stat line too short to reach the processor
  // field; both give -1.
  EXPECT_EQ (vesk::linux_common_core_of_thread (555, 555, f.root ()), -1);
  f.file ("556/task/556/stat", "556 (short) S 1 2\n");
  EXPECT_EQ (vesk::linux_common_core_of_thread (556, 556, f.root ()), -1);
}

TEST (LinuxOsdata, FileRows)
{
  proc_fixture f;
  f.process (10, "cat", "cat");
  f.link ("10/fd/0", "/dev/null");
  // The target holds ', ", & and < >; the name column must show all five escaped, including
  // &apos;.
  f.link ("10/fd/3", "/tmp/it's \"quoted\" & <odd>");
  // Not a link: its number stands in for the name.
  f.file ("10/fd/7", "");
  // Only the fd entries of process 10 become rows; each row repeats the pid and command of its
  // process.
  std::string doc = table (f, "files");
  const char *fds[][2] = {
    { "0", "/dev/null" },
    { "3", "/tmp/it&apos;s &quot;quoted&quot; &amp; &lt;odd&gt;" },
    { "7", "7" },
  };
  for (auto &fd : fds)
    EXPECT_NE (doc.find (col ("pid", "10") + col ("command", "cat")
			 + col ("file descriptor", fd[0]) + col ("name", fd[1])),
	       std::string::npos) << fd[0] << "\n" << doc;
  EXPECT_EQ (count_of (doc, "<item>"), std::size (fds));
}

TEST (LinuxOsdata, CpuItems)
{
  proc_fixture f;
  f.file ("cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n\n"
		     "processor\t: 1\nFeatures\t: fp asimd <x>\n\n");
  std::string doc = table (f, "cpus");
  // The whole document is compared. Each blank-line-separated block becomes one item and each
  // "key\t: value" line becomes a column named by the key. The value keeps the space after the
  // colon. The trailing blank line adds no empty item, and no newline is placed between items.
  EXPECT_EQ (doc, "<osdata type=\"cpus\">\n<item>"
		  + col ("processor", " 0") + col ("BogoMIPS", " 50.00")
		  + "</item><item>" + col ("processor", " 1")
		  + col ("Features", " fp asimd &lt;x&gt;")
		  + "</item></osdata>\n");
}

TEST (LinuxOsdata, ModuleRows)
{
  proc_fixture f;
  // "short 12 0" has too few fields and is dropped. The address column loses its 0x prefix.
  f.file ("modules", "ext4 1024 2 jbd2,mbcache, Live 0xffff800008000000\n"
		     "short 12 0\n"
		     "loop 40 0 - Live 0x0000000000000000\n");
  std::string doc = table (f, "modules");
  EXPECT_NE (doc.find (col ("name", "ext4") + col ("size", "1024")
		       + col ("num uses", "2")
		       + col ("dependencies", "jbd2,mbcache,")
		       + col ("status", "Live")
		       + col ("address", "ffff800008000000")),
	     std::string::npos) << doc;
  EXPECT_NE (doc.find (col ("name", "loop")), std::string::npos);
  // Only ext4 and loop remain.
  EXPECT_EQ (count_of (doc, "<item>"), 2u) << doc;
}

TEST (LinuxOsdata, IpcRows)
{
  proc_fixture f;
  // Pids 300 and 301 exist so that the IPC tables can turn the last sender, receiver and creator
  // pids into command names.
  f.process (300, "sender", "s");
  f.process (301, "receiver", "r");
  f.file ("sysvipc/msg",
	  "       key      msqid perms      cbytes       qnum lspid lrpid   uid"
	  "   gid  cuid  cgid      stime      rtime      ctime\n"
	  "         0          5   620           5          1   300   301     0"
	  "     0     0     0          0          0          0\n"
	  "         1          6   620\n");
  f.file ("sysvipc/sem",
	  "       key      semid perms      nsems   uid   gid  cuid  cgid      "
	  "otime      ctime\n"
	  "         0          2   640          3     0     0     0     0     "
	  "     0          0\n");
  f.file ("sysvipc/shm",
	  "       key      shmid perms                  size  cpid  lpid nattch"
	  "   uid   gid  cuid  cgid      atime      dtime      ctime"
	  "                   rss                  swap\n"
	  "         0          9  1600            5368709120   300   301      1"
	  "     0     0     0     0          0          0          0"
	  "                  4096                     0\n");
  std::string msg = table (f, "msg");
  EXPECT_NE (msg.find (col ("key", "0") + col ("msqid", "5")
		       + col ("permissions", "620")
		       + col ("num used bytes", "5") + col ("num messages", "1")
		       + col ("last msgsnd() command", "sender")
		       + col ("last msgrcv() command", "receiver")),
	     std::string::npos) << msg;
  EXPECT_EQ (count_of (msg, "<item>"), 1u) << msg;
  // A zero msgctl time shows as an empty column.
  EXPECT_NE (msg.find (col ("last msgctl() time", "")), std::string::npos);

  std::string sem = table (f, "semaphores");
  EXPECT_NE (sem.find (col ("key", "0") + col ("semid", "2")
		       + col ("permissions", "640")
		       + col ("num semaphores", "3")),
	     std::string::npos) << sem;
  EXPECT_EQ (count_of (sem, "<item>"), 1u);

  // A segment over 4 GiB keeps its size.
  std::string shm = table (f, "shm");
  EXPECT_NE (shm.find (col ("key", "0") + col ("shmid", "9")
		       + col ("permissions", "1600")
		       + col ("size", "5368709120")
		       + col ("creator command", "sender")
		       + col ("last op. command", "receiver")
		       + col ("num attached", "1")),
	     std::string::npos) << shm;
  // The document type is "shared memory" although the table is requested as "shm".
  EXPECT_EQ (shm.rfind ("<osdata type=\"shared memory\">\n", 0), 0u);
}

TEST (LinuxOsdata, SocketRows)
{
  proc_fixture f;
  const char *header = "  sl  local_address rem_address   st tx_queue rx_queue tr "
		       "tm->when retrnsmt   uid  timeout inode\n";
  f.file ("net/tcp", std::string (header)
	  + "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
	    "00000000     0        0 1234 1 0000000000000000 100 0 0 10 0\n"
	  + "   1: 0100007F:0016 0200007F:A0B1 01 00000000:00000000 00:00000000 "
	    "00000000     0        0 1235 1 0000000000000000 20 4 30 10 -1\n"
	  + "   2: garbage\n");
  f.file ("net/udp", std::string (header)
	  + "  10: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 "
	    "00000000     0        0 1236 2 0000000000000000 0\n");
  // Each of the four 32-bit words is in host order, so the word 01000000 at the end makes ::1.
  f.file ("net/tcp6", std::string (header)
	  + "   0: 00000000000000000000000001000000:0050 "
	    "00000000000000000000000000000000:0000 0A 00000000:00000000 "
	    "00:00000000 00000000     0        0 1237 1 0000000000000000 100 0 0 "
	    "10 0\n");
  std::string doc = table (f, "sockets");
  struct
  {
    const char *local, *lport, *remote, *rport, *state, *family, *protocol;
  } rows[] = {
    { "127.0.0.1", "8080", "0.0.0.0", "0", "LISTEN", "INET", "STREAM" },
    { "127.0.0.1", "22", "127.0.0.2", "41137", "ESTABLISHED", "INET", "STREAM" },
    { "0.0.0.0", "53", "0.0.0.0", "0", "CLOSE", "INET", "DGRAM" },
    { "::1", "80", "::", "0", "LISTEN", "INET6", "STREAM" },
  };
  for (auto &r : rows)
    {
      std::string start = col ("local address", r.local) + col ("local port", r.lport)
			  + col ("remote address", r.remote)
			  + col ("remote port", r.rport) + col ("state", r.state);
      size_t at = doc.find (start);
      ASSERT_NE (at, std::string::npos) << r.lport << "\n" << doc;
      std::string row = doc.substr (at, doc.find ("</item>", at) - at);
      EXPECT_NE (row.find (col ("family", r.family) + col ("protocol", r.protocol)),
		 std::string::npos) << row;
    }
  // Four rows: the garbage line adds nothing.
  EXPECT_EQ (count_of (doc, "<item>"), std::size (rows)) << doc;
  EXPECT_EQ (doc.rfind ("<osdata type=\"I sockets\">\n", 0), 0u);
}

TEST (LinuxOsdata, TypesAndUnknownNames)
{
  proc_fixture f;
  std::string types = table (f, "types");
  // An empty name is answered with the list of types.
  EXPECT_EQ (table (f, ""), types);
  EXPECT_EQ (count_of (types, "<item>"), 10u);
  for (const char *name : { "cpus", "files", "modules", "msg", "processes",
			    "procgroups", "semaphores", "shm", "sockets",
			    "threads" })
    {
      EXPECT_NE (types.find (col ("Type", name)), std::string::npos) << name;
      EXPECT_TRUE (vesk::linux_osdata_table (name, f.root ()).has_value ());
    }
  EXPECT_NE (types.find (col ("Type", "shm")
			 + col ("Description",
				"Listing of all shared-memory regions")
			 + col ("Title", "Shared-memory regions")),
	     std::string::npos);
  // Names must match exactly: singular, capitalised and space-padded forms are unknown.
  for (const char *name : { "nosuch", "type", "Processes", "types " })
    EXPECT_FALSE (vesk::linux_osdata_table (name, f.root ()).has_value ()) << name;
  // Tables whose files are missing are still whole documents.
  EXPECT_EQ (table (f, "modules"), "<osdata type=\"modules\">\n</osdata>\n");
}

// Reads the whole table NAME in pieces of PIECE bytes.
std::string
read_in_pieces (vesk::osdata_reader &reader, const char *name, int piece)
{
  std::string text;
  std::vector<vesk_byte> buf (piece);
  for (;;)
    {
      // The offset is what has been read so far, so each call continues the previous one. A return
      // of 0 ends the table.
      int n = reader.read (name, buf.data (), text.size (), piece);
      if (n == 0)
	return text;
      text.append (reinterpret_cast<char *> (buf.data ()), n);
    }
}

TEST (LinuxOsdata, ReaderWindows)
{
  proc_fixture f;
  // Twenty processes make the table longer than 300 bytes, so pieces of 1 and 100 need many reads.
  for (long pid = 1; pid <= 20; pid++)
    f.process (pid, "p" + std::to_string (pid), "cmd");
  vesk::osdata_reader reader (f.root ());
  std::string whole = *vesk::linux_osdata_table ("processes", f.root ());
  ASSERT_GT (whole.size (), 300u);
  for (int piece : { 1, 100, 4096 })
    EXPECT_EQ (read_in_pieces (reader, "processes", piece), whole) << piece;
  // The empty annex and a null one read the list of types.
  EXPECT_EQ (read_in_pieces (reader, "", 100),
	     *vesk::linux_osdata_table ("types", f.root ()));
  vesk_byte b[16];
  // A null name lists the types, which fill all 16 bytes.
  EXPECT_EQ (reader.read (nullptr, b, 0, sizeof b), (int) sizeof b);
  EXPECT_EQ (reader.read ("nosuch", b, 0, sizeof b), 0);

  // Later pieces come from the snapshot, whatever happens meanwhile; a
  // read at offset 0 takes a fresh one.
  std::vector<vesk_byte> first (100);
  // The read at offset 0 takes the snapshot; process 21 is added only afterwards.
  ASSERT_EQ (reader.read ("processes", first.data (), 0, 100), 100);
  f.process (21, "late", "late");
  std::string rest;
  std::vector<vesk_byte> buf (100000);
  // One large read at offset 100 returns the rest of the same snapshot, so "late" is absent and
  // the two parts join into the original table.
  int n = reader.read ("processes", buf.data (), 100, (int) buf.size ());
  rest.assign (reinterpret_cast<char *> (buf.data ()), n);
  EXPECT_EQ (std::string (first.begin (), first.end ()) + rest, whole);
  // Past the end the snapshot is gone: no window until a new start.
  EXPECT_EQ (reader.read ("processes", buf.data (), whole.size (), 10), 0);
  EXPECT_EQ (reader.read ("processes", buf.data (), 10, 10), 0);
  // A fresh read from offset 0 takes a new snapshot, which now includes process 21.
  EXPECT_NE (read_in_pieces (reader, "processes", 100).find ("late"),
	     std::string::npos);
}

} // namespace
