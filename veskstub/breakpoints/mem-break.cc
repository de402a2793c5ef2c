// The breakpoint manager.  Records live in intrusive lists headed in the
// process record (newest first); the lists own them, and every unlink hands
// the record back to a unique_ptr.
#include "veskstub/breakpoints/mem-break.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vesklib/errors.h"
#include "vesklib/print-utils.h"
#include "vesklib/safe-strerror.h"
#include "veskstub/common/debug.h"
#include "veskstub/model/inferiors.h"

// Logs only when debugging is enabled. The do/while(0) wrapper makes the macro act as a single
// statement, so it stays correct as the sole body of an unbraced if.
#define bp_debug(fmt, ...)						\
  do									\
    {									\
      if (debug_config ().debug)					\
	debug_printf (fmt, ##__VA_ARGS__);				\
    }									\
  while (0)

namespace
{

// Unlinks NODE from the list at HEAD; false when it is not there.
template <typename T>
bool
unlink_node (T *&head, T *node)
{
  // Walks the links rather than the nodes, so unlinking the head and unlinking an inner node are
  // the same assignment. Example: unlinking B from A->B->C stops with LINK at A's next field,
  // which then takes C.
  for (T **link = &head; *link != nullptr; link = &(*link)->next)
    if (*link == node)
      {
	*link = node->next;
	// The detached node carries no stale link when it is later pushed back or freed.
	node->next = nullptr;
	return true;
      }
  return false;
}

// Prepends NODE and hands its ownership to the list, which is why every list here runs newest
// first.
template <typename T>
void
push_node (T *&head, std::unique_ptr<T> node)
{
  node->next = head;
  head = node.release ();
}

// Appends at the tail, so a copied list keeps the order of its source.
template <typename T>
void
append_node (T *&head, std::unique_ptr<T> node)
{
  T **link = &head;
  while (*link != nullptr)
    link = &(*link)->next;
  *link = node.release ();
}

// Calls FN for every node; FN may unlink and free the node it is given.
template <typename T, typename F>
void
for_each_node (T *head, F fn)
{
  // NEXT is read before FN runs, so FN may unlink and free NODE without the loop touching freed
  // memory.
  for (T *node = head, *next; node != nullptr; node = next)
    {
      next = node->next;
      fn (node);
    }
}

// Points that stop execution at an address (a software instruction or a hardware execute point),
// as opposed to data watchpoints.
bool
is_code_point (const raw_breakpoint *raw)
{
  return raw->raw_type == raw_bkpt_type_sw
	 || raw->raw_type == raw_bkpt_type_hw_exec;
}

// Relies on the client types Z0 to Z4 being the lowest values of bkpt_type.
bool
is_client (const breakpoint *bp)
{
  return bp->type <= client_bkpt_Z4;
}

// Size in bytes of the instruction for the record's kind as the target reports it; 0 if the target
// does not set the size.
int
breakpoint_length (const raw_breakpoint *raw)
{
  int size = 0;
  the_target->sw_breakpoint_from_kind (raw->kind, &size);
  return size;
}

// The instruction bytes for the record's kind; the size the target reports is dropped.
const unsigned char *
breakpoint_insn (const raw_breakpoint *raw)
{
  int size = 0;
  return the_target->sw_breakpoint_from_kind (raw->kind, &size);
}

// The part of [PC, PC + LEN) that overlaps [MEM_ADDR, MEM_ADDR + MEM_LEN),
// as offsets into both ranges; false when they do not overlap.
struct overlap
{
  // Absolute addresses of the shared part, half-open as [start, end); callers subtract either
  // range's start to get offsets.
  CORE_ADDR start = 0;
  CORE_ADDR end = 0;
};

bool
find_overlap (CORE_ADDR pc, int len, CORE_ADDR mem_addr, int mem_len,
	      overlap &o)
{
  // Example: a point at 0x1000 of length 4 and a read of 4 bytes at 0xffe give mem_end 0x1002,
  // start 0x1000 and end 0x1002, so 2 shared bytes.
  CORE_ADDR mem_end = mem_addr + mem_len;
  // Half-open ranges share bytes only when each one starts before the other ends; ranges that
  // merely touch give false.
  if (!(mem_addr < pc + len && pc < mem_end))
    return false;
  o.start = std::max (pc, mem_addr);
  o.end = std::min (pc + len, mem_end);
  return true;
}

/* Raw breakpoints.  */

raw_breakpoint *
find_enabled_raw_code_breakpoint_at (CORE_ADDR addr, raw_bkpt_type type)
{
  // Disabled records (inserted < 0) are skipped, the newest match wins, and the kind is not
  // compared, so the caller can detect a change of kind.
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (raw->pc == addr && raw->raw_type == type && raw->inserted >= 0)
      return raw;
  return nullptr;
}

// For data points the kind is part of the match, so watchpoints of different kinds at one address
// stay separate records.
raw_breakpoint *
find_raw_breakpoint_at (CORE_ADDR addr, raw_bkpt_type type, int kind)
{
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (raw->pc == addr && raw->raw_type == type && raw->kind == kind)
      return raw;
  return nullptr;
}

// Finds or creates the raw record for a point and plants it if it is not in memory; each success
// adds one reference. On failure it sets *ERR and returns null without adding a reference.
raw_breakpoint *
acquire_raw_breakpoint (raw_bkpt_type type, CORE_ADDR where, int kind,
			int *err)
{
  process_info *proc = current_process ();
  raw_breakpoint *raw;
  if (type == raw_bkpt_type_sw || type == raw_bkpt_type_hw_exec)
    {
      raw = find_enabled_raw_code_breakpoint_at (where, type);
      if (raw != nullptr && raw->kind != kind)
	{
	  bp_debug ("Inconsistent breakpoint kind?  Was %d, now %d.\n",
		    raw->kind, kind);
	  // Disabled rather than freed, since other breakpoints may still point at it; a fresh record
	  // is made below for the new kind.
	  raw->inserted = -1;
	  raw = nullptr;
	}
    }
  else
    raw = find_raw_breakpoint_at (where, type, kind);

  // Owns a new record until it is planted; an early return frees it, so a failed insert leaves
  // nothing in the list.
  std::unique_ptr<raw_breakpoint> fresh;
  if (raw == nullptr)
    {
      fresh = std::make_unique<raw_breakpoint> ();
      fresh->pc = where;
      fresh->kind = kind;
      fresh->raw_type = type;
      raw = fresh.get ();
    }

  // Only a lifted (0) or new record goes to the target; a planted (1) or disabled (-1) one is just
  // shared.
  if (raw->inserted == 0)
    {
      *err = the_target->insert_point (raw->raw_type, raw->pc, raw->kind,
				       raw);
      if (*err != 0)
	{
	  bp_debug ("Failed to insert breakpoint at 0x%s (%d).\n",
		    paddress (where), *err);
	  return nullptr;
	}
      raw->inserted = 1;
    }

  raw->refcount++;
  // Linked only after a successful insert, at the head, so later lookups find it first.
  if (fresh != nullptr)
    push_node (proc->raw_breakpoints, std::move (fresh));
  return raw;
}

// Unplants RAW and frees it. On any failure RAW stays listed and planted, and the error is
// returned.
int
drop_raw_breakpoint (process_info *proc, raw_breakpoint *raw)
{
  // Membership is checked before anything is changed, so a pointer that is not listed earns only a
  // warning and ENOENT.
  bool found = false;
  for (raw_breakpoint *r = proc->raw_breakpoints; r != nullptr; r = r->next)
    found = found || r == raw;
  if (!found)
    {
      warning (_("Could not find raw breakpoint in list."));
      return ENOENT;
    }
  unlink_node (proc->raw_breakpoints, raw);
  if (raw->inserted > 0)
    {
      // Unlinked first, so that the restoring write is not shadowed by the
      // point being removed.
      raw->inserted = 0;
      int ret = the_target->remove_point (raw->raw_type, raw->pc, raw->kind,
					  raw);
      if (ret != 0)
	{
	  raw->inserted = 1;
	  // Relinked at the head rather than at its old place, so the record is not lost and a later
	  // deletion can retry.
	  push_node (proc->raw_breakpoints, std::unique_ptr<raw_breakpoint> (raw));
	  bp_debug ("Failed to uninsert raw breakpoint at 0x%s while "
		    "deleting it.\n", paddress (raw->pc));
	  return ret;
	}
    }
  std::unique_ptr<raw_breakpoint> gone (raw);
  return 0;
}

// Drops BP's hold on its raw record; the last holder also removes the raw point. BP is freed only
// when that succeeds.
int
release_breakpoint_ref (process_info *proc, breakpoint *bp)
{
  // Example: two client breakpoints sharing a raw record with count 2; deleting the first only
  // lowers the count to 1, and deleting the second unplants and frees the record.
  if (bp->raw->refcount == 1)
    {
      int ret = drop_raw_breakpoint (proc, bp->raw);
      if (ret != 0)
	return ret;
    }
  else
    bp->raw->refcount--;
  std::unique_ptr<breakpoint> gone (bp);
  return 0;
}

int
delete_breakpoint_1 (process_info *proc, breakpoint *bp)
{
  // Unlinked before the raw point is dropped; a failure below relinks it.
  if (!unlink_node (proc->breakpoints, bp))
    {
      warning (_("Could not find breakpoint in list."));
      return ENOENT;
    }
  int ret = release_breakpoint_ref (proc, bp);
  if (ret != 0)
    // Kept, so that a later attempt can retry.
    push_node (proc->breakpoints, std::unique_ptr<breakpoint> (bp));
  return ret;
}

// A KIND of -1 matches any kind.
breakpoint *
find_breakpoint_of_type (bkpt_type type, CORE_ADDR addr, int kind)
{
  for (breakpoint *bp = current_process ()->breakpoints; bp != nullptr;
       bp = bp->next)
    if (bp->type == type && bp->raw->pc == addr
	&& (kind == -1 || bp->raw->kind == kind))
      return bp;
  return nullptr;
}

// Takes a planted point out of memory but keeps the record for replant_raw_breakpoint. States: 1
// planted, 0 lifted, negative disabled.
void
lift_raw_breakpoint (raw_breakpoint *raw)
{
  if (raw->inserted < 0)
    {
      bp_debug ("Breakpoint at %s is marked insert-disabled.\n",
		paddress (raw->pc));
      return;
    }
  if (raw->inserted == 0)
    return;
  // Marked lifted before the call, so for a software point the restoring write passes through the
  // shadow without the instruction being laid again.
  raw->inserted = 0;
  if (the_target->remove_point (raw->raw_type, raw->pc, raw->kind, raw) != 0)
    {
      raw->inserted = 1;
      bp_debug ("Failed to uninsert raw breakpoint at 0x%s.\n",
		paddress (raw->pc));
    }
}

// Only a lifted point (0) is planted again; planted and disabled ones are left as they are.
void
replant_raw_breakpoint (raw_breakpoint *raw)
{
  if (raw->inserted != 0)
    return;
  int err = the_target->insert_point (raw->raw_type, raw->pc, raw->kind, raw);
  if (err == 0)
    raw->inserted = 1;
  else
    bp_debug ("Failed to reinsert breakpoint at 0x%s (%d).\n",
	      paddress (raw->pc), err);
}

// Applies FN to every code point at PC; false when there is none.
template <typename F>
bool
for_each_code_point_at (CORE_ADDR pc, F fn)
{
  // Every record at PC is visited, not only the first, since a software point and a hardware
  // execute point can share an address.
  bool found = false;
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (is_code_point (raw) && raw->pc == pc)
      {
	found = true;
	fn (raw);
      }
  return found;
}

fast_tracepoint_jump *
find_fast_tracepoint_jump_at (CORE_ADDR where)
{
  for (fast_tracepoint_jump *jp = current_process ()->fast_tracepoint_jumps;
       jp != nullptr; jp = jp->next)
    if (jp->pc == where)
      return jp;
  return nullptr;
}

// Writes the saved bytes of JP through the shadowing write, so that the
// points laid over it stay in memory.
int
write_jump_shadow (fast_tracepoint_jump *jp)
{
  // Copied first because the shadowed write stores the written bytes back into this same shadow.
  // With the jump marked inserted, check_mem_write swaps in the jump instruction; marked lifted,
  // the saved bytes reach memory, so the flag set beforehand picks the effect.
  std::vector<unsigned char> copy (jp->shadow.get (),
				   jp->shadow.get () + jp->length);
  return target_write_memory (jp->pc, copy.data (), jp->length);
}

// Builds the child's copy of SRC on the child's own raw record. Single-step breakpoints take the
// child's ptid; any type other than these, internal and client stops the server. Conditions and
// commands are deep-copied.
std::unique_ptr<breakpoint>
clone_one_breakpoint (const breakpoint *src, ptid_t child_ptid,
		      raw_breakpoint *raw)
{
  auto dest = std::make_unique<breakpoint> ();
  dest->type = src->type;
  dest->raw = raw;
  dest->handler = src->handler;
  if (src->type == single_step_breakpoint)
    dest->ptid = child_ptid;
  else if (src->type != internal_bkpt && !is_client (src))
    internal_error (__FILE__, __LINE__, _("unhandled breakpoint type"));
  // Same order as the parent's lists.
  auto cond_tail = dest->conditions.before_begin ();
  // Inserting after the running tail appends to the forward lists, keeping the parent's order.
  for (const breakpoint_expr_up &c : src->conditions)
    cond_tail = dest->conditions.insert_after (cond_tail,
					       clone_breakpoint_expr (c));
  auto cmd_tail = dest->commands.before_begin ();
  for (const breakpoint_command &c : src->commands)
    cmd_tail = dest->commands.insert_after
		 (cmd_tail, breakpoint_command { clone_breakpoint_expr (c.cmd),
						 c.persistence });
  return dest;
}

// The planted points of the current process, hidden from memory accesses;
// without a current thread there is no process whose points to hide.
class planted_points_shadow final : public memory_shadow
{
public:
  // BUF already holds bytes read from the process; the original bytes are put back under planted
  // points.
  void shadow_read (CORE_ADDR mem_addr, unsigned char *buf,
		    int mem_len) override
  {
    if (current_thread != nullptr)
      check_mem_read (mem_addr, buf, mem_len);
  }

  // BUF is the outgoing copy of MYADDR; planted points stay in it, and the program's bytes are
  // saved under them.
  void shadow_write (CORE_ADDR mem_addr, unsigned char *buf,
		     const unsigned char *myaddr, int mem_len) override
  {
    if (current_thread != nullptr)
      check_mem_write (mem_addr, buf, myaddr, mem_len);
  }
};

// The shadow keeps no state of its own (the points live in the
// processes), so one view serves every access.
} // namespace

inferior_memory &
debugger_memory ()
{
  // Function-local statics are built on first use and live until exit; the view keeps a reference
  // to SHADOW, so both need static lifetime.
  static planted_points_shadow shadow;
  static shadowed_target_memory view (shadow);
  return view;
}

// Registering as an observer makes process_removing run before a process record goes away.
breakpoint_manager::breakpoint_manager (process_table &table)
  : m_table (table)
{
  m_table.add_observer (*this);
}

breakpoint_manager::~breakpoint_manager ()
{
  // Unregistered first so that no callback arrives during teardown; the records are then freed
  // without restoring memory.
  m_table.remove_observer (*this);
  for_each_process ([] (process_info *proc) { discard_all_breakpoints (proc); });
}

void
breakpoint_manager::process_removing (process_info *proc)
{
  // The process is going away, so its memory is not restored; the records are only freed.
  discard_all_breakpoints (proc);
}

inferior_memory &
breakpoint_manager::memory ()
{
  return debugger_memory ();
}

int
read_inferior_memory (CORE_ADDR memaddr, unsigned char *myaddr, int len)
{
  // Goes through the shadowed view, so the result holds the program's bytes rather than planted
  // instructions.
  return debugger_memory ().read_memory (memaddr, myaddr, len);
}

int
target_read_memory (CORE_ADDR memaddr, unsigned char *myaddr, ssize_t len)
{
  return target_read_memory (debugger_memory (), memaddr, myaddr, len);
}

int
target_read_uint32 (CORE_ADDR memaddr, uint32_t *result)
{
  return target_read_uint32 (debugger_memory (), memaddr, result);
}

int
target_write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
		     ssize_t len)
{
  // Goes through the shadowed view, so planted points and jumps over the written range stay in
  // memory.
  return target_write_memory (debugger_memory (), memaddr, myaddr, len);
}

