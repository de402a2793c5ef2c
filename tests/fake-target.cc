// The in-memory test target.
#include "fake-target.h"

#include <cerrno>
#include <cstring>

#include "vesklib/errors.h"

const target_desc *
fake_tdesc ()
{
  // Built by a lambda run once on first call, so every caller shares one description; registers
  // are numbered 0 to 5 in the order created here.
  static const target_desc *desc = []
    {
      // A function-local static, so the description outlives each call and the returned pointer
      // stays valid for the rest of the program.
      static target_desc_up owned = allocate_target_description ();
      target_desc *d = owned.get ();
      set_tdesc_architecture (d, "aarch64");
      set_tdesc_osabi (d, "GNU/Linux");
      tdesc_feature *core = tdesc_create_feature (d, "test.core");
      tdesc_create_reg (core, "r0", 0, 1, "general", 64, "int");
      tdesc_create_reg (core, "r1", 1, 1, "general", 64, "int");
      tdesc_create_reg (core, "sp", 2, 1, "general", 64, "data_ptr");
      tdesc_create_reg (core, "pc", 3, 1, "general", 64, "code_ptr");
      tdesc_create_reg (core, "cpsr", 4, 1, "general", 32, "int");
      tdesc_feature *fp = tdesc_create_feature (d, "test.fp");
      tdesc_create_reg (fp, "v0", 5, 1, nullptr, 128, "uint128");
      static const char *const expedite[] = { "sp", "pc", nullptr };
      init_target_desc (d, expedite);
      return d;
    } ();
  return desc;
}

process_info *
fake_target::add_fake_process (int pid, int attached, const target_desc *tdesc)
{
  process_info *proc = add_process (pid, attached);
  proc->tdesc = tdesc;
  return proc;
}

thread_info *
fake_target::add_fake_thread (ptid_t ptid)
{
  return add_thread (ptid, nullptr);
}

fake_target::thread_regs &
fake_target::regs_of (ptid_t ptid)
{
  // operator[] makes an empty entry on first use, keyed by pid and lwp; the block is then sized
  // from fake_tdesc, not from the process's own description, and starts zero-filled.
  thread_regs &regs = m_regs[{ ptid.pid (), ptid.lwp () }];
  if (regs.block.empty ())
    regs.block.resize (fake_tdesc ()->registers_size);
  return regs;
}

void
fake_target::set_register (ptid_t ptid, int regno,
			   const std::vector<vesk_byte> &bytes)
{
  // Offsets and sizes are in bits, hence the division by 8: cpsr (32 bits) must get exactly 4
  // bytes or the assertion fails. regno is not range-checked.
  const vesk::reg &def = fake_tdesc ()->reg_defs[regno];
  vesk_assert ((int) bytes.size () == def.size / 8);
  memcpy (regs_of (ptid).block.data () + def.offset / 8, bytes.data (),
	  bytes.size ());
}

std::vector<vesk_byte>
fake_target::get_register (ptid_t ptid, int regno)
{
  const vesk::reg &def = fake_tdesc ()->reg_defs[regno];
  // Reads the stored bytes even for a register marked unavailable, and zeros for one never set.
  const vesk_byte *start = regs_of (ptid).block.data () + def.offset / 8;
  return std::vector<vesk_byte> (start, start + def.size / 8);
}

void
fake_target::make_unavailable (ptid_t ptid, int regno)
{
  // Only recorded here; fetch_registers skips these, so they are never supplied to the regcache.
  regs_of (ptid).unavailable.insert (regno);
}

void
fake_target::poke (CORE_ADDR addr, const std::vector<vesk_byte> &bytes)
{
  for (vesk_byte b : bytes)
    m_memory[addr++] = b;
}

std::vector<vesk_byte>
fake_target::peek (CORE_ADDR addr, size_t len)
{
  std::vector<vesk_byte> out;
  for (size_t i = 0; i < len; i++)
    {
      // Unwritten bytes read as 0 here, whereas read_memory fails with EIO on them.
      auto it = m_memory.find (addr + i);
      out.push_back (it != m_memory.end () ? it->second : 0);
    }
  return out;
}

void
fake_target::push_event (ptid_t ptid, const target_waitstatus &status)
{
  m_events.emplace_back (ptid, status);
}

std::optional<first_stop>
fake_target::create_inferior (const char *, const std::vector<char *> &)
{
  return std::nullopt;
}

int
fake_target::attach (unsigned long)
{
  return -1;
}

int
fake_target::kill (process_info *proc)
{
  // Only records the pid; the process and its threads stay in the tables until mourn.
  killed.push_back (proc->pid);
  return 0;
}

