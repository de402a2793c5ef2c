// The served connection to the debugger.
#include "veskstub/protocol/debugger-connection.h"

#include <csignal>
#include <cstring>

#include "vesklib/errors.h"
#include "vesklib/event-loop.h"
#include "vesklib/netstuff.h"
#include "veskstub/common/debug.h"
#include "veskstub/common/options.h"
#include "veskstub/protocol/session-record.h"

debugger_connection::debugger_connection (const char *comm,
					  connection_events &events)
  : m_comm (comm), m_kind (kind::stdio), m_events (events),
    m_none (strcmp (comm, "stdio") == 0 || strcmp (comm, "-") == 0),
    m_idle_framer (m_none, m_none, events)
{
  session_record_prepare (command_line ().record_file);
  // A debugger that vanishes must show as a write error on every kind of
  // connection, so that the session loop and the exit cleanup still run.
  signal (SIGPIPE, SIG_IGN);

  if (strcmp (comm, "stdio") == 0 || strcmp (comm, "-") == 0)
    m_kind = kind::stdio;
  else
    {
      addrinfo hint = tcp_stream_hints ();
      parsed_connection_spec parsed = parse_connection_spec (comm, &hint);

      if (parsed.port_text.empty ())
	{
	  // The kind is decided here, once: text with a ":" is a network
	  // address, and one without a port cannot be listened on.
	  if (strchr (comm, ':') != nullptr)
	    error (_("%s: no port given in the connection address"), comm);
	  m_prepared_device = serial_device::open (comm);
	  m_kind = kind::device;
	}
      else
	{
	  m_listener = std::make_unique<tcp_listener> (comm, parsed, hint);
	  m_kind = kind::tcp;
	}
    }
}

debugger_connection::~debugger_connection ()
{
  close ();
  if (m_listener != nullptr)
    delete_file_handler (m_listener->fd ());
}

void
debugger_connection::open ()
{
  switch (m_kind)
    {
    case kind::stdio:
      take (stdio_connection::open ());
      break;
    case kind::tcp:
      if (m_listener == nullptr)
	error (_("Can't accept a new debugger: the listening socket is closed"));
      m_listener->announce ();
      add_file_handler (m_listener->fd (), handle_accept_event, this,
			"remote-listen");
      break;
    case kind::device:
      {
	std::unique_ptr<serial_device> device
	  = m_prepared_device != nullptr ? std::move (m_prepared_device)
					 : serial_device::open (m_comm.c_str ());
	device->start (m_comm.c_str ());
	take (std::move (device));
      }
      break;
    }
}

// CONN becomes the connection to the debugger.
void
debugger_connection::take (std::unique_ptr<connection> conn)
{
  m_conn = std::move (conn);
  m_framer = std::make_unique<framer> (*m_conn, *m_conn, m_events);
  m_watch.emplace (m_conn->fd (), m_events);
  add_file_handler (m_conn->fd (), handle_serial_event, this,
		    m_conn->handler_name ());
  session_record_connection_opened ();
}

void
debugger_connection::close ()
{
  if (m_conn == nullptr)
    return;
  delete_file_handler (m_conn->fd ());
  interrupt_signal_block ();
  m_watch.reset ();
  m_framer.reset ();
  m_conn.reset ();
  if (m_readchar_timer != -1)
    {
      delete_timer (m_readchar_timer);
      m_readchar_timer = -1;
    }
  session_record_connection_closed ();
}

void
debugger_connection::handle_accept_event (int, void *self)
{
  auto *dc = static_cast<debugger_connection *> (self);
  std::unique_ptr<tcp_connection> conn = dc->m_listener->accept ();

  // Only one debugger at a time: stop listening while this one is served.
  delete_file_handler (dc->m_listener->fd ());
  if (command_line ().once)
    dc->m_listener.reset ();

  conn->report_peer ();
  dc->take (std::move (conn));

  // Stop events wait until the debugger has chosen all-stop or non-stop
  // and asked for the threads' status.
  dc->m_events.accepted ();
}

void
debugger_connection::handle_serial_event (int, void *self)
{
  static_cast<debugger_connection *> (self)->serve ();
}

void
debugger_connection::serve ()
{
  if (debug_config ().debug)
    debug_printf ("handling possible serial event\n");

  // Bytes left buffered matter only once control goes back to the event
  // loop: note them then, not after every byte read.
  bool was_serving = m_serving;
  m_serving = true;
  try
    {
      m_events.serve_packet ();
    }
  catch (...)
    {
      m_serving = was_serving;
      sync_readchar_timer ();
      throw;
    }
  m_serving = was_serving;
  sync_readchar_timer ();
}

void
debugger_connection::readchar_callback (void *self)
{
  auto *dc = static_cast<debugger_connection *> (self);
  dc->m_readchar_timer = -1;
  if (dc->m_framer != nullptr && dc->m_framer->buffered () > 0)
    dc->serve ();
}

// Bytes already taken from the descriptor will not make it readable again:
// while some are buffered a zero-delay timer comes back to them from the
// event loop.  Once they are all consumed the timer would find nothing, and
// a pending timer costs the loop an extra look at the descriptors: drop it.
void
debugger_connection::sync_readchar_timer ()
{
  if (m_framer != nullptr && m_framer->buffered () > 0)
    {
      if (m_readchar_timer == -1)
	m_readchar_timer = create_timer (0, readchar_callback, this);
    }
  else if (m_readchar_timer != -1)
    {
      delete_timer (m_readchar_timer);
      m_readchar_timer = -1;
    }
}

void
debugger_connection::set_noack_mode (bool on)
{
  if (m_framer != nullptr)
    m_framer->set_noack_mode (on);
}

bool
debugger_connection::noack_mode () const
{
  return m_framer != nullptr && m_framer->noack_mode ();
}

// Outside a packet handler (a notification, an exchange started by a
// target event) nothing else notes the bytes a read left buffered.
int
debugger_connection::after (int result)
{
  if (!m_serving)
    sync_readchar_timer ();
  return result;
}

int
debugger_connection::putpkt (const char *buf)
{
  return after (framing ().putpkt (buf));
}

int
debugger_connection::putpkt_counted (const char *buf, int count)
{
  return after (framing ().putpkt_counted (buf, count));
}

int
debugger_connection::putpkt_notification (const char *buf)
{
  return after (framing ().putpkt_notification (buf));
}

int
debugger_connection::getpkt (char *buf)
{
  return after (framing ().getpkt (buf));
}
