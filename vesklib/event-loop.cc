// The event loop: file handlers waited for with poll (or select once a
// descriptor turns out not to be pollable), one-shot timers on the monotonic
// clock, and the program's asynchronous handlers, one event per turn.
#include "vesklib/event-loop.h"

#include <cerrno>
#include <chrono>
#include <list>
#include <poll.h>
#include <sys/select.h>
#include <vector>

#include "vesklib/common-debug.h"
#include "vesklib/errors.h"

int debug_event_loop;

namespace {

using steady = std::chrono::steady_clock;

// Readiness bits of select mode.
constexpr int SELECT_READABLE = 2;
constexpr int SELECT_WRITABLE = 4;
constexpr int SELECT_EXCEPTION = 8;
constexpr int SELECT_BITS[] = { SELECT_READABLE, SELECT_WRITABLE,
				SELECT_EXCEPTION };

struct file_handler
{
  int fd = -1;
  int mask = 0;
  int ready_mask = 0;
  handler_func *proc = nullptr;
  void *client_data = nullptr;
  std::string name;
  bool is_ui = false;
  int error = 0;
};

using handler_list = std::list<file_handler>;

struct vesk_timer
{
  steady::time_point when;
  int id;
  timer_handler_func *proc;
  void *client_data;
};

struct notifier
{
  // Newest first.
  handler_list handlers;
  // Next handler to examine in select mode; handlers.end () means none.
  handler_list::iterator next_handler = handlers.end ();

  // Poll mode: one entry per handler, in order of registration.
  std::vector<pollfd> poll_fds;
  size_t next_poll_fd = 0;

  // Select mode: read, write and exception sets.
  fd_set check_masks[3] {};
  fd_set ready_masks[3] {};
  int num_fds = 0;

