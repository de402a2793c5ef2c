// The bytecode of the debugger's breakpoint conditions and commands: parsed
// from the "Z" packet's options and attached to a breakpoint (the packet
// handlers), and run when the breakpoint is hit (the Linux target).  The
// breakpoint manager only stores it, with the operations that copy and
// free it (breakpoint_expr_ops).
#ifndef VESKSTUB_TRACING_BREAKPOINT_BYTECODE_H
#define VESKSTUB_TRACING_BREAKPOINT_BYTECODE_H

#include "vesklib/common-types.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/tracing/ax.h"

// EXPR as a breakpoint's condition or command.
breakpoint_expr_up breakpoint_bytecode (agent_expr_up expr);

// Parse one condition ("X" len "," hex bytecode) or command list at *TEXT
// and attach it to BP, advancing *TEXT past what was parsed.  Nonzero on
// success; a text that does not parse attaches nothing.
int attach_breakpoint_condition (breakpoint *bp, const char **text);
int attach_breakpoint_commands (breakpoint *bp, const char **text,
				int persist);
// Whether the debugger's breakpoint at ADDR wants a stop: its conditions
// hold (one that fails to evaluate counts as holding).
bool client_condition_holds_at (CORE_ADDR addr);
// Runs the command lists at ADDR; false when one failed to evaluate.
bool execute_breakpoint_commands (CORE_ADDR addr);

#endif
