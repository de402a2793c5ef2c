// What the front end asks of the tracing module: whether a trace run is
// going on, stopping it, and the registers and memory of the selected trace
// frame.  The session loop and the detach packet ask about the run; the
// register and memory packets read from the frame while one is selected.
#ifndef VESKSTUB_TRACE_STATE_H
#define VESKSTUB_TRACE_STATE_H

#include <optional>
#include <string>

#include "vesklib/common-types.h"

struct regcache;

// A trace run is active.
bool tracing_active ();
// The run should go on when the debugger disconnects ("QTDisconnected").
bool disconnected_tracing_enabled ();
// Looks the in-process agent up in the current process (a "qSymbol"
// exchange with the debugger) unless it is known there already.
void look_up_tracing_symbols ();
// Stops the run (nothing when none is active); DEBUGGER_GONE when it
// stops because the debugger went away.
void stop_tracing (bool debugger_gone = false);

// Reads up to LENGTH bytes at ADDR from trace frame TFNUM into BUF; the
// bytes the frame holds from ADDR on are counted in *NBYTES (0 when it has
// none there).  Nonzero when the frame does not exist.
int traceframe_read_mem (int tfnum, CORE_ADDR addr, unsigned char *buf,
			 ULONGEST length, ULONGEST *nbytes);
// Supplies the registers of trace frame TFNUM to REGCACHE.  Nonzero when
// the frame does not exist or holds no registers.
int fetch_traceframe_registers (int tfnum, regcache *regcache, int regnum);
// The "<traceframe-info>" document of trace frame TFNUM; none when the
// frame does not exist.
std::optional<std::string> traceframe_info_document (int tfnum);
// The whole range [ADDR, ADDR + LENGTH) lies in a read-only region of the
// program, whose live contents are as good as the frame's.
bool in_readonly_region (CORE_ADDR addr, ULONGEST length);

#endif
