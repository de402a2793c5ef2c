// Printf format parsing into pieces.
#include "vesklib/format-pieces.h"

#include <cstring>
#include <string>

#include "vesklib/errors.h"

namespace {

// The value a backslash escape stands for, or -1 for an unknown escape.
int
escape_value (char c)
{
  static const struct { char name; char value; } escapes[] = {
    { '\\', '\\' }, { 'a', 7 }, { 'b', 8 }, { 'e', 27 }, { 'f', 12 },
    { 'n', 10 }, { 'r', 13 }, { 't', 9 }, { 'v', 11 }, { '"', '"' },
  };
  for (const auto &e : escapes)
    if (e.name == c)
      return e.value;
  return -1;
}

// A quoted string's body up to its closing quote (or the NUL), with the
// escapes processed; *ARG is left on the quote.
std::string
unescape_format (const char **arg)
{
  std::string text;
  const char *s = *arg;
  while (*s != '\0' && *s != '"')
    {
      if (*s != '\\')
	{
	  text += *s++;
	  continue;
	}
      int value = escape_value (s[1]);
      if (value < 0)
	error (_("Unrecognized escape character \\%c in format string."),
	       s[1]);
      text += static_cast<char> (value);
      s += 2;
    }
  *arg = s;
  return text;
}

// What the parser saw between a '%' and its conversion character.
struct spec_modifiers
{
  bool zero = false, plus = false, space = false, hash = false;
  bool precision = false;
  int lcount = 0;
  bool h = false, L = false, H = false, D = false, DD = false, z = false;
  // Where the length modifier starts: wide pieces are cut there.
  const char *length_start = nullptr;
  int star_count = 0;
};

const char *
parse_flags (const char *f, spec_modifiers &m)
{
  for (;; f++)
    switch (*f)
      {
      case '0': m.zero = true; break;
      case '+': m.plus = true; break;
      case ' ': m.space = true; break;
      case '#': m.hash = true; break;
      case '-': break;
      default: return f;
      }
}

// A width or the digits of a precision: '*' only in the extended syntax.
const char *
parse_count (const char *f, bool extended_syntax, spec_modifiers &m)
{
  if (extended_syntax && *f == '*')
    {
      m.star_count++;
      return f + 1;
    }
  while (*f >= '0' && *f <= '9')
    f++;
  return f;
}

const char *
parse_length (const char *f, spec_modifiers &m)
{
  m.length_start = f;
  switch (*f)
    {
    case 'h':
      m.h = true;
      return f + 1;
    case 'l':
      m.lcount = f[1] == 'l' ? 2 : 1;
      return f + m.lcount;
    case 'L':
      m.L = true;
      return f + 1;
    case 'H':
      m.H = true;
      return f + 1;
    case 'D':
      if (f[1] == 'D')
	{
	  m.DD = true;
	  return f + 2;
	}
      m.D = true;
      return f + 1;
    case 'z':
      m.z = true;
      return f + 1;
    case 'I':
      if (f[1] == '6' && f[2] == '4')
	{
	  m.lcount = 2;
	  return f + 3;
	}
      return f;
    default:
      return f;
    }
}

// The class of a conversion, or -1 when the modifiers do not fit it.
int
classify_integer (char conv, const spec_modifiers &m)
{
  if (conv == 'u' && m.hash)
    return -1;
  if ((conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X')
      && (m.space || m.plus))
    return -1;
  if (m.L)
    return -1;
  if (m.z)
    return arg_size_t;
  if (m.lcount == 0)
    return arg_int;
  return m.lcount == 1 ? arg_long : arg_long_long;
}

int
classify_char (const spec_modifiers &m)
{
  if (m.lcount > 1 || m.h || m.L || m.precision || m.zero || m.space
      || m.plus)
    return -1;
  return m.lcount == 0 ? arg_int : arg_wide_char;
}

int
classify_pointer (const spec_modifiers &m)
{
  if (m.lcount > 0 || m.h || m.L || m.precision || m.hash || m.zero
      || m.space || m.plus)
    return -1;
  return arg_ptr;
}

int
classify_string (const spec_modifiers &m)
{
  if (m.lcount > 1 || m.h || m.L || m.zero || m.space || m.plus)
    return -1;
  return m.lcount == 0 ? arg_string : arg_wide_string;
}

int
classify_float (const spec_modifiers &m)
{
  if (m.lcount > 0 || m.h)
    return -1;
  if (m.DD)
    return arg_dec128float;
  if (m.D)
    return arg_dec64float;
  if (m.H)
    return arg_dec32float;
  return m.L ? arg_long_double : arg_double;
}

// Classifies the conversion at F; raises the errors of a conversion that
// cannot be used at all.
int
classify (const char *f, const spec_modifiers &m)
{
  char conv = *f;
  switch (conv)
    {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return classify_integer (conv, m);
    case 'c':
      return classify_char (m);
    case 'p':
      return classify_pointer (m);
    case 's':
      return classify_string (m);
    case 'e': case 'f': case 'g': case 'E': case 'G':
      return classify_float (m);
    case '*':
      error (_("`*' not supported for precision or width in printf"));
    case 'n':
      error (_("Format specifier `n' not supported in printf"));
    case '\0':
      error (_("Incomplete format specifier at end of format string"));
    default:
      error (_("Unrecognized format specifier '%c' in printf"), conv);
    }
}

} // namespace

// Appends pieces to the one storage block.
class piece_writer
{
public:
  piece_writer (char *storage, std::vector<format_piece> &pieces)
    : m_next (storage), m_pieces (pieces)
  {}

