// The front end's own state and helpers: the next debugger's session, the
// debug-format parser, the program path, attaching, and the session loop's
// handling of errors raised inside the event loop.
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

#include "unit/loop-scene.h"
#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/pathstuff.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/server.h"

namespace {

// Sets many session fields, then checks which ones for_next_debugger clears and which survive.
// Negotiated features, cont_thread, the traceframe and described entries reset, while
// general_thread, thread_events and the signal tables carry over.
TEST(ProtocolState, NewConnectionResetsOnlyWhatTheDebuggerNegotiates)
{
  debugger_session cs;
  cs.cont_thread = ptid_t (5, 5, 0);
  cs.general_thread = ptid_t (6, 6, 0);
  cs.multi_process = 1;
  cs.reporting.fork_events = cs.reporting.vfork_events = true;
  cs.reporting.exec_events = cs.reporting.thread_events = true;
  cs.swbreak_feature = cs.hwbreak_feature = cs.vCont_supported = 1;
  cs.reporting.pass_signals[VESK_SIGNAL_ALRM] = 1;
  cs.reporting.program_signals[VESK_SIGNAL_USR1] = 1;
  cs.reporting.program_signals_p = 1;
  cs.current_traceframe = 3;
  cs.memory_tagging_feature = true;
  cs.report_no_resumed = true;
  cs.described.emplace_back (6, nullptr);

  cs = cs.for_next_debugger ();

  EXPECT_EQ (cs.cont_thread, null_ptid);
  EXPECT_EQ (cs.multi_process, 0);
  EXPECT_EQ (cs.reporting.fork_events, 0);
  EXPECT_EQ (cs.reporting.vfork_events, 0);
  EXPECT_EQ (cs.reporting.exec_events, 0);
  EXPECT_EQ (cs.swbreak_feature, 0);
  EXPECT_EQ (cs.hwbreak_feature, 0);
  EXPECT_EQ (cs.vCont_supported, 0);
  EXPECT_EQ (cs.current_traceframe, -1);
  EXPECT_FALSE (cs.memory_tagging_feature);
  EXPECT_FALSE (cs.report_no_resumed);
  EXPECT_TRUE (cs.described.empty ());
  // Carried over to the next debugger.
  EXPECT_EQ (cs.general_thread, ptid_t (6, 6, 0));
  EXPECT_EQ (cs.reporting.thread_events, 1);
  EXPECT_EQ (cs.reporting.pass_signals[VESK_SIGNAL_ALRM], 1);
  EXPECT_EQ (cs.reporting.program_signals[VESK_SIGNAL_USR1], 1);
  EXPECT_EQ (cs.reporting.program_signals_p, 1);
}

TEST(DebugFormat, WordsInOrderAndTheFirstUnknownStops)
{
  struct format_case
  {
    const char *arg;
    bool is_monitor;
    bool ok;
    bool timestamps;
    const char *text;
  };
  // Timestamps are forced on before each case, so an expected false means "none" ran last. Words
  // go left to right, with leading blanks and empty words skipped. The first unknown word stops
  // parsing with ok false and leaves earlier words in effect, as in "all,frob,none". Only monitor
  // calls print confirmation lines.
  const format_case cases[] = {
    { "timestamp", false, true, true, "" },
    { "  all,none", false, true, false, "" },
    { "none,,timestamp,", false, true, true, "" },
    { "", false, true, false, "" },
    { "all,frob,none", false, false, true,
      "Unknown debug-format argument: \"frob\"\n" },
    { "all,none,timestamp", true, true, true,
      "All extra debug format options enabled.\n"
      "All extra debug format options disabled.\n"
      "Timestamps will be added to debug output.\n" },
    { "none,x", true, false, false,
      "All extra debug format options disabled.\n"
      "Unknown debug-format argument: \"x\"\n" },
  };
  for (const format_case &c : cases)
    {
      SCOPED_TRACE (c.arg);
      debug_config ().timestamps = true;
      debug_format_result r = parse_debug_format_options (c.arg, c.is_monitor);
      EXPECT_EQ (r.ok, c.ok);
      EXPECT_EQ (debug_config ().timestamps, c.timestamps);
      EXPECT_EQ (r.text, c.text);
    }
  // Restores the setting so later tests do not get timestamped output.
  debug_config ().timestamps = false;
}

TEST(ProgramPath, BareNamesOfLocalFilesBecomeAbsolute)
{
  // With nothing set, the non-throwing form gives null and the throwing form reports the missing
  // file.
  EXPECT_EQ (get_exec_file (false), nullptr);
  try
    {
      get_exec_file (true);
      FAIL ();
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "No executable file specified.");
    }

