// Message-catalogue lookup for user-visible texts.  No text domain is bound,
// so the lookup returns its argument; the calls keep texts translatable.
#ifndef VESKLIB_GETTEXT_H
#define VESKLIB_GETTEXT_H

#include <libintl.h>

#define _(String) gettext (String)
#define N_(String) (String)

#endif
