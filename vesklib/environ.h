// What a started program receives besides its name: the environment the
// debugger edits through packets, the one command-line text built from its
// arguments for the start-up shell, and the shell itself.
//
// The server keeps one `vesk_environ`, filled from its own environment at
// start-up; program start hands `envp ()` to exec.
#ifndef VESKLIB_ENVIRON_H
#define VESKLIB_ENVIRON_H

#include <set>
#include <string>
#include <vector>

class vesk_environ
{
public:
  // Only the terminating null entry.
  vesk_environ () { m_environ_vector.push_back (nullptr); }
  ~vesk_environ () { clear_vector (); }

  vesk_environ (const vesk_environ &) = delete;
  vesk_environ &operator= (const vesk_environ &) = delete;
  // The source is left empty.
  vesk_environ (vesk_environ &&other) noexcept;
  vesk_environ &operator= (vesk_environ &&other) noexcept;

  // A copy of the server's own environment, in order.
  static vesk_environ from_host_environ ();

  // The value of the first NAME=VALUE entry, or null.
  const char *get (const char *name) const;
  // Replaces NAME (the new entry goes last) and records it as set by the
  // user.
  void set (const char *name, const char *value);
  // Removes the first entry of NAME; with UPDATE_UNSET_LIST the name is
  // recorded as unset by the user even when it was not present.
  void unset (const char *name, bool update_unset_list = true);
  void clear ();

  // Entries followed by a null pointer, as exec wants them.
  char **envp () const
  {
    return const_cast<char **> (m_environ_vector.data ());
  }
  const std::set<std::string> &user_set_env () const { return m_user_set_env; }
  const std::set<std::string> &user_unset_env () const
  {
    return m_user_unset_env;
  }

private:
  void clear_vector ();

  // Owned texts (xstrdup) and the null entry last.
  std::vector<char *> m_environ_vector;
  std::set<std::string> m_user_set_env;
  std::set<std::string> m_user_unset_env;
};

// One argument as the start-up shell must see it to pass it on unchanged:
// every character outside [A-Za-z0-9_./+,:@%=-] is quoted, a newline by
// single quotes (a backslash before it would join lines), any other by a
// backslash; the empty argument becomes ''.
std::string shell_quote_argument (const std::string &arg);

// The arguments as one text.  WITH_SHELL: each quoted with
// shell_quote_argument, joined by single spaces.  Without: joined unchanged,
// and an argument holding whitespace raises an error since nothing could
// split the text back into the same words.
std::string construct_inferior_arguments (const std::vector<std::string> &argv,
					  bool with_shell);

// $SHELL, else the build's default shell.
const char *get_shell ();

#endif
