// The server-wide settings object and the setting helpers that the command
// line, the monitor commands and program start-up share.
#include "veskstub/common/settings.h"

#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/gettext.h"
#include "vesklib/pathstuff.h"
#include "vesklib/string-vectors.h"

server_settings &
server_config ()
{
  static server_settings settings;
  return settings;
}

debug_format_result
parse_debug_format_options (const char *arg, bool is_monitor)
{
  // Each known word maps to the timestamp setting it leaves behind and the line the monitor
  // command reports for it.
  struct format_word
  {
    const char *word;
    bool timestamps;
    const char *monitor_message;
  };
  static const format_word words[] = {
    { "all", true, "All extra debug format options enabled.\n" },
    { "none", false, "All extra debug format options disabled.\n" },
    { "timestamp", true, "Timestamps will be added to debug output.\n" },
  };

  // Starts as success with no text; the monitor messages are appended in the order the words come.
  debug_format_result result { true, "" };
  // Timestamps start cleared on each call: an empty list leaves them off, and a later word
  // overrides an earlier one, so "timestamp,none" ends with them off.
  server_config ().debug_timestamps = false;
  while (isspace ((unsigned char) *arg))
    arg++;

  for (const auto &piece : delim_string_to_char_ptr_vec (arg, ','))
    {
      const char *word = piece.get ();
      // Empty pieces, as from "timestamp,,all" or a trailing comma, are skipped.
      if (*word == '\0')
	continue;
      const format_word *known = nullptr;
      for (const format_word &w : words)
	if (strcmp (w.word, word) == 0)
	  known = &w;
      // An unknown word ends parsing at once, and the words before it stay applied; "all,bogus"
      // leaves timestamps on and reports failure.
      if (known == nullptr)
	{
	  result.ok = false;
	  result.text += string_printf ("Unknown debug-format argument: \"%s\"\n",
					word);
	  return result;
	}
      server_config ().debug_timestamps = known->timestamps;
      if (is_monitor)
	result.text += known->monitor_message;
    }
  return result;
}

const char *
get_exec_wrapper ()
{
  const std::string &wrapper = server_config ().wrapper_command;
  // An empty wrapper reads as none.
  return wrapper.empty () ? nullptr : wrapper.c_str ();
}

const char *
get_exec_file (bool err)
{
  const std::optional<std::string> &path = server_config ().program_path;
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
  // Only a bare name of an existing regular file is made absolute; "bin/prog" is kept as given.
  if (!name.empty () && !contains_dir_separator (name.c_str ())
      && stat (name.c_str (), &st) == 0 && S_ISREG (st.st_mode))
    server_config ().program_path = vesk_abspath (name.c_str ());
  else
    server_config ().program_path = name;
}
