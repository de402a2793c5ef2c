// Host file I/O through real frames: each case sends a framed "vFile:"
// packet over loopback TCP to the real dispatcher and checks the reply
// body byte for byte, and what happened to the files in a scratch folder.
// Most cases run with no target at all, as the server does before a
// program is started; the "setfs" cases install a target whose other
// processes see the scratch folder's ns-PID subfolder as their root.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake-target.h"
#include "scratch-dir.h"
#include "unit/packet-session.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/packets/hostio.h"

namespace
{

// Drives the host file-I/O packet handler by sending whole "vFile:" packets through a
// packet_session and comparing each reply body, then checking the scratch folder on disk. Each
// test's SetUp removes any target and resets the file-I/O state, so descriptors and the selected
// file system never carry over between tests. Helpers hex-encode names the way the packets carry
// them, and open_file hands back the descriptor text that later pread, pwrite, fstat and close
// packets reuse. multifs_target sends a process's open, unlink and readlink to ROOT/ns-PID and
// records each call, so the setfs tests can see which file system a packet reached.
std::string
hex_text (const std::string &text)
{
  // Names travel as hex pairs, two characters per byte, so "ab" becomes "6162".
  return bin2hex ((const vesk_byte *) text.data (), (int) text.size ());
}

std::string
hex_int (long long value)
{
  // Lower-case hex with no prefix, matching how the replies print numbers: 22 gives "16".
  return string_printf ("%llx", value);
}

// The protocol's error reply for protocol error number ERROR.
std::string
fileio_error (int error)
{
  // fileio_error (2) gives "F-1,2" and fileio_error (22) gives "F-1,16"; the number is the
  // protocol's own error number, not necessarily the host's.
  return "F-1," + hex_int (error);
}

const std::string EINVAL_REPLY = fileio_error (22);

// Other processes' files: the fake target serves pid P's file system from
// ROOT/ns-P and records each call.
class multifs_target : public fake_target
{
public:
  std::string root;
  std::vector<std::string> calls;

  // Answering true here is what makes "vFile:setfs" with a non-zero pid succeed; a plain
  // fake_target gets an empty reply instead.
  bool supports_multifs () override { return true; }

  int multifs_open (int pid, const char *filename, int flags,
		    mode_t mode) override
  {
    calls.push_back (string_printf ("open %d %s", pid, filename));
    // The result is a host descriptor or -1 with errno set, which the dispatcher turns into the
    // protocol error number.
    return open (path (pid, filename).c_str (), flags | O_CLOEXEC, mode);
  }

  int multifs_unlink (int pid, const char *filename) override
  {
    calls.push_back (string_printf ("unlink %d %s", pid, filename));
    return unlink (path (pid, filename).c_str ());
  }

  ssize_t multifs_readlink (int pid, const char *filename, char *buf,
			    size_t bufsiz) override
  {
    calls.push_back (string_printf ("readlink %d %s", pid, filename));
    return readlink (path (pid, filename).c_str (), buf, bufsiz);
  }

private:
  // FILENAME is absolute, so it is appended directly: pid 64 and "/tmp/s/f" give ROOT +
  // "/ns-64/tmp/s/f".
  std::string path (int pid, const char *filename)
  {
    return root + "/ns-" + std::to_string (pid) + filename;
  }
};

class HostIo : public testing::Test
{
protected:
  void SetUp () override
  {
    // An empty path would mean the scratch folder was never created, and every path below would
    // then point at the filesystem root.
    ASSERT_FALSE (scratch.path ().empty ());
    // No target and a fresh descriptor list, as before any program is started, so a descriptor or
    // setfs selection from a previous test cannot leak into this one.
    set_target (nullptr);
    reset_file_io_for_new_debugger ();
    session.emplace (debugger);
  }

  void TearDown () override
  {
    // The session is dropped first, then the target and file-I/O state are cleared again for the
    // next test.
    session.reset ();
    set_target (nullptr);
    reset_file_io_for_new_debugger ();
  }

  std::string reply (const std::string &packet)
  {
    return session->reply (packet);
  }

  std::string path (const std::string &name) const
  {
    return scratch.file (name);
  }

  void write_file (const std::string &name, const std::string &bytes)
  {
    std::ofstream (path (name), std::ios::binary) << bytes;
  }

  std::string file_bytes (const std::string &name)
  {
    std::ifstream in (path (name), std::ios::binary);
    return std::string (std::istreambuf_iterator<char> (in), {});
  }

