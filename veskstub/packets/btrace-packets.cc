// Branch tracing of the general thread: switching it on in one of the two
// recording formats or off ("Qbtrace:"), and the buffer size for each
// format ("Qbtrace-conf:").  The Linux target records no branches, so an
// enable ends in the target's error; the packets are still answered as
// the debugger expects, with "E." and the text.
#include <climits>
#include <cstring>
#include <string>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/query-handlers.h"

enum btrace_format : int
{
  BTRACE_FORMAT_NONE = 0,
  BTRACE_FORMAT_BTS = 1,
  BTRACE_FORMAT_PT = 2,
};

// What the target is asked to record: the format, and for each format the
// size of its trace buffer.
struct btrace_config
{
  btrace_format format = BTRACE_FORMAT_NONE;
  unsigned int bts_size = 0;
  unsigned int pt_size = 0;
};

namespace
{

btrace_config &
the_btrace_config ()
{
  static btrace_config config;
  return config;
}

// The general thread PTID, which must be one existing thread.
thread_info *
btrace_thread (ptid_t ptid)
{
  if (ptid == null_ptid || ptid == minus_one_ptid)
    error (_("Must select a single thread."));
  thread_info *thread = find_thread_ptid (ptid);
  if (thread == nullptr)
    error (_("No such thread."));
  return thread;
}

void
enable_btrace (thread_info *thread, btrace_format format)
{
  if (thread->btrace != nullptr)
    error (_("Btrace already enabled."));
  btrace_config &config = the_btrace_config ();
  config.format = format;
  thread->btrace = the_target->enable_btrace (thread, &config);
}

void
disable_btrace (thread_info *thread)
{
  if (thread->btrace == nullptr)
    error (_("Branch tracing not enabled."));
  if (the_target->disable_btrace (thread->btrace) != 0)
    error (_("Could not disable branch tracing."));
  thread->btrace = nullptr;
}

struct btrace_op
{
  const char *name;
  void (*apply) (thread_info *thread);
};

const btrace_op btrace_ops[] = {
  { "bts", [] (thread_info *t) { enable_btrace (t, BTRACE_FORMAT_BTS); } },
  { "pt", [] (thread_info *t) { enable_btrace (t, BTRACE_FORMAT_PT); } },
  { "off", disable_btrace },
};

void
apply_btrace_op (ptid_t general_thread, std::string_view op)
{
  thread_info *thread = btrace_thread (general_thread);
  for (const btrace_op &known : btrace_ops)
    if (op == known.name)
      {
	known.apply (thread);
	return;
      }
  error (_("Bad Qbtrace operation.  Use bts, pt, or off."));
}

struct btrace_size_option
{
  const char *name;
  unsigned int btrace_config::*size;
};

const btrace_size_option btrace_size_options[] = {
  { "bts:size=", &btrace_config::bts_size },
  { "pt:size=", &btrace_config::pt_size },
};

void
apply_btrace_conf (ptid_t general_thread, std::string_view option)
{
  btrace_thread (general_thread);
  for (const btrace_size_option &known : btrace_size_options)
    if (option.starts_with (known.name))
      {
	std::optional<ULONGEST> size
	  = parse_hex_field (option.substr (strlen (known.name)), UINT_MAX);
	if (!size.has_value ())
	  error (_("Bad size value."));
	the_btrace_config ().*known.size = (unsigned int) *size;
	return;
      }
  error (_("Bad Qbtrace configuration option."));
}

// Errors of these packets are the reply itself, text and all.
void
reply_ok_or_error_text (packet_context &pkt,
			void (*apply) (ptid_t, std::string_view),
			std::string_view arg)
{
  try
    {
      apply (pkt.session.general_thread, arg);
      reply_ok (pkt);
    }
  catch (const vesk_exception_error &ex)
    {
      reply_error_text (pkt, ex.what ());
    }
}

} // namespace

void
handle_Qbtrace (packet_context &pkt)
{
  reply_ok_or_error_text (pkt, apply_btrace_op,
			  packet_argument (pkt, "Qbtrace:"));
}

void
handle_Qbtrace_conf (packet_context &pkt)
{
  reply_ok_or_error_text (pkt, apply_btrace_conf,
			  packet_argument (pkt, "Qbtrace-conf:"));
}
