// Start-up, command line and session loop of the server.
//
// main () calls run_server, which parses the command line, prepares the
// connection, starts or attaches the program to debug, and then serves one
// debugger connection after the other until a quit ends the run.
#include "veskstub/server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk-config.h"
#include "nat/linux-ptrace.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/environ.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/filestuff.h"
#include "vesklib/job-control.h"
#include "vesklib/pathstuff.h"
#include "vesklib/safe-strerror.h"
#include "vesklib/signal-state.h"
#include "vesklib/string-vectors.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/linux/linux-low.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/tracing/trace-state.h"

const char disable_packet_table[]
  = "Disableable packets:\n"
    "  vCont       \tAll vCont packets\n"
    "  qC          \tQuerying the current thread\n"
    "  qfThreadInfo\tThread listing\n"
    "  Tthread     \tPassing the thread specifier in the T stop reply packet\n"
    "  threads     \tAll of the above\n"
    "  T           \tAll 'T' packets\n";

static const char usage_text[]
  = "Usage:\tveskstub [OPTIONS] COMM PROG [ARGS ...]\n"
    "\tveskstub [OPTIONS] --attach COMM PID\n"
    "\tveskstub [OPTIONS] --multi COMM\n"
    "\n"
    "COMM may either be a tty device (for serial debugging),\n"
    "HOST:PORT to listen for a TCP connection, or '-' or 'stdio' to use \n"
    "stdin/stdout of veskstub.\n"
    "PROG is the executable program.  ARGS are arguments passed to inferior.\n"
    "PID is the process ID to attach to, when --attach is specified.\n"
    "\n"
    "Operating modes:\n"
    "\n"
    "  --attach              Attach to running process PID.\n"
    "  --multi               Start server without a specific program, and\n"
    "                        only quit when explicitly commanded.\n"
    "  --once                Exit after the first connection has closed.\n"
    "  --help                Print this message and then exit.\n"
    "  --version             Display version information and exit.\n"
    "\n"
    "Other options:\n"
    "\n"
    "  --wrapper WRAPPER --  Run WRAPPER to start new programs.\n"
    "  --disable-randomization\n"
    "                        Run PROG with address space randomization disabled.\n"
    "  --no-disable-randomization\n"
    "                        Don't disable address space randomization when\n"
    "                        starting PROG.\n"
    "  --startup-with-shell\n"
    "                        Start PROG using a shell.  I.e., execs a shell that\n"
    "                        then execs PROG.  (default)\n"
    "  --no-startup-with-shell\n"
    "                        Exec PROG directly instead of using a shell.\n"
    "                        Disables argument globbing and variable substitution\n"
    "                        on UNIX-like systems.\n"
    "\n"
    "Debug options:\n"
    "\n"
    "  --debug               Enable general debugging output.\n"
    "  --debug-format=OPT1[,OPT2,...]\n"
    "                        Specify extra content in debugging output.\n"
    "                          Options:\n"
    "                            all\n"
    "                            none\n"
    "                            timestamp\n"
    "  --remote-debug        Enable remote protocol debugging output.\n"
    "  --event-loop-debug    Enable event loop debugging output.\n"
    "  --record=FILE         Record the exchange with each debugger in FILE, for\n"
    "                        veskmimic (FILE.1, FILE.2, ... after the first).\n"
    "  --disable-packet=OPT1[,OPT2,...]\n"
    "                        Disable support for RSP packets or features.\n"
    "                          Options:\n"
    "                            vCont, T, Tthread, qC, qfThreadInfo and \n"
    "                            threads (disable all threading packets).\n"
    "\n"
    "For more information, consult the VESK manual (available as on-line \n"
    "info or a printed manual).\n";

static void
print_usage (FILE *stream)
{
  fputs (usage_text, stream);
}

static void
print_version (FILE *stream)
{
  fprintf (stream, "OSKEL veskstub %s%s\n", "(VESK) ", VESK_VERSION);
  fputs ("Copyright (C) 2026 The Vesk developers.\n"
	 "This is free software; there is NO WARRANTY, to the extent permitted"
	 " by law.\n", stream);
  fprintf (stream, "This veskstub was configured as \"%s\"\n",
	   VESK_HOST_TRIPLE);
}