  // Opens NAME through the packet and returns the descriptor it got.
  std::string open_file (const std::string &name, const std::string &flags = "0",
			 const std::string &mode = "0")
  {
    // Flags and mode are passed as hex text exactly as the packet carries them; the defaults
    // "0","0" mean a read-only open.
    std::string r = reply ("vFile:open:" + hex_text (path (name)) + ","
			   + flags + "," + mode);
    // A successful open replies "F" followed by the descriptor in hex, and a failure replies
    // "F-1,..."; the part after "F" is returned even on failure, so later packets then fail too.
    EXPECT_TRUE (r.size () > 1 && r[0] == 'F' && r[1] != '-') << r;
    return r.substr (1);
  }

  scratch_dir scratch { "vesk-hostio" };
  debugger_session debugger;
  std::optional<packet_session> session;
};

} // namespace

TEST_F(HostIo, OpenWriteReadStatClose)
{
  // The flags 0x601 are write-only, create and truncate; 0x1a4 is 0644.
  std::string fd = open_file ("x", "601", "1a4");
  struct stat st;
  ASSERT_EQ (stat (path ("x").c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 0777, 0644u);

  // Escaped "$", "#", "}" and "*", and a NUL, arrive as the bytes they
  // stand for.
  std::string data = std::string ("a}\x04}\x03}]}\x0a", 9) + std::string (1, '\0') + "z";
  // The 11 sent characters unescape to 7 bytes: "a", then "}" followed by 0x04, 0x03, "]" and
  // 0x0a, each XORed with 0x20 to give "$", "#", "}" and "*", then NUL and "z". Written at offset
  // 2, they leave a two-byte hole of zeros in front.
  EXPECT_EQ (reply ("vFile:pwrite:" + fd + ",2," + data), "F7");
  EXPECT_EQ (file_bytes ("x"), std::string ("\0\0a$#}*\0z", 9));
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");

  fd = open_file ("x");
  // 0x100 bytes are asked for but only 9 exist; in the reply "$", "#", "}" and "*" are escaped
  // again while the NULs go out unescaped.
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",100,0"),
	     std::string ("F9;\0\0a}\x04}\x03}]}\x0a\0z", 16));
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",2,3"), "F2;}\x04}\x03");
  // Offset 9 is exactly the end of the file, so the read returns zero bytes rather than an error.
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,9"), "F0;");

  // The write moved the file's times: compare with them as they are now,
  // or a second boundary between the write and the stat fails the test.
  ASSERT_EQ (stat (path ("x").c_str (), &st), 0);
  std::string stat_reply = reply ("vFile:fstat:" + fd);
  // 0x40 is 64, the size of the protocol's stat record, which follows the ";" in escaped form.
  ASSERT_EQ (stat_reply.substr (0, 4), "F40;");
  std::vector<vesk_byte> record (64);
  ASSERT_EQ (remote_unescape_input ((const vesk_byte *) stat_reply.data () + 4,
				    (int) stat_reply.size () - 4, record.data (), 64), 64);
  // Fields are big-endian: each byte shifts the running value left by eight, so bytes 00 00 81 a4
  // give 0x81a4.
  auto field = [&] (int offset, int width) {
    unsigned long long v = 0;
    for (int i = 0; i < width; i++)
      v = v << 8 | record[offset + i];
    return v;
  };
  EXPECT_EQ (field (4, 4), st.st_ino & 0xffffffffu) << "inode";
  // 0x81a4 is a regular file (0100000) with mode 0644, matching what the open created.
  EXPECT_EQ (field (8, 4), 0x81a4u) << "mode";
  EXPECT_EQ (field (12, 4), 1u) << "links";
  EXPECT_EQ (field (16, 4), (unsigned) getuid ()) << "owner";
  EXPECT_EQ (field (28, 8), 9u) << "size";
  EXPECT_EQ (field (56, 4), (unsigned long long) st.st_mtime & 0xffffffffu) << "mtime";

  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
  // Closed, the number is no longer the debugger's.
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",1,0"), EINVAL_REPLY);
  EXPECT_EQ (reply ("vFile:close:" + fd), EINVAL_REPLY);
}

TEST_F(HostIo, DirectoryStatHasTheDirectoryBit)
{
  // path ("") is the scratch folder itself, so this opens the directory read-only.
  std::string fd = open_file ("");
  std::string r = reply ("vFile:fstat:" + fd);
  std::vector<vesk_byte> record (64);
  ASSERT_EQ (remote_unescape_input ((const vesk_byte *) r.data () + 4,
				    (int) r.size () - 4, record.data (), 64), 64);
  // Bytes 10 and 11 are the low half of the mode field at offset 8; 0x41c0 is 040000 plus 0700.
  EXPECT_EQ (record[10] << 8 | record[11], 0x41c0) << "0700 directory";
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
}

