// The process and thread tables, library lists and wait statuses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "fake-target.h"
#include "veskstub/common/waitstatus.h"
#include "veskstub/model/dll.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"

namespace
{

// Each TEST_F gets its own fx, built before the body and torn down after it, and the tests assume
// they start with no processes or threads: StartedAndAttachedProcesses checks that nothing has
// been started before adding anything.
class Inferiors : public ::testing::Test
{
protected:
  fake_target_fixture fx;
};

// A ptid_t is a pid only when the pid is set and both other fields are zero, so (5) is one but
// (5,6) and (5,0,1) are not. For matches, minus_one_ptid takes any thread, a pid-only filter takes
// every thread of that pid, and anything else must match exactly.
TEST(Ptid, ConstantsAndPredicates)
{
  EXPECT_EQ (null_ptid, ptid_t (0, 0, 0));
  EXPECT_EQ (minus_one_ptid, ptid_t (-1, 0, 0));
  EXPECT_FALSE (null_ptid.is_pid ());
  EXPECT_FALSE (minus_one_ptid.is_pid ());
  EXPECT_TRUE (ptid_t (5).is_pid ());
  EXPECT_FALSE (ptid_t (5, 6).is_pid ());
  EXPECT_FALSE (ptid_t (5, 0, 1).is_pid ());

  EXPECT_TRUE (ptid_t (5, 6).matches (minus_one_ptid));
  EXPECT_TRUE (ptid_t (5, 6).matches (ptid_t (5)));
  EXPECT_FALSE (ptid_t (5, 6).matches (ptid_t (7)));
  EXPECT_TRUE (ptid_t (5, 6).matches (ptid_t (5, 6)));
  EXPECT_FALSE (ptid_t (5, 6).matches (ptid_t (5, 7)));
}

// Only the first thread added becomes current. Each new thread starts with resume_continue and an
// IGNORE status, and current_process () follows current_thread to pid 10.
TEST_F(Inferiors, FirstThreadBecomesCurrentLaterOnesDoNot)
{
  fx.target.add_fake_process (10);
  thread_info *first = fx.target.add_fake_thread (ptid_t (10, 10));
  EXPECT_EQ (current_thread, first);
  fx.target.add_fake_thread (ptid_t (10, 11));
  EXPECT_EQ (current_thread, first);
  EXPECT_EQ (first->last_resume_kind, resume_continue);
  EXPECT_EQ (first->last_status.kind (), TARGET_WAITKIND_IGNORE);
  EXPECT_EQ (current_process ()->pid, 10);
}

// for_each_thread walks threads in the order they were added, whatever their process, hence 20,
// 10, 21. get_first_process gives 10 because it was added first, and find_any_thread_of_pid gives
// the earliest thread of pid 20.
TEST_F(Inferiors, ListsKeepCreationOrderAcrossProcesses)
{
  fx.target.add_fake_process (10);
  fx.target.add_fake_process (20);
  fx.target.add_fake_thread (ptid_t (20, 20));
  fx.target.add_fake_thread (ptid_t (10, 10));
  fx.target.add_fake_thread (ptid_t (20, 21));

  std::vector<int64_t> order;
  for_each_thread ([&] (thread_info *t) { order.push_back (t->id.lwp ()); });
  EXPECT_EQ (order, (std::vector<int64_t> { 20, 10, 21 }));
  EXPECT_EQ (get_first_process ()->pid, 10);
  EXPECT_EQ (find_any_thread_of_pid (20)->id, ptid_t (20, 20));
  EXPECT_EQ (find_thread_ptid (ptid_t (20, 21))->id.lwp (), 21);
  EXPECT_EQ (find_thread_ptid (ptid_t (20, 22)), nullptr);
}

// The callback removes lwps 10 and 12 in the middle of the walk. The walk must still reach all
// four threads, leaving 11 and 13 with 11 first.
TEST_F(Inferiors, CallbackMayRemoveTheThreadItIsGiven)
{
  fx.target.add_fake_process (10);
  for (int lwp = 10; lwp < 14; lwp++)
    fx.target.add_fake_thread (ptid_t (10, lwp));
  int visited = 0;
  for_each_thread (10, [&] (thread_info *t)
		   {
		     visited++;
		     if (t->id.lwp () % 2 == 0)
		       remove_thread (t);
		   });
  EXPECT_EQ (visited, 4);
  EXPECT_EQ (thread_count (), 2);
  EXPECT_EQ (get_first_thread ()->id.lwp (), 11);
}

// Removing the current thread does not select 10.11 in its place. current_thread becomes null, and
// current_process () then dies on its assertion.
TEST_F(Inferiors, RemovingTheCurrentThreadLeavesNoneSelected)
{
  fx.target.add_fake_process (10);
  thread_info *t = fx.target.add_fake_thread (ptid_t (10, 10));
  fx.target.add_fake_thread (ptid_t (10, 11));
  remove_thread (t);
  EXPECT_EQ (current_thread, nullptr);
  EXPECT_DEATH (current_process (), "current_thread != NULL");
}

TEST_F(Inferiors, RemoveThreadDropsItsQueuedStopReplies)
{
  // thread_removing still receives a thread whose id can be read, so the recorded list shows which
  // thread went.
  struct recording_observer : process_table_observer
  {
    std::vector<ptid_t> discarded;
    void thread_removing (thread_info *t) override
    {
      discarded.push_back (t->id);
    }
  } observer;
  std::vector<ptid_t> &discarded = observer.discarded;
  fx.table.add_observer (observer);
  fx.target.add_fake_process (10);
  remove_thread (fx.target.add_fake_thread (ptid_t (10, 12)));
  EXPECT_EQ (discarded, (std::vector<ptid_t> { ptid_t (10, 12) }));
  // The observer is a local, so it is unregistered before it goes out of scope at the end of the
  // test.
  fx.table.remove_observer (observer);
}

// An unknown ptid such as (10,99) selects no thread rather than failing, and switch_to_process
// picks the process's first thread, 10.10. Only minus_one_ptid is asserted against.
TEST_F(Inferiors, SwitchToThread)
{
  fx.target.add_fake_process (10);
  fx.target.add_fake_thread (ptid_t (10, 10));
  thread_info *second = fx.target.add_fake_thread (ptid_t (10, 11));
  switch_to_thread (the_target, ptid_t (10, 11));
  EXPECT_EQ (current_thread, second);
  switch_to_thread (the_target, ptid_t (10, 99));
  EXPECT_EQ (current_thread, nullptr);
  switch_to_process (find_process_pid (10));
  EXPECT_EQ (current_thread->id, ptid_t (10, 10));
  EXPECT_DEATH (switch_to_thread (the_target, minus_one_ptid),
		"ptid != minus_one_ptid");
}

// The first block checks a plain restore. In the second, the saved thread t is removed inside the
// scope, so on exit the restore leaves no thread selected instead of t.
TEST_F(Inferiors, ScopedRestoreSurvivesRemovalOfTheSavedThread)
{
  fx.target.add_fake_process (10);
  thread_info *t = fx.target.add_fake_thread (ptid_t (10, 10));
  thread_info *other = fx.target.add_fake_thread (ptid_t (10, 11));
  {
    scoped_restore_current_thread restore;
    switch_to_thread (other);
  }
  EXPECT_EQ (current_thread, t);
  {
    scoped_restore_current_thread restore;
    switch_to_thread (other);
    remove_thread (t);
  }
  EXPECT_EQ (current_thread, nullptr);
}

// The second argument of add_fake_process decides the kind: 1 makes pid 10 count as attached but
// not started, and 0 makes pid 11 count as started.
TEST_F(Inferiors, StartedAndAttachedProcesses)
{
  EXPECT_FALSE (have_started_inferiors_p ());
  fx.target.add_fake_process (10, 1);
  EXPECT_TRUE (have_attached_inferiors_p ());
  EXPECT_FALSE (have_started_inferiors_p ());
  fx.target.add_fake_process (11, 0);
  EXPECT_TRUE (have_started_inferiors_p ());
}

// The symbol_cache entry gives the process state to free. Observers see the process before it
// goes, and afterwards the pid lookup fails.
TEST_F(Inferiors, RemoveProcessFreesItsStateThroughItsOwners)
{
  struct recording_observer : process_table_observer
  {
    int freed = 0;
    void process_removing (process_info *p) override { freed = p->pid; }
  } observer;
  int &freed = observer.freed;
  fx.table.add_observer (observer);
  process_info *proc = fx.target.add_fake_process (10);
  proc->symbol_cache.push_front ({ "main", 0x400 });
  remove_process (proc);
  EXPECT_EQ (freed, 10);
  EXPECT_EQ (find_process_pid (10), nullptr);
  fx.table.remove_observer (observer);
}

// The regex accepts either spelling of the assertion, with process or proc.
TEST_F(Inferiors, RemoveProcessWithThreadsLeftIsAnInternalError)
{
  process_info *proc = fx.target.add_fake_process (10);
  fx.target.add_fake_thread (ptid_t (10, 10));
  EXPECT_DEATH (remove_process (proc), "find_thread_process \\(process\\) == NULL"
		"|find_thread_process \\(proc\\) == NULL");
}

// The look-ups by id and by pid answer from indexes; check them against a
// walk of the creation-ordered list, which is what they must agree with.
void
expect_indexes_match_list (const std::vector<ptid_t> &gone)
{
  // emplace never overwrites, so first_of_pid keeps the earliest thread of each pid in list order,
  // which is exactly what find_any_thread_of_pid must return.
  std::map<int, thread_info *> first_of_pid;
  for_each_thread ([&] (thread_info *t)
		   {
		     EXPECT_EQ (find_thread_ptid (t->id), t)
		       << target_pid_to_str (t->id);
		     first_of_pid.emplace (t->id.pid (), t);
		   });
  for (const auto &[pid, first] : first_of_pid)
    EXPECT_EQ (find_any_thread_of_pid (pid), first) << pid;
  // Every gone id must be absent from the id index. The pid lookup is checked for null only when
  // no thread of that pid survives; otherwise it rightly returns a survivor.
  for (ptid_t ptid : gone)
    {
      EXPECT_EQ (find_thread_ptid (ptid), nullptr) << target_pid_to_str (ptid);
      if (first_of_pid.count (ptid.pid ()) == 0)
	{
	  EXPECT_EQ (find_any_thread_of_pid (ptid.pid ()), nullptr)
	    << ptid.pid ();
	}
    }
}

// The ids differ in one field only. (20,10) and (10,10) differ in pid alone, and (10,11,7) and
// (10,11) differ in tid alone, so an index that drops a field would mix them up.
TEST_F(Inferiors, IndexesFollowAdditionsAndRemovals)
{
  fx.target.add_fake_process (10);
  fx.target.add_fake_process (20);
  // Ids that differ in one field only must stay apart.
  for (ptid_t p : { ptid_t (10, 10), ptid_t (20, 20), ptid_t (10, 11),
		    ptid_t (20, 10), ptid_t (10, 11, 7), ptid_t (10, 12) })
    fx.target.add_fake_thread (p);
  // ptid_t (10) is a pid-only id and (20,11) was never added, so neither may be found. Both pids
  // still have threads, so the pid checks are skipped here.
  expect_indexes_match_list ({ ptid_t (10), ptid_t (20, 11) });

  // Each step removes one thread and rechecks both indexes. The last step lists both threads of
  // pid 20: once (20,10) goes, pid 20 has none left, so find_any_thread_of_pid (20) must now be
  // null.
  struct step
  {
    const char *what;
    ptid_t remove;
    std::vector<ptid_t> gone;
  } steps[] = {
    { "first thread of a process", ptid_t (10, 10), { ptid_t (10, 10) } },
    { "thread in the middle", ptid_t (10, 11), { ptid_t (10, 11) } },
    { "only tid differs", ptid_t (10, 11, 7), { ptid_t (10, 11, 7) } },
    { "first of the other process", ptid_t (20, 20), { ptid_t (20, 20) } },
    { "its last thread", ptid_t (20, 10),
      { ptid_t (20, 10), ptid_t (20, 20) } },
  };
  for (const step &s : steps)
    {
      SCOPED_TRACE (s.what);
      remove_thread (find_thread_ptid (s.remove));
      expect_indexes_match_list (s.gone);
    }
  // After 10.10, 10.11 and 10.11.7 are gone, the earliest survivor of pid 10 is 10.12.
  EXPECT_EQ (find_any_thread_of_pid (10)->id, ptid_t (10, 12));

  // An id can come back after its thread is gone, as a new record.
  thread_info *again = fx.target.add_fake_thread (ptid_t (20, 20));
  EXPECT_EQ (find_thread_ptid (ptid_t (20, 20)), again);
  EXPECT_EQ (find_any_thread_of_pid (20), again);
  // The re-added (20,20) is now the only thread of pid 20, and the ids removed earlier stay
  // absent.
  expect_indexes_match_list ({ ptid_t (10, 10), ptid_t (20, 10) });
}

// Three threads each are added for pids 10 and 20. Removing every thread during the walk must
// empty both indexes, so all six ids and both pid lookups come back null.
TEST_F(Inferiors, RemovingEveryThreadWhileIteratingEmptiesTheIndexes)
{
  std::vector<ptid_t> all;
  for (int pid : { 10, 20 })
    {
      fx.target.add_fake_process (pid);
      for (int lwp = pid; lwp < pid + 3; lwp++)
	all.push_back (fx.target.add_fake_thread (ptid_t (pid, lwp))->id);
    }
  for_each_thread ([] (thread_info *t) { remove_thread (t); });
  EXPECT_EQ (thread_count (), 0);
  expect_indexes_match_list (all);
}

// Adding a second thread with an id already in use trips the assertion.
TEST_F(Inferiors, AddingAThreadWhoseIdIsTakenIsAnInternalError)
{
  fx.target.add_fake_process (10);
  fx.target.add_fake_thread (ptid_t (10, 10));
  EXPECT_DEATH (fx.target.add_fake_thread (ptid_t (10, 10)),
		"find_thread_ptid \\(ptid\\) == NULL");
}

// The call returns null when nothing matches and the single match, lwp 13, every time. With 10, 12
// and 14 all matching, 200 calls are expected to return each of them at least once.
TEST_F(Inferiors, FindThreadInRandom)
{
  fx.target.add_fake_process (10);
  for (int lwp = 10; lwp < 15; lwp++)
    fx.target.add_fake_thread (ptid_t (10, lwp));
  EXPECT_EQ (find_thread_in_random ([] (thread_info *) { return false; }),
	     nullptr);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ (find_thread_in_random ([] (thread_info *t)
				      { return t->id.lwp () == 13; })->id.lwp (),
	       13);
  std::set<int64_t> seen;
  for (int i = 0; i < 200; i++)
    seen.insert (find_thread_in_random ([] (thread_info *t)
					{ return t->id.lwp () % 2 == 0; })
		 ->id.lwp ());
  EXPECT_EQ (seen, (std::set<int64_t> { 10, 12, 14 }));
}

// Passing nullptr clears the stored directory, and get_inferior_cwd then returns null.
TEST_F(Inferiors, InferiorWorkingDirectory)
{
  set_inferior_cwd ("/data/local");
  EXPECT_STREQ (get_inferior_cwd (), "/data/local");
  set_inferior_cwd (nullptr);
  EXPECT_EQ (get_inferior_cwd (), nullptr);
}

/* Library lists.  */

class Dlls : public Inferiors
{
protected:
  // libA.so is loaded twice at different addresses. dlls_changed is reset so each test sees only
  // the changes it makes itself.
  void SetUp () override
  {
    proc = fx.target.add_fake_process (10);
    loaded_dll (proc, "libA.so", 0x1000);
    loaded_dll (proc, "libB.so", 0x2000);
    loaded_dll (proc, "libA.so", 0x3000);
    proc->dlls_changed = false;
  }