  int poll_timeout_ms = 0;
  timeval select_timeout {};
  // False: wait without limit.
  bool timeout_valid = false;
};

notifier vesk_notifier;
bool use_poll = true;

std::list<vesk_timer> timer_list;
int num_timers_created;

// The source vesk_do_one_event polls first: 0 timers, 1 descriptors,
// 2 the program's asynchronous handlers.
int event_source_head;
constexpr int DESCRIPTOR_SOURCE = 1;

handler_list::iterator
find_handler (int fd)
{
  handler_list &list = vesk_notifier.handlers;
  for (auto it = list.begin (); it != list.end (); ++it)
    if (it->fd == fd)
      return it;
  return list.end ();
}

// Records the handler's mask in the select check sets.
void
set_select_bits (const file_handler &h)
{
  // fd_set has room for FD_SETSIZE descriptors only.
  if (h.fd < 0 || h.fd >= FD_SETSIZE)
    error (_("File descriptor %d cannot be waited for with select"), h.fd);
  for (int i = 0; i < 3; i++)
    {
      if (h.mask & SELECT_BITS[i])
	FD_SET (h.fd, &vesk_notifier.check_masks[i]);
      else
	FD_CLR (h.fd, &vesk_notifier.check_masks[i]);
    }
  if (h.fd >= vesk_notifier.num_fds)
    vesk_notifier.num_fds = h.fd + 1;
}

void
clear_select_bits (int fd)
{
  for (fd_set &set : vesk_notifier.check_masks)
    FD_CLR (fd, &set);
  if (fd + 1 != vesk_notifier.num_fds)
    return;
  int highest = -1;
  for (int i = 0; i < fd; i++)
    for (const fd_set &set : vesk_notifier.check_masks)
      if (FD_ISSET (i, &set))
	highest = i;
  vesk_notifier.num_fds = highest + 1;
}

// Poll reported a descriptor as invalid: select serves every descriptor from
// now on.  Handlers registered so far move to the select sets as well, so
// that they keep being served.
void
switch_to_select ()
{
  use_poll = false;
  vesk_notifier.poll_fds.clear ();
  vesk_notifier.next_poll_fd = 0;
  for (file_handler &h : vesk_notifier.handlers)
    {
      h.mask = SELECT_READABLE | SELECT_EXCEPTION;
      set_select_bits (h);
    }
}

bool
is_not_pollable (int fd)
{
  pollfd probe { fd, POLLIN, 0 };
  return poll (&probe, 1, 0) == 1 && (probe.revents & POLLNVAL) != 0;
}

// Stores the time left until the earliest timer as the wait timeout and
// answers whether that timer is already past due.
bool
update_wait_timeout ()
{
  if (timer_list.empty ())
    {
      vesk_notifier.timeout_valid = false;
      return false;
    }

  steady::time_point now = steady::now ();
  steady::time_point when = timer_list.front ().when;
  steady::duration left = when > now ? when - now : steady::duration::zero ();
  if (use_poll)
    {
      // Rounded up, so that the wait does not end just before the timer is
      // due and spin.
      vesk_notifier.poll_timeout_ms
	= std::chrono::ceil<std::chrono::milliseconds> (left).count ();
    }
  else
    {
      auto us = std::chrono::ceil<std::chrono::microseconds> (left).count ();
      vesk_notifier.select_timeout.tv_sec = us / 1000000;
      vesk_notifier.select_timeout.tv_usec = us % 1000000;
    }
  vesk_notifier.timeout_valid = true;
  return when < now;
}

// Runs the earliest timer if it is due.
int
poll_timers ()
{
  if (!update_wait_timeout ())
    return 0;
  vesk_timer timer = timer_list.front ();
  timer_list.pop_front ();
  timer.proc (timer.client_data);
  return 1;
}

// Which events of READY the handler gets, and whether they carry an error.
int
filter_ready_events (file_handler &h, int ready)
{
  if (use_poll)
    {
      int events = ready & (h.mask | POLLERR | POLLHUP | POLLNVAL);
      if (events & POLLERR)
	warning (_("Error detected on fd %d"), h.fd);
      if (events & POLLNVAL)
	warning (_("Invalid or non-`poll'able fd %d"), h.fd);
      h.error = (events & (POLLERR | POLLNVAL)) != 0;
      return events;
    }

  if (ready & SELECT_EXCEPTION)
    warning (_("Exception condition detected on fd %d"), h.fd);
  h.error = (ready & SELECT_EXCEPTION) != 0;
  return ready & h.mask;
}

// A hang-up alone still calls the procedure, which then reads end of file.
void
handle_file_event (file_handler &h, int ready)
{
  h.ready_mask = filter_ready_events (h, ready);
  if (h.ready_mask == 0)
    return;
  if (debug_event_loop == 2 || (debug_event_loop == 1 && !h.is_ui))
    debug_prefixed_printf ("event-loop", "handle_file_event",
			   "invoking fd file handler `%s`", h.name.c_str ());
  h.proc (h.error, h.client_data);
}

// Picks the next ready poll entry after the last one served.
void
handle_one_poll_event ()
{
  std::vector<pollfd> &fds = vesk_notifier.poll_fds;
  for (size_t i = 0; i < fds.size (); i++)
    {
      if (vesk_notifier.next_poll_fd >= fds.size ())
	vesk_notifier.next_poll_fd = 0;
      const pollfd &entry = fds[vesk_notifier.next_poll_fd++];
      if (entry.revents == 0)
	continue;
      auto it = find_handler (entry.fd);
      vesk_assert (it != vesk_notifier.handlers.end ());
      handle_file_event (*it, entry.revents);
      return;
    }
  vesk_assert_not_reached ("poll reported events but no entry has any");
}

int
select_ready_bits (int fd)
{
  int ready = 0;
  for (int i = 0; i < 3; i++)
    if (FD_ISSET (fd, &vesk_notifier.ready_masks[i]))
      ready |= SELECT_BITS[i];
  return ready;
}

// Picks the next handler after the last one served whose descriptor select
// reported.
void
handle_one_select_event ()
{
  handler_list &list = vesk_notifier.handlers;
  for (size_t i = 0; i < list.size (); i++)
    {
      if (vesk_notifier.next_handler == list.end ())
	vesk_notifier.next_handler = list.begin ();
      auto it = vesk_notifier.next_handler++;
      int ready = select_ready_bits (it->fd);
      if (ready != 0)
	{
	  handle_file_event (*it, ready);
	  return;
	}
    }
  vesk_assert_not_reached ("select reported events but no handler has any");
}

int
wait_with_poll (bool block)
{
  int timeout = 0;
  if (block)
    timeout = vesk_notifier.timeout_valid ? vesk_notifier.poll_timeout_ms : -1;
  int found = poll (vesk_notifier.poll_fds.data (),
		    vesk_notifier.poll_fds.size (), timeout);
  if (found == -1 && errno != EINTR)
    perror_with_name ("poll");
  return found;
}

int
wait_with_select (bool block)
{
  for (int i = 0; i < 3; i++)
    vesk_notifier.ready_masks[i] = vesk_notifier.check_masks[i];
  timeval zero {};
  timeval limit = vesk_notifier.select_timeout;
  timeval *timeout = &zero;
  if (block)
    timeout = vesk_notifier.timeout_valid ? &limit : nullptr;
  int found = select (vesk_notifier.num_fds, &vesk_notifier.ready_masks[0],
		      &vesk_notifier.ready_masks[1],
		      &vesk_notifier.ready_masks[2], timeout);
  if (found == -1)
    {
      int saved_errno = errno;
      for (fd_set &set : vesk_notifier.ready_masks)
	FD_ZERO (&set);
      errno = saved_errno;
      if (errno != EINTR)
	perror_with_name ("select");
    }
  return found;
}

// Waits for the descriptors (only looks when BLOCK is false) and handles one
// ready descriptor.  Returns -1 when none is registered, 0 when none was
// ready, 1 when one was handled.
int
vesk_wait_for_event (bool block)
{
  flush_streams ();
  if (vesk_notifier.handlers.empty ())
    return -1;
  if (block)
    update_wait_timeout ();

  int found = use_poll ? wait_with_poll (block) : wait_with_select (block);
  if (found <= 0)
    return 0;

  if (use_poll)
    handle_one_poll_event ();
  else
    handle_one_select_event ();
  return 1;
}

int
poll_event_source (int source)
{
  switch (source)
    {
    case 0:
      return poll_timers ();
    case 1:
      return vesk_wait_for_event (false);
    case 2:
      return check_async_event_handlers ();
    }
  internal_error (__FILE__, __LINE__, _("unexpected event_source_head %d"),
		  source);
}

} // namespace