TEST_F(HostIo, ReadsAreCutToWhatOneReplyCarries)
{
  write_file ("plain", std::string (20000, 'a'));
  write_file ("escaped", std::string (20000, '}'));
  std::string plain = open_file ("plain");
  std::string escaped = open_file ("escaped");

  // 0x4e20 is 20000 bytes asked for, but only 0x47fa, which is 18426, fit in one reply.
  EXPECT_EQ (reply ("vFile:pread:" + plain + ",4e20,0"),
	     "F47fa;" + std::string (18426, 'a'));
  // Every byte needs two places: 9213 of them fit, and the header counts
  // exactly those.
  std::string r = reply ("vFile:pread:" + escaped + ",4e20,0");
  // The same space holds 9213 escaped "}" bytes (0x23fd), because each one takes the two
  // characters "}]".
  EXPECT_EQ (r.substr (0, 6), "F23fd;");
  std::string expected;
  for (int i = 0; i < 9213; i++)
    expected += "}]";
  EXPECT_EQ (r.substr (6), expected);
  // Offset 0x4e1c is 19996, so only 4 bytes remain in the file.
  EXPECT_EQ (reply ("vFile:pread:" + escaped + ",4,4e1c"), "F4;}]}]}]}]");

  EXPECT_EQ (reply ("vFile:close:" + plain), "F0");
  EXPECT_EQ (reply ("vFile:close:" + escaped), "F0");
}

TEST_F(HostIo, HostErrorsCarryTheProtocolNumbers)
{
  write_file ("exists", "x");
  mkdir (path ("dir").c_str (), 0700);
  // A link named "loop" that points to itself fails with a host error that has no protocol number.
  symlink ("loop", path ("loop").c_str ());
  std::string long_component (300, 'n');
  // The flags a01 add exclusive (0x800) to create (0x200) and write-only (0x1); the numbers are
  // the protocol's: 2 missing, 17 exists, 21 is a directory, 91 name too long, and 9999 for any
  // other error.
  const packet_case cases[] = {
    { "missing file", "vFile:open:" + hex_text (path ("none")) + ",0,0",
      fileio_error (2) },
    { "exclusive create of an existing file",
      "vFile:open:" + hex_text (path ("exists")) + ",a01,1a4", fileio_error (17) },
    { "directory opened for writing",
      "vFile:open:" + hex_text (path ("dir")) + ",1,0", fileio_error (21) },
    { "name too long: 91, not the host's 36",
      "vFile:open:" + hex_text (path (long_component)) + ",0,0", fileio_error (91) },
    { "an error without a protocol number",
      "vFile:open:" + hex_text (path ("loop")) + ",0,0", fileio_error (9999) },
    { "unlink of a missing file", "vFile:unlink:" + hex_text (path ("none")),
      fileio_error (2) },
    { "readlink of a missing file", "vFile:readlink:" + hex_text (path ("none")),
      fileio_error (2) },
  };
  for (const packet_case &c : cases)
    EXPECT_EQ (reply (c.packet), c.reply) << c.name;
}

TEST_F(HostIo, UnlinkAndReadlink)
{
  write_file ("doomed", "x");
  EXPECT_EQ (reply ("vFile:unlink:" + hex_text (path ("doomed"))), "F0");
  EXPECT_FALSE (std::filesystem::exists (path ("doomed")));

  // The link text travels escaped like any data.
  ASSERT_EQ (symlink ("to/$#*}", path ("link").c_str ()), 0);
  // Seven link bytes are sent back, with "$", "#", "*" and "}" each escaped, much as pread escapes
  // its data.
  EXPECT_EQ (reply ("vFile:readlink:" + hex_text (path ("link"))), "F7;to/}\x04}\x03}\x0a}]");
}

TEST_F(HostIo, NumberLimits)
{
  write_file ("f", "0123456789");
  std::string fd = open_file ("f");
  // 0x7fffffff is the largest offset the parser takes, and it lies past the end of the file, so
  // zero bytes come back; upper-case "A" is 10.
  const packet_case cases[] = {
    { "largest number", "vFile:pread:" + fd + ",1,7fffffff", "F0;" },
    { "upper-case digits", "vFile:pread:" + fd + ",A,0", "Fa;0123456789" },
    { "leading zeros up to eight digits", "vFile:pread:" + fd + ",00000002,00000008", "F2;89" },
    { "empty numbers are 0", "vFile:pread:" + fd + ",,", "F0;" },
    { "empty offset is 0", "vFile:pread:" + fd + ",3,", "F3;012" },
  };
  for (const packet_case &c : cases)
    EXPECT_EQ (reply (c.packet), c.reply) << c.name;
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
}

