// Per-thread register caches.
//
// A cache is one flat block laid out by the process's target description
// plus one status byte per register.  It is filled from the target on first
// use and written back only when the thread is about to run again, so any
// number of register reads and writes by the debugger cost one fetch and at
// most one store.  The in-process agent builds this too, for caches laid
// over raw register blocks only.
#ifndef VESKSTUB_REGCACHE_H
#define VESKSTUB_REGCACHE_H

#include <memory>

#include "vesklib/common-regcache.h"
#include "vesklib/ptid.h"
#include "veskstub/model/tdesc.h"

struct thread_info;

struct regcache : public reg_buffer_common
{
  regcache () = default;
  regcache (const regcache &) = delete;
  regcache &operator= (const regcache &) = delete;

  enum register_status get_register_status (int regnum) const override;
  void raw_supply (int regnum, const void *buf) override;
  void raw_collect (int regnum, void *buf) const override;
  bool raw_compare (int regnum, const void *buf, int offset) const override;

  const target_desc *tdesc = nullptr;
  // The block holds the thread's current values (fetched, maybe modified).
  int registers_valid = 0;
  // A register was written since the fetch: only then does the block go
  // back to the thread (an unchanged write-back costs a read and a write of
  // every register set, per thread and resume).
  bool dirty = false;
  // The block was allocated here and goes with the cache.
  int registers_owned = 0;
  unsigned char *registers = nullptr;
  // One status byte per register; null for a cache over a caller's block.
  unsigned char *register_status = nullptr;

  // Storage behind REGISTERS and REGISTER_STATUS when owned.
  std::unique_ptr<unsigned char[]> owned_block;
  std::unique_ptr<unsigned char[]> owned_status;
};

struct regcache_deleter
{
  void operator() (regcache *r) const;
};
typedef std::unique_ptr<regcache, regcache_deleter> regcache_up;

// Makes REGCACHE a view of BLOCK (not owned, no status), or of a fresh
// zeroed block with every register unavailable when BLOCK is null.
regcache *init_register_cache (regcache *regcache, const target_desc *tdesc,
			       unsigned char *block);
void free_register_cache (regcache *regcache);

void regcache_cpy (regcache *dst, regcache *src);

void supply_register (regcache *regcache, int n, const void *buf);
void supply_register_zeroed (regcache *regcache, int n);
void supply_register_by_name (regcache *regcache, const char *name,
			      const void *buf);
// With BUF, the whole block, all valid; with null, zeroes, all unavailable.
void supply_regblock (regcache *regcache, const void *buf);
void collect_register (regcache *regcache, int n, void *buf);
void collect_register_by_name (regcache *regcache, const char *name,
			       void *buf);

int regcache_register_size (const regcache *regcache, int n);

#ifndef IN_PROCESS_AGENT

// A cache with its own block and every register unavailable.
regcache_up new_register_cache (const target_desc *tdesc);

// THREAD's cache, created on first use; with FETCH, filled from the target
// unless it already holds the thread's values.
regcache *get_thread_regcache (thread_info *thread, int fetch);
regcache *get_thread_regcache_for_ptid (ptid_t ptid);
// Writes the cache back to the thread if it holds fetched values, then
// marks it stale.  The native target calls this right before resuming or
// detaching the thread.
void regcache_invalidate_thread (thread_info *thread);
void regcache_invalidate ();

// The register's bytes as hex text (two digits per byte, memory order).
void collect_register_as_string (regcache *regcache, int n, char *buf);
// The block as the 'g' reply carries it: hex pairs per register, "xx..."
// for unavailable ones, laid out by LAYOUT (the cache's own description
// when null), which may be the same registers at other vector sizes: a
// register whose size differs there is unavailable.  BUF must hold
// 2 * LAYOUT's registers_size + 1 characters.
void registers_to_string (regcache *regcache, char *buf,
			  const target_desc *layout = nullptr);
// Decodes a 'G' packet's text into the block; a wrongly sized text is
// accepted with a warning.  With another LAYOUT (a text of exactly its
// size), only the registers whose sizes agree are written.
void registers_from_string (regcache *regcache, const char *buf,
			    const target_desc *layout = nullptr);

CORE_ADDR regcache_read_pc (regcache *regcache);
void regcache_write_pc (regcache *regcache, CORE_ADDR pc);

#endif

#endif
