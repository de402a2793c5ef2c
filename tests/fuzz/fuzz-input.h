// Splits a fuzzer's input into the values a harness needs: a byte for a
// choice, a bounded number, a short piece of text.  Past the end every read
// gives zero or nothing, so any input is a valid one.  (libFuzzer's own
// FuzzedDataProvider is clang-only; the regression runner is built with the
// cross GCC too.)
#ifndef TESTS_FUZZ_FUZZ_INPUT_H
#define TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

class fuzz_input
{
public:
  fuzz_input (const uint8_t *data, size_t size) : m_data (data), m_size (size) {}

  bool empty () const { return m_pos >= m_size; }

  uint8_t byte ()
  {
    return empty () ? 0 : m_data[m_pos++];
  }

  // A number in [0, N), N at most 65536.
  unsigned below (unsigned n)
  {
    unsigned v = byte ();
    if (n > 256)
      v = v << 8 | byte ();
    return v % n;
  }

  // Bytes up to the next NUL byte (consumed, not included), at most MAX.
  std::string text (size_t max)
  {
    std::string out;
    while (!empty () && out.size () < max)
      {
	char c = (char) m_data[m_pos++];
	if (c == '\0')
	  break;
	out += c;
      }
    return out;
  }

  // Everything not read yet.
  std::string rest ()
  {
    std::string out (reinterpret_cast<const char *> (m_data) + m_pos,
		     m_size - m_pos);
    m_pos = m_size;
    return out;
  }

private:
  const uint8_t *m_data;
  size_t m_size;
  size_t m_pos = 0;
};

#endif
