// Number printing into a ring of buffers.
#include "vesklib/print-utils.h"

#include <cstring>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

namespace {

// Ring of result buffers; the index starts at 0, so the first cell handed out is 1 and cell 0 is
// reached on wrap.
char print_cells[PRINT_CELLS][PRINT_CELL_SIZE];
int print_cell_index;

// The formatters below write into a caller's buffer of PRINT_CELL_SIZE
// bytes, so that a result with a "0x" prefix still takes one cell only.

void
format_phex (char *buf, int room, ULONGEST l, int size)
{
  switch (size)
    {
    case 2:
      xsnprintf (buf, room, "%04x", (unsigned) (l & 0xffff));
      break;
    case 4:
      xsnprintf (buf, room, "%08lx", (unsigned long) l);
      break;
    default:
      // The value is split into 32-bit halves so that both print as eight digits even where
      // unsigned long is 32 bits.
      xsnprintf (buf, room, "%08lx%08lx", (unsigned long) (l >> 32),
		 (unsigned long) (l & 0xffffffff));
      break;
    }
}

void
format_phex_nz (char *buf, int room, ULONGEST l, int size)
{
  switch (size)
    {
    case 2:
      xsnprintf (buf, room, "%x", (unsigned) (l & 0xffff));
      break;
    case 4:
      xsnprintf (buf, room, "%lx", (unsigned long) l);
      break;
    default:
      {
	unsigned long high = l >> 32;
	unsigned long low = l & 0xffffffff;
	// Leading zeros are dropped only from the high half: 0x1000000ff gives "1" then "000000ff".
	if (high != 0)
	  xsnprintf (buf, room, "%lx%08lx", high, low);
	else
	  xsnprintf (buf, room, "%lx", low);
      }
      break;
    }
}

// "0x" and the digits without leading zeros, in one fresh cell.
const char *
prefixed_hex_nz (ULONGEST l)
{
  char *str = get_print_cell ();
  str[0] = '0';
  str[1] = 'x';
  format_phex_nz (str + 2, PRINT_CELL_SIZE - 2, l, 8);
  return str;
}

[[noreturn]] void
consistency_failure ()
{
  internal_error (__FILE__, __LINE__, _("failed internal consistency check"));
}

// Decimal in base-1e9 pieces; 64 bits never need more than three.
const char *
decimal2str (const char *sign, ULONGEST addr, int width)
{
  // For 12345678901 the pieces are 345678901 then 12. Each piece takes 9 from WIDTH and 9 is added
  // back, so WIDTH 12 leaves 3 for the top piece: "012345678901".
  constexpr ULONGEST piece_base = 1000000000;
  unsigned long pieces[3];
  int count = 0;
  do
    {
      pieces[count++] = addr % piece_base;
      addr /= piece_base;
      width -= 9;
    }
  while (addr != 0 && count < 3);
  if (addr != 0)
    consistency_failure ();

  width += 9;
  if (width < 0)
    width = 0;

  char *str = get_print_cell ();
  switch (count)
    {
    case 1:
      xsnprintf (str, PRINT_CELL_SIZE, "%s%0*lu", sign, width, pieces[0]);
      break;
    case 2:
      xsnprintf (str, PRINT_CELL_SIZE, "%s%0*lu%09lu", sign, width,
		 pieces[1], pieces[0]);
      break;
    default:
      xsnprintf (str, PRINT_CELL_SIZE, "%s%0*lu%09lu%09lu", sign, width,
		 pieces[2], pieces[1], pieces[0]);
      break;
    }
  return str;
}

// Octal in 30-bit pieces (ten digits each), with the leading "0" marker.
const char *
octal2str (ULONGEST addr, int width)
{
  unsigned long pieces[3];
  int count = 0;
  do
    {
      // Ten octal digits per 30-bit piece, so three pieces cover 64 bits. For 8, one piece gives
      // "010".
      pieces[count++] = addr & 0x3fffffff;
      addr >>= 30;
      width -= 10;
    }
  while (addr != 0 && count < 3);
  if (addr != 0)
    consistency_failure ();

  width += 10;
  if (width < 0)
    width = 0;

  char *str = get_print_cell ();
  switch (count)
    {
    case 1:
      // Zero gets no "0" marker and is padded with spaces, not zeros, to WIDTH.
      if (pieces[0] == 0)
	xsnprintf (str, PRINT_CELL_SIZE, "%*o", width, 0);
      else
	xsnprintf (str, PRINT_CELL_SIZE, "0%0*lo", width, pieces[0]);
      break;
    case 2:
      xsnprintf (str, PRINT_CELL_SIZE, "0%0*lo%010lo", width, pieces[1],
		 pieces[0]);
      break;
    default:
      xsnprintf (str, PRINT_CELL_SIZE, "0%0*lo%010lo%010lo", width,
		 pieces[2], pieces[1], pieces[0]);
      break;
    }
  return str;
}

} // namespace

