// Compat signal information and the thread pointer.
#include "nat/aarch64-linux.h"

#include <cstring>
#include <elf.h>

#include "nat/linux-ptrace.h"

namespace
{

// Which member of the union a siginfo record uses.
enum class siginfo_kind
{
  // Each kind names the union member of compat_siginfo that narrow and widen copy; rt records
  // reuse the kill member, whose value field carries the payload.
  kill,
  timer,
  rt,
  fault,
  chld,
  poll,
};

// Picks the member from the signal number alone; any signal not listed, ordinary ones included,
// falls to rt.
siginfo_kind
kind_for_signal (int signo)
{
  switch (signo)
    {
    case SIGILL:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
      return siginfo_kind::fault;
    case SIGCHLD:
      return siginfo_kind::chld;
    case SIGPOLL:
      return siginfo_kind::poll;
    default:
      return siginfo_kind::rt;
    }
}

siginfo_kind
kind_for (int signo, int code)
{
  // A record sent by kill keeps only the sender's pid and uid.
  if (code == SI_USER)
    return siginfo_kind::kill;
  // SI_TIMER is itself negative, so it must be tested before the code < 0 case, or timer records
  // would be read as rt.
  if (code == SI_TIMER)
    return siginfo_kind::timer;
  // Other negative codes, such as SI_QUEUE, carry a sender and a value.
  if (code < 0)
    return siginfo_kind::rt;
  // Codes above zero come from the kernel, so the signal number decides the member.
  return kind_for_signal (signo);
}

void
narrow (compat_siginfo *to, const siginfo_t *from, siginfo_kind kind)
{
  switch (kind)
    {
    case siginfo_kind::kill:
      to->fields.kill.pid = from->si_pid;
      to->fields.kill.uid = from->si_uid;
      break;
    case siginfo_kind::timer:
      to->fields.timer.tid = from->si_timerid;
      to->fields.timer.overrun = from->si_overrun;
      to->fields.timer.value = from->si_value.sival_int;
      break;
    case siginfo_kind::rt:
      to->fields.kill.pid = from->si_pid;
      to->fields.kill.uid = from->si_uid;
      to->fields.kill.value = from->si_value.sival_int;
      break;
    case siginfo_kind::fault:
      // Only the low 32 bits of the address survive: 0x7f0000001000 becomes 0x00001000.
      to->fields.fault.addr = (uint32_t) (uintptr_t) from->si_addr;
      break;
    case siginfo_kind::chld:
      to->fields.chld.pid = from->si_pid;
      to->fields.chld.uid = from->si_uid;
      to->fields.chld.status = from->si_status;
      // The times keep only their low 32 bits.
      to->fields.chld.utime = (int32_t) from->si_utime;
      to->fields.chld.stime = (int32_t) from->si_stime;
      break;
    case siginfo_kind::poll:
      to->fields.poll.band = (int32_t) from->si_band;
      to->fields.poll.fd = from->si_fd;
      break;
    }
}

void *
widen_pointer (uint32_t value)
{
  // Zero-extends: 0x80001000 becomes 0x0000000080001000, never 0xffffffff80001000.
  return reinterpret_cast<void *> ((uintptr_t) value);
}

void
widen (siginfo_t *to, const compat_siginfo *from, siginfo_kind kind)
{
  switch (kind)
    {
    case siginfo_kind::kill:
      to->si_pid = from->fields.kill.pid;
      to->si_uid = from->fields.kill.uid;
      break;
    case siginfo_kind::timer:
      to->si_timerid = from->fields.timer.tid;
      to->si_overrun = from->fields.timer.overrun;
      to->si_value.sival_ptr
	= widen_pointer ((uint32_t) from->fields.timer.value);
      break;
    case siginfo_kind::rt:
      to->si_pid = from->fields.kill.pid;
      to->si_uid = from->fields.kill.uid;
      to->si_value.sival_ptr
	= widen_pointer ((uint32_t) from->fields.kill.value);
      break;
    case siginfo_kind::fault:
      to->si_addr = widen_pointer (from->fields.fault.addr);
      break;
    case siginfo_kind::chld:
      to->si_pid = from->fields.chld.pid;
      to->si_uid = from->fields.chld.uid;
      to->si_status = from->fields.chld.status;
      to->si_utime = from->fields.chld.utime;
      to->si_stime = from->fields.chld.stime;
      break;
    case siginfo_kind::poll:
      to->si_band = from->fields.poll.band;
      to->si_fd = from->fields.poll.fd;
      break;
    }
}

} // namespace

void
aarch64_compat_siginfo_from_siginfo (compat_siginfo *to, const siginfo_t *from)
{
  // Clearing first leaves at zero every byte the chosen member does not cover, pad included.
  memset (to, 0, sizeof *to);
  to->si_signo = from->si_signo;
  to->si_errno = from->si_errno;
  to->si_code = from->si_code;
  narrow (to, from, kind_for (from->si_signo, from->si_code));
}

void
aarch64_siginfo_from_compat_siginfo (siginfo_t *to, const compat_siginfo *from)
{
  memset (to, 0, sizeof *to);
  to->si_signo = from->si_signo;
  to->si_errno = from->si_errno;
  to->si_code = from->si_code;
  siginfo_kind kind = kind_for (from->si_signo, from->si_code);
  widen (to, from, kind);
  // A record sent by a user may still carry the signal's own fields.
  if (kind == siginfo_kind::kill)
    widen (to, from, kind_for_signal (from->si_signo));
}

bool
aarch64_linux_read_tls (pid_t tid, int size, CORE_ADDR *addr)
{
  // Starts at zero so that a 4-byte read for a 32-bit process leaves the other bytes of value
  // zero.
  uint64_t value = 0;
  if (!vesk::ptrace_get_regset (tid, NT_ARM_TLS, &value, size).ok ())
    return false;
  *addr = value;
  return true;
}