namespace {

// Where the option walk stands, and the options it has built so far.
struct option_context
{
  std::vector<std::string> &args;
  size_t pos;
  command_line_options options;
  bool attach_mode = false;
  bool stdio = false;
  bool end_of_options = false;
};

using option_exit = std::optional<int>;

option_exit
usage_error ()
{
  print_usage (stderr);
  return 1;
}

option_exit
opt_version (option_context &, const char *)
{
  print_version (stdout);
  return 0;
}

option_exit
opt_help (option_context &, const char *)
{
  print_usage (stdout);
  printf ("Report bugs to \"%s\".\n", VESK_BUG_REPORT_ADDRESS);
  return 0;
}

// "--wrapper WORDS... --": the words become the wrapper command.
option_exit
opt_wrapper (option_context &ctx, const char *)
{
  std::string wrapper;
  size_t pos = ctx.pos + 1;
  for (; pos < ctx.args.size () && ctx.args[pos] != "--"; pos++)
    wrapper += (wrapper.empty () ? "" : " ") + ctx.args[pos];
  if (pos == ctx.pos + 1 || pos == ctx.args.size ())
    return usage_error ();
  ctx.options.wrapper_command = wrapper;
  ctx.pos = pos;
  return {};
}

option_exit
opt_debug_format (option_context &, const char *value)
{
  debug_format_result result = parse_debug_format_options (value, false);
  if (result.ok)
    return {};
  fputs (result.text.c_str (), stderr);
  return 1;
}

option_exit
opt_debug_file (option_context &, const char *value)
{
  set_debug_output_file (value);
  return {};
}

option_exit
opt_record (option_context &ctx, const char *value)
{
  ctx.options.record_file = value;
  return {};
}

option_exit
opt_disable_packet_table (option_context &, const char *)
{
  fputs (disable_packet_table, stdout);
  return 0;
}

option_exit
opt_disable_packet (option_context &ctx, const char *value)
{
  struct packet_switch
  {
    const char *word;
    bool disabled_packets::*flag;
  };
  static const packet_switch switches[] = {
    { "vCont", &disabled_packets::vCont },
    { "Tthread", &disabled_packets::Tthread },
    { "qC", &disabled_packets::qC },
    { "qfThreadInfo", &disabled_packets::qfThreadInfo },
    { "T", &disabled_packets::T },
    { "threads", &disabled_packets::vCont },
    { "threads", &disabled_packets::Tthread },
    { "threads", &disabled_packets::qC },
    { "threads", &disabled_packets::qfThreadInfo },
  };

  disabled_packets &disabled = ctx.options.disabled;
  for (const auto &piece : delim_string_to_char_ptr_vec (value, ','))
    {
      const char *word = piece.get ();
      // Like an empty word of "--debug-format=", "a,,b" names nothing.
      if (*word == '\0')
	continue;
      bool known = false;
      for (const packet_switch &s : switches)
	if (strcmp (s.word, word) == 0)
	  {
	    disabled.*s.flag = true;
	    known = true;
	  }
      if (!known)
	{
	  fprintf (stderr, "Don't know how to disable \"%s\".\n\n", word);
	  fputs (disable_packet_table, stderr);
	  return 1;
	}
    }
  return {};
}

option_exit
opt_stdio (option_context &ctx, const char *)
{
  ctx.stdio = true;
  ctx.end_of_options = true;
  return {};
}

// Options that only set a flag: of the options being built, or of the
// run's state that packets may change later.
template<auto setter>
option_exit
opt_set (option_context &ctx, const char *)
{
  setter (ctx);
  return {};
}

using C = option_context;

struct option_entry
{
  // Ends in "=" for options that take the rest of the word as value.
  const char *name;
  option_exit (*apply) (option_context &ctx, const char *value);
};

const option_entry option_table[] = {
  { "--version", opt_version },
  { "--help", opt_help },
  { "--attach", opt_set<[] (C &c) { c.attach_mode = true; }> },
  { "--multi", opt_set<[] (C &c) { c.options.multi_mode = true; }> },
  { "--wrapper", opt_wrapper },
  { "--debug", opt_set<[] (C &) { debug_config ().debug = 1; }> },
  { "--debug-format=", opt_debug_format },
  { "--remote-debug", opt_set<[] (C &) { debug_config ().remote_debug = 1; }> },
  { "--event-loop-debug", opt_set<[] (C &) { debug_event_loop = 2; }> },
  { "--debug-file=", opt_debug_file },
  { "--record=", opt_record },
  { "--disable-packet", opt_disable_packet_table },
  { "--disable-packet=", opt_disable_packet },
  { "-", opt_stdio },
  { "--disable-randomization",
    opt_set<[] (C &) { run_state ().disable_randomization = true; }> },
  { "--no-disable-randomization",
    opt_set<[] (C &) { run_state ().disable_randomization = false; }> },
  { "--startup-with-shell",
    opt_set<[] (C &) { run_state ().startup_with_shell = true; }> },
  { "--no-startup-with-shell",
    opt_set<[] (C &) { run_state ().startup_with_shell = false; }> },
  { "--once", opt_set<[] (C &c) { c.options.once = true; }> },
  { "--selftest", opt_set<[] (C &c) { c.options.selftest = true; }> },
  { "--selftest=", opt_set<[] (C &c) { c.options.selftest = true; }> },
};

// Applies one option word; a value means: exit with it now.
option_exit
apply_option (option_context &ctx)
{
  const std::string &arg = ctx.args[ctx.pos];
  for (const option_entry &opt : option_table)
    {
      size_t len = strlen (opt.name);
      bool takes_value = opt.name[len - 1] == '=';
      if (takes_value ? arg.compare (0, len, opt.name) == 0 : arg == opt.name)
	return opt.apply (ctx, arg.c_str () + len);
    }
  fprintf (stderr, "Unknown argument: %s\n", arg.c_str ());
  return 1;
}

// The PID of "--attach": digits in the base their prefix gives (decimal,
// "0x" hexadecimal, leading 0 octal), all of the word, non-zero, and small
// enough to be a process id.
std::optional<int>
parse_attach_pid (const std::string &text)
{
  if (text.empty () || !isdigit ((unsigned char) text[0]))
    return {};
  char *end;
  errno = 0;
  unsigned long pid = strtoul (text.c_str (), &end, 0);
  if (*end != '\0' || errno != 0 || pid == 0 || pid > INT_MAX)
    return {};
  return (int) pid;
}

// What start-up needs besides the options.
struct startup_plan
{
  std::optional<std::string> comm;
  std::optional<int> pid;
  // The program and its arguments, when one is named.
  std::vector<std::string> program;
};

// Steps 2, 3, 6 and 7 of start-up need no connection; step 5 (preparing
// the connection) sits between them, so the caller runs it through PREPARE.
// The options are fixed, and installed, once the option words are walked.
option_exit
parse_command_line (std::vector<std::string> &args, startup_plan &plan,
		    server &srv)
{
  option_context ctx { args, 0, {} };
  for (; ctx.pos < args.size () && !ctx.end_of_options
	 && args[ctx.pos][0] == '-'; ctx.pos++)
    if (option_exit code = apply_option (ctx))
      return code;
  install_command_line (std::move (ctx.options));

  const command_line_options &options = command_line ();
  bool attach_mode = ctx.attach_mode;
  size_t pos = ctx.pos;
  if (ctx.stdio)
    plan.comm = "stdio";
  else if (pos < args.size ())
    plan.comm = args[pos++];

  if ((!plan.comm.has_value () && !options.selftest)
      || (!attach_mode && !options.multi_mode && !options.selftest
	  && pos >= args.size ()))
    return usage_error ();

  notice_open_fds ();
  save_original_signals_state (false);

  if (plan.comm.has_value ())
    srv.prepare_connection (*plan.comm);

  if (pos < args.size () && args[pos] == "--attach")
    {
      attach_mode = true;
      pos++;
    }

  if (attach_mode)
    {
      if (pos + 1 != args.size ())
	return usage_error ();
      plan.pid = parse_attach_pid (args[pos]);
      if (!plan.pid.has_value ())
	return usage_error ();
      return {};
    }

  plan.program.assign (args.begin () + pos, args.end ());
  return {};
}

void
record_current_directory ()
{
  char buf[PATH_MAX];
  if (getcwd (buf, sizeof buf) == nullptr)
    error (_("Could not find current working directory: %s"),
	   safe_strerror (errno));
  current_directory = buf;
}

void
start_program (const std::vector<std::string> &program)
{
  run_state ().program_args.assign (program.begin () + 1, program.end ());
  set_exec_file (program[0]);
  create_stored_inferior ();
}

// Detaches from what was attached and kills what was started; an error
// with one process is reported, makes the exit code 1 and the clean-up
// carries on with the others.
void
detach_or_kill_for_exit ()
{
  auto print_pids = [] (const char *title, int attached) {
    fputs (title, stderr);
    for_each_process ([attached] (process_info *proc) {
      if ((proc->attached != 0) == (attached != 0))
	fprintf (stderr, " %d", proc->pid);
    });
    fputs ("\n", stderr);
  };

  if (have_started_inferiors_p ())
    print_pids ("Killing process(es):", 0);
  if (have_attached_inferiors_p ())
    print_pids ("Detaching process(es):", 1);

  for_each_process ([] (process_info *proc) {
    int pid = proc->pid;
    try
      {
	if (proc->attached)
	  the_target->detach (proc);
	else
	  kill_process (proc);
      }
    catch (const vesk_exception_error &ex)
      {
	fflush (stdout);
	fprintf (stderr, "Detach or kill failed: %s\n", ex.what ());
	run_state ().exit_code = 1;
      }
    discard_stop_notifications (ptid_t (pid));
  });
}

bool
nothing_left_to_debug ()
{
  return !run_state ().extended_protocol && get_first_process () == nullptr;
}

// Keeps a trace run going for the next debugger when disconnected tracing
// is on; stops it otherwise.
void
handle_trace_run_on_disconnect ()
{
  if (!tracing_active ())
    return;
  server_state &state = run_state ();
  if (!disconnected_tracing_enabled ())
    {
      fprintf (stderr, "Disconnected tracing disabled; stopping trace run.\n");
      stop_tracing (true);
    }
  else if (!state.non_stop && the_target->start_non_stop (true) == 0)
    state.non_stop = true;
}

// The connection served until the debugger goes away, then the decision
// whether to wait for the next one.
void
serve_connection (const debugger_connection &connection)
{
  serve_until_disconnected ();

  if (run_state ().exit_requested)
    throw_quit ("Quit");
  if (command_line ().once || nothing_left_to_debug ())
    throw_quit ("Quit");
  // Standard input and output that have ended stay ended: waiting for the
  // next debugger there would spin on the same end of file for ever.
  if (!connection.can_reopen ())
    throw_quit ("Quit");

  fprintf (stderr, "Remote side has terminated connection.  "
	   "Veskstub will reopen the connection.\n");
  discard_stop_notifications (minus_one_ptid);
  for_each_thread ([] (thread_info *thread) { thread->status_pending_p = 0; });
  handle_trace_run_on_disconnect ();
}

// Start-up steps 8 to 15, then the session loop; returns only by raising.
[[noreturn]] void
start_and_serve (startup_plan &plan, server &srv)
{
  const command_line_options &options = command_line ();
  server_state &state = run_state ();

  state.inferior_environment = vesk_environ::from_host_environ ();
  vesk::set_nat_debug_switch (&debug_config ().debug);
  interrupt_signal_init ();
  initialize_low ();
  have_job_control ();
  state.mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);

