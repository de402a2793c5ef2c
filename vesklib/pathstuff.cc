// Path canonicalisation and the standard per-user directories.
#include "vesklib/pathstuff.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "vesklib/errors.h"
#include "vesklib/tilde-expand.h"

#ifdef VESKLIB_SHARED
// get_standard_temp_dir returns this when TMPDIR is unset; the build chooses which one.
#define VESK_DEFAULT_TEMP_DIR "/tmp"
#else
#define VESK_DEFAULT_TEMP_DIR "/data/local/tmp"
#endif

std::string current_directory;

namespace {

// Value of the environment variable NAME when set and non-empty.
const char *
nonempty_env (const char *name)
{
  const char *value = getenv (name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// XDG_VAR/vesk, else $HOME/HOME_SUFFIX, else "".
std::string
standard_dir (const char *xdg_var, const char *home_suffix)
{
  // The XDG branch appends only "/vesk" while HOME gets the caller's full suffix:
  // XDG_CONFIG_HOME=/x gives "/x/vesk", HOME=/h gives "/h/.config/vesk".
  if (const char *xdg = nonempty_env (xdg_var))
    return vesk_abspath (xdg) + "/vesk";
  if (const char *home = nonempty_env ("HOME"))
    return vesk_abspath (home) + home_suffix;
  return "";
}

std::string
join_dir (const std::string &dir, const char *name)
{
  // Adds a "/" only when DIR lacks one, so "/" and "a" give "/a", not "//a".
  if (!dir.empty () && dir.back () == '/')
    return dir + name;
  return dir + "/" + name;
}

} // namespace

std::string
vesk_realpath (const char *path)
{
  // realpath with a null buffer allocates the result, which the deleter releases. When resolution
  // fails, for instance on a path that does not exist, the input comes back unchanged.
  std::unique_ptr<char, xfree_deleter> resolved (realpath (path, nullptr));
  if (resolved != nullptr)
    return resolved.get ();
  return path;
}

std::string
vesk_realpath_keepfile (const char *path)
{
  const char *base = strrchr (path, '/');
  // A bare file name is returned as written, not canonicalised.
  if (base == nullptr)
    return path;
  base++;
  // The directory part keeps its final "/" so that "/x" canonicalises "/".
  std::string dir (path, base - path);
  return join_dir (vesk_realpath (dir.c_str ()), base);
}

std::string
vesk_abspath (const char *path)
{
  vesk_assert (path != NULL && path[0] != '\0');
  // Tilde forms go to tilde expansion; a relative path is joined to current_directory without
  // resolving "." or ".." parts.
  if (path[0] == '~')
    return vesk_tilde_expand (path);
  if (path[0] == '/' || current_directory.empty ())
    return path;
  return join_dir (current_directory, path);
}

const char *
child_path (const char *parent, const char *child)
{
  size_t parent_len = strlen (parent);
  if (strncmp (parent, child, parent_len) != 0)
    return nullptr;

  const char *rest = child + parent_len;
  // With PARENT "/usr" and CHILD "/usr/lib" the next character must be '/', so "/usrx" fails;
  // PARENT "/" already ends in one. Extra slashes are skipped, and a CHILD equal to PARENT leaves
  // nothing, so null.
  if (parent_len == 0 || parent[parent_len - 1] != '/')
    {
      if (*rest != '/')
	return nullptr;
      rest++;
    }
  while (*rest == '/')
    rest++;
  return *rest != '\0' ? rest : nullptr;
}

bool
contains_dir_separator (const char *text)
{
  return strchr (text, '/') != nullptr;
}

std::string
get_standard_cache_dir ()
{
  return standard_dir ("XDG_CACHE_HOME", "/.cache/vesk");
}

std::string
get_standard_config_dir ()
{
  return standard_dir ("XDG_CONFIG_HOME", "/.config/vesk");
}

std::string
get_standard_temp_dir ()
{
  // getenv is used directly here, unlike the directories above, so a set but empty TMPDIR is
  // returned as is.
  if (const char *tmp = getenv ("TMPDIR"))
    return tmp;
  return VESK_DEFAULT_TEMP_DIR;
}

std::string
get_standard_config_filename (const char *name)
{
  std::string dir = get_standard_config_dir ();
  if (dir.empty ())
    return "";
  // A leading dot is dropped inside the config directory: ".veskinit" becomes "<dir>/veskinit".
  if (name[0] == '.')
    name++;
  return dir + "/" + name;
}

std::string
find_vesk_home_config_file (const char *name, struct stat *st)
{
  vesk_assert (name != nullptr);
  vesk_assert (*name != '\0');

  std::string config = get_standard_config_filename (name);
  if (!config.empty () && stat (config.c_str (), st) == 0)
    return config;

  // The HOME fallback keeps NAME's leading dot, as in "$HOME/.veskinit".
  if (const char *home = nonempty_env ("HOME"))
    {
      std::string path = vesk_abspath (home) + "/" + name;
      if (stat (path.c_str (), st) == 0)
	return path;
    }
  return "";
}

std::unique_ptr<char[]>
make_temp_filename (const std::string &name)
{
  static constexpr char suffix[] = "-XXXXXX";
  // sizeof suffix counts its NUL, so the buffer holds NAME, the seven suffix characters and a
  // terminator that the second copy supplies.
  auto result = std::make_unique<char[]> (name.size () + sizeof suffix);
  memcpy (result.get (), name.data (), name.size ());
  memcpy (result.get () + name.size (), suffix, sizeof suffix);
  return result;
}
