// Host-independent signal numbers.
//
// The remote protocol never carries host signal numbers: stop replies, resume
// requests and the pass/ignore lists all use `vesk_signal`.  The front end and
// the native target convert at the edge with vesk_signal_from_host and
// vesk_signal_to_host.
#ifndef VESKLIB_SIGNALS_H
#define VESKLIB_SIGNALS_H

enum vesk_signal : int
{
#define SET(symbol, number, name, description) symbol = number,
#include "vesklib/signals-table.h"
#undef SET
  VESK_SIGNAL_FIRST = VESK_SIGNAL_0,
};

// The enumerator's own name; an out-of-range number is an internal error.
const char *vesk_signal_to_symbol_string (vesk_signal sig);
// The short name ("SIGHUP"); "?" for members without one or out of range.
const char *vesk_signal_to_name (vesk_signal sig);
// The description ("Hangup"); "Unknown signal" out of range.
const char *vesk_signal_to_string (vesk_signal sig);
// The first member 1..151 whose name equals NAME exactly, else
// VESK_SIGNAL_UNKNOWN.
vesk_signal vesk_signal_from_name (const char *name);

vesk_signal vesk_signal_from_host (int hostsig);
bool vesk_signal_to_host_p (vesk_signal sig);
// The host number; for a member the host lacks, warns and returns 0.
int vesk_signal_to_host (vesk_signal sig);

#endif