  if (options.selftest)
    {
      printf ("Selftests have been disabled for this build.\n");
      throw_quit ("Quit");
    }

  if (!plan.pid.has_value () && !plan.program.empty ())
    start_program (plan.program);
  else if (plan.pid.has_value ())
    {
      if (attach_inferior (*plan.pid) == -1)
	error (_("Attaching not supported on this target"));
    }
  else
    {
      state.last_status.set_exited (0);
      state.last_ptid = minus_one_ptid;
    }

  try
    {
      if (current_thread != nullptr)
	current_process ()->dlls_changed = false;

      target_waitkind kind = state.last_status.kind ();
      if ((kind == TARGET_WAITKIND_EXITED || kind == TARGET_WAITKIND_SIGNALLED)
	  && !options.multi_mode)
	error (_("No program to debug"));

      srv.session_loop ();
    }
  catch (...)
    {
      detach_or_kill_for_exit ();
      throw;
    }
}

} // namespace

void
report_session_error (const char *message)
{
  server_state &state = run_state ();
  fflush (stdout);
  fprintf (stderr, "veskstub: %s\n", message);
  if (state.response_needed)
    {
      char *own_buf = state.own_buf.get ();
      strcpy (own_buf, "E01");
      putpkt (own_buf);
      state.response_needed = false;
    }
}

