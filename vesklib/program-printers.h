// The printers that the support library calls but never defines (errors,
// warnings, internal errors, allocation failure, perror_with_name), written
// once for every program that links the library: the server, the replay
// tool and the in-process agent.  Each program compiles program-printers.cc
// into itself and defines vesk_printer_names, the texts it prints by.  Errors
// raise vesk_exception_error, except in the agent's build
// (IN_PROCESS_AGENT): inside the debugged program nothing would catch an
// exception, so an error prints its message and ends the program.
#ifndef VESKLIB_PROGRAM_PRINTERS_H
#define VESKLIB_PROGRAM_PRINTERS_H

struct program_printer_names
{
  // Before every warning and the allocation-failure text ("veskstub: ").
  const char *prefix;
  // Who reports an internal problem ("A problem internal to Veskstub has
  // been detected.").
  const char *who;
};

// Defined by each program.
extern const program_printer_names vesk_printer_names;

#endif
