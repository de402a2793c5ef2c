// Paths, standard directories, tilde expansion, lists, mappings, loading
// shared objects and searching memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "unit/error-text.h"
#include "vesklib/dynamic-loading.h"
#include "vesklib/pathstuff.h"
#include "vesklib/scoped-mmap.h"
#include "vesklib/search.h"
#include "vesklib/string-vectors.h"
#include "vesklib/tilde-expand.h"

namespace {

// Sets or unsets environment variables for one test and restores them.
class env_override
{
public:
  // Saves whether NAME was set, and its old text, before changing it, so the destructor can
  // restore the exact prior state, including unset. NAME is kept only as a pointer, so it must
  // outlive the object; every use here passes a literal.
  env_override (const char *name, const char *value) : m_name (name)
  {
    // The text is copied into m_old at once because a later setenv or unsetenv of the same
    // variable may invalidate the pointer getenv returned.
    const char *old = getenv (name);
    m_had = old != nullptr;
    if (m_had)
      m_old = old;
    // A null VALUE unsets the variable, while an empty string sets it to empty; the tests use both
    // forms to reach different fallbacks.
    if (value != nullptr)
      setenv (name, value, 1);
    else
      unsetenv (name);
  }
  // Objects declared later in a block are destroyed first, so stacked overrides of the same
  // variable unwind back to the value saved by the outermost one.
  ~env_override ()
  {
    if (m_had)
      setenv (m_name, m_old.c_str (), 1);
    else
      unsetenv (m_name);
  }

private:
  const char *m_name;
  bool m_had;
  std::string m_old;
};

} // namespace

// Each row gives a parent, a path and the part of the path below the parent, or null when the path
// is not strictly inside it. "/ab" is not under "/a" because the match must end at a separator,
// and a path equal to the parent, with or without a trailing slash, has nothing below it.
TEST(ChildPath, Cases)
{
  struct
  {
    const char *parent, *child, *result;
  } cases[] = {
    { "/a", "/a/b", "b" },
    { "/a", "/ab", nullptr },
    { "/a/", "/a//b", "b" },
    { "/a", "/a/", nullptr },
    { "/a", "/a", nullptr },
    { "/a", "/b/c", nullptr },
    { "", "/x", "x" },
  };
  for (auto &c : cases)
    {
      const char *r = child_path (c.parent, c.child);
      if (c.result == nullptr)
	EXPECT_EQ (r, nullptr) << c.parent << " " << c.child;
      else
	EXPECT_STREQ (r, c.result) << c.parent << " " << c.child;
    }
}

TEST(Paths, RealpathAndAbspath)
{
  char templ[] = "/tmp/vesk-path-XXXXXX";
  ASSERT_NE (mkdtemp (templ), nullptr);
  std::string dir = templ;
  std::string link = dir + "/link";
  ASSERT_EQ (symlink ("/proc", link.c_str ()), 0);

  EXPECT_EQ (vesk_realpath ((dir + "/./link").c_str ()), "/proc");
  // dir.c_str () + 5 skips "/tmp/", so the path climbs out to /tmp and back down into the same
  // directory, which must resolve to dir itself.
  EXPECT_EQ (vesk_realpath ((dir + "/../" + (dir.c_str () + 5)).c_str ()), dir);
  // A path that cannot be resolved comes back exactly as given, not normalized.
  EXPECT_EQ (vesk_realpath ("/nonexistent/../x"), "/nonexistent/../x");
  // The final link is kept as written, the directory part resolved.
  EXPECT_EQ (vesk_realpath_keepfile ((dir + "/../" + (dir.c_str () + 5) + "/link").c_str ()),
	     link);
  EXPECT_EQ (vesk_realpath_keepfile ("plain"), "plain");
  EXPECT_EQ (vesk_realpath_keepfile ("/x"), "/x");

  // vesk_abspath reads the global current_directory, which is saved and restored so later tests
  // see it unchanged. A trailing slash on it must not double the separator, and while it is empty
  // relative names stay relative.
  std::string saved = current_directory;
  current_directory = "/work/";
  EXPECT_EQ (vesk_abspath ("rel"), "/work/rel");
  current_directory = "/work";
  EXPECT_EQ (vesk_abspath ("rel"), "/work/rel");
  EXPECT_EQ (vesk_abspath ("/abs"), "/abs");
  current_directory.clear ();
  EXPECT_EQ (vesk_abspath ("rel"), "rel");
  current_directory = saved;

  EXPECT_TRUE (contains_dir_separator ("a/b"));
  EXPECT_FALSE (contains_dir_separator ("ab"));

  // The link goes first because rmdir only removes an empty directory.
  unlink (link.c_str ());
  rmdir (dir.c_str ());
}

