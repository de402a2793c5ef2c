// Error-number texts that are safe to use from several threads.
#ifndef VESKLIB_SAFE_STRERROR_H
#define VESKLIB_SAFE_STRERROR_H

// The text for ERRNUM; valid until the next call on the same thread.
const char *safe_strerror (int errnum);

#endif