// The debugger stays connected after an error in one event and keeps the
// state it negotiated (no-acknowledgement mode and the rest); only a lost
// connection or an exit request ends the cycle.
void
serve_until_disconnected ()
{
  clear_event_loop_stop ();
  while (!event_loop_stop_requested ())
    {
      try
	{
	  if (vesk_do_one_event () < 0)
	    return;
	}
      catch (const vesk_exception_error &ex)
	{
	  report_session_error (ex.what ());
	}
    }
}

server::server ()
  : m_target (make_aarch64_linux_target (*this))
{
  set_target (m_target.get ());
  if (m_target->supports_tracepoints ())
    {
      m_target->set_tracepoint_stops (&m_collector);
      m_target->set_fast_tracepoint_agent (&m_agent);
      server_tracing ().agent = &m_agent;
    }
}

server::~server ()
{
  server_tracing ().agent = nullptr;
  set_served_connection (nullptr);
  set_target (nullptr);
}

void
server::target_event_ready ()
{
  if (m_serving != nullptr)
    handle_target_event (*m_serving);
}

bool
server::stop_reply_queued (ptid_t ptid)
{
  return in_queued_stop_replies (ptid);
}

void
server::prepare_connection (const std::string &comm)
{
  m_connection = std::make_unique<debugger_connection> (comm.c_str (),
							m_dispatcher);
  set_served_connection (m_connection.get ());
  server_state &state = run_state ();
  state.remote_is_stdio = m_connection->is_stdio ();
  state.transport_is_reliable = m_connection->is_reliable ();
}

