// The in-process agent's names for the printers of the support library
// (vesklib/program-printers.cc, built into the same object).
#include "vesklib/program-printers.h"

#ifndef IN_PROCESS_AGENT
#error "utils-agent.cc is built for the in-process agent only"
#endif

const program_printer_names vesk_printer_names
  = { "ipa: ", "Veskstub in-process agent" };
