// Reads a recorded session log one decoded character at a time, echoing
// every byte it consumes on standard output so that the user can follow the
// replay.
#ifndef VESKMIMIC_LOG_READER_H
#define VESKMIMIC_LOG_READER_H

#include <cstdio>

// Results besides the byte values 0-255.
constexpr int LOG_EOF = -1;
constexpr int LOG_EOL = -2;

class log_reader
{
public:
  // Does not take ownership of LOG.
  explicit log_reader (FILE *log) : m_log (log) {}

  // The next character with escapes decoded, LOG_EOL at the end of a line
  // ("\n" or "\r\n"), or LOG_EOF.
  int next ();

  // The offset in the log just after the last character read.
  long offset () const { return ftell (m_log); }

private:
  int read_echoed ();
  int decode_escape ();

  FILE *m_log;
};

#endif
