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
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vesklib/event-loop.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/scoped-fd.h"
#include "veskstub/common/protocol-state.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/packets/dispatch.h"
#include "veskstub/protocol/remote-utils.h"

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
  int create_inferior (const char *, const std::vector<char *> &) override
  { return -1; }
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
build_program ()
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
  get_client_state ().general_thread = ptid_t (PID, PID);
  switch_to_thread (find_thread_ptid (ptid_t (PID, PID)));
}

[[noreturn]] void
serve_dispatcher (int listener)
{
  int c = accept (listener, nullptr, nullptr);
  int one = 1;
  setsockopt (c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  dup2 (c, 0);
  dup2 (c, 1);
  close (c);
  close (listener);
  int null = open ("/dev/null", O_WRONLY);
  dup2 (null, 2);
  build_program ();
  install_transport_hooks ();
  get_client_state ().conn.noack_mode = 1;
  get_client_state ().conn.multi_process = 1;
  interrupt_signal_init ();
  connection_prepare ("stdio");
  connection_open ("stdio");
  while (!transport_config ().stop_requested && vesk_do_one_event () >= 0)
    ;
  _exit (0);
}

std::string
frame (const std::string &body)
{
  char sum[3];
  pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
  return "$" + body + "#" + std::string (sum, 2);
}

// The body of the next frame on S, run-length expanded; the list
// documents hold no bytes that need the escape.
bool
read_body (int s, std::string &pending, std::string &body)
{
  for (;;)
    {
      size_t hash = pending.find ('#');
      if (hash != std::string::npos && pending.size () >= hash + 3)
	{
	  body.clear ();
	  for (size_t i = 1; i < hash; i++)
	    if (pending[i] == '*')
	      body.append (pending[++i] - 29, body.back ());
	    else
	      body += pending[i];
	  pending.erase (0, hash + 3);
	  return true;
	}
      char buf[65536];
      ssize_t n = read (s, buf, sizeof buf);
      if (n <= 0)
	return false;
      pending.append (buf, n);
    }
}

struct session
{
  scoped_fd sock;
  pid_t server = -1;
  std::string pending;
  long packets = 0;

  std::string request (const std::string &body)
  {
    std::string f = frame (body), reply;
    packets++;
    if (write (sock.get (), f.data (), f.size ()) != (ssize_t) f.size ()
	|| !read_body (sock.get (), pending, reply))
      return "";
    return reply;
  }

  ~session ()
  {
    sock.reset ();
    if (server > 0)
      waitpid (server, nullptr, 0);
  }
};

bool
connect_server (session &s)
{
  scoped_fd listener (socket (AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind (listener.get (), (sockaddr *) &addr, sizeof addr) != 0
      || listen (listener.get (), 1) != 0
      || getsockname (listener.get (), (sockaddr *) &addr, &len) != 0)
    return false;
  // The child's standard output becomes the connection: nothing of ours
  // may be left in its buffer.
  fflush (stdout);
  s.server = fork ();
  if (s.server == 0)
    serve_dispatcher (listener.get ());
  s.sock.reset (socket (AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt (s.sock.get (), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connect (s.sock.get (), (sockaddr *) &addr, sizeof addr) == 0;
}

// The whole of OBJECT read in windows of WINDOW bytes; empty on failure.
std::string
read_object (session &s, const char *object, unsigned int window)
{
  std::string doc;
  char body[96];
  for (;;)
    {
      snprintf (body, sizeof body, "qXfer:%s:read::%zx,%x", object,
		doc.size (), window);
      std::string reply = s.request (body);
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
  session s;
  if (!connect_server (s))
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
  std::sort (ratios.begin (), ratios.end ());
  printf ("median time ratio (full windows / one item per packet): %.3f\n",
	  ratios[ratios.size () / 2]);
  return 0;
}