// Every malformed packet answers "F-1,16" and changes nothing: no file
// opened, written, unlinked or closed.
TEST_F(HostIo, MalformedPacketsChangeNothing)
{
  write_file ("f", "keep");
  std::string fd = open_file ("f", "2");
  std::string name = hex_text (path ("f"));
  std::string created = hex_text (path ("created"));
  int pipe_fds[2];
  ASSERT_EQ (pipe (pipe_fds), 0);
  // The read end of the pipe is a real, open descriptor of this process that never came from
  // "vFile:open", so it must be refused.
  std::string foreign = hex_int (pipe_fds[0]);
  // 8192 hex digits decode to 4096 name bytes, one more than the longest name the parser accepts.
  std::string long_name (2 * 4096, '6');

  // A number may have at most eight hex digits and must fit in 0x7fffffff, so 0x80000200 fails;
  // 0x100 is not a known open flag, and mode 0x9a4 is 0644 with the set-user-id bit 04000 added.
  const packet_case cases[] = {
    // Numbers.
    { "nine digits", "vFile:open:" + created + ",000000200,1a4", EINVAL_REPLY },
    { "eight digits from 8 up", "vFile:open:" + created + ",80000200,1a4", EINVAL_REPLY },
    { "not a digit", "vFile:pread:" + fd + ",1g,0", EINVAL_REPLY },
    { "trailing comma after the last number", "vFile:pread:" + fd + ",1,0,", EINVAL_REPLY },
    { "missing field", "vFile:pread:" + fd + ",1", EINVAL_REPLY },
    { "setfs with a further field", "vFile:setfs:0,", EINVAL_REPLY },
    // Names.
    { "odd digit count", "vFile:open:" + created + "2,200,1a4", EINVAL_REPLY },
    { "bad digit in a name", "vFile:unlink:" + name.substr (0, name.size () - 2) + "6z",
      EINVAL_REPLY },
    { "a 4096th name byte", "vFile:open:" + long_name + ",200,1a4", EINVAL_REPLY },
    { "a NUL inside a name", "vFile:unlink:" + name + "00" + hex_text ("x"), EINVAL_REPLY },
    { "unlink with a further field", "vFile:unlink:" + name + ",", EINVAL_REPLY },
    // Flags and modes.
    { "unknown open flag", "vFile:open:" + created + ",100,1a4", EINVAL_REPLY },
    { "unknown open flag beside create", "vFile:open:" + created + ",1200,1a4",
      EINVAL_REPLY },
    { "set-user-id mode bit", "vFile:open:" + created + ",200,9a4", EINVAL_REPLY },
    // Descriptors not opened through "vFile:open".
    { "pread of standard input", "vFile:pread:0,10,0", EINVAL_REPLY },
    { "pread of a descriptor the server holds", "vFile:pread:" + foreign + ",10,0",
      EINVAL_REPLY },
    { "pwrite to standard error", "vFile:pwrite:2,0,junk", EINVAL_REPLY },
    { "fstat of a foreign descriptor", "vFile:fstat:" + foreign, EINVAL_REPLY },
    { "close of a foreign descriptor", "vFile:close:" + foreign, EINVAL_REPLY },
    { "negative descriptor", "vFile:close:-1", EINVAL_REPLY },
    // Escaped data.
    { "data ending in an escape", "vFile:pwrite:" + fd + ",0,ab}", EINVAL_REPLY },
    { "data that is one escape", "vFile:pwrite:" + fd + ",0,}", EINVAL_REPLY },
    { "escaped escape, then a lone one", "vFile:pwrite:" + fd + ",0,}]}", EINVAL_REPLY },
  };
  for (const packet_case &c : cases)
    EXPECT_EQ (reply (c.packet), c.reply) << c.name;

  EXPECT_EQ (file_bytes ("f"), "keep");
  EXPECT_FALSE (std::filesystem::exists (path ("created")));
  // fcntl fails on a closed descriptor, so success shows the refused close left it open.
  EXPECT_NE (fcntl (pipe_fds[0], F_GETFD), -1) << "the foreign descriptor was closed";
  // The debugger's own descriptor is still listed and works.
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,0"), "F4;keep");
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
  close (pipe_fds[0]);
  close (pipe_fds[1]);
}

