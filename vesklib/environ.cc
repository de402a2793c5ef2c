// The inferior environment, argument quoting and the start-up shell.
#include "vesklib/environ.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "vesk-config.h"
#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

extern char **environ;

#ifdef VESKLIB_SHARED
// A shared build uses the system shell; otherwise the shell is found under the configured prefix.
#define VESK_DEFAULT_SHELL "/bin/sh"
#else
#define VESK_DEFAULT_SHELL VESK_PREFIX "/bin/sh"
#endif

namespace
{

// Whether ENTRY is NAME=...
bool
entry_names (const char *entry, const char *name, size_t name_len)
{
  // The '=' must follow the name directly, so "PATH" matches "PATH=..." but not "PATHX=...".
  return strncmp (entry, name, name_len) == 0 && entry[name_len] == '=';
}

bool
needs_no_quoting (char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
	 || (c >= '0' && c <= '9') || strchr ("_./+,:@%=-", c) != nullptr;
}

} // namespace

vesk_environ::vesk_environ (vesk_environ &&other) noexcept
  : m_environ_vector (std::move (other.m_environ_vector)),
    m_user_set_env (std::move (other.m_user_set_env)),
    m_user_unset_env (std::move (other.m_user_unset_env))
{
  // The source gets a fresh null terminator, so its envp () and destructor stay valid.
  other.m_environ_vector.clear ();
  other.m_environ_vector.push_back (nullptr);
  other.m_user_set_env.clear ();
  other.m_user_unset_env.clear ();
}

vesk_environ &
vesk_environ::operator= (vesk_environ &&other) noexcept
{
  // Without this check, clear_vector would free the entries about to be moved in.
  if (this == &other)
    return *this;
  clear_vector ();
  m_environ_vector = std::move (other.m_environ_vector);
  m_user_set_env = std::move (other.m_user_set_env);
  m_user_unset_env = std::move (other.m_user_unset_env);
  other.m_environ_vector.clear ();
  other.m_environ_vector.push_back (nullptr);
  other.m_user_set_env.clear ();
  other.m_user_unset_env.clear ();
  return *this;
}

void
vesk_environ::clear_vector ()
{
  for (char *entry : m_environ_vector)
    xfree (entry);
  m_environ_vector.clear ();
}

vesk_environ
vesk_environ::from_host_environ ()
{
  vesk_environ e;
  // The default constructor's null terminator is removed and re-added after the copies so that it
  // stays last.
  e.m_environ_vector.pop_back ();
  // Also copes with a null environ, which gives an empty environment.
  for (char **p = environ; p != nullptr && *p != nullptr; p++)
    e.m_environ_vector.push_back (xstrdup (*p));
  e.m_environ_vector.push_back (nullptr);
  return e;
}

const char *
vesk_environ::get (const char *name) const
{
  size_t len = strlen (name);
  for (char *entry : m_environ_vector)
    if (entry != nullptr && entry_names (entry, name, len))
      return entry + len + 1;
  return nullptr;
}

void
vesk_environ::set (const char *name, const char *value)
{
  std::string text = std::string (name) + "=" + value;
  // Removes any old entry and its user-set record without marking NAME as unset. Example: set
  // ("A", "1") then set ("A", "2") leaves one entry, "A=2", in both the vector and user_set_env.
  unset (name, false);
  m_environ_vector.insert (m_environ_vector.end () - 1,
			   xstrdup (text.c_str ()));
  m_user_set_env.insert (text);
  m_user_unset_env.erase (name);
}

void
vesk_environ::unset (const char *name, bool update_unset_list)
{
  size_t len = strlen (name);
  // The scan stops at the null terminator; only the first match is removed. The user-set record is
  // erased by its full NAME=VALUE text, the form set stores.
  for (auto it = m_environ_vector.begin (); *it != nullptr; ++it)
    if (entry_names (*it, name, len))
      {
	m_user_set_env.erase (*it);
	xfree (*it);
	m_environ_vector.erase (it);
	// erase invalidates the iterator, so the loop must end here.
	break;
      }
  if (update_unset_list)
    m_user_unset_env.insert (name);
}

void
vesk_environ::clear ()
{
  clear_vector ();
  // The terminator is restored so that envp () remains a valid exec array.
  m_environ_vector.push_back (nullptr);
  m_user_set_env.clear ();
  m_user_unset_env.clear ();
}

std::string
shell_quote_argument (const std::string &arg)
{
  // An empty argument would otherwise vanish from the shell's word list.
  if (arg.empty ())
    return "''";
  std::string out;
  for (char c : arg)
    {
      if (c == '\n')
	out += "'\n'";
      else
	{
	  if (!needs_no_quoting (c))
	    out += '\\';
	  out += c;
	}
    }
  return out;
}

std::string
construct_inferior_arguments (const std::vector<std::string> &argv,
			      bool with_shell)
{
  std::string result;
  for (size_t i = 0; i < argv.size (); i++)
    {
      if (i != 0)
	result += ' ';
      if (with_shell)
	result += shell_quote_argument (argv[i]);
      else if (argv[i].find_first_of (" \t\n") != std::string::npos)
	error (_("can't handle command-line argument containing whitespace"));
      else
	result += argv[i];
    }
  return result;
}

const char *
get_shell ()
{
  const char *shell = getenv ("SHELL");
  // An unset SHELL falls back to the build's default shell.
  return shell != nullptr ? shell : VESK_DEFAULT_SHELL;
}