/* Creation and deletion.  */

breakpoint_expr_up
clone_breakpoint_expr (const breakpoint_expr_up &expr)
{
  // The deleter carries the ops of the expression's kind; the clone keeps the same deleter, so it
  // is freed by the same ops.
  const breakpoint_expr_ops *ops = expr.get_deleter ().ops;
  return breakpoint_expr_up (ops->clone (*expr), expr.get_deleter ());
}

// Adds a breakpoint record on top of a shared raw point; returns null with *ERR set when the point
// cannot be planted. Client types must carry no handler.
breakpoint *
set_breakpoint (bkpt_type type, raw_bkpt_type raw_type, CORE_ADDR where,
		int kind, breakpoint_handler handler, int *err)
{
  // Relies on client_bkpt_Z0 being the lowest type and internal_bkpt the highest.
  if (type > internal_bkpt || type < client_bkpt_Z0)
    internal_error (__FILE__, __LINE__, _("unhandled breakpoint type"));
  if (type <= client_bkpt_Z4)
    vesk_assert (handler == NULL);

  raw_breakpoint *raw = acquire_raw_breakpoint (raw_type, where, kind, err);
  if (raw == nullptr)
    return nullptr;
  auto bp = std::make_unique<breakpoint> ();
  bp->type = type;
  bp->raw = raw;
  bp->handler = handler;
  breakpoint *result = bp.get ();
  push_node (current_process ()->breakpoints, std::move (bp));
  return result;
}