  // mkdtemp replaces the X's to make a fresh directory holding an empty prog. Both the process cwd
  // and current_directory point there while the names are resolved.
  char dir[] = "/tmp/vesk-exec-XXXXXX";
  ASSERT_NE (mkdtemp (dir), nullptr);
  std::string file = std::string (dir) + "/prog";
  FILE *f = fopen (file.c_str (), "w");
  ASSERT_NE (f, nullptr);
  fclose (f);
  char old_cwd[4096];
  ASSERT_NE (getcwd (old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ (chdir (dir), 0);
  std::string saved_directory = current_directory;
  current_directory = dir;

  // A bare name becomes dir/prog only when that file exists. A missing bare name, and a name that
  // already has a directory part, come back unchanged.
  set_exec_file ("prog");
  std::string absolute = get_exec_file (true);
  set_exec_file ("not-here");
  std::string missing = get_exec_file (true);
  set_exec_file ("./prog");
  std::string with_dir = get_exec_file (true);

  // Cleanup runs before the checks, so the cwd and temporary files are restored even when a check
  // fails.
  current_directory = saved_directory;
  ASSERT_EQ (chdir (old_cwd), 0);
  unlink (file.c_str ());
  rmdir (dir);
  EXPECT_EQ (absolute, file);
  EXPECT_EQ (missing, "not-here");
  EXPECT_EQ (with_dir, "./prog");
}

TEST(ProgramPath, WrapperIsNoneWhenEmpty)
{
  EXPECT_EQ (get_exec_wrapper (), nullptr);
  command_line_options options;
  options.wrapper_command = "env A=1";
  install_command_line (options);
  EXPECT_STREQ (get_exec_wrapper (), "env A=1");
  // Installing default options clears the wrapper again for later tests.
  install_command_line ({});
}

TEST(Attach, AProcessAlreadyKnownIsRefused)
{
  // Process 4242 is registered first, so attaching to it throws with a message that ends in a
  // newline; the process is removed afterwards.
  process_table table;
  process_info *proc = add_process (4242, 1);
  try
    {
      attach_inferior (4242);
      ADD_FAILURE () << "attach_inferior returned";
    }
  catch (const vesk_exception_error &ex)
    {
      EXPECT_STREQ (ex.what (), "Already attached to process 4242\n");
    }
  remove_process (proc);
}

// An event handler that raises while a packet's reply is due.
void
raise_in_packet (int, void *data)
{
  // Counts the call, marks a reply as due, then raises; %d formats 'z' as its code 122.
  ++*static_cast<int *> (data);
  run_state ().response_needed = true;
  error ("Invalid hex digit %d", 'z');
}

void
stop_serving (int, void *data)
{
  // Counts the call and asks the event loop to stop.
  ++*static_cast<int *> (data);
  request_event_loop_stop ();
}

TEST(SessionLoop, AnErrorInOneEventIsReportedAndServingGoesOn)
{
  loop_scene scene;
  int fds_bad[2], fds_stop[2];
  ASSERT_EQ (pipe (fds_bad), 0);
  ASSERT_EQ (pipe (fds_stop), 0);
  // The byte is never read, so the bad pipe stays readable and its handler may raise more than
  // once before the stop arrives.
  ASSERT_EQ (write (fds_bad[1], "x", 1), 1);
  int raised = 0, stopped = 0;
  add_file_handler (fds_bad[0], raise_in_packet, &raised, "bad");
  // Seeds the packet buffer with a request, so the later check shows it was replaced by the error
  // reply.
  strcpy (run_state ().own_buf.get (), "m10,zz");

  // The stop arrives only after the failing packet was handled once.
  auto arm_stop = [] (void *data) {
    auto *fds = static_cast<int *> (data);
    if (write (fds[1], "x", 1) != 1)
      abort ();
  };
  // A zero-delay timer writes to the stop pipe, which wakes stop_serving once.
  create_timer (0, arm_stop, fds_stop);
  add_file_handler (fds_stop[0], stop_serving, &stopped, "stop");

  testing::internal::CaptureStderr ();
  serve_until_disconnected ();
  std::string err = testing::internal::GetCapturedStderr ();

  delete_file_handler (fds_bad[0]);
  delete_file_handler (fds_stop[0]);
  for (int fd : { fds_bad[0], fds_bad[1], fds_stop[0], fds_stop[1] })
    close (fd);

  // Serving went on after the raise, since the stop handler still ran exactly once.
  EXPECT_GE (raised, 1);
  EXPECT_EQ (stopped, 1);
  std::string line = "veskstub: Invalid hex digit 122\n";
  ASSERT_GE (err.size (), line.size ());
  EXPECT_EQ (err.substr (0, line.size ()), line);
  // No debugger is connected here, so sending the "E01" itself fails and
  // the packet layer says so; the reply buffer shows what was sent.
  // The failed packet's reply is "E01" and no longer due.
  EXPECT_STREQ (run_state ().own_buf.get (), "E01");
  EXPECT_FALSE (run_state ().response_needed);
}

TEST(SessionLoop, ServingEndsWhenNoEventSourceIsLeft)
{
  // Nothing registered but a due timer: it runs, then the loop reports that
  // no source is left and serving ends without the stop flag.
  int fired = 0;
  create_timer (0, [] (void *data) { ++*static_cast<int *> (data); }, &fired);
  // Waits so the zero-delay timer is already due when serving starts.
  usleep (1000);
  serve_until_disconnected ();
  EXPECT_EQ (fired, 1);
}

} // namespace
