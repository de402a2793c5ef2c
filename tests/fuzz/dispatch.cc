// Fuzz target: the packet dispatcher.  The input is the debugger's side of
// a session, one packet body per line; each body is framed with its right
// checksum and followed by the acknowledgement of the reply, fed through the
// stdio connection to process_serial_event (the connection's own hook), and
// whatever the server writes back must stay a well-formed stream of frames.
//
// The first byte picks the scene (its low two bits):
//   0: no target installed, nothing debugged: the server as it runs today
//      without a native target;
//   1: the in-memory test target, nothing debugged yet (it can start and
//      attach programs);
//   2, 3: the test target with a stopped process 0x10 of two threads, 0x10
//      and 0x11, with registers and 256 bytes of memory at 0x1000; 3 also
//      starts in multi-process mode.
// The server runs in extended mode, so that "k" and "D" of the last process
// keep serving instead of ending the run (the end of the run is an exit,
// which the fuzzer would take for a crash).
//
// Host I/O ("vFile:") packets act on real files, so each process keeps a
// scratch folder of its own and the harness confines every name to it
// before the server reads the packet (see confine_host_io); after each
// input the descriptors the debugger opened are closed through the
// protocol and the folder is emptied, so that no input sees another's
// files.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory-connection.h"
#include "scratch-dir.h"
#include "session-target.h"
#include "vesklib/common-utils.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/common/run-state.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/debugger-link.h"
#include "veskstub/packets/debugger-session.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/protocol/interrupt.h"

