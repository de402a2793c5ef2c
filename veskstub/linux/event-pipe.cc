/*
 * Keeps a non-blocking self-pipe that SIGCHLD marks. When the pipe is open, the handler writes one
 * byte and saves and restores errno around it, so the event loop watching the read end wakes. The
 * descriptors sit in a file-scope array: create sets them and close resets them to -1, which the
 * handler checks before marking.
 */
#include "veskstub/linux/event-pipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "vesklib/filestuff.h"
#include "veskstub/common/debug.h"

namespace
{

// Read by the signal handler, so plain ints rather than owners; the
// functions below are the only ones that open and close them.
volatile int event_pipe[2] = { -1, -1 };

void
sigchld_handler (int)
{
  int saved_errno = errno;
  if (debug_config ().debug)
    {
      static const char text[] = "sigchld_handler\n";
      debug_write_raw (text, sizeof text - 1);
    }
  if (event_pipe[0] != -1)
    linux_event_pipe_mark ();
  errno = saved_errno;
}

} // namespace

bool
linux_event_pipe_open ()
{
  return event_pipe[0] != -1;
}

int
linux_event_pipe_read_fd ()
{
  return event_pipe[0];
}

bool
linux_event_pipe_create ()
{
  int fds[2];
  if (vesk_pipe_cloexec (fds) != 0)
    return false;
  fcntl (fds[0], F_SETFL, O_NONBLOCK);
  fcntl (fds[1], F_SETFL, O_NONBLOCK);
  // The write end is set first: the handler tests only the read end, so once that is set the write
  // end is ready.
  event_pipe[1] = fds[1];
  event_pipe[0] = fds[0];
  return true;
}

void
linux_event_pipe_close ()
{
  int read_end = event_pipe[0];
  int write_end = event_pipe[1];
  // The ends are reset before closing, so a handler running meanwhile finds the pipe closed.
  event_pipe[0] = -1;
  event_pipe[1] = -1;
  close (read_end);
  close (write_end);
}

void
linux_event_pipe_drain ()
{
  char buf;
  int ret;
  do
    ret = read (event_pipe[0], &buf, 1);
  while (ret >= 0 || errno == EINTR);
}

void
linux_event_pipe_mark ()
{
  if (event_pipe[0] == -1)
    return;
  linux_event_pipe_drain ();
  int ret;
  do
    ret = write (event_pipe[1], "+", 1);
  while (ret == 0 || (ret == -1 && errno == EINTR));
}

void
install_sigchld_handler ()
{
  struct sigaction sa {};
  sa.sa_handler = sigchld_handler;
  sigemptyset (&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction (SIGCHLD, &sa, nullptr);
}
