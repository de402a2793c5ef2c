// Trace frame blocks as collection lays them out, for the tests that
// build frames through the trace buffer itself.
#ifndef TESTS_UNIT_TRACE_BLOCKS_H
#define TESTS_UNIT_TRACE_BLOCKS_H

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "vesklib/common-types.h"

// 'V': the variable number and its value.
inline std::vector<vesk_byte>
v_block (int32_t num, int64_t value)
{
  std::vector<vesk_byte> b (13);
  b[0] = 'V';
  memcpy (&b[1], &num, 4);
  memcpy (&b[5], &value, 8);
  return b;
}

// 'M': the address, the length and the bytes.
inline std::vector<vesk_byte>
m_block (uint64_t addr, const std::vector<vesk_byte> &bytes)
{
  std::vector<vesk_byte> b (11 + bytes.size ());
  b[0] = 'M';
  uint16_t len = bytes.size ();
  memcpy (&b[1], &addr, 8);
  memcpy (&b[9], &len, 2);
  std::copy (bytes.begin (), bytes.end (), b.begin () + 11);
  return b;
}

// Frames parsed back out of raw buffer bytes, up to the end marker or a
// frame that does not fit: each frame's tpnum and data.
inline std::vector<std::pair<int, std::vector<vesk_byte>>>
parse_raw (const std::vector<vesk_byte> &raw)
{
  std::vector<std::pair<int, std::vector<vesk_byte>>> out;
  size_t pos = 0;
  while (pos + 6 <= raw.size ())
    {
      int16_t tpnum;
      uint32_t size;
      memcpy (&tpnum, &raw[pos], 2);
      memcpy (&size, &raw[pos + 2], 4);
      if (tpnum == 0 || pos + 6 + size > raw.size ())
	break;
      out.emplace_back (tpnum, std::vector<vesk_byte> (
				 raw.begin () + pos + 6,
				 raw.begin () + pos + 6 + size));
      pos += 6 + size;
    }
  return out;
}

#endif
