// Trace frame blocks as collection lays them out, for the tests that
// build frames through the trace buffer itself.
#ifndef TESTS_UNIT_TRACE_BLOCKS_H
#define TESTS_UNIT_TRACE_BLOCKS_H

#include <algorithm>
#include <cstring>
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

#endif
