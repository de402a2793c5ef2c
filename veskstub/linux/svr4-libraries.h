// The dynamic linker's list of loaded libraries, walked in the debugged
// process's memory and written as the "libraries-svr4" document.  The
// Linux target serves the transfer object with it; tests drive the walk
// over a memory image of their own.
#ifndef VESKSTUB_LINUX_SVR4_LIBRARIES_H
#define VESKSTUB_LINUX_SVR4_LIBRARIES_H

#include <functional>
#include <optional>
#include <string>

#include "vesklib/common-types.h"

// Reads LEN bytes at ADDR of the process; false when any of them cannot
// be read (BUF may then hold the bytes before the failure).
using svr4_read_fn = std::function<bool (CORE_ADDR addr, unsigned char *buf,
					 size_t len)>;

struct svr4_image
{
  svr4_read_fn read;
  // Pointer size of the program: 4 or 8.
  int ptr_size = 8;
};

// Programs never have this many program headers; a count above it is
// refused as corrupt rather than read.
constexpr int SVR4_MAX_PHDRS = 100;

// Where the dynamic linker stores the address of its debug structure (the
// value of the program's DT_DEBUG entry), from the program headers at
// PHDR_ADDR (PHNUM of them) as the auxiliary vector gives them; none when
// the program has no dynamic section (a static program).
std::optional<CORE_ADDR> svr4_find_r_debug_slot (const svr4_image &image,
						 CORE_ADDR phdr_addr,
						 int phnum);

// The address of the dynamic linker's debug structure, read from that
// slot; none when it cannot be found.
std::optional<CORE_ADDR> svr4_find_r_debug (const svr4_image &image,
					    CORE_ADDR phdr_addr, int phnum);

// Where the walk starts: the debugger's "start" and "prev" from the annex,
// or the list head from R_DEBUG.
struct svr4_walk_start
{
  std::optional<CORE_ADDR> start;
  CORE_ADDR prev = 0;
};

// Parses "name=value;" items; unknown names are skipped.
svr4_walk_start svr4_parse_annex (const char *annex);

// The first link map of the list R_DEBUG describes; none (with a warning)
// when the structure is unreadable or of another version.
std::optional<CORE_ADDR> svr4_first_link_map (const svr4_image &image,
					      CORE_ADDR r_debug);

// The whole "<library-list-svr4>" document for the list from FIRST.
std::string svr4_library_list (const svr4_image &image, CORE_ADDR first,
			       CORE_ADDR prev);

#endif
