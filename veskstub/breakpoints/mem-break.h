// The breakpoint manager: every point the server plants in a debugged
// process (the debugger's "Z" breakpoints and watchpoints, the server's own
// internal breakpoints, single-step breakpoints, fast-tracepoint jumps),
// the physical points they share, and the hiding of planted instructions
// from memory reads and writes.
//
// A `breakpoint` is one logical request; its `raw_breakpoint` is the point
// in memory or in the debug registers, shared (reference-counted) by every
// request of the same type and kind at one address.  Everything works on
// the current process unless a thread or process is named.  Main thread
// only, with the affected threads stopped.
#ifndef VESKSTUB_MEM_BREAK_H
#define VESKSTUB_MEM_BREAK_H

#include <forward_list>
#include <memory>

#include "vesklib/common-types.h"
#include "vesklib/ptid.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"

struct process_info;
struct thread_info;
struct agent_expr;

enum bkpt_type : int
{
  client_bkpt_Z0 = 0,
  client_bkpt_Z1 = 1,
  client_bkpt_Z2 = 2,
  client_bkpt_Z3 = 3,
  client_bkpt_Z4 = 4,
  single_step_breakpoint = 5,
  internal_bkpt = 6,
};

// The bytecode of conditions and commands is owned here but parsed and run
// by the tracing layer above, which makes each expression together with the
// operations that copy and free it: the manager copies a process's
// breakpoints into a fork child and frees them, and knows nothing else of
// the bytecode.
struct breakpoint_expr_ops
{
  void (*free) (agent_expr *expr);
  agent_expr *(*clone) (const agent_expr &expr);
};

struct breakpoint_expr_deleter
{
  const breakpoint_expr_ops *ops = nullptr;

  void operator() (agent_expr *expr) const { ops->free (expr); }
};
using breakpoint_expr_up = std::unique_ptr<agent_expr, breakpoint_expr_deleter>;

// A copy of EXPR, made and freed by the same operations.
breakpoint_expr_up clone_breakpoint_expr (const breakpoint_expr_up &expr);

struct raw_breakpoint
{
  raw_breakpoint *next = nullptr;
  raw_bkpt_type raw_type = raw_bkpt_type_sw;
  // Breakpoint records that refer to this point.
  int refcount = 0;
  CORE_ADDR pc = 0;
  int kind = 0;
  // The bytes the instruction replaced (breakpoint length of them used).
  unsigned char old_data[8] = {};
  // 1 inserted, 0 not, -1 gone for good (deleted at the next chance).
  int inserted = 0;
};

struct breakpoint_command
{
  breakpoint_expr_up cmd;
  int persistence = 0;
};

typedef int (*breakpoint_handler) (CORE_ADDR stop_pc);

struct breakpoint
{
  breakpoint *next = nullptr;
  bkpt_type type = client_bkpt_Z0;
  raw_breakpoint *raw = nullptr;
  // Client breakpoints: newest entry first, as the packet's options arrive.
  std::forward_list<breakpoint_expr_up> conditions;
  std::forward_list<breakpoint_command> commands;
  // Single-step breakpoints: the thread they belong to.
  ptid_t ptid = null_ptid;
  // Internal breakpoints: run when hit; nonzero deletes the breakpoint.
  breakpoint_handler handler = nullptr;
};

struct fast_tracepoint_jump
{
  fast_tracepoint_jump *next = nullptr;
  int refcount = 0;
  CORE_ADDR pc = 0;
  int inserted = 0;
  int length = 0;
  // The jump to plant and the bytes it replaced, LENGTH each.
  std::unique_ptr<unsigned char[]> insn;
  std::unique_ptr<unsigned char[]> shadow;
};

// The breakpoint manager as its owner (the server, or a test) holds it: it
// frees the breakpoint lists of every process the table removes, and of
// those left when it goes.  The lists themselves live in the processes.
class breakpoint_manager final : public process_table_observer
{
public:
  explicit breakpoint_manager (process_table &table);
  ~breakpoint_manager ();
  breakpoint_manager (const breakpoint_manager &) = delete;
  breakpoint_manager &operator= (const breakpoint_manager &) = delete;

  void process_removing (process_info *proc) override;

  // Memory as the debugger sees it, for the layers below the manager.
  inferior_memory &memory ();

private:
  process_table &m_table;
};

/* Memory as the debugger sees it: the target's, with the planted
   instructions of the current process hidden.  0 or an errno value.  */

// The view itself, for what takes an inferior_memory (the exchanges with
// the debugger).  It keeps no state: the points live in the processes.
inferior_memory &debugger_memory ();

