// The kernel's scalable-vector (SVE) register set, NT_ARM_SVE: its header,
// the thread's vector length, and the conversion between the kernel's
// buffer and a register cache laid out by a 64-bit description with SVE.
//
// The kernel hands the set out in one of two layouts: the full SVE layout,
// or, while the thread has not used SVE since its last system call, the
// plain FP/SIMD layout, which holds only the low 128 bits of each vector.
#ifndef NAT_AARCH64_SCALABLE_LINUX_H
#define NAT_AARCH64_SCALABLE_LINUX_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "vesklib/common-regcache.h"

// The 16-byte header that starts the set.
struct sve_header
{
  uint32_t size;		// Bytes of the set that are meaningful.
  uint32_t max_size;
  uint16_t vl;			// Vector length in bytes.
  uint16_t max_vl;
  uint16_t flags;		// Bit 0: SVE layout (else FP/SIMD).
  uint16_t reserved;
};
static_assert (sizeof (sve_header) == 16);

constexpr int SVE_HEADER_SIZE = 16;
constexpr uint16_t SVE_HEADER_FLAG_SVE = 1;
// The largest set: the header and the registers for 16 x 128-bit vectors.
constexpr int SVE_REGSET_MAX_SIZE = 8768;
// The size of the set in the FP/SIMD layout.
constexpr int SVE_FPSIMD_SIZE = 544;

// Whether VL (bytes) is a vector length the architecture allows.
bool sve_vector_length_valid (uint32_t vl);
// Offset of fpsr in the SVE layout for VQ; the set's size is this plus 16.
int sve_fpsr_offset (uint64_t vq);

// The vector length of thread TID in 128-bit units; 0 when the thread has
// no SVE (the set cannot be read), and 0 with the warning "Invalid SVE
// state from kernel; SVE disabled." when the kernel's header makes no sense.
uint64_t aarch64_sve_get_vq (pid_t tid);

// Kernel buffer BUF (as read) into REG_BUF.  Raises "Invalid SVE header
// from kernel." when the header is not sound, and also when the header's
// vector length is not the one REG_BUF is laid out for: those values would
// land in the wrong registers.
void aarch64_sve_regs_copy_to_reg_buf (reg_buffer_common *reg_buf,
				       const void *buf);

// REG_BUF's valid registers into BUF, which holds what the kernel returned
// and has room for SVE_REGSET_MAX_SIZE bytes.  The same checks as above; a
// buffer in the FP/SIMD layout stays in it unless REG_BUF holds state only
// the SVE layout can carry.
void aarch64_sve_regs_copy_from_reg_buf (const reg_buffer_common *reg_buf,
					 void *buf);

#endif