namespace
{

// The session target, also reporting a stop of the first thread resumed,
// so that resumes get an answer.
class fuzz_target : public session_target
{
public:
  void resume (thread_resume *resume_info, size_t n) override
  {
    session_target::resume (resume_info, n);
    for (size_t i = 0; i < n; i++)
      if (resume_info[i].kind != resume_stop)
	if (thread_info *t = find_thread ([&] (thread_info *t)
			       { return t->id.matches (resume_info[i].thread); }))
	  {
	    target_waitstatus stop;
	    stop.set_stopped (VESK_SIGNAL_TRAP);
	    push_event (t->id, stop);
	    return;
	  }
  }
};

// The session of the debugger whose side an input is; every input is a
// new debugger.
debugger_session debugger;

// A fresh server, as start-up in extended mode leaves it, and a fresh
// debugger.
void
reset_server ()
{
  debugger = debugger_session ();
  set_noack_mode (false);
  command_line_options options;
  options.multi_mode = true;
  install_command_line (options);
  debug_config () = debug_switches ();
  server_state &state = run_state ();
  state = server_state ();
  state.transport_is_reliable = true;
  state.last_status.set_exited (0);
  state.last_ptid = minus_one_ptid;
  state.extended_protocol = true;
  state.mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
}

// What the connection calls for each packet.
packet_dispatcher dispatcher;

// The process's one connection, the served one, made on first use.
memory_connection &
served_memory_connection ()
{
  static memory_connection &conn = [] () -> memory_connection & {
    interrupt_signal_init ();
    static session_binding binding (dispatcher, debugger);
    memory_connection &made = memory_connection::instance (dispatcher);
    set_served_connection (&made.link ());
    return made;
  } ();
  return conn;
}

/* Host I/O inside a scratch folder.  */

// The folder of this process, made on first use and removed at exit.
// Without it no name could be confined: the run stops.
const scratch_dir &
host_io_folder ()
{
  static scratch_dir dir ("vesk-fuzz-dispatch");
  if (dir.path ().empty ())
    {
      perror ("dispatch fuzz target: no scratch folder in /tmp");
      abort ();
    }
  return dir;
}

// The host I/O operations that take a file name as their first field, and
// those that take none; any other operation is kept from the server, so
// that one added later cannot reach a file unconfined.
constexpr std::string_view naming_operations[] = { "open:", "unlink:",
						   "readlink:" };
constexpr std::string_view other_operations[] = { "pread:", "pwrite:",
						  "fstat:", "close:",
						  "setfs:" };

bool
starts_with_one_of (std::string_view text,
		    std::span<const std::string_view> prefixes)
{
  for (std::string_view prefix : prefixes)
    if (text.starts_with (prefix))
      return true;
  return false;
}

int
hex_value (char c)
{
  return isxdigit ((unsigned char) c) ? fromhex (c) : -1;
}

// The name in the run of digit pairs at the start of FIELD, put in the
// scratch folder: "/" and NUL become "_", so that no name climbs out or is
// cut short to a shorter path outside, and the folder's path goes first.
// Returns the hex text to put in place of the run and sets *RUN to its
// length.  An odd last digit is left where it is: the server refuses the
// name for it, as it would have.
std::string
confined_name (std::string_view field, size_t *run)
{
  std::string name = host_io_folder ().path () + "/";
  size_t i = 0;
  for (; i + 1 < field.size () && hex_value (field[i]) >= 0
	 && hex_value (field[i + 1]) >= 0; i += 2)
    {
      char c = (char) (hex_value (field[i]) << 4 | hex_value (field[i + 1]));
      name += c == '/' || c == '\0' ? '_' : c;
    }
  *run = i;
  return bin2hex ((const vesk_byte *) name.data (), (int) name.size ());
}

// Rewrites every host I/O packet that LINE could hold, wherever a frame
// could start in it: names go into the scratch folder, unknown operations
// are made into unknown packets ("vFilE:").  The server reads a body
// between a "$" and the next "#" with nothing unescaped, so every body it
// can see is a piece of one line.
void
confine_host_io (std::string &line)
{
  constexpr std::string_view tag = "vFile:";
  for (size_t at = line.find (tag); at != std::string::npos;
       at = line.find (tag, at + 1))
    {
      std::string_view op = std::string_view (line).substr (at + tag.size ());
      if (starts_with_one_of (op, naming_operations))
	{
	  size_t field = at + tag.size () + op.find (':') + 1;
	  size_t run;
	  std::string name
	    = confined_name (std::string_view (line).substr (field), &run);
	  line.replace (field, run, name);
	}
      else if (!starts_with_one_of (op, other_operations))
	line[at + 4] = 'E';
    }
}

// The descriptors open in this process.
std::set<int>
open_descriptors ()
{
  std::set<int> fds;
  std::error_code ec;
  for (const auto &entry :
       std::filesystem::directory_iterator ("/proc/self/fd", ec))
    fds.insert (atoi (entry.path ().filename ().c_str ()));
  return fds;
}

// Each line a packet body, framed and followed by the acknowledgement of
// its reply (read as noise when no reply comes or in no-ack mode).  The
// scene byte may stand alone on the first line.
std::string
session_bytes (const std::string &lines)
{
  std::string wire;
  size_t start = 0;
  while (start < lines.size ())
    {
      size_t end = lines.find ('\n', start);
      if (end == std::string::npos)
	end = lines.size ();
      // An empty body would close the connection at once: skipped, so
      // that blank lines only separate.
      if (end > start)
	{
	  std::string body = lines.substr (start, end - start);
	  confine_host_io (body);
	  wire += frame_packet (body) + "+";
	}
      start = end + 1;
    }
  return wire;
}

// What the session loop does with an error that escapes a packet: the
// message, and "E01" if the packet is still owed its reply.  (The front
// end's own function is not linked: it brings the native target with it,
// which does not build for this host.)
void
report_error (const char *message)
{
  fprintf (stderr, "veskstub: %s\n", message);
  server_state &state = run_state ();
  if (state.response_needed)
    {
      putpkt ("E01");
      state.response_needed = false;
    }
}

// As the session loop serves a connection: an error escaping one packet is
// reported and serving goes on.
void
serve_until_end ()
{
  clear_event_loop_stop ();
  while (!event_loop_stop_requested ())
    {
      try
	{
	  dispatcher.serve_packet ();
	}
      catch (const vesk_exception_error &ex)
	{
	  report_error (ex.what ());
	}
    }
}

// After an input: the descriptors the debugger opened are closed through
// the protocol (the server keeps its list of them from one debugger to
// the next), and the folder is emptied.
void
forget_host_io (memory_connection &conn, const std::set<int> &fds_before)
{
  std::string wire;
  for (int fd : open_descriptors ())
    if (!fds_before.contains (fd))
      wire += frame_packet (string_printf ("vFile:close:%x", fd)) + "+";
  if (!wire.empty ())
    {
      reset_server ();
      conn.feed (wire);
      serve_until_end ();
    }
  std::error_code ec;
  for (const auto &entry :
       std::filesystem::directory_iterator (host_io_folder ().path (), ec))
    std::filesystem::remove_all (entry.path (), ec);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  std::string wire = session_bytes (std::string (reinterpret_cast<const char *> (data) + 1,
						 size - 1));
  memory_connection &conn = served_memory_connection ();
  bool host_io = wire.find ("vFile:") != std::string::npos;
  std::set<int> fds_before;
  if (host_io)
    fds_before = open_descriptors ();
  reset_server ();
  int scene = data[0] & 3;
  {
    // The fixture goes first: it empties the tables while the target
    // still exists.
    std::unique_ptr<fuzz_target> target;
    std::optional<fake_target_fixture> fixture;
    if (scene != 0)
      {
	target = std::make_unique<fuzz_target> ();
	fixture.emplace ();
	set_target (target.get ());
	if (scene >= 2)
	  {
	    start_stopped_process (*target, debugger);
	    std::vector<vesk_byte> memory (256);
	    for (size_t i = 0; i < memory.size (); i++)
	      memory[i] = (vesk_byte) i;
	    target->poke (0x1000, memory);
	  }
	if (scene == 3)
	  debugger.multi_process = 1;
      }
    conn.feed (wire);
    serve_until_end ();
  }
  check_server_output (conn.output ());
  if (host_io)
    forget_host_io (conn, fds_before);
  return 0;
}
