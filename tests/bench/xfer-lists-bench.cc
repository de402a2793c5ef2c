// Fetching the library list and the thread list of a large program through
// "qXfer:" windows as long as the reply buffer allows, next to a baseline
// measured in the same run: a debugger that walks the same lists one item
// per packet (windows of one entry each).
//
//   xfer-lists-bench [RUNS]
//
// The program has 300 libraries and 500 named threads.  The server runs in
// a forked child: the real transport and dispatcher on a TCP connection
// handed to it as standard input and output, in no-acknowledgement mode.
// Each run prints packets and times of both ways and the time ratio; the
// median ratio follows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/bench/loopback-session.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"

namespace {

constexpr int PID = 1000;
constexpr int LIBRARIES = 300;
constexpr int THREADS = 500;
// About one entry of either list: what a debugger walking item by item
// asks for at a time.
constexpr int ITEM_WINDOW = 64;

using clock_type = std::chrono::steady_clock;

// A stopped program that only names its threads; nothing else is asked.
class lists_target : public process_stratum_target
{
public:
  std::optional<first_stop> create_inferior
    (const char *, const std::vector<char *> &) override
  { return std::nullopt; }
  int attach (unsigned long) override { return -1; }
  int kill (process_info *) override { return 0; }
  int detach (process_info *) override { return 0; }
  void mourn (process_info *) override {}
  void join (int) override {}
  bool thread_alive (ptid_t) override { return true; }
  void resume (thread_resume *, size_t) override {}
  ptid_t wait (ptid_t, target_waitstatus *status, target_wait_flags) override
  {
    status->set_ignore ();
    return null_ptid;
  }
  void fetch_registers (regcache *, int) override {}
  void store_registers (regcache *, int) override {}
  int read_memory (CORE_ADDR, unsigned char *, int) override { return 1; }
  int write_memory (CORE_ADDR, const unsigned char *, int) override
  { return 1; }
  void request_interrupt () override {}
  const unsigned char *sw_breakpoint_from_kind (int, int *size) override
  {
    *size = 0;
    return nullptr;
  }
  int core_of_thread (ptid_t ptid) override { return (int) (ptid.lwp () % 8); }
  const char *thread_name (ptid_t ptid) override
  {
    snprintf (m_name, sizeof m_name, "worker-%ld", (long) ptid.lwp ());
    return m_name;
  }

private:
  char m_name[32];
};

lists_target the_lists_target;

void
build_program (debugger_session &debugger)
{
  set_target (&the_lists_target);
  process_info *proc = add_process (PID, 0);
  for (int i = 0; i < THREADS; i++)
    add_thread (ptid_t (PID, PID + i), nullptr);
  for (int i = 0; i < LIBRARIES; i++)
    {
      std::string name = "/system/lib64/libmodule" + std::to_string (i) + ".so";
      loaded_dll (proc, name.c_str (), 0x7f0000000000 + (CORE_ADDR) i * 0x100000);
    }
  debugger.general_thread = ptid_t (PID, PID);
  switch_to_thread (find_thread_ptid (ptid_t (PID, PID)));
}

// The server holds the program, and the debugger asked for multi-process
// ids, as debuggers do.
void
prepare_server (debugger_session &debugger)
{
  build_program (debugger);
  debugger.multi_process = 1;
}

[[noreturn]] void
serve_program (int listener)
{
  serve_dispatcher (listener, prepare_server);
}

// The whole of OBJECT read in windows of WINDOW bytes; empty on failure.
std::string
read_object (loopback_session &s, const char *object, unsigned int window)
{
  std::string doc;
  char body[96];
  for (;;)
    {
      snprintf (body, sizeof body, "qXfer:%s:read::%zx,%x", object,
		doc.size (), window);
      std::string whole = s.request (body);
      // The list documents hold no bytes that need the escape.
      std::string reply = whole.empty () ? "" : expanded_body (whole);
      if (reply.empty () || (reply[0] != 'm' && reply[0] != 'l'))
	return "";
      doc.append (reply, 1);
      if (reply[0] == 'l')
	return doc;
    }
}

size_t
count (const std::string &doc, const char *what)
{
  size_t n = 0;
  for (size_t pos = 0; (pos = doc.find (what, pos)) != std::string::npos;
       pos++)
    n++;
  return n;
}

struct fetch_result
{
  double seconds = -1;
  long packets = 0;
};

// Connects and reads both lists; a failed or incomplete fetch has no time.
fetch_result
fetch_lists (unsigned int window)
{
  auto start = clock_type::now ();
  loopback_session s;
  if (!connect_to (s, serve_program))
    return {};
  std::string libraries = read_object (s, "libraries", window);
  std::string threads = read_object (s, "threads", window);
  fetch_result r;
  r.packets = s.packets;
  if (count (libraries, "<library ") == LIBRARIES
      && count (threads, "<thread ") == THREADS)
    r.seconds = std::chrono::duration<double> (clock_type::now () - start)
		  .count ();
  return r;
}

} // namespace

int
main (int argc, char **argv)
{
  int runs = argc > 1 ? atoi (argv[1]) : 5;
  std::vector<double> ratios;
  for (int run = 0; run < runs; run++)
    {
      fetch_result whole = fetch_lists (PBUFSIZ);
      fetch_result items = fetch_lists (ITEM_WINDOW);
      if (whole.seconds < 0 || items.seconds < 0)
	{
	  fprintf (stderr, "xfer-lists-bench: a list came back incomplete "
		   "(%ld and %ld packets)\n", whole.packets, items.packets);
	  return 1;
	}
      double ratio = whole.seconds / items.seconds;
      ratios.push_back (ratio);
      printf ("run %d: full windows %ld packets %.4f s; one item per packet "
	      "%ld packets %.4f s; time ratio %.3f\n",
	      run + 1, whole.packets, whole.seconds, items.packets,
	      items.seconds, ratio);
    }
  printf ("median time ratio (full windows / one item per packet): %.3f\n",
	  median (ratios));
  return 0;
}