breakpoint *
set_internal_breakpoint_at (CORE_ADDR where, breakpoint_handler handler)
{
  int err = 0;
  // The target may move WHERE while choosing the kind, and the moved address is used. The error
  // code is dropped; failure shows only as null.
  int kind = the_target->breakpoint_kind_from_pc (&where);
  return set_breakpoint (internal_bkpt, raw_bkpt_type_sw, where, kind,
			 handler, &err);
}

breakpoint *
set_single_step_breakpoint (CORE_ADDR stop_at, ptid_t ptid)
{
  // The kind comes from the current thread's state, so that thread must belong to PTID's process.
  vesk_assert (current_thread->id.pid () == ptid.pid ());
  int err = 0;
  int kind = the_target->breakpoint_kind_from_current_state (&stop_at);
  breakpoint *bp = set_breakpoint (single_step_breakpoint, raw_bkpt_type_sw,
				   stop_at, kind, nullptr, &err);
  if (bp != nullptr)
    bp->ptid = ptid;
  return bp;
}

int
remove_breakpoint (breakpoint *bp)
{
  return delete_breakpoint_1 (current_process (), bp);
}

void
remove_single_step_breakpoints (thread_info *thread)
{
  // Switching makes current_process, used in deletion, THREAD's process; the previous thread comes
  // back on exit.
  scoped_restore_current_thread restore;
  switch_to_thread (thread);
  process_info *proc = get_thread_process (thread);
  for_each_node (proc->breakpoints, [&] (breakpoint *bp)
    {
      // A failed deletion pushes the node back at the head, which the walk has already passed.
      if (bp->type == single_step_breakpoint && bp->ptid == thread->id)
	delete_breakpoint_1 (proc, bp);
    });
}

