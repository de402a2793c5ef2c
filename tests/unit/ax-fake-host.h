// A stand-in for the debugged program behind the agent-expression hooks:
// a window of readable memory, a register file with chosen sizes and trace
// state variables, with every recorded trace block and memory read kept for
// inspection.  Include from exactly one source file per test program: it
// defines every hook, so the linker never takes the server's definitions
// (veskstub/ax-host.cc) from the core archive.
#ifndef TESTS_UNIT_AX_FAKE_HOST_H
#define TESTS_UNIT_AX_FAKE_HOST_H

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "veskstub/tracing/ax.h"

struct fake_host
{
  // Readable memory: BASE .. BASE + memory.size ().
  CORE_ADDR base = 0x10000;
  std::vector<vesk_byte> memory;
  // Register n has regs[n].size () bytes, in memory order.
  std::vector<std::vector<vesk_byte>> regs;
  std::map<int, LONGEST> variables;
  bool debug = false;

  // What the hooks saw.
  struct block { CORE_ADDR addr; ULONGEST len; bool string; };
  std::vector<block> recorded;
  std::vector<int> tsvs_recorded;
  long byte_reads = 0;

  bool readable (CORE_ADDR addr, ULONGEST len) const
  {
    return addr >= base && len <= memory.size ()
	   && addr - base <= memory.size () - len;
  }

  static fake_host &get ()
  {
    static fake_host host;
    return host;
  }

  static fake_host &reset ()
  {
    get () = fake_host ();
    return get ();
  }
};

int
agent_mem_read (eval_agent_expr_context *, vesk_byte *to, CORE_ADDR from,
		ULONGEST len)
{
  fake_host &h = fake_host::get ();
  if (to == nullptr)
    {
      h.recorded.push_back ({ from, len, false });
      return 0;
    }
  if (!h.readable (from, len))
    return 1;
  memcpy (to, &h.memory[from - h.base], len);
  return 0;
}

int
agent_mem_read_string (eval_agent_expr_context *, vesk_byte *, CORE_ADDR from,
		       ULONGEST len)
{
  fake_host::get ().recorded.push_back ({ from, len, true });
  return 0;
}

int
agent_tsv_read (eval_agent_expr_context *, int n)
{
  fake_host::get ().tsvs_recorded.push_back (n);
  return 0;
}

LONGEST
agent_get_trace_state_variable_value (int num)
{
  return fake_host::get ().variables[num];
}

void
agent_set_trace_state_variable_value (int num, LONGEST val)
{
  fake_host::get ().variables[num] = val;
}

int
agent_register_size (eval_agent_expr_context *, int regno)
{
  fake_host &h = fake_host::get ();
  if (regno < 0 || size_t (regno) >= h.regs.size ())
    return -1;
  return h.regs[regno].size ();
}

void
agent_collect_register (eval_agent_expr_context *, int regno, void *buf)
{
  fake_host &h = fake_host::get ();
  memcpy (buf, h.regs[regno].data (), h.regs[regno].size ());
}

int
agent_read_memory (CORE_ADDR memaddr, vesk_byte *myaddr, int len)
{
  fake_host &h = fake_host::get ();
  h.byte_reads += len;
  if (!h.readable (memaddr, len))
    return 1;
  memcpy (myaddr, &h.memory[memaddr - h.base], len);
  return 0;
}

bool
agent_debug_p ()
{
  return fake_host::get ().debug;
}

// An expression from its bytes.
inline agent_expr
make_expr (const std::vector<vesk_byte> &bytes)
{
  agent_expr expr (bytes.size ());
  if (!bytes.empty ())
    memcpy (expr.bytes, bytes.data (), bytes.size ());
  return expr;
}

#endif
