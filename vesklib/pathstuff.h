// Path canonicalisation and the standard per-user directories.  Path
// functions never fail: they fall back to a copy of their input or to an
// empty string.
#ifndef VESKLIB_PATHSTUFF_H
#define VESKLIB_PATHSTUFF_H

#include <memory>
#include <string>
#include <sys/stat.h>

#include "vesklib/common-utils.h"

// The server's working directory, set at start-up; relative paths are
// taken relative to it.  Empty means unknown.
extern std::string current_directory;

std::string vesk_realpath (const char *path);
// Canonical directory part, last component left as written.
std::string vesk_realpath_keepfile (const char *path);
std::string vesk_abspath (const char *path);
// The part of CHILD below directory PARENT (a pointer into CHILD), or null
// when CHILD is not strictly below PARENT.
const char *child_path (const char *parent, const char *child);
bool contains_dir_separator (const char *text);

std::string get_standard_cache_dir ();
std::string get_standard_config_dir ();
std::string get_standard_temp_dir ();
std::string get_standard_config_filename (const char *name);
std::string find_vesk_home_config_file (const char *name, struct stat *st);
// NAME followed by "-XXXXXX", writable, ready for mkstemp.
std::unique_ptr<char[]> make_temp_filename (const std::string &name);

#endif
