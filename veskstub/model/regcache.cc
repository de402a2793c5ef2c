// Per-thread register cache.
#include "veskstub/model/regcache.h"

#include <cstring>

#include "vesklib/common-exceptions.h"
#include "vesklib/errors.h"
#ifndef IN_PROCESS_AGENT
#include "vesklib/protocol-encoding.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#endif

namespace
{

unsigned char *
register_data (const regcache *rc, int n)
{
  // Register offsets in the description are in bits, so offset 128 gives byte 16 of the block; N
  // is not range-checked here.
  return rc->registers + rc->tdesc->reg_defs[n].offset / 8;
}

int
reg_count (const regcache *rc)
{
  return (int) rc->tdesc->reg_defs.size ();
}

void
allocate_own_block (regcache *rc)
{
  vesk_assert (rc->tdesc->registers_size != 0);
  // make_unique value-initialises: the block starts zeroed.
  rc->owned_block = std::make_unique<unsigned char[]> (rc->tdesc->registers_size);
  // Every status byte starts unavailable, so nothing reads as valid until raw_supply or a fetch
  // sets it.
  rc->owned_status = std::make_unique<unsigned char[]> (reg_count (rc));
  memset (rc->owned_status.get (), (unsigned char) REG_UNAVAILABLE,
	  reg_count (rc));
  rc->registers = rc->owned_block.get ();
  rc->register_status = rc->owned_status.get ();
  rc->registers_owned = 1;
}

} // namespace

regcache *
init_register_cache (regcache *rc, const target_desc *tdesc,
		     unsigned char *block)
{
  rc->tdesc = tdesc;
  rc->registers_valid = 0;
  // A caller's block gets no status array, so get_register_status reports every register valid,
  // and registers_owned stays 0, so freeing the cache leaves the block alone.
  if (block != nullptr)
    {
      rc->registers = block;
      rc->register_status = nullptr;
      rc->registers_owned = 0;
    }
  else
    allocate_own_block (rc);
  return rc;
}

void
free_register_cache (regcache *rc)
{
  // The owned block and status array go with the regcache through its unique_ptr members.
  std::default_delete<regcache> () (rc);
}

void
regcache_deleter::operator() (regcache *r) const
{
  free_register_cache (r);
}

void
regcache_cpy (regcache *dst, regcache *src)
{
  vesk_assert (src != NULL && dst != NULL);
  vesk_assert (src->tdesc == dst->tdesc);
  vesk_assert (src != dst);

  memcpy (dst->registers, src->registers, src->tdesc->registers_size);
  // A cache over a caller's block has no status array, so statuses are copied only when both sides
  // have one; marking DST dirty lets regcache_invalidate_thread store it back.
  if (dst->register_status != nullptr && src->register_status != nullptr)
    memcpy (dst->register_status, src->register_status, reg_count (src));
  dst->registers_valid = src->registers_valid;
  dst->dirty = true;
}

enum register_status
regcache::get_register_status (int regnum) const
{
#ifdef IN_PROCESS_AGENT
  (void) regnum;
  return REG_VALID;
#else
  vesk_assert (regnum >= 0 && regnum < (int) tdesc->reg_defs.size ());
  if (register_status == nullptr)
    return REG_VALID;
  // Statuses are kept as bytes; going through signed char lets a negative enumerator read back as
  // itself.
  return (enum register_status) (signed char) register_status[regnum];
#endif
}

void
regcache::raw_supply (int regnum, const void *buf)
{
  int size = register_size (tdesc, regnum);
  dirty = true;
  // A null BUF zeroes the register and marks it unavailable; either way the cache becomes dirty.
  if (buf != nullptr)
    memcpy (register_data (this, regnum), buf, size);
  else
    memset (register_data (this, regnum), 0, size);
  if (register_status != nullptr)
    register_status[regnum]
      = (unsigned char) (buf != nullptr ? REG_VALID : REG_UNAVAILABLE);
}