int read_inferior_memory (CORE_ADDR memaddr, unsigned char *myaddr, int len);
int target_read_memory (CORE_ADDR memaddr, unsigned char *myaddr,
			ssize_t len);
int target_read_uint32 (CORE_ADDR memaddr, uint32_t *result);
// MYADDR is never modified.
int target_write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
			 ssize_t len);

/* Creation and deletion.  */

breakpoint *set_breakpoint (bkpt_type type, raw_bkpt_type raw_type,
			    CORE_ADDR where, int kind,
			    breakpoint_handler handler, int *err);
breakpoint *set_internal_breakpoint_at (CORE_ADDR where,
					breakpoint_handler handler);
breakpoint *set_single_step_breakpoint (CORE_ADDR stop_at, ptid_t ptid);
int remove_breakpoint (breakpoint *bp);

// Inserts a breakpoint or watchpoint of Z type Z_TYPE ('0'-'4') at ADDR,
// in the process of the debugger's GENERAL_THREAD (through which memory is
// accessed meanwhile; see scoped_memory_access).  Returns it, or null with
// *ERR set: 1 when the type is not supported, another value when the
// insertion failed.
breakpoint *add_client_breakpoint (ptid_t &general_thread, char z_type,
				   CORE_ADDR addr, int kind, int *err);
// 0 removed, 1 type not supported, anything else failure.
int remove_client_breakpoint (ptid_t &general_thread, char z_type,
			      CORE_ADDR addr, int kind);

void remove_single_step_breakpoints (thread_info *thread);
void remove_all_breakpoints ();
// Forgets every breakpoint of PROC without touching its memory.
void discard_all_breakpoints (process_info *proc);
// The process is gone: nothing is in its memory any more.
void mark_breakpoints_uninserted (process_info *proc);
void copy_breakpoints_to_child (thread_info *child_thread,
				thread_info *parent_thread);

/* Conditions and commands.  */

// Drops the condition and command lists of BP; a repeated "Z" replaces them.
void clear_client_breakpoint_lists (breakpoint *bp);
// Whether the debugger's breakpoint at ADDR has no commands to run.  The
// tracing layer attaches and runs conditions and commands
// (tracing/breakpoint-bytecode.h).
bool client_commands_absent_at (CORE_ADDR addr);
// Nonzero when a breakpoint of PROC has commands marked persistent.
int has_persistent_commands (process_info *proc);
// The client breakpoint of TYPE at ADDR (any kind), for the evaluators.
breakpoint *find_client_breakpoint (bkpt_type type, CORE_ADDR addr,
				    int kind = -1);

/* Queries on the current process.  */

bool client_breakpoint_at (CORE_ADDR addr);
bool code_breakpoint_at (CORE_ADDR addr);
bool code_breakpoint_inserted_at (CORE_ADDR addr);
bool sw_breakpoint_inserted_at (CORE_ADDR addr);
bool hw_breakpoint_inserted_at (CORE_ADDR addr);
bool single_step_breakpoint_inserted_at (CORE_ADDR addr);
bool has_single_step_breakpoints (thread_info *thread);
bool fast_tracepoint_jump_at (CORE_ADDR addr);

/* Insertion state around step-overs.  */

void lift_breakpoints_at (CORE_ADDR pc);
void replant_breakpoints_at (CORE_ADDR pc);
void lift_all_breakpoints ();
void replant_all_breakpoints ();
void uninsert_single_step_breakpoints (thread_info *thread);
void reinsert_single_step_breakpoints (thread_info *thread);
void run_internal_breakpoint_handlers (CORE_ADDR stop_pc);
void revalidate_sw_breakpoints ();
int validate_inserted_breakpoint (raw_breakpoint *bp);
void delete_disabled_breakpoints ();

/* Fast-tracepoint jumps.  */

fast_tracepoint_jump *plant_fast_tracepoint_jump (CORE_ADDR where,
						  const unsigned char *insn,
						  int length);
int drop_fast_tracepoint_jump (fast_tracepoint_jump *jp);
void hold_fast_tracepoint_jump (fast_tracepoint_jump *jp);
void lift_fast_tracepoint_jumps_at (CORE_ADDR pc);
void replant_fast_tracepoint_jumps_at (CORE_ADDR pc);

/* Memory shadowing and the native target's software points.  */

void check_mem_read (CORE_ADDR mem_addr, unsigned char *buf, int mem_len);
void check_mem_write (CORE_ADDR mem_addr, unsigned char *buf,
		      const unsigned char *myaddr, int mem_len);
int write_sw_breakpoint (raw_breakpoint *bp);
int restore_sw_breakpoint (raw_breakpoint *bp);

#endif
