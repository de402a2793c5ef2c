// Conversion of the NT_ARM_SVE register set.
#include "nat/aarch64-scalable-linux.h"

#include <cstring>
#include <elf.h>
#include <vector>

#include "arch/aarch64.h"
#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
#include "vesklib/gettext.h"

namespace
{

// Bytes of one vector in the FP/SIMD layout, the low 128 bits of a Z register.
constexpr int V_BYTES = 16;
// The 32 vectors end at 16 + 512 = 528, where fpsr sits, with fpcr at 532; 528 + 16 = 544 is
// SVE_FPSIMD_SIZE.
constexpr int FPSIMD_FPSR_OFFSET = SVE_HEADER_SIZE + 32 * V_BYTES;

// Z registers are 16 * vq bytes each, back to back after the header: for vq 2, Z3 starts at 16 +
// 32 * 3 = 112.
int z_offset (uint64_t vq, int i) { return SVE_HEADER_SIZE + 16 * vq * i; }

int
p_offset (uint64_t vq, int i)
{
  // The Z registers take 512 * vq bytes; each P register is 2 * vq bytes, so for vq 2, P1 starts
  // at 16 + 1024 + 4 = 1044.
  return SVE_HEADER_SIZE + 512 * vq + 2 * vq * i;
}

// FFR follows 16 P registers: 512 * vq + 32 * vq = 544 * vq past the header, so 1104 for vq 2.
int ffr_offset (uint64_t vq) { return SVE_HEADER_SIZE + 544 * vq; }

sve_header
read_header (const void *buf)
{
  sve_header header;
  memcpy (&header, buf, sizeof header);
  return header;
}

// The vector length of the header, in 128-bit units, once the header has
// been found sound for a cache of REG_BUF's layout.
uint64_t
checked_vq (const sve_header &header, const reg_buffer_common *reg_buf)
{
  if (!sve_vector_length_valid (header.vl))
    error (_("Invalid SVE header from kernel."));
  uint64_t vq = header.vl / 16;
  // An SVE-layout set must end just past fpsr and fpcr, 1120 + 16 = 1136 for vq 2, while an
  // FP/SIMD set is always 544.
  uint32_t expected = (header.flags & SVE_HEADER_FLAG_SVE) != 0
		      ? sve_fpsr_offset (vq) + 16 : SVE_FPSIMD_SIZE;
  if (header.size != expected)
    error (_("Invalid SVE header from kernel."));
  // The thread's vector length changed under a cache laid out for
  // another one.
  if (regcache_register_size (reg_buf, AARCH64_SVE_Z0_REGNUM) != 16 * (int) vq)
    error (_("Invalid SVE header from kernel."));
  return vq;
}

bool
valid (const reg_buffer_common *reg_buf, int regnum)
{
  return reg_buf->get_register_status (regnum) == REG_VALID;
}

// Whether the cache holds anything beyond the low 128 bits of each vector
// and the FP status: then only the SVE layout can carry it.
bool
needs_sve_layout (const reg_buffer_common *reg_buf, uint64_t vq)
{
  // Sized to a whole Z register so that the comparison past the low V_BYTES has zeros to compare
  // against.
  std::vector<unsigned char> zeros (16 * vq, 0);
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    if (valid (reg_buf, AARCH64_SVE_Z0_REGNUM + i)
	&& !reg_buf->raw_compare (AARCH64_SVE_Z0_REGNUM + i, zeros.data (),
				  V_BYTES))
      return true;
  for (int i = 0; i <= AARCH64_SVE_P_REGS_NUM; i++)
    if (valid (reg_buf, AARCH64_SVE_P0_REGNUM + i)
	&& !reg_buf->raw_compare (AARCH64_SVE_P0_REGNUM + i, zeros.data (),
				  0))
      return true;
  return false;
}

void
collect_valid (const reg_buffer_common *reg_buf, int regnum,
	       unsigned char *dest)
{
  if (valid (reg_buf, regnum))
    reg_buf->raw_collect (regnum, dest);
}

// Rewrites an FP/SIMD-layout buffer in the SVE layout in place.  The
// vectors move to higher offsets, so the last one moves first.
void
convert_to_sve_layout (unsigned char *buf, uint64_t vq)
{
  int fpsr_off = sve_fpsr_offset (vq);
  unsigned char status[8];
  // fpsr and fpcr are saved first because the moved vectors and the cleared P area overwrite
  // offset 528.
  memcpy (status, buf + FPSIMD_FPSR_OFFSET, sizeof status);
  for (int i = AARCH64_V_REGS_NUM - 1; i >= 0; i--)
    {
      // Each vector is copied out before its destination is cleared: for vq 1 source and
      // destination are the same bytes.
      unsigned char v[V_BYTES];
      memcpy (v, buf + SVE_HEADER_SIZE + V_BYTES * i, V_BYTES);
      memset (buf + z_offset (vq, i), 0, 16 * vq);
      memcpy (buf + z_offset (vq, i), v, V_BYTES);
    }
  // Clears the P registers, FFR and the padding up to fpsr, none of which the FP/SIMD layout had
  // room for.
  memset (buf + p_offset (vq, 0), 0, fpsr_off - p_offset (vq, 0));
  memcpy (buf + fpsr_off, status, sizeof status);
  // The 8 bytes after fpsr and fpcr are cleared as well, so the set ends zeroed at fpsr_off + 16;
  // BUF needs room for all of it.
  memset (buf + fpsr_off + 8, 0, 8);

  sve_header header = read_header (buf);
  header.flags |= SVE_HEADER_FLAG_SVE;
  // The new size is exactly what checked_vq expects of an SVE-layout set.
  header.size = fpsr_off + 16;
  memcpy (buf, &header, sizeof header);
}

void
supply_sve_layout (reg_buffer_common *reg_buf, const unsigned char *buf,
		   uint64_t vq)
{
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    reg_buf->raw_supply (AARCH64_SVE_Z0_REGNUM + i, buf + z_offset (vq, i));
  for (int i = 0; i < AARCH64_SVE_P_REGS_NUM; i++)
    reg_buf->raw_supply (AARCH64_SVE_P0_REGNUM + i, buf + p_offset (vq, i));
  reg_buf->raw_supply (AARCH64_SVE_FFR_REGNUM, buf + ffr_offset (vq));
  reg_buf->raw_supply (AARCH64_FPSR_REGNUM, buf + sve_fpsr_offset (vq));
  reg_buf->raw_supply (AARCH64_FPCR_REGNUM, buf + sve_fpsr_offset (vq) + 4);
}

void
supply_fpsimd_layout (reg_buffer_common *reg_buf, const unsigned char *buf,
		      uint64_t vq)
{
  // Vectors are supplied at full width with everything past the low 16 bytes zero, since this
  // layout carries nothing there.
  std::vector<unsigned char> value (16 * vq, 0);
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    {
      memcpy (value.data (), buf + SVE_HEADER_SIZE + V_BYTES * i, V_BYTES);
      reg_buf->raw_supply (AARCH64_SVE_Z0_REGNUM + i, value.data ());
    }
  // value still holds the last vector, so it is cleared before serving as the zero value of the
  // predicate registers.
  std::fill (value.begin (), value.end (), 0);
  for (int i = 0; i <= AARCH64_SVE_P_REGS_NUM; i++)
    reg_buf->raw_supply (AARCH64_SVE_P0_REGNUM + i, value.data ());
  reg_buf->raw_supply (AARCH64_FPSR_REGNUM, buf + FPSIMD_FPSR_OFFSET);
  reg_buf->raw_supply (AARCH64_FPCR_REGNUM, buf + FPSIMD_FPSR_OFFSET + 4);
}

void
collect_fpsimd_layout (const reg_buffer_common *reg_buf, unsigned char *buf,
		       uint64_t vq)
{
  // raw_collect writes the whole Z register, but only its low 16 bytes enter the buffer;
  // needs_sve_layout has found the rest zero.
  std::vector<unsigned char> value (16 * vq);
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    if (valid (reg_buf, AARCH64_SVE_Z0_REGNUM + i))
      {
	reg_buf->raw_collect (AARCH64_SVE_Z0_REGNUM + i, value.data ());
	memcpy (buf + SVE_HEADER_SIZE + V_BYTES * i, value.data (), V_BYTES);
      }
  collect_valid (reg_buf, AARCH64_FPSR_REGNUM, buf + FPSIMD_FPSR_OFFSET);
  collect_valid (reg_buf, AARCH64_FPCR_REGNUM, buf + FPSIMD_FPSR_OFFSET + 4);
}

void
collect_sve_layout (const reg_buffer_common *reg_buf, unsigned char *buf,
		    uint64_t vq)
{
  // Registers not valid in the cache leave the bytes the kernel returned in BUF untouched.
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    collect_valid (reg_buf, AARCH64_SVE_Z0_REGNUM + i, buf + z_offset (vq, i));
  for (int i = 0; i < AARCH64_SVE_P_REGS_NUM; i++)
    collect_valid (reg_buf, AARCH64_SVE_P0_REGNUM + i, buf + p_offset (vq, i));
  collect_valid (reg_buf, AARCH64_SVE_FFR_REGNUM, buf + ffr_offset (vq));
  collect_valid (reg_buf, AARCH64_FPSR_REGNUM, buf + sve_fpsr_offset (vq));
  collect_valid (reg_buf, AARCH64_FPCR_REGNUM, buf + sve_fpsr_offset (vq) + 4);
}

} // namespace