void
regcache::raw_collect (int regnum, void *buf) const
{
  memcpy (buf, register_data (this, regnum), register_size (tdesc, regnum));
}

bool
regcache::raw_compare (int regnum, const void *buf, int offset) const
{
  vesk_assert (buf != NULL);
  int size = register_size (tdesc, regnum);
  // Compares the register's tail from OFFSET: an 8-byte register at offset 2 compares its bytes 2
  // to 7 with the first 6 bytes of BUF.
  vesk_assert (size >= offset);
  return memcmp (buf, register_data (this, regnum) + offset,
		 size - offset) == 0;
}

void
supply_register (regcache *rc, int n, const void *buf)
{
  rc->raw_supply (n, buf);
}

void
supply_register_zeroed (regcache *rc, int n)
{
  // Unlike supply_register with null, the zeroes count as a real value: the status becomes valid.
  rc->dirty = true;
  memset (register_data (rc, n), 0, register_size (rc->tdesc, n));
  if (rc->register_status != nullptr)
    rc->register_status[n] = (unsigned char) REG_VALID;
}

void
supply_register_by_name (regcache *rc, const char *name, const void *buf)
{
  supply_register (rc, find_regno (rc->tdesc, name), buf);
}

void
supply_regblock (regcache *rc, const void *buf)
{
  unsigned char status;
  rc->dirty = true;
  if (buf != nullptr)
    {
      memcpy (rc->registers, buf, rc->tdesc->registers_size);
      status = (unsigned char) REG_VALID;
    }
  else
    {
      memset (rc->registers, 0, rc->tdesc->registers_size);
      status = (unsigned char) REG_UNAVAILABLE;
    }
  if (rc->register_status != nullptr)
    memset (rc->register_status, status, reg_count (rc));
}

void
collect_register (regcache *rc, int n, void *buf)
{
  rc->raw_collect (n, buf);
}

void
collect_register_by_name (regcache *rc, const char *name, void *buf)
{
  collect_register (rc, find_regno (rc->tdesc, name), buf);
}

int
regcache_register_size (const regcache *rc, int n)
{
  return register_size (rc->tdesc, n);
}

int
regcache_register_size (const reg_buffer_common *rc, int n)
{
  return regcache_register_size (static_cast<const regcache *> (rc), n);
}

register_status
regcache_raw_read_unsigned (reg_buffer_common *common, int regnum,
			    ULONGEST *val)
{
  regcache *rc = static_cast<regcache *> (common);
  vesk_assert (rc != NULL);
  vesk_assert (regnum >= 0 && regnum < (int) rc->tdesc->reg_defs.size ());

  int size = register_size (rc->tdesc, regnum);
  if (size > (int) sizeof (ULONGEST))
    error (_("That operation is not available on integers of more than%d bytes."),
	   (int) sizeof (ULONGEST));

  // The host is little-endian: the register's bytes are the low-order bytes.
  *val = 0;
  // Since *val was cleared first, a 4-byte register fills the low 4 bytes and the high 4 stay
  // zero; the result is reported valid whatever the register's status.
  collect_register (rc, regnum, val);
  return REG_VALID;
}

#ifndef IN_PROCESS_AGENT

regcache_up
new_register_cache (const target_desc *tdesc)
{
  // The cache is built with new and handed to regcache_up so that its deleter,
  // free_register_cache, destroys it.
  regcache_up rc (std::make_unique<regcache> ().release ());
  rc->tdesc = tdesc;
  allocate_own_block (rc.get ());
  return rc;
}