void
remove_all_breakpoints ()
{
  process_info *proc = current_process ();
  for_each_node (proc->breakpoints, [&] (breakpoint *bp)
    { delete_breakpoint_1 (proc, bp); });
}

// Marks everything lifted, then frees all three lists with no target call and no memory write.
void
discard_all_breakpoints (process_info *proc)
{
  mark_breakpoints_uninserted (proc);
  for_each_node (proc->breakpoints, [] (breakpoint *bp)
    { std::unique_ptr<breakpoint> gone (bp); });
  for_each_node (proc->raw_breakpoints, [] (raw_breakpoint *raw)
    { std::unique_ptr<raw_breakpoint> gone (raw); });
  for_each_node (proc->fast_tracepoint_jumps, [] (fast_tracepoint_jump *jp)
    { std::unique_ptr<fast_tracepoint_jump> gone (jp); });
  proc->breakpoints = nullptr;
  proc->raw_breakpoints = nullptr;
  proc->fast_tracepoint_jumps = nullptr;
}

// Changes only the records, not memory, so a later replant writes every point and jump again.
void
mark_breakpoints_uninserted (process_info *proc)
{
  for (raw_breakpoint *raw = proc->raw_breakpoints; raw != nullptr;
       raw = raw->next)
    raw->inserted = 0;
  for (fast_tracepoint_jump *jp = proc->fast_tracepoint_jumps; jp != nullptr;
       jp = jp->next)
    jp->inserted = 0;
}