TEST(Paths, StandardDirectories)
{
  {
    env_override xdg ("XDG_CONFIG_HOME", "/xdg");
    env_override home ("HOME", "/home/u");
    // With XDG_CONFIG_HOME set, the directory is its vesk subdirectory, and the file name loses
    // its leading dot there: ".veskinit" becomes "veskinit".
    EXPECT_EQ (get_standard_config_dir (), "/xdg/vesk");
    EXPECT_EQ (get_standard_config_filename (".veskinit"), "/xdg/vesk/veskinit");
  }
  {
    // An empty XDG_CACHE_HOME is expected to fall back to HOME/.cache, just as an unset one does
    // for the configuration directory below.
    env_override xdg ("XDG_CACHE_HOME", "");
    env_override home ("HOME", "/home/u");
    EXPECT_EQ (get_standard_cache_dir (), "/home/u/.cache/vesk");
    env_override cfg ("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ (get_standard_config_dir (), "/home/u/.config/vesk");
  }
  {
    // With neither the XDG variable nor HOME set, both the directory and the file name are
    // expected to come back empty rather than relative.
    env_override cache ("XDG_CACHE_HOME", nullptr);
    env_override home ("HOME", nullptr);
    EXPECT_EQ (get_standard_cache_dir (), "");
    env_override cfg ("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ (get_standard_config_filename ("x"), "");
  }
  {
    env_override tmp ("TMPDIR", "/scratch");
    EXPECT_EQ (get_standard_temp_dir (), "/scratch");
  }
  {
    env_override tmp ("TMPDIR", nullptr);
    // With TMPDIR unset, the expected fallback is "/data/local/tmp".
    EXPECT_EQ (get_standard_temp_dir (), "/data/local/tmp");
  }
  // The result is the name followed by "-XXXXXX", the template form that mkstemp and mkdtemp fill
  // in.
  EXPECT_STREQ (make_temp_filename ("/tmp/x").get (), "/tmp/x-XXXXXX");
}

TEST(Paths, FindHomeConfigFile)
{
  // mkdtemp replaces the X characters in place, so templ holds the new directory's name
  // afterwards.
  char templ[] = "/tmp/vesk-home-XXXXXX";
  ASSERT_NE (mkdtemp (templ), nullptr);
  std::string home = templ;
  env_override h ("HOME", home.c_str ());
  env_override x ("XDG_CONFIG_HOME", nullptr);
  struct stat st;
  // Neither candidate file exists yet, so the search gives an empty string.
  EXPECT_EQ (find_vesk_home_config_file (".veskinit", &st), "");

  std::string plain = home + "/.veskinit";
  // Opening with O_CREAT makes an empty file; the descriptor is closed at once because only the
  // file's existence matters.
  close (open (plain.c_str (), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ (find_vesk_home_config_file (".veskinit", &st), plain);

  // The standard configuration directory wins over the home directory.
  std::string dir = home + "/.config/vesk";
  mkdir ((home + "/.config").c_str (), 0700);
  mkdir (dir.c_str (), 0700);
  std::string standard = dir + "/veskinit";
  close (open (standard.c_str (), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ (find_vesk_home_config_file (".veskinit", &st), standard);

  // Cleanup runs from the innermost entry outward, since rmdir refuses a directory that still
  // holds entries.
  unlink (standard.c_str ());
  rmdir (dir.c_str ());
  rmdir ((home + "/.config").c_str ());
  unlink (plain.c_str ());
  rmdir (home.c_str ());
}

TEST(TildeExpand, Cases)
{
  env_override home ("HOME", "/home/tester");
  EXPECT_EQ (vesk_tilde_expand ("no/tilde"), "no/tilde");
  EXPECT_EQ (vesk_tilde_expand ("~"), "/home/tester");
  EXPECT_EQ (vesk_tilde_expand ("~/a/b"), "/home/tester/a/b");
  EXPECT_STREQ (vesk_tilde_expand_up ("~/c").get (), "/home/tester/c");
  // The root entry may be absent, so the ~root case runs only when getpwuid finds it, and it
  // compares against that entry's home directory instead of a fixed path.
  struct passwd *root = getpwuid (0);
  if (root != nullptr)
    {
      EXPECT_EQ (vesk_tilde_expand ("~root/x"), std::string (root->pw_dir) + "/x");
    }
  // An unknown user after the tilde raises an error that quotes the whole ~user word.
  EXPECT_EQ (error_of ([] { vesk_tilde_expand ("~no-such-user-here/x"); }),
	     "Could not find a match for '~no-such-user-here'.");
}

TEST(StringVectors, Cases)
{
  struct
  {
    const char *text;
    char delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
    { "a::b", ':', { "a", "", "b" } },
    { "", ':', { "" } },
    { "one", ':', { "one" } },
    { "x,y,", ',', { "x", "y", "" } },
  };
  for (auto &c : cases)
    {
      char_ptr_vec v = delim_string_to_char_ptr_vec (c.text, c.delimiter);
      std::vector<std::string> got;
      for (auto &p : v)
	got.push_back (p.get ());
      EXPECT_EQ (got, c.pieces) << c.text;
    }

  // The directory list splits on ':'; the append call adds "/c" after the two entries already
  // there, giving three.
  char_ptr_vec dirs = dirnames_to_char_ptr_vec ("/a:/b");
  dirnames_to_char_ptr_vec_append (&dirs, "/c");
  ASSERT_EQ (dirs.size (), 3u);
  EXPECT_STREQ (dirs[2].get (), "/c");
}

TEST(ScopedMmap, MapsWholeFileAndRefusesEmptyOnes)
{
  char templ[] = "/tmp/vesk-mmap-XXXXXX";
  int fd = mkstemp (templ);
  ASSERT_GE (fd, 0);
  // The empty temporary file is refused before any mapping; once five bytes are written, the
  // mapping covers exactly their size.
  EXPECT_EQ (error_of ([&] { mmap_file (templ); }), "file to mmap is empty");
  ASSERT_EQ (write (fd, "hello", 5), 5);
  close (fd);
  {
    scoped_mmap m = mmap_file (templ);
    ASSERT_TRUE (m.valid ());
    EXPECT_EQ (m.size (), 5u);
    EXPECT_EQ (memcmp (m.get (), "hello", 5), 0);
    // Moving leaves the source invalid and the target holding the mapping.
    scoped_mmap moved = std::move (m);
    EXPECT_FALSE (m.valid ());
    EXPECT_TRUE (moved.valid ());
  }
  unlink (templ);
  // rfind at position 0 can only match at the start, so this checks just that the message begins
  // with "open: ".
  EXPECT_EQ (error_of ([&] { mmap_file (templ); }).rfind ("open: ", 0), 0u);
}

TEST(DynamicLoading, LoadsAndReportsFailure)
{
  EXPECT_TRUE (is_dl_available ());
  // libm.so.6 must be loadable on the host; its cos symbol is found, while an unknown symbol gives
  // null rather than an error.
  vesk_dlhandle_up libm = vesk_dlopen ("libm.so.6");
  EXPECT_NE (vesk_dlsym (libm, "cos"), nullptr);
  EXPECT_EQ (vesk_dlsym (libm, "no_such_symbol_here"), nullptr);
  EXPECT_EQ (error_of ([] { vesk_dlopen ("libno-such-library.so"); })
	     .rfind ("Could not load libno-such-library.so: ", 0), 0u);
}

TEST(SearchMemory, Cases)
{
  // Target memory: 40000 bytes of a repeating pattern with "NEEDLE" placed
  // to straddle the first chunk boundary (16000).
  std::vector<vesk_byte> memory (40000);
  // The pattern cycles through lowercase 'a' to 'g', none of which occur in "NEEDLE", so the only
  // match is the one placed by hand.
  for (size_t i = 0; i < memory.size (); i++)
    memory[i] = 'a' + i % 7;
  // At 15997 the six bytes cover offsets 15997 to 16002, so three fall on each side of 16000.
  memcpy (&memory[15997], "NEEDLE", 6);
  const CORE_ADDR base = 0x10000;
  int reads = 0;
  // The reader counts its calls and refuses any range outside the 40000 bytes that start at base.
  // The last search spans base + 20000 to base + 50000, so one of its later chunk reads fails.
  auto reader = [&] (CORE_ADDR addr, vesk_byte *buf, size_t len) {
    reads++;
    if (addr < base || addr + len > base + memory.size ())
      return false;
    memcpy (buf, &memory[addr - base], len);
    return true;
  };
  auto needle = reinterpret_cast<const vesk_byte *> ("NEEDLE");

  CORE_ADDR found = 0;
  EXPECT_EQ (simple_search_memory (reader, base, memory.size (), needle, 6, &found), 1);
  EXPECT_EQ (found, base + 15997);

  // Absent pattern: every chunk is read, nothing found.
  auto absent = reinterpret_cast<const vesk_byte *> ("ZZZ");
  EXPECT_EQ (simple_search_memory (reader, base, memory.size (), absent, 3, &found), 0);

  // A pattern longer than the search space gives 0 after the first read.
  reads = 0;
  // Only four bytes are searched for a six-byte pattern, so no match is possible and exactly one
  // read is expected.
  EXPECT_EQ (simple_search_memory (reader, base, 4, needle, 6, &found), 0);
  EXPECT_EQ (reads, 1);

  // A failed read of a later chunk halts with -1.
  EXPECT_EQ (simple_search_memory (reader, base + 20000, 30000, absent, 3, &found), -1);
}
