// Expanding "~" and "~user" at the start of a path through glob.
#include "vesklib/tilde-expand.h"

#include <glob.h>

#include "vesklib/errors.h"

namespace {

// Owns a glob result.
class vesk_glob
{
public:
  // Raises an error when PATTERN cannot be expanded.
  vesk_glob (const char *pattern, int flags)
  {
    int ret = glob (pattern, flags, nullptr, &m_glob);
    if (ret != 0)
      {
	if (ret == GLOB_NOMATCH)
	  error (_("Could not find a match for '%s'."), pattern);
	else
	  error (_("glob could not process pattern '%s'."), pattern);
      }
  }

  ~vesk_glob () { globfree (&m_glob); }

  vesk_glob (const vesk_glob &) = delete;
  vesk_glob &operator= (const vesk_glob &) = delete;

  size_t pathc () const { return m_glob.gl_pathc; }
  char **pathv () const { return m_glob.gl_pathv; }

private:
  glob_t m_glob {};
};

} // namespace

std::string
vesk_tilde_expand (const char *dir)
{
  if (dir[0] != '~')
    return dir;

  std::string text = dir;
  size_t slash = text.find ('/');
  std::string to_expand = text.substr (0, slash);
  std::string rest = slash == std::string::npos ? "" : text.substr (slash);

  // GLOB_TILDE_CHECK makes an unknown user a no-match instead of leaving
  // the text as written; GLOB_NOESCAPE keeps backslashes literal.
  vesk_glob glob (to_expand.c_str (), GLOB_TILDE_CHECK | GLOB_NOESCAPE);
  vesk_assert (glob.pathc () == 1);
  return std::string (glob.pathv ()[0]) + rest;
}

std::unique_ptr<char, xfree_deleter>
vesk_tilde_expand_up (const char *dir)
{
  std::string expanded = vesk_tilde_expand (dir);
  return std::unique_ptr<char, xfree_deleter> (xstrdup (expanded.c_str ()));
}
