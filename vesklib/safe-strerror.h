// Error-number texts that are safe to use from several threads.
#ifndef VESKLIB_SAFE_STRERROR_H
#define VESKLIB_SAFE_STRERROR_H

#include <string>

// The text for ERRNUM; valid until the next call on the same thread.
const char *safe_strerror (int errnum);

// STRING, ": " and the text for ERRNUM ("unknown error" when there is none):
// the text of a system error before its final ".".
std::string errno_message (const char *string, int errnum);

#endif
