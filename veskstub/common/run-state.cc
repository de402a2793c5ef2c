// The run's state and the accessors of the program to start, which the
// packets and program start-up share.
#include "veskstub/common/run-state.h"

#include <sys/stat.h>

#include "vesklib/errors.h"
#include "vesklib/gettext.h"
#include "vesklib/pathstuff.h"
#include "veskstub/common/options.h"

server_state &
run_state ()
{
  // Created on the first call; every caller shares this one object.
  static server_state state;
  return state;
}

const char *
get_exec_wrapper ()
{
  const std::string &wrapper = command_line ().wrapper_command;
  // An empty wrapper string counts as none, so callers get null rather than an empty command.
  return wrapper.empty () ? nullptr : wrapper.c_str ();
}

const char *
get_exec_file (bool err)
{
  const std::optional<std::string> &path = run_state ().program_path;
  if (!path.has_value ())
    {
      if (err)
	error (_("No executable file specified."));
      return nullptr;
    }
  return path->c_str ();
}

void
set_exec_file (const std::string &name)
{
  struct stat st;
  // Only a bare name that stat finds as a regular file becomes absolute; "prog" with ./prog
  // present gives its absolute path, while "bin/prog" or a missing "prog" is stored unchanged.
  if (!name.empty () && !contains_dir_separator (name.c_str ())
      && stat (name.c_str (), &st) == 0 && S_ISREG (st.st_mode))
    run_state ().program_path = vesk_abspath (name.c_str ());
  else
    run_state ().program_path = name;
}
