// Splitting a printf-style format into literal runs and single conversion
// specifications, each tagged with the kind of argument it consumes.
//
// The agent's printf bytecode uses this to check the argument count the
// debugger sent and to print each argument with the matching C type; the
// in-process agent links its own copy of this module.
#ifndef VESKLIB_FORMAT_PIECES_H
#define VESKLIB_FORMAT_PIECES_H

#include <memory>
#include <vector>

enum argclass : int
{
  arg_literal,
  arg_int,
  arg_long,
  arg_long_long,
  arg_size_t,
  arg_ptr,
  arg_string,
  arg_wide_string,
  arg_wide_char,
  arg_double,
  arg_long_double,
  arg_dec32float,
  arg_dec64float,
  arg_dec128float,
};

struct format_piece
{
  format_piece (const char *str, enum argclass argc, int n)
    : text (str), arg_class (argc), star_count (n)
  {}

  bool operator== (const format_piece &other) const = default;

  // NUL-terminated, inside the owning format_pieces' storage.
  const char *text;
  enum argclass arg_class;
  // '*' width/precision arguments consumed before the piece's own argument;
  // only the extended syntax accepts '*'.
  int star_count;
};

class format_pieces
{
public:
  // Parses the format at *ARG.  Without EXTENDED_SYNTAX the format is a
  // quoted string's body: backslash escapes are processed and it ends at the
  // first unescaped double quote, where *ARG is left.  With it, the whole
  // NUL-terminated string is the format.  Errors are raised as exceptions.
  format_pieces (const char **arg, bool extended_syntax = false);

  format_pieces (format_pieces &&) = default;
  format_pieces &operator= (format_pieces &&) = default;
  format_pieces (const format_pieces &) = delete;
  format_pieces &operator= (const format_pieces &) = delete;

  using iterator = std::vector<format_piece>::const_iterator;
  iterator begin () const { return m_pieces.begin (); }
  iterator end () const { return m_pieces.end (); }
  size_t size () const { return m_pieces.size (); }
  const format_piece &operator[] (size_t i) const { return m_pieces[i]; }

private:
  std::vector<format_piece> m_pieces;
  // All piece texts one after another, each NUL-terminated.
  std::unique_ptr<char[]> m_storage;
};

#endif
