// The process and thread tables.
#include "veskstub/model/inferiors.h"

#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "vesklib/errors.h"
#include "veskstub/model/regcache.h"
#include "veskstub/model/target.h"

thread_info *current_thread;

namespace
{

// A thread record and its place in its process's list, so that removing it
// unlinks it everywhere without a walk.
struct thread_slot
{
  std::unique_ptr<thread_info> thread;
  std::list<thread_info *>::iterator in_pid_list;
};
using thread_slots = std::list<thread_slot>;

struct ptid_hash
{
  size_t operator() (const ptid_t &ptid) const noexcept
  {
    // Linux threads differ in the LWP; the pid and tid are mixed in so that
    // other kinds of ids spread as well.
    size_t h = std::hash<int64_t> {} (ptid.lwp ());
    for (size_t part : { size_t (ptid.pid ()), size_t (ptid.tid ()) })
      h ^= part + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
    return h;
  }
};

} // namespace

struct process_table::records
{
  // Owned records in creation order.  std::list keeps every other element's
  // position valid when one is erased, which the iteration helpers rely on.
  std::list<std::unique_ptr<process_info>> process_list;
  thread_slots thread_list;

  // Indexes over thread_list, kept in step by add_thread and remove_thread:
  // ids are looked up for every packet and stop event, and a program with
  // thousands of threads is normal.  A pid has an entry only while it has
  // threads, listed in creation order.
  std::unordered_map<ptid_t, thread_slots::iterator, ptid_hash> threads_by_id;
  std::unordered_map<int, std::list<thread_info *>> threads_by_pid;

  std::vector<process_table_observer *> observers;
};

namespace
{

process_table::records *live_table;

// The live table's records; an empty stand-in while none lives, so that
// look-ups find nothing.
process_table::records &
table ()
{
  static process_table::records none;
  return live_table != nullptr ? *live_table : none;
}

// The live table's records, for adding to them.
process_table::records &
table_to_fill ()
{
  vesk_assert (live_table != nullptr);
  return *live_table;
}

std::optional<std::string> inferior_cwd;

} // namespace

process_table::process_table ()
  : m_records (std::make_unique<records> ())
{
  // A second table would split the records between two owners.
  vesk_assert (live_table == nullptr);
  live_table = m_records.get ();
}

process_table::~process_table ()
{
  for_each_thread ([] (thread_info *t) { remove_thread (t); });
  for_each_process ([] (process_info *p) { remove_process (p); });
  current_thread = nullptr;
  live_table = nullptr;
}

void
process_table::add_observer (process_table_observer &observer)
{
  m_records->observers.push_back (&observer);
}

void
process_table::remove_observer (process_table_observer &observer)
{
  std::erase (m_records->observers, &observer);
}

thread_info::thread_info (ptid_t id_, lwp_info *target_data_)
  : id (id_), target_data (target_data_)
{
  last_status.set_ignore ();
}

/* Processes.  */

process_info *
add_process (int pid, int attached)
{
  auto &list = table_to_fill ().process_list;
  list.push_back (std::make_unique<process_info> (pid, attached));
  return list.back ().get ();
}

void
remove_process (process_info *process)
{
  process->symbol_cache.clear ();
  for (process_table_observer *observer : table ().observers)
    observer->process_removing (process);
  vesk_assert (find_thread_process (process) == NULL);
  table ().process_list.remove_if ([process] (const std::unique_ptr<process_info> &p)
			  { return p.get () == process; });
}

process_info *
find_process (const std::function<bool (process_info *)> &pred)
{
  auto &process_list = table ().process_list;
  for (auto it = process_list.begin (); it != process_list.end ();)
    {
      process_info *proc = (it++)->get ();
      if (pred (proc))
	return proc;
    }
  return nullptr;
}

void
for_each_process (const std::function<void (process_info *)> &fn)
{
  auto &process_list = table ().process_list;
  for (auto it = process_list.begin (); it != process_list.end ();)
    fn ((it++)->get ());
}

process_info *
find_process_pid (int pid)
{
  return find_process ([pid] (process_info *p) { return p->pid == pid; });
}

process_info *
get_first_process ()
{
  auto &process_list = table ().process_list;
  return process_list.empty () ? nullptr : process_list.front ().get ();
}

bool
have_started_inferiors_p ()
{
  return find_process ([] (process_info *p) { return p->attached == 0; })
	 != nullptr;
}

bool
have_attached_inferiors_p ()
{
  return find_process ([] (process_info *p) { return p->attached != 0; })
	 != nullptr;
}

process_info *
get_thread_process (const thread_info *thread)
{
  return find_process_pid (thread->id.pid ());
}

process_info *
current_process ()
{
  vesk_assert (current_thread != NULL);
  return get_thread_process (current_thread);
}

/* Threads.  */

thread_info *
add_thread (ptid_t ptid, lwp_info *target_data)
{
  // A second record with the same id could never be found by it.
  vesk_assert (find_thread_ptid (ptid) == NULL);
  process_table::records &t = table_to_fill ();
  thread_slots &thread_list = t.thread_list;
  thread_list.push_back
    ({ std::make_unique<thread_info> (ptid, target_data), {} });
  thread_slots::iterator slot = std::prev (thread_list.end ());
  thread_info *thread = slot->thread.get ();
  std::list<thread_info *> &of_pid = t.threads_by_pid[ptid.pid ()];
  slot->in_pid_list = of_pid.insert (of_pid.end (), thread);
  t.threads_by_id.emplace (ptid, slot);
  if (current_thread == nullptr)
    current_thread = thread;
  return thread;
}