// One raw record per breakpoint in the child, so each starts with a count
// of one: the parent's count would keep a point alive (and planted) in the
// child after its last breakpoint there is gone.
void
copy_breakpoints_to_child (thread_info *child_thread,
			   thread_info *parent_thread)
{
  // Example: a parent with two breakpoints sharing one raw record (count 2) gives the child two
  // raw records of count 1 each, with the same address, kind, saved bytes and state.
  process_info *parent = get_thread_process (parent_thread);
  process_info *child = get_thread_process (child_thread);
  for (breakpoint *bp = parent->breakpoints; bp != nullptr; bp = bp->next)
    {
      auto raw = std::make_unique<raw_breakpoint> ();
      raw->raw_type = bp->raw->raw_type;
      raw->refcount = 1;
      raw->pc = bp->raw->pc;
      raw->kind = bp->raw->kind;
      // The child's memory copies the parent's, so the saved bytes and insertion state carry over
      // unchanged.
      memcpy (raw->old_data, bp->raw->old_data, sizeof raw->old_data);
      raw->inserted = bp->raw->inserted;
      auto copy = clone_one_breakpoint (bp, child_thread->id, raw.get ());
      // Appended, so the child's lists keep the parent's order.
      append_node (child->raw_breakpoints, std::move (raw));
      append_node (child->breakpoints, std::move (copy));
    }
}

/* Conditions and commands.  */

breakpoint *
find_client_breakpoint (bkpt_type type, CORE_ADDR addr, int kind)
{
  return find_breakpoint_of_type (type, addr, kind);
}

bool
client_commands_absent_at (CORE_ADDR addr)
{
  // True when no Z0 or Z1 breakpoint at ADDR has commands, including when there is none.
  bool absent = true;
  for (bkpt_type type : { client_bkpt_Z0, client_bkpt_Z1 })
    if (breakpoint *bp = find_client_breakpoint (type, addr))
      {
	bp_debug ("at 0x%s, type Z%c, bp command_list is 0x%s\n",
		  paddress (addr), (char) ('0' + type),
		  phex_nz ((uintptr_t) (bp->commands.empty () ? nullptr
					: &bp->commands), sizeof (void *)));
	// The loop continues after a hit, so both types are logged.
	absent = absent && bp->commands.empty ();
      }
  return absent;
}

/* Queries.  */

bool
client_breakpoint_at (CORE_ADDR addr)
{
  return find_client_breakpoint (client_bkpt_Z0, addr) != nullptr
	 || find_client_breakpoint (client_bkpt_Z1, addr) != nullptr;
}

namespace
{

// True when any raw record at ADDR passes WANTED.
bool
raw_point_at (CORE_ADDR addr, bool (*wanted) (const raw_breakpoint *))
{
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (raw->pc == addr && wanted (raw))
      return true;
  return false;
}

} // namespace

bool
code_breakpoint_at (CORE_ADDR addr)
{
  return raw_point_at (addr, is_code_point);
}

bool
code_breakpoint_inserted_at (CORE_ADDR addr)
{
  // Any nonzero state counts, so a disabled (-1) point also counts here.
  return raw_point_at (addr, [] (const raw_breakpoint *raw)
    { return is_code_point (raw) && raw->inserted != 0; });
}

bool
sw_breakpoint_inserted_at (CORE_ADDR addr)
{
  return raw_point_at (addr, [] (const raw_breakpoint *raw)
    { return raw->raw_type == raw_bkpt_type_sw && raw->inserted != 0; });
}

bool
hw_breakpoint_inserted_at (CORE_ADDR addr)
{
  return raw_point_at (addr, [] (const raw_breakpoint *raw)
    { return raw->raw_type == raw_bkpt_type_hw_exec && raw->inserted != 0; });
}

// Searched through the breakpoint records, since only they carry the single-step type.
bool
single_step_breakpoint_inserted_at (CORE_ADDR addr)
{
  for (breakpoint *bp = current_process ()->breakpoints; bp != nullptr;
       bp = bp->next)
    if (bp->type == single_step_breakpoint && bp->raw->pc == addr
	&& bp->raw->inserted != 0)
      return true;
  return false;
}

bool
has_single_step_breakpoints (thread_info *thread)
{
  process_info *proc = get_thread_process (thread);
  for (breakpoint *bp = proc->breakpoints; bp != nullptr; bp = bp->next)
    if (bp->type == single_step_breakpoint && bp->ptid == thread->id)
      return true;
  return false;
}

bool
fast_tracepoint_jump_at (CORE_ADDR addr)
{
  return find_fast_tracepoint_jump_at (addr) != nullptr;
}

/* Insertion state.  */

