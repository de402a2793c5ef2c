// A single-threaded event loop over file descriptors and one-shot timers.
//
// The server registers the debugger connection and the native target's event
// pipe as file handlers, uses zero-delay timers to come back to bytes that are
// already buffered, and turns the loop from its session loop by calling
// vesk_do_one_event until no event source is left or its own stop flag rises.
// Each call handles at most one event, visiting timers, descriptors and the
// program's asynchronous handlers in rotation so that none starves the others.
#ifndef VESKLIB_EVENT_LOOP_H
#define VESKLIB_EVENT_LOOP_H

#include <string>

// Called when the descriptor is ready; ERROR is 1 when the readiness carried
// an error condition (error, invalid descriptor, select exception).
typedef void handler_func (int error, void *client_data);
typedef void timer_handler_func (void *client_data);

// Registers FD, or replaces the procedure, data, name and is-UI flag of the
// handler already registered for it.  NAME appears only in debug output;
// IS_UI marks user-interface handlers, which debug level 1 does not report.
void add_file_handler (int fd, handler_func *proc, void *client_data,
		       std::string name, bool is_ui = false);
// Removes the handler of FD; unknown descriptors are ignored.
void delete_file_handler (int fd);

// A one-shot timer due MILLISECONDS from now; returns its id (the first is 1).
// Timers with equal due times fire in creation order; a timer never runs
// inside create_timer, not even with a delay of zero.
int create_timer (int milliseconds, timer_handler_func *proc,
		  void *client_data);
// Removes a pending timer; unknown ids are ignored.
void delete_timer (int id);

// Handles at most one event and returns 1, or returns -1 when no descriptor
// is registered any more (and no non-blocking source had anything to do).
// Errors raised by handlers propagate to the caller.
int vesk_do_one_event ();

// Whether descriptors are waited for with poll (true until a descriptor that
// poll reports as invalid is registered; select is used from then on).
bool event_loop_uses_poll ();

// Event-loop debugging: 0 off, 1 all but user-interface handlers, 2 all.
extern int debug_event_loop;

// Supplied by the program that links the loop.  The first two return non-zero
// when they handled something; flush_streams runs before every wait.
int invoke_async_signal_handlers ();
int check_async_event_handlers ();
void flush_streams ();

#endif