void
add_file_handler (int fd, handler_func *proc, void *client_data,
		  std::string name, bool is_ui)
{
  if (use_poll && is_not_pollable (fd))
    switch_to_select ();

  auto it = find_handler (fd);
  bool is_new = it == vesk_notifier.handlers.end ();
  if (is_new)
    {
      file_handler fresh;
      fresh.fd = fd;
      vesk_notifier.handlers.push_front (std::move (fresh));
      it = vesk_notifier.handlers.begin ();
    }
  it->proc = proc;
  it->client_data = client_data;
  it->mask = use_poll ? POLLIN : SELECT_READABLE | SELECT_EXCEPTION;
  it->name = std::move (name);
  it->is_ui = is_ui;
  if (!is_new)
    return;

  if (use_poll)
    {
      vesk_notifier.poll_fds.push_back (pollfd { fd, (short) it->mask, 0 });
      return;
    }
  try
    {
      set_select_bits (*it);
    }
  catch (...)
    {
      vesk_notifier.handlers.erase (it);
      throw;
    }
}

void
delete_file_handler (int fd)
{
  auto it = find_handler (fd);
  if (it == vesk_notifier.handlers.end ())
    return;

  if (use_poll)
    std::erase_if (vesk_notifier.poll_fds,
		   [fd] (const pollfd &p) { return p.fd == fd; });
  else
    clear_select_bits (fd);
  it->mask = 0;

  // The cursor moves on to the next handler; with no other handler left it
  // becomes "none" (the end of the list).
  if (vesk_notifier.next_handler == it)
    ++vesk_notifier.next_handler;
  vesk_notifier.handlers.erase (it);
}

int
create_timer (int milliseconds, timer_handler_func *proc, void *client_data)
{
  vesk_timer timer { steady::now () + std::chrono::milliseconds (milliseconds),
		     ++num_timers_created, proc, client_data };
  // After every timer with the same due time: equal timers fire in creation
  // order.
  auto pos = timer_list.begin ();
  while (pos != timer_list.end () && pos->when <= timer.when)
    ++pos;
  timer_list.insert (pos, timer);
  vesk_notifier.timeout_valid = false;
  return timer.id;
}

void
delete_timer (int id)
{
  std::erase_if (timer_list, [id] (const vesk_timer &t) { return t.id == id; });
  vesk_notifier.timeout_valid = false;
}

int
vesk_do_one_event ()
{
  if (invoke_async_signal_handlers ())
    return 1;

  for (int polled = 0; polled < 3; polled++)
    {
      // Advanced before the source runs, so that a handler that raises does
      // not make the same source go first again.
      int source = event_source_head;
      event_source_head = (event_source_head + 1) % 3;
      // When the descriptors come last, a look without blocking that finds
      // nothing is followed at once by the blocking wait, which returns as
      // soon as a descriptor is ready: wait straight away and save the
      // system call on every turn that has to wait.
      if (source == DESCRIPTOR_SOURCE && polled == 2)
	break;
      if (poll_event_source (source) > 0)
	return 1;
    }

  int found = vesk_wait_for_event (true);
  // The wait looked at the descriptors last: the next turn starts with the
  // source after them, so that in a quiet loop they stay the last source.
  event_source_head = (DESCRIPTOR_SOURCE + 1) % 3;
  return found < 0 ? -1 : 1;
}

bool
event_loop_uses_poll ()
{
  return use_poll;
}
