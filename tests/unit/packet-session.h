// A debugger on the other end of a real loopback TCP connection to the
// packet dispatcher in this process: it frames packets, pre-sends the
// acknowledgement the server will wait for, turns the event loop until the
// server has handled them, and unpacks the reply frames it got back.
//
// The server side runs the real connection layer, framing and
// process_serial_event, with the in-memory test target installed; the
// debugger's session is bound to it as the session loop binds it.
#ifndef TESTS_UNIT_PACKET_SESSION_H
#define TESTS_UNIT_PACKET_SESSION_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/event-loop.h"
#include "vesklib/filestuff.h"
#include "vesklib/protocol-encoding.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/packets/stop-notifications.h"
#include "veskstub/protocol/debugger-connection.h"
#include "veskstub/server.h"

class packet_session
{
  // The dispatcher, as the session loop gives it to the connection,
  // counting the packets it serves.  Declared before the binding, which
  // binds the session to it.
  class counting_dispatcher : public connection_events
  {
  public:
    void serve_packet () override
    {
      handled++;
      dispatcher.serve_packet ();
    }
    void accepted () override { dispatcher.accepted (); }
    void interrupt (bool while_sending) override
    {
      dispatcher.interrupt (while_sending);
    }

    packet_dispatcher dispatcher;
  };

  counting_dispatcher events;

public:
  explicit packet_session (debugger_session &debugger)
    : binding (events.dispatcher, debugger)
  {
    handled = 0;
    interrupt_signal_init ();
    testing::internal::CaptureStderr ();
    link = std::make_unique<debugger_connection> ("127.0.0.1:0", events);
    set_served_connection (link.get ());
    link->open ();
    std::string text = testing::internal::GetCapturedStderr ();
    int port = std::stoi (text.substr (text.find ("port ") + 5));

    client.reset (socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (connect (client.get (), (sockaddr *) &addr, sizeof addr) != 0)
      ADD_FAILURE () << "connect failed";
    testing::internal::CaptureStderr ();
    vesk_do_one_event ();
    testing::internal::GetCapturedStderr ();
  }

  ~packet_session ()
  {
    link.reset ();
    set_served_connection (nullptr);
  }

  packet_session (const packet_session &) = delete;
  packet_session &operator= (const packet_session &) = delete;

  static std::string frame (const std::string &body)
  {
    char sum[3];
    pack_hex_byte (sum, remote_checksum (body.data (), body.size ()));
    return "$" + body + "#" + std::string (sum, 2);
  }

  void send_raw (const std::string &bytes)
  {
    ASSERT_EQ (write (client.get (), bytes.data (), bytes.size ()),
	       (ssize_t) bytes.size ());
  }

  // Sends BODY and returns the server's reply body, or none when it sent
  // no reply.  Errors escaping the handler are reported as the session
  // loop reports them.
  std::optional<std::string> request (const std::string &body)
  {
    bool noack = noack_mode ();
    send_raw (frame (body) + (noack ? "" : "+"));
    serve (handled + 1);
    return take_reply (!noack);
  }

  // The reply text, "<none>" when nothing came back.
  std::string reply (const std::string &body)
  {
    return request (body).value_or ("<none>");
  }

  // Turns the event loop until TARGET packets were handled in all.  An
  // alarm ends the test program if the server ever blocks.
  void serve (int target)
  {
    alarm (60);
    for (int turns = 0; handled < target && turns < 100; turns++)
      {
	try
	  {
	    if (vesk_do_one_event () < 0)
	      break;
	  }
	catch (const vesk_exception_error &ex)
	  {
	    report_session_error (ex.what ());
	  }
      }
    alarm (0);
  }

  // Bytes the server wrote so far.
  std::string received (int wait_ms)
  {
    std::string out;
    char buf[8192];
    pollfd p = { client.get (), POLLIN, 0 };
    while (poll (&p, 1, wait_ms) > 0)
      {
	ssize_t n = read (client.get (), buf, sizeof buf);
	if (n <= 0)
	  break;
	out.append (buf, n);
	wait_ms = 0;
      }
    return out;
  }

  // The expanded bodies of the frames in WIRE, checksums checked; the
  // server's acknowledgements between them are skipped.
  static std::vector<std::string> bodies (const std::string &wire)
  {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < wire.size ())
      {
	if (wire[pos] == '+')
	  {
	    pos++;
	    continue;
	  }
	size_t hash = wire.find ('#', pos);
	if (wire[pos] != '$' || hash == std::string::npos
	    || hash + 3 > wire.size ())
	  {
	    ADD_FAILURE () << "malformed frames: " << wire.substr (pos);
	    break;
	  }
	std::string body = wire.substr (pos + 1, hash - pos - 1);
	EXPECT_EQ (frame (body), wire.substr (pos, hash + 3 - pos)) << "checksum";
	out.push_back (expand (body));
	pos = hash + 3;
      }
    return out;
  }

  // BODY with its run-length repeats expanded.
  static std::string expand (const std::string &body)
  {
    std::string out;
    for (size_t i = 0; i < body.size (); i++)
      {
	if (body[i] == '*' && i + 1 < body.size () && !out.empty ())
	  {
	    out.append (body[i + 1] - 29, out.back ());
	    i++;
	  }
	else
	  out += body[i];
      }
    return out;
  }

  session_binding binding;
  scoped_fd client;
  static inline int handled = 0;

private:
  std::unique_ptr<debugger_connection> link;

  // "+" (unless in no-ack mode) and one frame, run-length expanded; the
  // checksum is checked.
  std::optional<std::string> take_reply (bool expect_ack)
  {
    std::string wire = received (0);
    if (expect_ack)
      {
	if (wire.empty () || wire[0] != '+')
	  {
	    ADD_FAILURE () << "no acknowledgement: " << wire;
	    return std::nullopt;
	  }
	wire.erase (0, 1);
      }
    if (wire.empty ())
      return std::nullopt;
    size_t hash = wire.find ('#');
    while (hash == std::string::npos || wire.size () < hash + 3)
      {
	std::string more = received (2000);
	if (more.empty ())
	  break;
	wire += more;
	hash = wire.find ('#');
      }
    if (wire[0] != '$' || hash == std::string::npos || wire.size () != hash + 3)
      {
	ADD_FAILURE () << "malformed reply frame: " << wire;
	return std::nullopt;
      }
    std::string body = wire.substr (1, hash - 1);
    EXPECT_EQ (frame (body), wire) << "checksum";
    return expand (body);
  }

};

// One named case of a table: the packet body sent and the reply body
// expected.
struct packet_case
{
  const char *name;
  std::string packet;
  std::string reply;
};

#endif
