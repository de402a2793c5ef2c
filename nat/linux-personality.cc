/*
 * Turns address-space randomisation off for the lifetime of one object and puts the earlier
 * personality back when the object is destroyed, but only when the constructor itself changed it.
 */
#include "nat/linux-personality.h"

#include <cerrno>
#include <sys/personality.h>

#include "vesklib/errors.h"
#include "vesklib/safe-strerror.h"

namespace vesk
{

maybe_disable_address_space_randomization::
maybe_disable_address_space_randomization (bool disable)
{
  if (!disable)
    return;
  errno = 0;
  int current = personality (0xffffffff);
  // The original is saved only when the flag is clear; if it was already set, m_personality_set
  // stays false and the destructor leaves the personality alone.
  if (current != -1 && (current & ADDR_NO_RANDOMIZE) == 0)
    {
      m_personality_orig = (unsigned long) current;
      m_personality_set = true;
      personality (m_personality_orig | ADDR_NO_RANDOMIZE);
      // Reading back lets the check below see whether the kernel kept the flag.
      current = personality (0xffffffff);
    }
  if (errno != 0 || (current != -1 && (current & ADDR_NO_RANDOMIZE) == 0))
    warning (_("Error disabling address space randomization: %s"),
	     safe_strerror (errno));
}

maybe_disable_address_space_randomization::
~maybe_disable_address_space_randomization ()
{
  if (!m_personality_set)
    return;
  errno = 0;
  personality (m_personality_orig);
  if (errno != 0)
    warning (_("Error restoring address space randomization: %s"),
	     safe_strerror (errno));
}

} // namespace vesk