void
lift_breakpoints_at (CORE_ADDR pc)
{
  // Lifts every code point at PC; data points there are left alone.
  if (!for_each_code_point_at (pc, lift_raw_breakpoint))
    bp_debug ("Could not find breakpoint at 0x%s in list (uninserting).\n",
	      paddress (pc));
}

void
replant_breakpoints_at (CORE_ADDR pc)
{
  if (!for_each_code_point_at (pc, replant_raw_breakpoint))
    bp_debug ("Could not find raw breakpoint at 0x%s in list "
	      "(reinserting).\n", paddress (pc));
}

void
lift_all_breakpoints ()
{
  // Watchpoints stay planted; only code points are lifted.
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (is_code_point (raw) && raw->inserted != 0)
      lift_raw_breakpoint (raw);
}

void
replant_all_breakpoints ()
{
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (is_code_point (raw) && raw->inserted == 0)
      replant_raw_breakpoint (raw);
}

// Lifts THREAD's single-step points, each of which must be planted on entry.
void
uninsert_single_step_breakpoints (thread_info *thread)
{
  process_info *proc = get_thread_process (thread);
  for (breakpoint *bp = proc->breakpoints; bp != nullptr; bp = bp->next)
    if (bp->type == single_step_breakpoint && bp->ptid == thread->id)
      {
	vesk_assert (bp->raw->inserted > 0);
	// Shared with another breakpoint: that one still wants it planted.
	if (bp->raw->refcount == 1)
	  {
	    // Switching makes the removal act on THREAD's process.
	    scoped_restore_current_thread restore;
	    switch_to_thread (thread);
	    lift_raw_breakpoint (bp->raw);
	  }
      }
}

void
reinsert_single_step_breakpoints (thread_info *thread)
{
  process_info *proc = get_thread_process (thread);
  // Matches uninsert_single_step_breakpoints: shared points were never lifted, so only sole-owned
  // lifted ones are planted again.
  for (breakpoint *bp = proc->breakpoints; bp != nullptr; bp = bp->next)
    if (bp->type == single_step_breakpoint && bp->ptid == thread->id
	&& bp->raw->refcount == 1 && bp->raw->inserted == 0)
      {
	scoped_restore_current_thread restore;
	switch_to_thread (thread);
	replant_raw_breakpoint (bp->raw);
      }
}

// Runs the handlers of internal breakpoints at STOP_PC; a nonzero return deletes that breakpoint.
void
run_internal_breakpoint_handlers (CORE_ADDR stop_pc)
{
  process_info *proc = current_process ();
  for (breakpoint *bp = proc->breakpoints, *next; bp != nullptr; bp = next)
    {
      // Read before the handler may delete BP.
      next = bp->next;
      if (!is_code_point (bp->raw) || bp->raw->pc != stop_pc)
	continue;
      // A lifted point at the stop address ends the whole scan.
      if (bp->raw->inserted == 0)
	{
	  warning (_("Hit a removed breakpoint?"));
	  return;
	}
      if (bp->type == internal_bkpt && bp->handler != nullptr
	  && bp->handler (stop_pc) != 0)
	delete_breakpoint_1 (proc, bp);
    }
}

// Reads memory straight from the target, not through the shadow, and compares it with the
// instruction. Returns 1 when it is still there, else marks the point disabled and returns 0.
int
validate_inserted_breakpoint (raw_breakpoint *bp)
{
  vesk_assert (bp->inserted);
  vesk_assert (bp->raw_type == raw_bkpt_type_sw);
  int len = breakpoint_length (bp);
  std::vector<unsigned char> buf (len);
  if (the_target->read_memory (bp->pc, buf.data (), len) != 0
      || memcmp (buf.data (), breakpoint_insn (bp), len) != 0)
    {
      // The program overwrote it (or unmapped it): gone for good.
      bp->inserted = -1;
      return 0;
    }
  return 1;
}

// Deletes every breakpoint whose raw record is disabled; a disabled record is freed without any
// memory write, since its state is not positive.
void
delete_disabled_breakpoints ()
{
  process_info *proc = current_process ();
  for_each_node (proc->breakpoints, [&] (breakpoint *bp)
    {
      if (bp->raw->inserted < 0)
	{
	  vesk_assert (bp->type != single_step_breakpoint);
	  delete_breakpoint_1 (proc, bp);
	}
    });
}

void
revalidate_sw_breakpoints ()
{
  // Checks each planted software point against memory, then deletes the breakpoints of those found
  // overwritten.
  for (raw_breakpoint *raw = current_process ()->raw_breakpoints;
       raw != nullptr; raw = raw->next)
    if (raw->raw_type == raw_bkpt_type_sw && raw->inserted > 0)
      validate_inserted_breakpoint (raw);
  delete_disabled_breakpoints ();
}

/* Fast-tracepoint jumps.  */