int
fake_target::detach (process_info *)
{
  return 0;
}

void
fake_target::mourn (process_info *proc)
{
  int pid = proc->pid;
  // Threads go first, so none is left pointing at a removed process.
  for_each_thread (pid, [] (thread_info *t) { remove_thread (t); });
  remove_process (proc);
}

bool
fake_target::thread_alive (ptid_t ptid)
{
  return find_thread_ptid (ptid) != nullptr && !dead_lwps.count (ptid.lwp ());
}

void
fake_target::resume (thread_resume *resume_info, size_t n)
{
  resumed.insert (resumed.end (), resume_info, resume_info + n);
}

ptid_t
fake_target::wait (ptid_t ptid, target_waitstatus *status,
		   target_wait_flags options)
{
  // Takes the first matching event in push order, not just the front. With events for lwp 1 then
  // lwp 2, waiting on lwp 2 returns the second and leaves the first queued.
  for (auto it = m_events.begin (); it != m_events.end (); ++it)
    if (it->first.matches (ptid))
      {
	ptid_t event_ptid = it->first;
	*status = it->second;
	m_events.erase (it);
	return event_ptid;
      }
  // Without blocking there is simply nothing yet; a blocking wait with
  // nothing scripted has nothing it could ever report.
  if ((options & TARGET_WNOHANG) != 0)
    status->set_ignore ();
  else
    status->set_no_resumed ();
  return null_ptid;
}

// Supplies every register the "kernel" has; the rest stay unavailable.
void
fake_target::fetch_registers (regcache *rc, int)
{
  fetch_count++;
  vesk_assert (current_thread != nullptr);
  // Registers come from current_thread, not from the regcache, so tests can check which thread was
  // current at fetch time.
  fetched_as_current.push_back (current_thread->id);
  thread_regs &regs = regs_of (current_thread->id);
  for (int i = 0; i < (int) rc->tdesc->reg_defs.size (); i++)
    if (!regs.unavailable.count (i))
      supply_register (rc, i,
		       regs.block.data () + rc->tdesc->reg_defs[i].offset / 8);
}

void
fake_target::store_registers (regcache *rc, int)
{
  store_count++;
  vesk_assert (current_thread != nullptr);
  thread_regs &regs = regs_of (current_thread->id);
  // Copies the whole register buffer regardless of regno; the unavailable set is left unchanged.
  memcpy (regs.block.data (), rc->registers, rc->tdesc->registers_size);
}

int
fake_target::read_memory (CORE_ADDR memaddr, unsigned char *myaddr, int len)
{
  for (int i = 0; i < len; i++)
    {
      auto it = m_memory.find (memaddr + i);
      // One missing byte fails the whole read, though bytes before it have already been copied
      // into myaddr.
      if (it == m_memory.end ())
	return EIO;
      myaddr[i] = it->second;
    }
  return 0;
}

int
fake_target::write_memory (CORE_ADDR memaddr, const unsigned char *myaddr,
			   int len)
{
  for (int i = 0; i < len; i++)
    m_memory[memaddr + i] = myaddr[i];
  return 0;
}

int
fake_target::core_of_thread (ptid_t ptid)
{
  auto it = cores.find (ptid.lwp ());
  // Lwps without an entry in cores report -1.
  return it != cores.end () ? it->second : -1;
}

bool
fake_target::thread_stopped (thread_info *thread)
{
  return stopped_lwps.count (thread->id.lwp ()) != 0;
}

CORE_ADDR
fake_target::read_pc (regcache *rc)
{
  CORE_ADDR pc = 0;
  // pc is a 64-bit register in the fake description, so it fits the 8-byte CORE_ADDR.
  collect_register_by_name (rc, "pc", &pc);
  return pc;
}

void
fake_target::write_pc (regcache *rc, CORE_ADDR pc)
{
  supply_register_by_name (rc, "pc", &pc);
}

const unsigned char *
fake_target::sw_breakpoint_from_kind (int, int *size)
{
  // BRK #0, little-endian.
  static const unsigned char brk[] = { 0x00, 0x00, 0x20, 0xd4 };
  *size = sizeof (brk);
  return brk;
}

fake_target_fixture::fake_target_fixture ()
{
  set_target (&target);
}

fake_target_fixture::~fake_target_fixture ()
{
  // Threads are removed before processes, and the target is uninstalled last, while the member
  // target still exists.
  for_each_thread ([] (thread_info *t) { remove_thread (t); });
  for_each_process ([] (process_info *p) { remove_process (p); });
  set_target (nullptr);
}
