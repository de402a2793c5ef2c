// The breakpoint manager as the packet dispatcher sees it: the debugger's
// "Z"/"z" requests, the condition and command lists it attaches to a
// breakpoint, and whether a process carries commands that must keep running
// after the debugger detaches.
//
// Until the manager exists, every breakpoint type is reported as not
// supported, so "Z" and "z" get the empty reply and the debugger falls
// back to writing breakpoint instructions itself.
#ifndef VESKSTUB_MEM_BREAK_H
#define VESKSTUB_MEM_BREAK_H

#include "vesklib/common-types.h"

struct breakpoint;
struct process_info;

// Inserts a breakpoint or watchpoint of Z type Z_TYPE ('0'-'4') at ADDR.
// Returns it, or null with *ERR set: 1 when the type is not supported,
// another value when the insertion failed.
breakpoint *add_client_breakpoint (char z_type, CORE_ADDR addr, int kind,
				   int *err);
// 0 removed, 1 type not supported, anything else failure.
int remove_client_breakpoint (char z_type, CORE_ADDR addr, int kind);

// Drops the condition and command lists of BP; a repeated "Z" replaces them.
void clear_client_breakpoint_lists (breakpoint *bp);
// Parse one condition ("X" len "," hex bytecode) or command list at *TEXT
// and attach it to BP, advancing *TEXT past what was parsed.  Nonzero on
// success.
int attach_breakpoint_condition (breakpoint *bp, const char **text);
int attach_breakpoint_commands (breakpoint *bp, const char **text,
				int persist);
// Nonzero when a breakpoint of PROC has commands marked persistent.
int has_persistent_commands (process_info *proc);

#endif