  void add (const char *start, size_t len, argclass cls, int star_count,
	    const char *suffix = "")
  {
    char *text = m_next;
    memcpy (m_next, start, len);
    m_next += len;
    size_t suffix_len = strlen (suffix);
    memcpy (m_next, suffix, suffix_len);
    m_next += suffix_len;
    *m_next++ = '\0';
    m_pieces.emplace_back (text, cls, star_count);
  }

private:
  char *m_next;
  std::vector<format_piece> &m_pieces;
};

format_pieces::format_pieces (const char **arg, bool extended_syntax)
{
  std::string text;
  if (extended_syntax)
    {
      text = *arg;
      *arg += text.size ();
    }
  else
    text = unescape_format (arg);

  // Each piece adds at most a NUL to its share of the text, so this bound
  // always holds what the scan writes.
  m_storage = std::make_unique<char[]> (2 * text.size () + 1000);
  piece_writer out (m_storage.get (), m_pieces);

  const char *f = text.c_str ();
  const char *literal_start = f;
  while (*f != '\0')
    {
      if (*f != '%')
	{
	  f++;
	  continue;
	}
      if (f[1] == '%')
	{
	  f += 2;
	  continue;
	}

      const char *spec_start = f;
      if (f > literal_start)
	out.add (literal_start, f - literal_start, arg_literal, 0);

      spec_modifiers m;
      f = parse_flags (f + 1, m);
      f = parse_count (f, extended_syntax, m);
      if (*f == '.')
	{
	  m.precision = true;
	  f = parse_count (f + 1, extended_syntax, m);
	}
      f = parse_length (f, m);

      int cls = classify (f, m);
      if (cls < 0)
	error (_("Inappropriate modifiers to format specifier '%c' in printf"),
	       *f);
      // The extended syntax knows pointer flavours such as "%ps".
      if (cls == arg_ptr && extended_syntax && f[1] != '\0'
	  && strchr ("sF[]", f[1]) != nullptr)
	f++;
      f++;

      if (cls == arg_wide_string || cls == arg_wide_char)
	// The wide argument is printed from a narrow copy, so the piece loses
	// its 'l' and becomes a plain string conversion.
	out.add (spec_start, m.length_start - spec_start, argclass (cls),
		 m.star_count, "s");
      else
	out.add (spec_start, f - spec_start, argclass (cls), m.star_count);
      literal_start = f;
    }

  if (f > literal_start)
    out.add (literal_start, f - literal_start, arg_literal, 0);
}
