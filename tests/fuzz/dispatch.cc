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
// which the fuzzer would take for a crash).  Inputs with host I/O packets
// are skipped (see below).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory-connection.h"
#include "session-target.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/common/settings.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/protocol/remote-utils.h"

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

// A fresh server, as start-up in extended mode leaves it.
void
reset_server ()
{
  protocol_state &cs = get_client_state ();
  cs = protocol_state ();
  cs.transport_is_reliable = 1;
  cs.last_status.set_exited (0);
  cs.last_ptid = minus_one_ptid;
  server_settings &settings = server_config ();
  settings = server_settings ();
  settings.multi_mode = true;
  settings.extended_protocol = true;
  settings.mem_buf = std::make_unique<unsigned char[]> (PBUFSIZ);
}

void
install_hooks ()
{
  install_transport_hooks ();
  install_remote_debugger_channel ();
  interrupt_signal_init ();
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
	wire += frame_packet (lines.substr (start, end - start)) + "+";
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
  server_settings &settings = server_config ();
  if (settings.response_needed)
    {
      putpkt ("E01");
      settings.response_needed = false;
    }
}

// As the session loop serves a connection: an error escaping one packet is
// reported and serving goes on.
void
serve_until_end ()
{
  transport_settings &transport = transport_config ();
  for (;;)
    {
      try
	{
	  if (transport.serial_event () < 0)
	    return;
	  transport.after_serial_event ();
	}
      catch (const vesk_exception_error &ex)
	{
	  report_error (ex.what ());
	}
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  std::string wire = session_bytes (std::string (reinterpret_cast<const char *> (data) + 1,
						 size - 1));
  // Host I/O acts on the real files of the machine that runs the fuzzer
  // (open with truncation, unlink): no input may carry a "vFile:" packet,
  // however framed.
  if (wire.find ("vFile") != std::string::npos)
    return 0;
  memory_connection &conn = memory_connection::instance (install_hooks);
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
	    start_stopped_process (*target);
	    std::vector<vesk_byte> memory (256);
	    for (size_t i = 0; i < memory.size (); i++)
	      memory[i] = (vesk_byte) i;
	    target->poke (0x1000, memory);
	  }
	if (scene == 3)
	  get_client_state ().conn.multi_process = 1;
      }
    conn.feed (wire);
    serve_until_end ();
  }
  check_server_output (conn.output ());
  return 0;
}
