#include "veskmimic/log-reader.h"

#include "vesklib/protocol-encoding.h"

// Echoed at once so that a mismatch shows exactly how far the replay got.
static void
echo (int ch)
{
  putchar (ch);
  fflush (stdout);
}

int
log_reader::read_echoed ()
{
  int ch = getc (m_log);
  if (ch != EOF)
    echo (ch);
  return ch;
}

int
log_reader::decode_escape ()
{
  int ch = read_echoed ();
  switch (ch)
    {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case 'x':
      {
	int hi = read_echoed ();
	int lo = read_echoed ();
	return fromhex (hi) << 4 | fromhex (lo);
      }
    case EOF:
      return LOG_EOF;
    default:
      // Backslash and every other character stand for themselves.
      return ch;
    }
}

int
log_reader::next ()
{
  int ch = getc (m_log);
  switch (ch)
    {
    case EOF:
      return LOG_EOF;
    case '\r':
      {
	// Only "\r\n" ends a line; a lone "\r" is data.
	int after = getc (m_log);
	if (after == '\n')
	  {
	    echo ('\n');
	    return LOG_EOL;
	  }
	if (after != EOF)
	  ungetc (after, m_log);
	echo ('\r');
	return '\r';
      }
    case '\n':
      echo ('\n');
      return LOG_EOL;
    case '\\':
      echo (ch);
      return decode_escape ();
    default:
      echo (ch);
      return ch;
    }
}
