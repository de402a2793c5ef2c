// Address-space randomisation off for the programs the server starts, when
// the debugger asks for it: the personality flag is inherited through fork
// and exec, so the server sets it on itself around the fork and puts its
// own back afterwards.
#ifndef NAT_LINUX_PERSONALITY_H
#define NAT_LINUX_PERSONALITY_H

namespace vesk
{

class maybe_disable_address_space_randomization
{
public:
  // Warns when the flag cannot be set; nothing happens unless DISABLE.
  explicit maybe_disable_address_space_randomization (bool disable);
  // Restores the server's personality; warns when that fails.
  ~maybe_disable_address_space_randomization ();

  maybe_disable_address_space_randomization
    (const maybe_disable_address_space_randomization &) = delete;
  maybe_disable_address_space_randomization &operator=
    (const maybe_disable_address_space_randomization &) = delete;

private:
  bool m_personality_set = false;
  unsigned long m_personality_orig = 0;
};

} // namespace vesk

#endif