fast_tracepoint_jump *
plant_fast_tracepoint_jump (CORE_ADDR where, const unsigned char *insn,
			    int length)
{
  // An existing jump at WHERE is shared: only its count rises, and INSN and LENGTH are not used.
  if (fast_tracepoint_jump *jp = find_fast_tracepoint_jump_at (where))
    {
      jp->refcount++;
      return jp;
    }
  auto jp = std::make_unique<fast_tracepoint_jump> ();
  jp->pc = where;
  jp->length = length;
  jp->refcount = 1;
  jp->insn = std::make_unique<unsigned char[]> (length);
  jp->shadow = std::make_unique<unsigned char[]> (length);
  memcpy (jp->insn.get (), insn, length);
  // Shadowed read, so bytes under planted breakpoints come back as the program's own.
  int err = read_inferior_memory (where, jp->shadow.get (), length);
  if (err != 0)
    {
      bp_debug ("Failed to read shadow memory of fast tracepoint at 0x%s "
		"(%s).\n", paddress (where), safe_strerror (err));
      return nullptr;
    }
  // Marked inserted before the write, so write_jump_shadow lays the jump instruction.
  jp->inserted = 1;
  fast_tracepoint_jump *result = jp.get ();
  process_info *proc = current_process ();
  push_node (proc->fast_tracepoint_jumps, std::move (jp));
  // Linked and inserted: writing the replaced bytes lays the jump (and any
  // breakpoint over it) into memory.
  err = write_jump_shadow (result);
  if (err != 0)
    {
      bp_debug ("Failed to insert fast tracepoint jump at 0x%s (%s).\n",
		paddress (where), safe_strerror (err));
      // Freed on failure, so the list holds only jumps that reached memory.
      unlink_node (proc->fast_tracepoint_jumps, result);
      std::unique_ptr<fast_tracepoint_jump> gone (result);
      return nullptr;
    }
  return result;
}

// Drops one reference; the last restores the program's bytes and frees the jump. A failed restore
// relinks the jump with its count and inserted flag as before.
int
drop_fast_tracepoint_jump (fast_tracepoint_jump *jp)
{
  process_info *proc = current_process ();
  if (!unlink_node (proc->fast_tracepoint_jumps, jp))
    {
      warning (_("Could not find fast tracepoint jump in list."));
      return ENOENT;
    }
  // Unlinked even when other references remain, then relinked at the head.
  if (--jp->refcount > 0)
    {
      push_node (proc->fast_tracepoint_jumps,
		 std::unique_ptr<fast_tracepoint_jump> (jp));
      return 0;
    }
  // Marked lifted first, so write_jump_shadow writes the saved bytes instead of the jump.
  jp->inserted = 0;
  int err = write_jump_shadow (jp);
  if (err != 0)
    {
      jp->inserted = 1;
      jp->refcount++;
      push_node (proc->fast_tracepoint_jumps,
		 std::unique_ptr<fast_tracepoint_jump> (jp));
      bp_debug ("Failed to uninsert fast tracepoint jump at 0x%s (%s) "
		"while deleting it.\n", paddress (jp->pc),
		safe_strerror (err));
      return err;
    }
  std::unique_ptr<fast_tracepoint_jump> gone (jp);
  return 0;
}

void
hold_fast_tracepoint_jump (fast_tracepoint_jump *jp)
{
  // Adds a reference with no memory access; drop_fast_tracepoint_jump takes it back.
  jp->refcount++;
}

void
lift_fast_tracepoint_jumps_at (CORE_ADDR pc)
{
  fast_tracepoint_jump *jp = find_fast_tracepoint_jump_at (pc);
  if (jp == nullptr)
    {
      bp_debug ("Could not find fast tracepoint jump at 0x%s in list "
		"(uninserting).\n", paddress (pc));
      return;
    }
  if (!jp->inserted)
    return;
  // Marked lifted first, so the shadowed write puts the program's bytes back; the record stays for
  // a later replant.
  jp->inserted = 0;
  int err = write_jump_shadow (jp);
  if (err != 0)
    {
      jp->inserted = 1;
      bp_debug ("Failed to uninsert fast tracepoint jump at 0x%s (%s).\n",
		paddress (pc), safe_strerror (err));
    }
}

void
replant_fast_tracepoint_jumps_at (CORE_ADDR pc)
{
  fast_tracepoint_jump *jp = find_fast_tracepoint_jump_at (pc);
  if (jp == nullptr)
    {
      bp_debug ("Could not find fast tracepoint jump at 0x%s in list "
		"(reinserting).\n", paddress (pc));
      return;
    }
  // Raises an error, while every other failure here only logs.
  if (jp->inserted)
    error (_("Jump already inserted at reinsert time."));
  jp->inserted = 1;
  int err = write_jump_shadow (jp);
  if (err != 0)
    {
      jp->inserted = 0;
      bp_debug ("Failed to reinsert fast tracepoint jump at 0x%s (%s).\n",
		paddress (pc), safe_strerror (err));
    }
}

/* Memory shadowing.  */

