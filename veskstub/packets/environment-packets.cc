// The environment of programs started later, as the debugger edits it:
// back to the server's own ("QEnvironmentReset"), one variable set
// ("QEnvironmentHexEncoded:NAME=VALUE") or removed ("QEnvironmentUnset:"),
// each hex-encoded.  Values can hold secrets (tokens, passwords), so the
// protocol debug log names the variables and never shows their values.
#include "vesklib/environ.h"
#include "vesklib/errors.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/run-state.h"
#include "veskstub/packets/query-handlers.h"

namespace
{

void
log_variable (const char *packet, const char *what, const std::string &name)
{
  if (!debug_config ().remote_debug)
    return;
  debug_printf ("[%s received '%s']\n", packet, name.c_str ());
  debug_printf ("[Environment variable to be %s: '%s']\n", what, name.c_str ());
  debug_flush_output ();
}

} // namespace

void
handle_QEnvironmentReset (packet_context &pkt)
{
  run_state ().inferior_environment = vesk_environ::from_host_environ ();
  reply_ok (pkt);
}

void
handle_QEnvironmentHexEncoded (packet_context &pkt)
{
  std::optional<std::string> entry
    = parse_hex_text (packet_argument (pkt, "QEnvironmentHexEncoded:"));
  if (!entry.has_value ())
    {
      reply_error (pkt);
      return;
    }
  size_t eq = entry->find ('=');
  if (eq == std::string::npos)
    {
      warning (_("Unexpected format for environment variable: '%s'"),
	       entry->c_str ());
      reply_error (pkt);
      return;
    }
  std::string name = entry->substr (0, eq);
  log_variable ("QEnvironmentHexEncoded", "set", name);
  run_state ().inferior_environment.set (name.c_str (),
					 entry->c_str () + eq + 1);
  reply_ok (pkt);
}

void
handle_QEnvironmentUnset (packet_context &pkt)
{
  std::optional<std::string> name
    = parse_hex_text (packet_argument (pkt, "QEnvironmentUnset:"));
  if (!name.has_value ())
    {
      reply_error (pkt);
      return;
    }
  log_variable ("QEnvironmentUnset", "unset", *name);
  run_state ().inferior_environment.unset (name->c_str ());
  reply_ok (pkt);
}
