// Opening files, sockets and pipes close-on-exec, the list of descriptors a
// started program may inherit, and small file-system helpers.
//
// Every descriptor the system opens goes through these functions so that
// none leaks into a program the server starts; program start-up uses
// notice_open_fds / close_most_fds to hand the program a clean table.
#ifndef VESKLIB_FILESTUFF_H
#define VESKLIB_FILESTUFF_H

#include <cstdio>
#include <memory>
#include <sys/types.h>

#include "vesklib/scoped-fd.h"

// open () with O_CLOEXEC; returns the descriptor or -1 with errno set.
int vesk_open_cloexec (const char *path, int flags, mode_t mode);
int vesk_socket_cloexec (int domain, int style, int protocol);
int vesk_socketpair_cloexec (int domain, int style, int protocol,
			     int fds[2]);
int vesk_pipe_cloexec (int fds[2]);

// The same, owned.
inline scoped_fd
vesk_open_cloexec_scoped (const char *path, int flags, mode_t mode)
{
  return scoped_fd (vesk_open_cloexec (path, flags, mode));
}

struct fclose_deleter
{
  void operator() (FILE *f) const { fclose (f); }
};
using vesk_file_up = std::unique_ptr<FILE, fclose_deleter>;

// fopen () with the close-on-exec mode letter where the C library has it.
vesk_file_up vesk_fopen_cloexec (const char *path, const char *mode);

// Descriptors that survive close_most_fds: those open at start-up and
// those a started program must inherit.
void notice_open_fds ();
void mark_fd_no_cloexec (int fd);
void unmark_fd_no_cloexec (int fd);
// Close every open descriptor not listed; called in a child before exec.
void close_most_fds ();

// True for a regular file, and when stat fails for a reason other than
// ENOENT.  Otherwise false with *ERROR_OUT set to ENOENT, EISDIR or EINVAL.
bool is_regular_file (const char *name, int *error_out);
// Create every missing component of DIR with mode 0700.
bool mkdir_recursive (const char *dir);

#endif