void
check_mem_read (CORE_ADDR mem_addr, unsigned char *buf, int mem_len)
{
  // Puts back the program's bytes under inserted jumps and planted software points. Example: 8
  // bytes read at 0xffe over a 5-byte jump at 0x1000 copy 5 shadow bytes to offset 2 of BUF.
  process_info *proc = current_process ();
  overlap o;
  for (fast_tracepoint_jump *jp = proc->fast_tracepoint_jumps; jp != nullptr;
       jp = jp->next)
    if (jp->inserted
	&& find_overlap (jp->pc, jp->length, mem_addr, mem_len, o))
      memcpy (buf + (o.start - mem_addr),
	      jp->shadow.get () + (o.start - jp->pc), o.end - o.start);

  bool disabled = false;
  for (raw_breakpoint *raw = proc->raw_breakpoints; raw != nullptr;
       raw = raw->next)
    {
      if (raw->raw_type != raw_bkpt_type_sw || raw->inserted <= 0
	  || !find_overlap (raw->pc, breakpoint_length (raw), mem_addr,
			    mem_len, o))
	continue;
      // The caller's buffer must not overlap the record's saved bytes.
      vesk_assert (raw->old_data >= buf + mem_len
		   || buf >= &raw->old_data[sizeof (raw->old_data)]);
      // A point the program has overwritten is not masked: the bytes read stay as found, and the
      // point is disabled.
      if (validate_inserted_breakpoint (raw))
	memcpy (buf + (o.start - mem_addr), raw->old_data + (o.start - raw->pc),
		o.end - o.start);
      else
	disabled = true;
    }
  // Deleted after the walk, since deletion unlinks records the walk is visiting.
  if (disabled)
    delete_disabled_breakpoints ();
}

void
check_mem_write (CORE_ADDR mem_addr, unsigned char *buf,
		 const unsigned char *myaddr, int mem_len)
{
  // The written bytes go into the saved copy of every overlapping jump and software point, planted
  // or not; where one is planted its instruction replaces them in BUF, so the write leaves it in
  // memory.
  process_info *proc = current_process ();
  overlap o;
  for (fast_tracepoint_jump *jp = proc->fast_tracepoint_jumps; jp != nullptr;
       jp = jp->next)
    {
      if (!find_overlap (jp->pc, jp->length, mem_addr, mem_len, o))
	continue;
      size_t in_mem = o.start - mem_addr, in_jump = o.start - jp->pc;
      size_t n = o.end - o.start;
      memcpy (jp->shadow.get () + in_jump, myaddr + in_mem, n);
      if (jp->inserted)
	memcpy (buf + in_mem, jp->insn.get () + in_jump, n);
    }

  bool disabled = false;
  for (raw_breakpoint *raw = proc->raw_breakpoints; raw != nullptr;
       raw = raw->next)
    {
      if (raw->raw_type != raw_bkpt_type_sw
	  || !find_overlap (raw->pc, breakpoint_length (raw), mem_addr,
			    mem_len, o))
	continue;
      vesk_assert (raw->old_data >= myaddr + mem_len
		   || myaddr >= &raw->old_data[sizeof (raw->old_data)]);
      size_t in_mem = o.start - mem_addr, in_bp = o.start - raw->pc;
      size_t n = o.end - o.start;
      // Saved even for lifted or disabled points, so a later replant or restore uses the new
      // bytes.
      memcpy (raw->old_data + in_bp, myaddr + in_mem, n);
      if (raw->inserted <= 0)
	continue;
      if (validate_inserted_breakpoint (raw))
	memcpy (buf + in_mem, breakpoint_insn (raw) + in_bp, n);
      else
	disabled = true;
    }
  if (disabled)
    delete_disabled_breakpoints ();
}

// Saves the program's bytes, read through the shadow so other planted points come back as
// original, then writes the instruction. Returns -1 on any failure.
int
write_sw_breakpoint (raw_breakpoint *bp)
{
  int len = 0;
  const unsigned char *insn
    = the_target->sw_breakpoint_from_kind (bp->kind, &len);
  // A kind the process's mode has no instruction for plants nothing.
  if (insn == nullptr || len <= 0 || size_t (len) > sizeof (bp->old_data))
    {
      bp_debug ("No breakpoint instruction of kind %d.\n", bp->kind);
      return -1;
    }
  // Sized to old_data, which bounds LEN above.
  unsigned char buf[sizeof (bp->old_data)];
  int err = read_inferior_memory (bp->pc, buf, len);
  if (err != 0)
    {
      bp_debug ("Failed to read shadow memory of breakpoint at 0x%s (%s).\n",
		paddress (bp->pc), safe_strerror (err));
      return -1;
    }
  memcpy (bp->old_data, buf, len);
  // Written straight to the target, not through the shadowed view, so the instruction reaches
  // memory as given.
  err = the_target->write_memory (bp->pc, insn, len);
  if (err != 0)
    {
      bp_debug ("Failed to insert breakpoint at 0x%s (%s).\n",
		paddress (bp->pc), safe_strerror (err));
      return -1;
    }
  return 0;
}

int
restore_sw_breakpoint (raw_breakpoint *bp)
{
  int len = breakpoint_length (bp);
  unsigned char buf[sizeof (bp->old_data)];
  // Copied to a local buffer first: the shadowed write copies these bytes back into BP's old_data
  // and asserts that its source is not that array.
  memcpy (buf, bp->old_data, len);
  // Goes through the shadow, so jumps and other planted points over these bytes stay in memory; BP
  // must already be lifted or unlinked for its own saved bytes to get through.
  int err = target_write_memory (bp->pc, buf, len);
  if (err != 0)
    {
      bp_debug ("Failed to uninsert raw breakpoint at 0x%s (%s) while "
		"deleting it.\n", paddress (bp->pc), safe_strerror (err));
      return -1;
    }
  return 0;
}
