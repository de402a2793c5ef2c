// Searching target memory for a byte pattern.
#include "vesklib/search.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/print-utils.h"

int
simple_search_memory (const target_read_memory_ftype &read_memory,
		      CORE_ADDR start_addr, ULONGEST search_space_len,
		      const vesk_byte *pattern, ULONGEST pattern_len,
		      CORE_ADDR *found_out)
{
  // Memory is read in chunks; the last pattern_len - 1 bytes of a chunk are
  // kept so that a match straddling two chunks is still seen.
  constexpr ULONGEST chunk_size = 16000;
  // The buffer holds one chunk plus pattern_len - 1 carried bytes, but never more than the whole
  // search space; for pattern_len 4 that is 16003 bytes.
  ULONGEST search_buf_size = chunk_size + pattern_len - 1;
  if (search_space_len < search_buf_size)
    search_buf_size = search_space_len;

  std::vector<vesk_byte> search_buf (search_buf_size);
  if (!read_memory (start_addr, search_buf.data (), search_buf_size))
    {
      warning (_("Unable to access %s bytes of target memory at %s, halting search."),
	       pulongest (search_buf_size), hex_string (start_addr));
      return -1;
    }

  while (search_space_len >= pattern_len)
    {
      // Only bytes still inside the search space are scanned: with 8000 bytes left, the last pass
      // looks at the 3 carried bytes plus 7997 new ones.
      ULONGEST nr_search_bytes = std::min (search_space_len, search_buf_size);
      auto *found = static_cast<const vesk_byte *>
	(memmem (search_buf.data (), nr_search_bytes, pattern, pattern_len));
      if (found != nullptr)
	{
	  *found_out = start_addr + (found - search_buf.data ());
	  return 1;
	}

      // Each pass advances by exactly one chunk; the carried tail is searched again at the front
      // of the next pass.
      search_space_len = search_space_len >= chunk_size
			 ? search_space_len - chunk_size : 0;
      if (search_space_len >= pattern_len)
	{
	  ULONGEST keep_len = search_buf_size - chunk_size;
	  // New bytes go right after the carried tail, which ends chunk_size + keep_len bytes past
	  // start_addr.
	  CORE_ADDR read_addr = start_addr + chunk_size + keep_len;
	  vesk_assert (keep_len == pattern_len - 1);

	  memmove (search_buf.data (), search_buf.data () + chunk_size,
		   keep_len);
	  ULONGEST nr_to_read = std::min (search_space_len - keep_len,
					  chunk_size);
	  if (!read_memory (read_addr, search_buf.data () + keep_len,
			    nr_to_read))
	    {
	      warning (_("Unable to access %s bytes of target memory at %s, halting search."),
		       plongest (nr_to_read), hex_string (read_addr));
	      return -1;
	    }
	  // start_addr stays the address of the buffer's first byte, which is now the first carried
	  // byte.
	  start_addr += chunk_size;
	}
    }
  return 0;
}
