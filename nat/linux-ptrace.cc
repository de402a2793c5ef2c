/*
 * Wraps ptrace(2) so each request returns a ptrace_result holding the kernel's value or an error
 * number. When the int set through set_nat_debug_switch is nonzero, logged() prints the request.
 * ptrace_request is the single path: the register-set helpers pass their iovec through it. tkill
 * signals one thread through the raw syscall.
 */
#include "nat/linux-ptrace.h"

#include <cstdint>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vesklib/common-debug.h"

namespace vesk
{

namespace
{

// Null until set_nat_debug_switch is called; it is read on every request, so the int it points at
// must outlive those calls.
const int *nat_debug_switch;

struct request_name
{
  int request;
  const char *name;
};

// Searched linearly by ptrace_request_name; a request missing here prints as PTRACE_?.
const request_name request_names[] = {
  { PTRACE_TRACEME, "PTRACE_TRACEME" },
  { PTRACE_PEEKTEXT, "PTRACE_PEEKTEXT" },
  { PTRACE_PEEKDATA, "PTRACE_PEEKDATA" },
  { PTRACE_PEEKUSER, "PTRACE_PEEKUSER" },
  { PTRACE_POKETEXT, "PTRACE_POKETEXT" },
  { PTRACE_POKEDATA, "PTRACE_POKEDATA" },
  { PTRACE_POKEUSER, "PTRACE_POKEUSER" },
  { PTRACE_CONT, "PTRACE_CONT" },
  { PTRACE_KILL, "PTRACE_KILL" },
  { PTRACE_SINGLESTEP, "PTRACE_SINGLESTEP" },
  { PTRACE_ATTACH, "PTRACE_ATTACH" },
  { PTRACE_DETACH, "PTRACE_DETACH" },
  { PTRACE_SYSCALL, "PTRACE_SYSCALL" },
  { PTRACE_SETOPTIONS, "PTRACE_SETOPTIONS" },
  { PTRACE_GETEVENTMSG, "PTRACE_GETEVENTMSG" },
  { PTRACE_GETSIGINFO, "PTRACE_GETSIGINFO" },
  { PTRACE_SETSIGINFO, "PTRACE_SETSIGINFO" },
  { PTRACE_GETREGSET, "PTRACE_GETREGSET" },
  { PTRACE_SETREGSET, "PTRACE_SETREGSET" },
  { PTRACE_SEIZE, "PTRACE_SEIZE" },
  { PTRACE_INTERRUPT, "PTRACE_INTERRUPT" },
  { PTRACE_LISTEN, "PTRACE_LISTEN" },
};

ptrace_result
logged (int request, pid_t pid, void *addr, void *data, ptrace_result r)
{
  // Logging happens after the call, so the line shows the outcome, and the result passes through
  // unchanged either way.
  if (nat_debug_enabled ())
    {
      if (r.ok ())
	debug_prefixed_printf ("ptrace", nullptr, "%s (%d, %p, %p) = %ld",
			       ptrace_request_name (request), (int) pid, addr,
			       data, r.value);
      else
	debug_prefixed_printf ("ptrace", nullptr, "%s (%d, %p, %p) failed: %s",
			       ptrace_request_name (request), (int) pid, addr,
			       data, strerror (r.error));
    }
  return r;
}

bool
is_peek (int request)
{
  return request == PTRACE_PEEKTEXT || request == PTRACE_PEEKDATA
	 || request == PTRACE_PEEKUSER;
}

} // namespace

void
set_nat_debug_switch (const int *debug)
{
  nat_debug_switch = debug;
}

bool
nat_debug_enabled ()
{
  return nat_debug_switch != nullptr && *nat_debug_switch != 0;
}

const char *
ptrace_request_name (int request)
{
  for (const request_name &r : request_names)
    if (r.request == request)
      return r.name;
  return "PTRACE_?";
}

ptrace_result
ptrace_request (int request, pid_t pid, void *addr, void *data)
{
  ptrace_result r;
  // A peeked word may be -1; only errno tells a failure apart.
  errno = 0;
  r.value = ptrace ((__ptrace_request) request, pid, addr, data);
  // Example: PEEKDATA returning -1 with errno still 0 is a word of all ones and stays ok; any
  // other request returning -1 fails, with EIO recorded if errno was left at 0.
  if (r.value == -1 && (errno != 0 || !is_peek (request)))
    r.error = errno != 0 ? errno : EIO;
  return logged (request, pid, addr, data, r);
}

ptrace_result
ptrace_get_regset (pid_t tid, unsigned int note_type, void *buf, size_t size)
{
  iovec iov { buf, size };
  ptrace_result r = ptrace_request (PTRACE_GETREGSET, tid,
				    (void *) (uintptr_t) note_type, &iov);
  if (!r.ok ())
    return r;
  // The kernel shrinks iov_len to the bytes it filled, so that length becomes VALUE; a length
  // above SIZE is refused with value -1 and EIO.
  if (iov.iov_len > size)
    return ptrace_result { -1, EIO };
  r.value = (long) iov.iov_len;
  return r;
}

ptrace_result
ptrace_set_regset (pid_t tid, unsigned int note_type, const void *buf,
		   size_t size)
{
  iovec iov { const_cast<void *> (buf), size };
  return ptrace_request (PTRACE_SETREGSET, tid,
			 (void *) (uintptr_t) note_type, &iov);
}

} // namespace vesk

namespace vesk
{

int
tkill (pid_t lwpid, int sig)
{
  // Returns the error number instead of -1, so callers need not read errno themselves; 0 means the
  // signal was sent.
  if (syscall (SYS_tkill, lwpid, sig) == 0)
    return 0;
  return errno;
}

} // namespace vesk
