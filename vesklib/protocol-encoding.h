// Codecs of the remote protocol: hexadecimal digits and byte blocks, the
// "}" escape for raw binary data, the frame checksum and the run-length
// compression of outgoing bodies.
//
// Packet handlers use the hex and escape codecs for their payloads; the
// framing layer (veskstub/protocol/framer) uses the checksum and compression.
// Everything here is on the path of every memory transfer: no allocation
// per byte and no formatted output.
#ifndef VESKLIB_PROTOCOL_ENCODING_H
#define VESKLIB_PROTOCOL_ENCODING_H

#include <cstddef>
#include <string>
#include <vector>

#include "vesklib/common-types.h"

// Value 0-15 of one hexadecimal digit of either case; anything else raises
// "Invalid hex digit %d".
int fromhex (int c);
// Lower-case digit of NIBBLE (0-15).
int tohex (int nibble);
// Write the digit of the low four bits of NIBBLE; returns BUF + 1.
char *pack_nibble (char *buf, int nibble);
// Write BYTE as two digits, high nibble first; returns BUF + 2.
char *pack_hex_byte (char *buf, int byte);

// Decode digit pairs of HEX into at most COUNT bytes, stopping early when
// fewer than two characters remain.  Returns the number of bytes written.
int hex2bin (const char *hex, vesk_byte *bin, int count);
std::vector<vesk_byte> hex2bin (const char *hex);
// Write 2 * COUNT digits and a NUL to HEX; returns COUNT.
int bin2hex (const vesk_byte *bin, char *hex, int count);
std::string bin2hex (const vesk_byte *bin, int count);
std::string hex2str (const char *hex);
std::string hex2str (const char *hex, int count);
// VALUE with the hex digit C shifted in at the bottom.  Raises "Invalid hex
// digit %d" for a non-digit, and an error when the value would no longer
// fit 64 bits: a number never wraps to a smaller one.
ULONGEST push_hex_digit (ULONGEST value, int c);
// Read digits for as long as they last into *RESULT (0 without digits);
// returns a pointer to the first non-digit.  Leading zeros are free, but
// more than 16 significant digits raise (as push_hex_digit).
const char *unpack_varlen_hex (const char *buf, ULONGEST *result);

// The escape byte of binary data; "$", "#", "}" and "*" always travel as
// "}" followed by the byte XOR 0x20.
constexpr vesk_byte REMOTE_ESCAPE_CHAR = '}';

// Escape whole units of UNIT_BYTES bytes from IN into OUT while they fit in
// OUT_CAPACITY bytes; a unit is never split.  Returns the bytes written and
// stores the units encoded in *UNITS_WRITTEN.
int remote_escape_output (const vesk_byte *in, int unit_count, int unit_bytes,
			  vesk_byte *out, int *units_written,
			  int out_capacity);
// Undo the escape; raises an error when the output would exceed
// OUT_CAPACITY or the input ends right after an escape byte.  Returns the
// number of decoded bytes.
int remote_unescape_input (const vesk_byte *in, int length, vesk_byte *out,
			   int out_capacity);

// Sum of the bytes modulo 256, as a frame carries it after "#".
unsigned char remote_checksum (const char *data, size_t len);

// Longest run that one "*" repeat can describe: the count character "}"
// (125) stands for 125 - 29 = 96 repeats after the byte itself.
constexpr size_t REMOTE_RLE_MAX_RUN = 97;

// Run-length compress LEN bytes of BODY into OUT, which must hold at least
// LEN bytes (compression never grows a body).  A run of N >= 4 equal bytes
// becomes the byte, "*" and the count character N + 28; runs of 7 and 8 are
// sent as 6 so that the count is never "#" or "$", and no run starts at the
// byte after a "}" escape mark.  Returns the bytes written.
size_t remote_compress (const char *body, size_t len, char *out);

#endif