regcache *
get_thread_regcache (thread_info *thread, int fetch)
{
  regcache *rc = thread_regcache_data (thread);
  if (rc == nullptr)
    {
      process_info *proc = get_thread_process (thread);
      // The cache takes the process's description, so a thread's process must have one before its
      // registers are touched.
      vesk_assert (proc->tdesc != NULL);
      set_thread_regcache_data (thread, new_register_cache (proc->tdesc));
      rc = thread_regcache_data (thread);
    }

  if (fetch && rc->registers_valid == 0)
    {
      // The thread is selected for the fetch, and the previous selection comes back when RESTORE
      // goes out of scope.
      scoped_restore_current_thread restore;
      switch_to_thread (thread);
      // Resetting every status first leaves any register the target does not supply marked
      // unavailable rather than stale.
      memset (rc->register_status, (unsigned char) REG_UNAVAILABLE,
	      reg_count (rc));
      the_target->fetch_registers (rc, -1);
      rc->registers_valid = 1;
      // What the fetch supplied is the thread's own.
      rc->dirty = false;
    }
  return rc;
}

regcache *
get_thread_regcache_for_ptid (ptid_t ptid)
{
  return get_thread_regcache (find_thread_ptid (ptid), 1);
}

void
regcache_invalidate_thread (thread_info *thread)
{
  regcache *rc = thread_regcache_data (thread);
  if (rc == nullptr)
    return;

  // Only a cache that holds fetched values and was written to is stored; either way it is marked
  // stale, so the next fetching get_thread_regcache reads the thread again.
  if (rc->registers_valid && rc->dirty)
    {
      scoped_restore_current_thread restore;
      switch_to_thread (thread);
      the_target->store_registers (rc, -1);
    }
  rc->registers_valid = 0;
  rc->dirty = false;
}

void
regcache_invalidate ()
{
  // Runs over every thread of the live table, in creation order.
  for_each_thread (regcache_invalidate_thread);
}

void
collect_register_as_string (regcache *rc, int n, char *buf)
{
  bin2hex (register_data (rc, n), buf, register_size (rc->tdesc, n));
}

namespace
{

// Register N of LAYOUT is one the cache holds at the same size.
bool
same_in_layout (const regcache *rc, const target_desc *layout, int n)
{
  // The bound check covers a layout with more registers than the cache's description.
  return n < reg_count (rc)
	 && register_size (rc->tdesc, n) == register_size (layout, n);
}

} // namespace

void
registers_to_string (regcache *rc, char *buf, const target_desc *layout)
{
  if (layout == nullptr)
    layout = rc->tdesc;
  for (int i = 0; i < (int) layout->reg_defs.size (); i++)
    {
      int size = register_size (layout, i);
      // Example: a register of 16 bytes in LAYOUT but 32 in the cache becomes 32 'x' characters,
      // keeping later registers at their LAYOUT positions.
      if (same_in_layout (rc, layout, i)
	  && rc->get_register_status (i) == REG_VALID)
	bin2hex (register_data (rc, i), buf, size);
      else
	memset (buf, 'x', size * 2);
      buf += size * 2;
    }
  *buf = '\0';
}

void
registers_from_string (regcache *rc, const char *buf,
		       const target_desc *layout)
{
  if (layout != nullptr && layout != rc->tdesc)
    {
      rc->dirty = true;
      for (int i = 0; i < (int) layout->reg_defs.size (); i++)
	if (same_in_layout (rc, layout, i))
	  hex2bin (buf + layout->reg_defs[i].offset / 4, register_data (rc, i),
		   register_size (layout, i));
      return;
    }

  int len = (int) strlen (buf);
  int expected = rc->tdesc->registers_size * 2;

  if (len != expected)
    {
      warning ("Wrong sized register packet (expected %d bytes, got %d)",
	       expected, len);
      if (len > expected)
	len = expected;
    }
  rc->dirty = true;
  // An odd length drops the last digit, and a short text rewrites only the leading bytes, leaving
  // the rest of the block as it was.
  hex2bin (buf, rc->registers, len / 2);
}

CORE_ADDR
regcache_read_pc (regcache *rc)
{
  return the_target->read_pc (rc);
}

void
regcache_write_pc (regcache *rc, CORE_ADDR pc)
{
  the_target->write_pc (rc, pc);
}

#endif