void
remove_thread (thread_info *thread)
{
  if (thread->btrace != nullptr)
    the_target->disable_btrace (thread->btrace);
  for (process_table_observer *observer : table ().observers)
    observer->thread_removing (thread);

  process_table::records &t = table ();
  auto found = t.threads_by_id.find (thread->id);
  vesk_assert (found != t.threads_by_id.end ()
	       && found->second->thread.get () == thread);
  thread_slots::iterator slot = found->second;
  t.threads_by_id.erase (found);
  auto of_pid = t.threads_by_pid.find (thread->id.pid ());
  of_pid->second.erase (slot->in_pid_list);
  if (of_pid->second.empty ())
    t.threads_by_pid.erase (of_pid);
  // Unlink first so that nothing reaches the record while it is destroyed.
  std::unique_ptr<thread_info> record = std::move (slot->thread);
  t.thread_list.erase (slot);
  if (current_thread == thread)
    current_thread = nullptr;
}

thread_info *
find_thread (const std::function<bool (thread_info *)> &pred)
{
  thread_slots &thread_list = table ().thread_list;
  for (auto it = thread_list.begin (); it != thread_list.end ();)
    {
      thread_info *thread = (it++)->thread.get ();
      if (pred (thread))
	return thread;
    }
  return nullptr;
}

thread_info *
find_thread (int pid, const std::function<bool (thread_info *)> &pred)
{
  return find_thread ([&] (thread_info *t)
		      { return t->id.pid () == pid && pred (t); });
}

void
for_each_thread (const std::function<void (thread_info *)> &fn)
{
  thread_slots &thread_list = table ().thread_list;
  for (auto it = thread_list.begin (); it != thread_list.end ();)
    fn ((it++)->thread.get ());
}

void
for_each_thread (int pid, const std::function<void (thread_info *)> &fn)
{
  for_each_thread ([&] (thread_info *t)
		   {
		     if (t->id.pid () == pid)
		       fn (t);
		   });
}

thread_info *
find_thread_ptid (ptid_t ptid)
{
  auto &threads_by_id = table ().threads_by_id;
  auto found = threads_by_id.find (ptid);
  return found == threads_by_id.end () ? nullptr : found->second->thread.get ();
}

thread_info *
get_first_thread ()
{
  thread_slots &thread_list = table ().thread_list;
  return thread_list.empty () ? nullptr : thread_list.front ().thread.get ();
}

thread_info *
find_any_thread_of_pid (int pid)
{
  auto &threads_by_pid = table ().threads_by_pid;
  auto found = threads_by_pid.find (pid);
  return found == threads_by_pid.end () ? nullptr : found->second.front ();
}

thread_info *
find_thread_process (const process_info *process)
{
  return find_any_thread_of_pid (process->pid);
}

int
thread_count ()
{
  return (int) table ().thread_list.size ();
}

thread_info *
find_thread_in_random (const std::function<bool (thread_info *)> &pred)
{
  int count = 0;
  for_each_thread ([&] (thread_info *t) { count += pred (t) ? 1 : 0; });
  if (count == 0)
    return nullptr;

  // Scale rand () by 1 / (RAND_MAX + 1) so every candidate is equally likely.
  int index = (int) ((double) count * rand () / (RAND_MAX + 1.0));
  thread_info *thread = find_thread ([&] (thread_info *t)
				     { return pred (t) && index-- == 0; });
  vesk_assert (thread != NULL);
  return thread;
}

lwp_info *
thread_target_data (const thread_info *thread)
{
  return thread->target_data;
}

regcache *
thread_regcache_data (const thread_info *thread)
{
  return thread->regcache_data.get ();
}

void
set_thread_regcache_data (thread_info *thread,
			  std::unique_ptr<regcache, regcache_deleter> cache)
{
  thread->regcache_data = std::move (cache);
}

/* Selection.  */

void
switch_to_thread (process_stratum_target *, ptid_t ptid)
{
  vesk_assert (ptid != minus_one_ptid);
  current_thread = find_thread_ptid (ptid);
}

void
switch_to_thread (thread_info *thread)
{
  current_thread = thread;
}

void
switch_to_process (process_info *proc)
{
  current_thread = find_any_thread_of_pid (proc->pid);
}

scoped_restore_current_thread::scoped_restore_current_thread ()
  : m_had_thread (current_thread != nullptr),
    m_ptid (current_thread != nullptr ? current_thread->id : null_ptid)
{}

scoped_restore_current_thread::scoped_restore_current_thread
  (thread_info *thread)
  : scoped_restore_current_thread ()
{
  switch_to_thread (thread);
}

scoped_restore_current_thread::~scoped_restore_current_thread ()
{
  current_thread = m_had_thread ? find_thread_ptid (m_ptid) : nullptr;
}

/* Working directory for started programs.  */

const char *
get_inferior_cwd ()
{
  return inferior_cwd ? inferior_cwd->c_str () : nullptr;
}

void
set_inferior_cwd (const char *cwd)
{
  if (cwd != nullptr)
    inferior_cwd = cwd;
  else
    inferior_cwd.reset ();
}
