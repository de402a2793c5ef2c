// Expanding "~" and "~user" at the start of a path.
#ifndef VESKLIB_TILDE_EXPAND_H
#define VESKLIB_TILDE_EXPAND_H

#include <memory>
#include <string>

#include "vesklib/common-utils.h"

// DIR with a leading "~" or "~user" replaced by that home directory; text
// without a leading "~" comes back unchanged.  Raises an error when the
// user is unknown.
std::string vesk_tilde_expand (const char *dir);
std::unique_ptr<char, xfree_deleter> vesk_tilde_expand_up (const char *dir);

#endif