  // Copies the list into a vector so tests can index it and compare it whole.
  std::vector<dll_info> dlls () const
  {
    return { proc->all_dlls.begin (), proc->all_dlls.end () };
  }

  process_info *proc = nullptr;
};

// Loading never dedupes: an exact repeat of libB.so is appended, and a null name is stored as an
// empty string.
TEST_F(Dlls, LoadingAppendsEvenDuplicatesAndNullNames)
{
  loaded_dll (proc, nullptr, 0x4000);
  loaded_dll (proc, "libB.so", 0x2000);
  EXPECT_TRUE (proc->dlls_changed);
  ASSERT_EQ (proc->all_dlls.size (), 5u);
  EXPECT_EQ (dlls ()[3], (dll_info { "", 0x4000 }));
  EXPECT_EQ (dlls ()[4], (dll_info { "libB.so", 0x2000 }));
}

// With no address given, only the first libA.so, at 0x1000, is removed, and the one at 0x3000
// stays.
TEST_F(Dlls, UnloadByNameOnlyRemovesTheFirstOfThatName)
{
  unloaded_dll (proc, "libA.so", UNSPECIFIED_CORE_ADDR);
  EXPECT_TRUE (proc->dlls_changed);
  EXPECT_EQ (dlls (), (std::vector<dll_info> { { "libB.so", 0x2000 },
					       { "libA.so", 0x3000 } }));
}

// Entry 0 (libA.so, 0x1000) matches by address before entry 1 matches by name, so libA.so at
// 0x1000 is removed and libB.so stays.
TEST_F(Dlls, AnEarlierAddressMatchWinsOverALaterNameMatch)
{
  unloaded_dll (proc, "libB.so", 0x1000);
  EXPECT_EQ (dlls (), (std::vector<dll_info> { { "libB.so", 0x2000 },
					       { "libA.so", 0x3000 } }));
}

// When nothing matches, even with a null name and no address, the list keeps all three entries and
// dlls_changed stays false.
TEST_F(Dlls, NoMatchChangesNothing)
{
  unloaded_dll (proc, "libC.so", 0x9000);
  unloaded_dll (proc, nullptr, UNSPECIFIED_CORE_ADDR);
  EXPECT_FALSE (proc->dlls_changed);
  EXPECT_EQ (proc->all_dlls.size (), 3u);
}

// clear_dlls empties the list without setting dlls_changed.
TEST_F(Dlls, ClearEmptiesListsButKeepsTheFlag)
{
  clear_dlls ();
  EXPECT_TRUE (proc->all_dlls.empty ());
  EXPECT_FALSE (proc->dlls_changed);
}

// Adding the thread makes process 10 current, so the forms without a process act on it. Passing a
// null process explicitly asserts.
TEST_F(Dlls, FormsWithoutProcessUseTheCurrentOne)
{
  fx.target.add_fake_thread (ptid_t (10, 10));
  loaded_dll ("libC.so", 0x5000);
  unloaded_dll ("libB.so", UNSPECIFIED_CORE_ADDR);
  EXPECT_EQ (dlls (), (std::vector<dll_info> { { "libA.so", 0x1000 },
					       { "libA.so", 0x3000 },
					       { "libC.so", 0x5000 } }));
  EXPECT_DEATH (loaded_dll (nullptr, "x", 0), "proc != nullptr");
}

/* Wait statuses.  */

TEST(WaitStatus, TextOfEveryKind)
{
  // target_waitstatus_to_string prefixes every kind's text with "status->kind = ". Each set_ call
  // builds the status it initialises.
  struct
  {
    target_waitstatus ws;
    const char *text;
  } cases[] = {
    { target_waitstatus ().set_exited (3), "exited, status = 3" },
    { target_waitstatus ().set_stopped (VESK_SIGNAL_TRAP), "stopped, signal = SIGTRAP" },
    { target_waitstatus ().set_signalled (VESK_SIGNAL_SEGV), "signalled, signal = SIGSEGV" },
    { target_waitstatus ().set_loaded (), "loaded" },
    { target_waitstatus ().set_forked (ptid_t (7, 7)), "forked" },
    { target_waitstatus ().set_vforked (ptid_t (7, 7)), "vforked" },
    { target_waitstatus ().set_execd ("/bin/true"), "execd" },
    { target_waitstatus ().set_vfork_done (), "vfork-done" },
    { target_waitstatus ().set_syscall_entry (64), "entered syscall" },
    { target_waitstatus ().set_syscall_return (64), "exited syscall" },
    { target_waitstatus ().set_spurious (), "spurious" },
    { target_waitstatus ().set_ignore (), "ignore" },
    { target_waitstatus ().set_no_history (), "no-history" },
    { target_waitstatus ().set_no_resumed (), "no-resumed" },
    { target_waitstatus ().set_thread_created (), "thread created" },
    { target_waitstatus ().set_thread_exited (9), "thread exited, status = 9" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (target_waitstatus_to_string (c.ws),
	       std::string ("status->kind = ") + c.text);
}

// A default status is exited with code 0. release_execd_pathname hands the path over and leaves
// execd_pathname empty, and asking a non-signal kind for sig () asserts.
TEST(WaitStatus, DefaultIsExitedZeroAndValuesAreChecked)
{
  target_waitstatus ws;
  EXPECT_EQ (ws.kind (), TARGET_WAITKIND_EXITED);
  EXPECT_EQ (ws.exit_status (), 0);
  ws.set_execd ("/bin/sh");
  EXPECT_EQ (ws.release_execd_pathname (), "/bin/sh");
  EXPECT_EQ (ws.execd_pathname (), "");
  EXPECT_DEATH (ws.sig (), "Assertion");
}

} // namespace
