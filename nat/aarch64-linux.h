// Linux helpers of the AArch64 target that need no server state: signal
// information of 32-bit (compat) processes and the thread pointer.
#ifndef NAT_AARCH64_LINUX_H
#define NAT_AARCH64_LINUX_H

#include <csignal>
#include <cstdint>
#include <sys/types.h>

#include "vesklib/common-types.h"

// The kernel's siginfo layout for 32-bit processes: three words, then the
// union at offset 12 (the native layout has it at 16), 128 bytes in all.
struct compat_siginfo
{
  int32_t si_signo;
  int32_t si_errno;
  int32_t si_code;
  union
  {
    int32_t pad[29];
    struct { int32_t pid; uint32_t uid; int32_t value; } kill;
    struct { int32_t tid; int32_t overrun; int32_t value; } timer;
    struct
    {
      int32_t pid;
      uint32_t uid;
      int32_t status;
      int32_t utime;
      int32_t stime;
    } chld;
    struct { uint32_t addr; } fault;
    struct { int32_t band; int32_t fd; } poll;
  } fields;
};
static_assert (sizeof (compat_siginfo) == 128);

void aarch64_compat_siginfo_from_siginfo (compat_siginfo *to,
					  const siginfo_t *from);
// Clears TO first; widening sign-extends the band and the times and
// zero-extends addresses and values.
void aarch64_siginfo_from_compat_siginfo (siginfo_t *to,
					  const compat_siginfo *from);

// Reads the thread pointer of TID (NT_ARM_TLS, SIZE bytes: 8 for 64-bit
// processes, 4 for 32-bit ones) into *ADDR; false when the kernel refuses.
bool aarch64_linux_read_tls (pid_t tid, int size, CORE_ADDR *addr);

#endif
