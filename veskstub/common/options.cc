// The command-line options in force.
#include "veskstub/common/options.h"

#include <utility>

namespace
{

command_line_options &
installed_options ()
{
  // Built on the first call, so anything that reads before start-up's install sees the
  // default-constructed options.
  static command_line_options options;
  return options;
}

} // namespace

const command_line_options &
command_line ()
{
  return installed_options ();
}

void
install_command_line (command_line_options options)
{
  // Replaces every field at once.
  installed_options () = std::move (options);
}