void
server::serve_debugger (debugger_session &session)
{
  session_binding binding (m_dispatcher, session);
  m_serving = &session;
  struct unbind
  {
    debugger_session *&serving;
    ~unbind () { serving = nullptr; }
  } unbind_at_end { m_serving };
  // A connection that cannot be opened ends the server like a start-up
  // error: nothing waits for a debugger, so trying again at once would
  // fail the same way for ever.
  m_connection->open ();
  try
    {
      serve_connection (*m_connection);
    }
  catch (const vesk_exception_error &ex)
    {
      report_session_error (ex.what ());
      if (command_line ().once)
	throw_quit ("Quit");
    }
}

void
server::session_loop ()
{
  debugger_session session;
  for (;;)
    {
      serve_debugger (session);
      // Nothing the debugger negotiated outlives it; the next one starts
      // with only what the server keeps across debuggers.
      session = session.for_next_debugger ();
    }
}

int
server::run (std::vector<std::string> args)
{
  try
    {
      record_current_directory ();

      startup_plan plan;
      if (option_exit code = parse_command_line (args, plan, *this))
	return *code;
      start_and_serve (plan, *this);
    }
  catch (const vesk_exception_quit &)
    {
      return run_state ().exit_code;
    }
  catch (const vesk_exception_error &ex)
    {
      fflush (stdout);
      fprintf (stderr, "%s\n", ex.what ());
      fprintf (stderr, "Exiting\n");
      return 1;
    }
}

int
run_server (int argc, char **argv)
{
  server srv;
  return srv.run (std::vector<std::string> (argv + 1, argv + argc));
}