TEST_F(HostIo, LldbCloseOnExecBitIsAccepted)
{
  write_file ("f", "lldb");
  // 0x40000000 is the one extra flag bit accepted on top of the protocol's; the mode also uses the
  // eight-digit limit with leading zeros.
  std::string fd = open_file ("f", "40000000", "000001a4");
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,0"), "F4;lldb");
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
  // Only that bit: its neighbour is as unknown as any other.
  EXPECT_EQ (reply ("vFile:open:" + hex_text (path ("f")) + ",20000000,0"),
	     EINVAL_REPLY);
}

TEST_F(HostIo, NamesOfTheLongestLengthReachTheSystem)
{
  // 4095 bytes are accepted; the kernel then refuses the name itself.
  std::string name (4095, 'n');
  // The parser accepts this name, so the "name too long" error comes from the kernel's open and
  // maps to 91.
  EXPECT_EQ (reply ("vFile:open:" + hex_text (name) + ",0,0"), fileio_error (91));
}

TEST_F(HostIo, PacketsOfNoOperationAreLeftToTheDispatcher)
{
  // An empty reply means this handler did not claim the packet.
  EXPECT_EQ (reply ("vFile:size:" + hex_text (path ("f"))), "");
  EXPECT_EQ (reply ("vFile:opened"), "");
}

TEST_F(HostIo, DescriptorListKeepsOthersWhenOneCloses)
{
  write_file ("a", "A");
  write_file ("b", "B");
  std::string a = open_file ("a");
  std::string b = open_file ("b");
  EXPECT_EQ (reply ("vFile:close:" + b), "F0");
  EXPECT_EQ (reply ("vFile:pread:" + a + ",1,0"), "F1;A");
  EXPECT_EQ (reply ("vFile:pread:" + b + ",1,0"), EINVAL_REPLY);
  EXPECT_EQ (reply ("vFile:close:" + a), "F0");
}

TEST_F(HostIo, SetfsWithoutTargetSupportIsNotSupported)
{
  // Without a target that supports multifs, setfs gets an empty reply even for pid 0.
  EXPECT_EQ (reply ("vFile:setfs:0"), "");
  EXPECT_EQ (reply ("vFile:setfs:40"), "");
  fake_target plain;
  set_target (&plain);
  EXPECT_EQ (reply ("vFile:setfs:40"), "");
  // Still the server's own files.
  write_file ("own", "own");
  std::string fd = open_file ("own");
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,0"), "F3;own");
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
}

TEST_F(HostIo, SetfsSelectsAnotherProcessesFiles)
{
  multifs_target target;
  target.root = scratch.path ();
  set_target (&target);
  // What pid 0x40 sees as SCRATCH/f is SCRATCH/ns-64/SCRATCH/f.
  std::string inner = path ("ns-64") + scratch.path ();
  std::filesystem::create_directories (inner);
  std::ofstream (inner + "/f") << "inner";
  ASSERT_EQ (symlink ("inner-link", (inner + "/link").c_str ()), 0);
  write_file ("f", "outer");

  EXPECT_EQ (reply ("vFile:setfs:40"), "F0");
  std::string fd = open_file ("f");
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,0"), "F5;inner");
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");
  EXPECT_EQ (reply ("vFile:readlink:" + hex_text (path ("link"))), "Fa;inner-link");
  EXPECT_EQ (reply ("vFile:unlink:" + hex_text (path ("f"))), "F0");
  EXPECT_FALSE (std::filesystem::exists (inner + "/f"));
  EXPECT_TRUE (std::filesystem::exists (path ("f")));
  // Only name-based calls reach the target; pread and close work on the descriptor the target's
  // open returned, so they are not recorded.
  EXPECT_EQ (target.calls, (std::vector<std::string> {
	       "open 64 " + path ("f"), "readlink 64 " + path ("link"),
	       "unlink 64 " + path ("f") }));

  // Process 0 is the server's own file system again.
  EXPECT_EQ (reply ("vFile:setfs:0"), "F0");
  fd = open_file ("f");
  EXPECT_EQ (reply ("vFile:pread:" + fd + ",10,0"), "F5;outer");
  EXPECT_EQ (reply ("vFile:close:" + fd), "F0");

  // So does a new debugger.
  EXPECT_EQ (reply ("vFile:setfs:40"), "F0");
  // A new debugger goes back to pid 0, so this unlink hits the outer file and the target records
  // no fourth call.
  reset_file_io_for_new_debugger ();
  EXPECT_EQ (reply ("vFile:unlink:" + hex_text (path ("f"))), "F0");
  EXPECT_FALSE (std::filesystem::exists (path ("f")));
  EXPECT_EQ (target.calls.size (), 3u);
}
