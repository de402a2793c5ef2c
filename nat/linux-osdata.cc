// The operating-system tables, read from /proc (or a fixture tree in its
// place).  Every value goes into the document escaped, so process names
// and paths can never inject markup.  Processes come and go
// while a table is built: one whose files vanish under us is left out,
// never reported as an error.
#include "nat/linux-osdata.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/xml-utils.h"

namespace vesk
{
namespace
{

// Names, commands and times are cut to what the tables have always shown.
constexpr size_t TEXT_MAX = 31;
// The longest descriptor link target shown.
constexpr size_t LINK_MAX = 999;

// Cuts TEXT to at most MAX bytes (TEXT_MAX, 31, by default); a 40-byte name keeps its first 31
// bytes. The cut counts bytes, not characters.
std::string
cut (std::string text, size_t max = TEXT_MAX)
{
  if (text.size () > max)
    text.resize (max);
  return text;
}

/* Reading files and folders.  */

std::optional<std::string>
read_file (const std::string &path)
{
  // An unreadable file, such as that of a process that has just exited, gives none; callers use
  // that to leave the process out rather than report an error.
  scoped_fd fd = vesk_open_cloexec_scoped (path.c_str (), O_RDONLY, 0);
  if (fd.get () < 0)
    return {};
  std::string text;
  char block[4096];
  // Reads in 4096-byte blocks until end of file, because /proc files report no useful size up
  // front. EINTR retries the same read, and any other failure ends the loop, keeping what was read
  // so far.
  for (;;)
    {
      ssize_t n = ::read (fd.get (), block, sizeof block);
      if (n < 0 && errno == EINTR)
	continue;
      if (n <= 0)
	break;
      text.append (block, (size_t) n);
    }
  return text;
}

// Splits the file at each newline. A last line without a newline is still kept, and a trailing
// newline adds no empty line. A file that cannot be read gives no lines at all.
std::vector<std::string>
lines_of (const std::string &path)
{
  std::vector<std::string> lines;
  std::optional<std::string> text = read_file (path);
  if (!text)
    return lines;
  size_t start = 0;
  while (start < text->size ())
    {
      size_t end = text->find ('\n', start);
      if (end == std::string::npos)
	end = text->size ();
      lines.push_back (text->substr (start, end - start));
      start = end + 1;
    }
  return lines;
}

// Lets unique_ptr close the directory stream on every return path.
struct closedir_deleter
{
  void operator() (DIR *d) const { closedir (d); }
};

// The entries of DIR that start with a digit and are at most MAX_LEN
// characters long, in increasing numeric order (the order of /proc).
std::vector<std::string>
numbered_entries (const std::string &dir, size_t max_len)
{
  // Only the first character is checked for a digit, and the sort is by atoll, so "10" comes after
  // "9" rather than after "1". MAX_LEN keeps out names too long to be a pid of the width the
  // caller allows.
  std::vector<std::string> names;
  std::unique_ptr<DIR, closedir_deleter> d (opendir (dir.c_str ()));
  if (d == nullptr)
    return names;
  while (dirent *e = readdir (d.get ()))
    if (isdigit ((unsigned char) e->d_name[0]) && strlen (e->d_name) <= max_len)
      names.emplace_back (e->d_name);
  std::sort (names.begin (), names.end (),
	     [] (const std::string &a, const std::string &b)
	       { return atoll (a.c_str ()) < atoll (b.c_str ()); });
  return names;
}

// Uses stat, so a symbolic link to a directory also counts as one.
bool
is_directory (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 && S_ISDIR (st.st_mode);
}

/* Values shared by several tables.  */

// The command name of PID from its stat file: the text between the first
// "(" and the last ")", so that a name holding spaces or parentheses comes
// out whole.
std::string
command_of (const std::string &root, long long pid)
{
  // The first field must equal PID. A file that does not start with that number gives an empty
  // name, and so does a pid of 0, whose /0/stat does not exist.
  std::optional<std::string> stat
    = read_file (root + "/" + std::to_string (pid) + "/stat");
  if (!stat || atoll (stat->c_str ()) != pid)
    return "";
  // Searching from both ends means "1234 (a) b) S ..." yields "a) b", not "a".
  size_t open = stat->find ('(');
  size_t close = stat->rfind (')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return "";
  return cut (stat->substr (open + 1, close - open - 1));
}

// The command line with its NULs as spaces; a kernel thread, which has
// none, shows its command in brackets.  None when the process is gone.
std::optional<std::string>
command_line_of (const std::string &root, long long pid)
{
  // An empty but readable cmdline marks a process with no command line, such as a kernel thread.
  // Only an unreadable file means that the process is gone.
  std::optional<std::string> text
    = read_file (root + "/" + std::to_string (pid) + "/cmdline");
  if (!text)
    return {};
  if (text->empty ())
    return "[" + command_of (root, pid) + "]";
  // "ls\0-l\0" becomes "ls -l ", keeping the trailing space from the last NUL.
  std::replace (text->begin (), text->end (), '\0', ' ');
  return text;
}

std::string
user_name (uid_t uid)
{
  // The reentrant lookups fill a 4096-byte buffer on the stack. An unknown id, or an entry that
  // does not fit, shows as an empty name.
  passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r (uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return "";
  return cut (found->pw_name);
}

std::string
group_name (gid_t gid)
{
  group gr, *found = nullptr;
  char buf[4096];
  if (getgrgid_r (gid, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
    return "";
  return cut (found->gr_name);
}

std::string
time_text (long long seconds)
{
  // Zero is what the IPC tables hold for an operation that never happened, so it shows as empty
  // rather than as the epoch.
  if (seconds == 0)
    return "";
  time_t t = (time_t) seconds;
  char buf[64];
  // ctime_r writes a 26-byte text ending in a newline; cutting to 31 leaves it whole, newline
  // included.
  if (ctime_r (&t, buf) == nullptr)
    return "";
  return cut (buf);
}

/* Documents.  */

// A document under construction.  Column names are our own constants;
// every value is escaped, so names and paths can never inject markup.
class xml_writer
{
public:
  // The type goes into the attribute unescaped, so it must be one of this file's constant table
  // names.
  explicit xml_writer (const char *type)
    : m_doc (std::string ("<osdata type=\"") + type + "\">\n")
  {}

  // Appends TEXT unescaped, for the item tags that cpus_table opens and closes itself.
  void raw (const char *text) { m_doc += text; }

  void column (const char *name, const std::string &value)
  {
    m_doc += "<column name=\"";
    xml_escape_text_append (&m_doc, name);
    m_doc += "\">";
    xml_escape_text_append (&m_doc, value.c_str ());
    m_doc += "</column>";
  }

  // One item with VALUES under the column NAMES, in order.
  template<size_t N>
  void row (const std::array<const char *, N> &names,
	    const std::array<std::string, N> &values)
  {
    m_doc += "<item>";
    for (size_t i = 0; i < N; i++)
      column (names[i], values[i]);
    m_doc += "</item>";
  }

  std::string finish () { return m_doc + "</osdata>\n"; }

private:
  std::string m_doc;
};

template<typename T>
std::string
dec (T value)
{
  return std::to_string (value);
}

std::string
oct (unsigned int value)
{
  char buf[16];
  snprintf (buf, sizeof buf, "%o", value);
  return buf;
}

std::string
hex (unsigned long long value)
{
  char buf[24];
  snprintf (buf, sizeof buf, "%llx", value);
  return buf;
}

/* The tables.  */

std::string
cpus_table (const std::string &root)
{
  xml_writer doc ("cpus");
  bool open = false;
  for (const std::string &line : lines_of (root + "/cpuinfo"))
    {
      // A cpuinfo line reads like "model name\t: Foo". The name stops at the first tab, giving
      // "model name", and the value keeps what follows the colon up to any tab, leading space
      // included (" Foo").
      size_t colon = line.find (':');
      if (colon == std::string::npos)
	continue;
      std::string name = line.substr (0, colon);
      std::string value = line.substr (colon + 1);
      name = name.substr (0, name.find ('\t'));
      value = value.substr (0, value.find ('\t'));
      // Each "processor" line closes the previous item and opens a new one. Lines before the first
      // of them belong to no processor and are dropped.
      if (name == "processor")
	{
	  doc.raw (open ? "</item><item>" : "<item>");
	  open = true;
	}
      if (open)
	doc.column (name.c_str (), value);
    }
  // Without any processor line no item was opened, so none needs closing.
  if (open)
    doc.raw ("</item>");
  return doc.finish ();
}

std::string
files_table (const std::string &root)
{
  static const std::array<const char *, 4> columns
    = { "pid", "command", "file descriptor", "name" };
  xml_writer doc ("files");
  for (const std::string &pid : numbered_entries (root, 10))
    {
      std::string dir = root + "/" + pid;
      if (!is_directory (dir))
	continue;
      std::string command = command_of (root, atoll (pid.c_str ()));
      // Descriptor names have no length limit here. A process or descriptor that vanished between
      // listing and reading simply yields fewer entries.
      for (const std::string &fd : numbered_entries (dir + "/fd", SIZE_MAX))
	{
	  char target[LINK_MAX + 1];
	  // readlink does not NUL-terminate, so only the N bytes returned are used. Targets longer
	  // than LINK_MAX are cut to 999 bytes. A failed readlink shows the descriptor number itself
	  // as the name.
	  ssize_t n = readlink ((dir + "/fd/" + fd).c_str (), target, LINK_MAX);
	  std::string name = n >= 0 ? std::string (target, (size_t) n) : fd;
	  doc.row (columns, { pid, command, fd, name });
	}
    }
  return doc.finish ();
}

std::string
modules_table (const std::string &root)
{
  static const std::array<const char *, 6> columns
    = { "name", "size", "num uses", "dependencies", "status", "address" };
  xml_writer doc ("modules");
  for (const std::string &line : lines_of (root + "/modules"))
    {
      char name[64], deps[4096], status[64];
      unsigned int size;
      int uses;
      unsigned long long address;
      // The widths match the buffers less one for the NUL. Lines that do not give all six fields
      // are skipped.
      if (sscanf (line.c_str (), "%63s %u %d %4095s %63s %llx", name, &size,
		  &uses, deps, status, &address) != 6)
	continue;
      doc.row (columns, { name, dec (size), dec (uses), deps, status,
			  hex (address) });
    }
  return doc.finish ();
}

std::string
msg_table (const std::string &root)
{
  static const std::array<const char *, 14> columns
    = { "key", "msqid", "permissions", "num used bytes", "num messages",
	"last msgsnd() command", "last msgrcv() command", "user", "group",
	"creator user", "creator group", "last msgsnd() time",
	"last msgrcv() time", "last msgctl() time" };
  xml_writer doc ("message queues");
  for (const std::string &line : lines_of (root + "/sysvipc/msg"))
    {
      int key, id, uid, gid, cuid, cgid;
      unsigned int perms, bytes, messages;
      long long spid, rpid, stime, rtime, ctime;
      if (sscanf (line.c_str (),
		  "%d %d %o %u %u %lld %lld %d %d %d %d %lld %lld %lld", &key,
		  &id, &perms, &bytes, &messages, &spid, &rpid, &uid, &gid,
		  &cuid, &cgid, &stime, &rtime, &ctime) != 14)
	continue;
      // The sender and receiver pids become command names. A pid that no longer exists, or 0,
      // shows as empty.
      doc.row (columns, { dec (key), dec (id), oct (perms), dec (bytes),
			  dec (messages), command_of (root, spid),
			  command_of (root, rpid), user_name (uid),
			  group_name (gid), user_name (cuid), group_name (cgid),
			  time_text (stime), time_text (rtime),
			  time_text (ctime) });
    }
  return doc.finish ();
}

// The processors the threads of PID last ran on, "0,3" style, in
// increasing order; only numbers of processors that are online.
std::string
cores_of_process (const std::string &root, const std::string &pid)
{
  // Cores whose numbers are not below the online count are dropped, so threads that ran on a
  // processor since taken offline may add nothing.
  long online = sysconf (_SC_NPROCESSORS_ONLN);
  // A set removes duplicates and keeps the order: threads on cores 3, 0 and 3 give "0,3".
  std::set<int> cores;
  for (const std::string &tid : numbered_entries (root + "/" + pid + "/task",
						  SIZE_MAX))
    {
      int core = linux_common_core_of_thread ((pid_t) atoll (pid.c_str ()),
					      atol (tid.c_str ()), root);
      if (core >= 0 && core < online)
	cores.insert (core);
    }
  std::string text;
  for (int core : cores)
    text += (text.empty () ? "" : ",") + std::to_string (core);
  return text;
}

std::string
processes_table (const std::string &root)
{
  static const std::array<const char *, 4> columns
    = { "pid", "user", "command", "cores" };
  xml_writer doc ("processes");
  for (const std::string &entry : numbered_entries (root, 20))
    {
      long long pid = atoll (entry.c_str ());
      struct stat st;
      // A failed stat means the process is gone and leaves it out. An entry that exists but is no
      // directory keeps its row with "?" as the user.
      if (stat ((root + "/" + entry).c_str (), &st) != 0)
	continue;
      std::optional<std::string> command = command_line_of (root, pid);
      if (!command)
	continue;
      std::string user = S_ISDIR (st.st_mode) ? user_name (st.st_uid) : "?";
      doc.row (columns, { dec (pid), user, *command,
			  cores_of_process (root, entry) });
    }
  return doc.finish ();
}

struct group_member
{
  long long pid;
  long long pgid;
};

std::string
procgroups_table (const std::string &root)
{
  static const std::array<const char *, 4> columns
    = { "pgid", "leader command", "pid", "command line" };
  std::vector<group_member> members;
  for (const std::string &entry : numbered_entries (root, 20))
    {
      long long pid = atoll (entry.c_str ());
      // The group comes from getpgid on the running system, whatever ROOT names. Processes it
      // fails for are left out.
      pid_t pgid = getpgid ((pid_t) pid);
      if (pgid > 0)
	members.push_back ({ pid, pgid });
    }
  // By group, the leader first, then by pid.
  std::sort (members.begin (), members.end (),
	     [] (const group_member &a, const group_member &b)
	       {
		 // Example: group 100 with pids 50, 100 and 120 sorts as 100, 50, 120, the leader first
		 // even when other members have smaller pids.
		 if (a.pgid != b.pgid)
		   return a.pgid < b.pgid;
		 if ((a.pid == a.pgid) != (b.pid == b.pgid))
		   return a.pid == a.pgid;
		 return a.pid < b.pid;
	       });
  xml_writer doc ("process groups");
  for (const group_member &m : members)
    {
      // A process that exits after the sort is dropped here. Its group's other rows still appear.
      std::optional<std::string> command = command_line_of (root, m.pid);
      if (!command)
	continue;
      // The leader command is looked up by pgid and is empty when the leader has already exited.
      doc.row (columns, { dec (m.pgid), command_of (root, m.pgid), dec (m.pid),
			  *command });
    }
  return doc.finish ();
}

std::string
semaphores_table (const std::string &root)
{
  static const std::array<const char *, 10> columns
    = { "key", "semid", "permissions", "num semaphores", "user", "group",
	"creator user", "creator group", "last semop() time",
	"last semctl() time" };
  xml_writer doc ("semaphores");
  for (const std::string &line : lines_of (root + "/sysvipc/sem"))
    {
      int key, id, uid, gid, cuid, cgid;
      unsigned int perms, count;
      long long otime, ctime;
      if (sscanf (line.c_str (), "%d %d %o %u %d %d %d %d %lld %lld", &key,
		  &id, &perms, &count, &uid, &gid, &cuid, &cgid, &otime,
		  &ctime) != 10)
	continue;
      // Semaphores record only the last semop and semctl times, hence ten fields rather than
      // fourteen.
      doc.row (columns, { dec (key), dec (id), oct (perms), dec (count),
			  user_name (uid), group_name (gid), user_name (cuid),
			  group_name (cgid), time_text (otime),
			  time_text (ctime) });
    }
  return doc.finish ();
}

std::string
shm_table (const std::string &root)
{
  static const std::array<const char *, 14> columns
    = { "key", "shmid", "permissions", "size", "creator command",
	"last op. command", "num attached", "user", "group", "creator user",
	"creator group", "last shmat() time", "last shmdt() time",
	"last shmctl() time" };
  xml_writer doc ("shared memory");
  for (const std::string &line : lines_of (root + "/sysvipc/shm"))
    {
      int key, id, attached;
      unsigned int perms, uid, gid, cuid, cgid;
      // The kernel prints sizes as unsigned longs; read them whole.
      long long size, cpid, lpid, atime, dtime, ctime;
      // uid and gid fields are read as unsigned, so large ids keep their value.
      if (sscanf (line.c_str (),
		  "%d %d %o %lld %lld %lld %d %u %u %u %u %lld %lld %lld", &key,
		  &id, &perms, &size, &cpid, &lpid, &attached, &uid, &gid,
		  &cuid, &cgid, &atime, &dtime, &ctime) != 14)
	continue;
      doc.row (columns, { dec (key), dec (id), oct (perms), dec (size),
			  command_of (root, cpid), command_of (root, lpid),
			  dec (attached), user_name (uid), group_name (gid),
			  user_name (cuid), group_name (cgid), time_text (atime),
			  time_text (dtime), time_text (ctime) });
    }
  return doc.finish ();
}

// The kernel numbers its TCP states from 1, so state N is entry N-1 here.
const char *const tcp_states[] = {
  "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
  "TIME_WAIT", "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};

// Example: 10 gives "LISTEN"; 0 or 12 gives "(unknown)".
const char *
tcp_state_name (unsigned int state)
{
  if (state >= 1 && state <= std::size (tcp_states))
    return tcp_states[state - 1];
  return "(unknown)";
}

struct socket_file
{
  const char *name;
  int family;
  bool datagram;
};

// Each file's rows are decoded with its family; the datagram flag picks NI_DGRAM for the service
// lookup and the protocol column.
const socket_file socket_files[] = {
  { "net/tcp", AF_INET, false },
  { "net/udp", AF_INET, true },
  { "net/tcp6", AF_INET6, false },
  { "net/udp6", AF_INET6, true },
};

// The address text ("%X" words as the kernel stores them) and the port as
// numeric host and service text; none when the text does not parse.
std::optional<std::pair<std::string, std::string>>
endpoint_text (const socket_file &file, const char *address, unsigned int port)
{
  sockaddr_storage ss {};
  socklen_t len;
  if (file.family == AF_INET)
    {
      auto *sin = reinterpret_cast<sockaddr_in *> (&ss);
      unsigned int word;
      // The IPv4 word is stored back exactly as read. The kernel prints the stored address word as
      // hex, so this restores the original bytes. The port, printed as a plain number, is put into
      // network order with htons.
      if (sscanf (address, "%X", &word) != 1)
	return {};
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = word;
      sin->sin_port = htons ((uint16_t) port);
      len = sizeof *sin;
    }
  else
    {
      auto *sin6 = reinterpret_cast<sockaddr_in6 *> (&ss);
      unsigned int words[4];
      // IPv6 addresses come as four 8-digit words, which are copied back word by word in the same
      // way.
      if (sscanf (address, "%8X%8X%8X%8X", &words[0], &words[1], &words[2],
		  &words[3]) != 4)
	return {};
      sin6->sin6_family = AF_INET6;
      memcpy (&sin6->sin6_addr, words, sizeof words);
      sin6->sin6_port = htons ((uint16_t) port);
      len = sizeof *sin6;
    }
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  // Numeric-only flags keep getnameinfo from doing name lookups, which could stall. Only the text
  // forms of the address and port are wanted.
  int flags = NI_NUMERICHOST | NI_NUMERICSERV | (file.datagram ? NI_DGRAM : 0);
  if (getnameinfo (reinterpret_cast<sockaddr *> (&ss), len, host, sizeof host,
		   serv, sizeof serv, flags) != 0)
    return {};
  return std::make_pair (std::string (host), std::string (serv));
}

std::string
sockets_table (const std::string &root)
{
  static const std::array<const char *, 8> columns
    = { "local address", "local port", "remote address", "remote port",
	"state", "user", "family", "protocol" };
  xml_writer doc ("I sockets");
  for (const socket_file &file : socket_files)
    for (const std::string &line : lines_of (root + "/" + file.name))
      {
	char local[33], remote[33];
	unsigned int lport, rport, state;
	int uid;
	// Exactly six values are taken: local address and port, remote address and port, state, and
	// uid. The header line, and any line whose addresses are not upper-case hex of at most 32
	// digits, fails to match and is skipped.
	if (sscanf (line.c_str (),
		    "%*d: %32[0-9A-F]:%X %32[0-9A-F]:%X %X %*X:%*X %*X:%*X "
		    "%*X %d %*d %*u %*s\n",
		    local, &lport, remote, &rport, &state, &uid) != 6)
	  continue;
	auto l = endpoint_text (file, local, lport);
	auto r = endpoint_text (file, remote, rport);
	// A row is kept only when both endpoints convert.
	if (!l || !r)
	  continue;
	// The state is named with the TCP table for UDP rows too.
	doc.row (columns, { l->first, l->second, r->first, r->second,
			    tcp_state_name (state), user_name ((uid_t) uid),
			    file.family == AF_INET ? "INET" : "INET6",
			    file.datagram ? "DGRAM" : "STREAM" });
      }
  return doc.finish ();
}

std::string
threads_table (const std::string &root)
{
  static const std::array<const char *, 4> columns
    = { "pid", "command", "tid", "core" };
  xml_writer doc ("threads");
  for (const std::string &entry : numbered_entries (root, 10))
    {
      std::string dir = root + "/" + entry;
      if (!is_directory (dir))
	continue;
      long long pid = atoll (entry.c_str ());
      std::string command = command_of (root, pid);
      for (const std::string &task : numbered_entries (dir + "/task", 10))
	{
	  long long tid = atoll (task.c_str ());
	  // A thread whose stat cannot be read or parsed shows core -1.
	  int core = linux_common_core_of_thread ((pid_t) pid, (long) tid, root);
	  doc.row (columns, { dec (pid), command, dec (tid), dec (core) });
	}
    }
  return doc.finish ();
}

// Declared ahead because the table list names it while it reads that same list.
std::string types_table (const std::string &root);

struct osdata_table
{
  const char *name;
  const char *title;
  const char *description;
  std::string (*build) (const std::string &root);
};

// Entry 0 must stay "types": table_index maps the empty name to index 0, and types_table skips
// index 0 so that it does not list itself.
const osdata_table tables[OSDATA_TABLE_COUNT] = {
  { "types", "Types", "Listing of info os types you can list", types_table },
  { "cpus", "CPUs", "Listing of all cpus/cores on the system", cpus_table },
  { "files", "File descriptors", "Listing of all file descriptors",
    files_table },
  { "modules", "Kernel modules", "Listing of all loaded kernel modules",
    modules_table },
  { "msg", "Message queues", "Listing of all message queues", msg_table },
  { "processes", "Processes", "Listing of all processes", processes_table },
  { "procgroups", "Process groups", "Listing of all process groups",
    procgroups_table },
  { "semaphores", "Semaphores", "Listing of all semaphores",
    semaphores_table },
  { "shm", "Shared-memory regions", "Listing of all shared-memory regions",
    shm_table },
  { "sockets", "Sockets", "Listing of all internet-domain sockets",
    sockets_table },
  { "threads", "Threads", "Listing of all threads", threads_table },
};

std::string
types_table (const std::string &)
{
  static const std::array<const char *, 3> columns
    = { "Type", "Description", "Title" };
  xml_writer doc ("types");
  // Starting at 1 lists every other table once, in this array's order.
  for (size_t i = 1; i < std::size (tables); i++)
    doc.row (columns, { tables[i].name, tables[i].description,
			tables[i].title });
  return doc.finish ();
}

// The index of the table NAME ("" is the list of types), -1 for none.
int
table_index (std::string_view name)
{
  // The empty annex asks for the list of types.
  if (name.empty ())
    return 0;
  for (size_t i = 0; i < std::size (tables); i++)
    if (name == tables[i].name)
      return (int) i;
  return -1;
}

} // namespace

int
linux_common_core_of_thread (pid_t pid, long lwp, const std::string &proc_root)
{
  std::optional<std::string> stat
    = read_file (proc_root + "/" + std::to_string (pid) + "/task/"
		 + std::to_string (lwp) + "/stat");
  if (!stat)
    return -1;
  // The command may hold spaces and parentheses; the fields start after
  // the last ")".
  size_t close = stat->rfind (')');
  if (close == std::string::npos)
    return -1;
  // The command is skipped by searching from its last ")", so a name such as "a) b" cannot shift
  // the fields.
  const char *p = stat->c_str () + close + 1;
  // The processor is field 36 after the command.
  for (int field = 0; field < 36; field++)
    {
      p += strspn (p, " ");
      p += strcspn (p, " ");
    }
  int core;
  if (sscanf (p, "%d", &core) != 1)
    return -1;
  return core;
}

std::optional<std::string>
linux_osdata_table (std::string_view name, const std::string &proc_root)
{
  // Unknown names give none. The empty name builds the types table.
  int index = table_index (name);
  if (index < 0)
    return {};
  return tables[index].build (proc_root);
}

int
osdata_reader::read (const char *annex, vesk_byte *readbuf, CORE_ADDR offset,
		     int len)
{
  vesk_assert (readbuf);
  // A null annex is read as the empty name, the types table. An unknown annex reads as end of
  // data.
  int index = table_index (annex == nullptr ? "" : annex);
  if (index < 0)
    return 0;
  std::optional<std::string> &snapshot = m_snapshots[index];
  // The document is built only at offset 0 and kept per table, so every later chunk comes from the
  // same snapshot even while processes change. This also lets two tables be read in interleaved
  // steps.
  if (offset == 0)
    snapshot = tables[index].build (m_proc_root);
  // A read that starts past 0 with no snapshot yet returns 0, as at end of data.
  if (!snapshot)
    return 0;
  // Reaching the end drops the snapshot, so the next read from 0 builds a fresh one.
  if (offset >= snapshot->size ())
    {
      snapshot.reset ();
      return 0;
    }
  // A non-positive length reads nothing but keeps the snapshot.
  if (len <= 0)
    return 0;
  // Example: a 5000-byte document read at offset 4096 with len 4096 copies 904 bytes. A read at
  // offset 5000 then returns 0 and frees the snapshot.
  size_t count = std::min<size_t> ((size_t) len, snapshot->size () - offset);
  memcpy (readbuf, snapshot->data () + offset, count);
  return (int) count;
}

} // namespace vesk