char *
get_print_cell ()
{
  // Advances before returning, wrapping after PRINT_CELLS cells.
  print_cell_index = (print_cell_index + 1) % PRINT_CELLS;
  return print_cells[print_cell_index];
}

const char *
pulongest (ULONGEST u)
{
  return decimal2str ("", u, 0);
}

const char *
plongest (LONGEST l)
{
  // Negating after the conversion to ULONGEST gives the magnitude even for the most negative
  // LONGEST: -5 becomes "-" and 5.
  if (l < 0)
    return decimal2str ("-", -(ULONGEST) l, 0);
  return decimal2str ("", l, 0);
}

const char *
phex (ULONGEST l, int size)
{
  char *str = get_print_cell ();
  format_phex (str, PRINT_CELL_SIZE, l, size);
  return str;
}

const char *
phex_nz (ULONGEST l, int size)
{
  char *str = get_print_cell ();
  format_phex_nz (str, PRINT_CELL_SIZE, l, size);
  return str;
}

const char *
hex_string (LONGEST num)
{
  return prefixed_hex_nz (num);
}

const char *
hex_string_custom (LONGEST num, int width)
{
  char digits[PRINT_CELL_SIZE];
  // For num 0xab and width 4, the digits are "ab" and total is 4, giving "0x00ab". total must
  // leave room for "0x" and the NUL in the cell.
  format_phex_nz (digits, sizeof digits, num, 8);
  int len = strlen (digits);
  int total = width > len ? width : len;
  if (total >= PRINT_CELL_SIZE - 2)
    internal_error (__FILE__, __LINE__, "%s",
		    _("hex_string_custom: insufficient space to store result"));

  char *str = get_print_cell ();
  str[0] = '0';
  str[1] = 'x';
  memset (str + 2, '0', total - len);
  // len + 1 also copies the terminator of DIGITS.
  memcpy (str + 2 + total - len, digits, len + 1);
  return str;
}

const char *
int_string (LONGEST val, int radix, int signed_value, int width,
	    int with_prefix)
{
  switch (radix)
    {
    case 16:
      {
	const char *result = width != 0 ? hex_string_custom (val, width)
					: hex_string (val);
	// Without the prefix the result points two characters into the cell, past "0x".
	return with_prefix ? result : result + 2;
      }
    case 10:
      if (signed_value && val < 0)
	return decimal2str ("-", -(ULONGEST) val, width);
      return decimal2str ("", val, width);
    case 8:
      {
	const char *result = octal2str (val, width);
	// Skips the leading "0" marker, except for zero, whose text has none: 8 gives "10".
	if (!with_prefix && val != 0)
	  result++;
	return result;
      }
    default:
      // Any radix other than 8, 10 or 16 is an internal error and does not return.
      consistency_failure ();
    }
}

const char *
core_addr_to_string (CORE_ADDR addr)
{
  char *str = get_print_cell ();
  str[0] = '0';
  str[1] = 'x';
  // Size 8 makes format_phex print all 16 digits.
  format_phex (str + 2, PRINT_CELL_SIZE - 2, addr, 8);
  return str;
}

const char *
core_addr_to_string_nz (CORE_ADDR addr)
{
  return prefixed_hex_nz (addr);
}

const char *
host_address_to_string_1 (const void *addr)
{
  // A host pointer is printed through its integer value, without leading zeros.
  return prefixed_hex_nz (reinterpret_cast<uintptr_t> (addr));
}

const char *
paddress (CORE_ADDR addr)
{
  // phex_nz with size 8 drops leading zeros across the whole 64 bits.
  return phex_nz (addr, 8);
}
