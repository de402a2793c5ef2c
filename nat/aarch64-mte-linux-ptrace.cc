// Tag peek and poke.  The kernel may hand back fewer tags than asked (it
// stops at a page boundary it cannot reach in one go), so both directions
// loop until the range is done, and a request that moves no tag at all
// ends the loop rather than spinning.
#include "nat/aarch64-mte-linux-ptrace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nat/linux-maps.h"
#include "nat/linux-ptrace.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"

#ifndef PTRACE_PEEKMTETAGS
#define PTRACE_PEEKMTETAGS 33
#endif
#ifndef PTRACE_POKEMTETAGS
#define PTRACE_POKEMTETAGS 34
#endif

namespace vesk
{
namespace
{

constexpr unsigned long HWCAP2_MTE_BIT = 1ul << 18;
constexpr unsigned long AUXV_HWCAP2 = 26;

CORE_ADDR
granule_start (CORE_ADDR address)
{
  return address & ~(CORE_ADDR) (AARCH64_MTE_GRANULE_SIZE - 1);
}

struct mte_error_texts
{
  const char *not_supported;
  const char *failed;
};

const mte_error_texts peek_errors
  = { "PEEKMTETAGS not supported", "Couldn't fetch allocation tags" };
const mte_error_texts poke_errors
  = { "POKEMTETAGS not supported", "Couldn't store allocation tags" };

constexpr const char *UNTAGGED_TEXT
  = "PROT_ME not enabled for requested address";

// Raises the error of a failed request at ADDRESS of TID, with the
// system's text.
[[noreturn]] void
raise_mte_error (const mte_error_texts &texts, int err, pid_t tid,
		 CORE_ADDR address)
{
  // The kernel answers EIO, not EOPNOTSUPP, when the very first page it
  // tries has no tags; the mapping's flags tell that case apart from a
  // kernel without tag access.
  if (err == EIO && aarch64_mte_address_tagged (tid, address) == false)
    {
      errno = err;
      perror_with_name (UNTAGGED_TEXT);
    }
  errno = err;
  switch (err)
    {
    case EIO:
      perror_with_name (texts.not_supported);
    case EFAULT:
      perror_with_name (texts.failed);
    case EOPNOTSUPP:
      perror_with_name (UNTAGGED_TEXT);
    default:
      perror_with_name ("Unknown MTE error");
    }
}

// One request over BUF; the number of tags the kernel moved.
size_t
tag_request (int request, const mte_error_texts &texts, pid_t tid,
	     CORE_ADDR address, vesk_byte *buf, size_t count)
{
  iovec iov = { buf, count };
  ptrace_result r = ptrace_request (request, tid, (void *) address, &iov);
  if (!r.ok ())
    raise_mte_error (texts, r.error, tid, address);
  return iov.iov_len;
}

} // namespace

size_t
aarch64_mte_get_tag_granules (CORE_ADDR address, size_t length)
{
  if (length == 0)
    return 0;
  CORE_ADDR first = granule_start (address);
  CORE_ADDR last = granule_start (address + length - 1);
  return (last - first) / AARCH64_MTE_GRANULE_SIZE + 1;
}

std::vector<vesk_byte>
aarch64_mte_tag_block (const std::vector<vesk_byte> &tags, size_t first,
		       size_t count)
{
  std::vector<vesk_byte> block (count);
  for (size_t i = 0; i < count; i++)
    block[i] = tags[(first + i) % tags.size ()];
  return block;
}

bool
aarch64_mte_fetch_memtags (pid_t tid, CORE_ADDR address, size_t length,
			   std::vector<vesk_byte> &tags)
{
  size_t granules = aarch64_mte_get_tag_granules (address, length);
  tags.clear ();
  if (granules == 0)
    return true;
  std::vector<vesk_byte> buf (granules);
  CORE_ADDR at = granule_start (address);
  while (tags.size () < granules)
    {
      size_t got = tag_request (PTRACE_PEEKMTETAGS, peek_errors, tid, at,
				buf.data (), granules - tags.size ());
      if (got == 0)
	{
	  tags.clear ();
	  return false;
	}
      tags.insert (tags.end (), buf.begin (), buf.begin () + got);
      at += got * AARCH64_MTE_GRANULE_SIZE;
    }
  return true;
}

bool
aarch64_mte_store_memtags (pid_t tid, CORE_ADDR address, size_t length,
			   const std::vector<vesk_byte> &tags)
{
  size_t granules = aarch64_mte_get_tag_granules (address, length);
  if (tags.empty () || granules == 0)
    return true;
  CORE_ADDR at = granule_start (address);
  for (size_t done = 0; done < granules;)
    {
      std::vector<vesk_byte> block
	= aarch64_mte_tag_block (tags, done,
				 std::min (granules - done,
					   AARCH64_MTE_STORE_BLOCK));
      size_t written = tag_request (PTRACE_POKEMTETAGS, poke_errors, tid, at,
				    block.data (), block.size ());
      if (written == 0)
	return false;
      done += written;
      at += written * AARCH64_MTE_GRANULE_SIZE;
    }
  return true;
}

std::optional<bool>
aarch64_mte_address_tagged (pid_t pid, CORE_ADDR address)
{
  std::optional<std::vector<memory_mapping>> mappings
    = linux_read_mappings (pid);
  if (!mappings.has_value ())
    return {};
  memory_region region = linux_region_at (*mappings, address);
  if (!region.mapping.has_value ())
    return {};
  return region.mapping->tagged;
}

bool
aarch64_mte_supported (pid_t pid)
{
  if (pid == 0)
    return (getauxval (AT_HWCAP2) & HWCAP2_MTE_BIT) != 0;
  std::string path = "/proc/" + std::to_string (pid) + "/auxv";
  scoped_fd fd = vesk_open_cloexec_scoped (path.c_str (), O_RDONLY, 0);
  if (fd.get () < 0)
    return false;
  uint64_t entry[2];
  while (read (fd.get (), entry, sizeof entry) == (ssize_t) sizeof entry)
    if (entry[0] == AUXV_HWCAP2)
      return (entry[1] & HWCAP2_MTE_BIT) != 0;
  return false;
}

} // namespace vesk