bool
sve_vector_length_valid (uint32_t vl)
{
  // For example 48 passes (vq 3) and 40 fails.
  return vl >= 16 && vl <= 8192 && vl % 16 == 0;
}

int
sve_fpsr_offset (uint64_t vq)
{
  // FFR ends at 16 + 546 * vq, rounded up to 16: vq 1 gives 562, so 576; vq 16 gives 8752, and
  // 8752 + 16 = SVE_REGSET_MAX_SIZE.
  return (int) ((SVE_HEADER_SIZE + 546 * vq + 15) / 16 * 16);
}

uint64_t
aarch64_sve_get_vq (pid_t tid)
{
  sve_header header;
  // Only the header is read; when the request fails the thread counts as having no SVE.
  if (!vesk::ptrace_get_regset (tid, NT_ARM_SVE, &header, sizeof header).ok ())
    return 0;
  if (!sve_vector_length_valid (header.vl))
    {
      warning (_("Invalid SVE state from kernel; SVE disabled."));
      return 0;
    }
  // A vl of 32 bytes gives vq 2.
  return header.vl / 16;
}

void
aarch64_sve_regs_copy_to_reg_buf (reg_buffer_common *reg_buf, const void *buf)
{
  const unsigned char *bytes = static_cast<const unsigned char *> (buf);
  sve_header header = read_header (bytes);
  uint64_t vq = checked_vq (header, reg_buf);
  // VG counts 64-bit granules, so a vl of 32 bytes gives 4.
  uint64_t vg = header.vl / 8;
  reg_buf->raw_supply (AARCH64_SVE_VG_REGNUM, &vg);
  // The header's flag picks which layout the buffer is read in.
  if ((header.flags & SVE_HEADER_FLAG_SVE) != 0)
    supply_sve_layout (reg_buf, bytes, vq);
  else
    supply_fpsimd_layout (reg_buf, bytes, vq);
}

void
aarch64_sve_regs_copy_from_reg_buf (const reg_buffer_common *reg_buf,
				    void *buf)
{
  unsigned char *bytes = static_cast<unsigned char *> (buf);
  sve_header header = read_header (bytes);
  uint64_t vq = checked_vq (header, reg_buf);
  // An SVE-layout buffer is collected in place; an FP/SIMD one is converted only when the cache
  // holds bits that layout cannot carry.
  if ((header.flags & SVE_HEADER_FLAG_SVE) == 0)
    {
      if (!needs_sve_layout (reg_buf, vq))
	{
	  collect_fpsimd_layout (reg_buf, bytes, vq);
	  return;
	}
      // Once converted, the buffer takes the same SVE-layout collection below.
      convert_to_sve_layout (bytes, vq);
    }
  collect_sve_layout (reg_buf, bytes, vq);
}
