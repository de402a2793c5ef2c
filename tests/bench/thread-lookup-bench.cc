// Thread look-ups per second among 10,000 threads of one process, through
// the thread table's indexes and through a walk of the creation-ordered list
// (what every look-up cost before the indexes), in one run.  Packets and stop
// events look threads up by id all the time, and programs with thousands of
// threads are normal.
//
// Also "any thread of this process" for a small process created after the
// large one, whose first thread a walk finds only after passing all others.
//
// Usage: thread-lookup-bench [walks] [indexed]   (default 2000 2000000)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "veskstub/model/inferiors.h"
#include "tests/bench/rate.h"

namespace {

constexpr int big_pid = 1000;
constexpr int thread_total = 10000;
constexpr int small_pid = 2000;

// Spreads the look-ups over the whole table rather than its front.
ptid_t
nth_id (long i)
{
  long lwp = big_pid + (i * 7919) % thread_total;
  return ptid_t (big_pid, lwp);
}

thread_info *
walk_for_id (ptid_t ptid)
{
  return find_thread ([ptid] (thread_info *t) { return t->id == ptid; });
}

thread_info *
walk_for_pid (int pid)
{
  return find_thread ([pid] (thread_info *t) { return t->id.pid () == pid; });
}

void
report (const char *what, double walked, double indexed)
{
  printf ("%s\n", what);
  printf ("  list walk:   %.0f look-ups/s\n", walked);
  printf ("  index:       %.0f look-ups/s\n", indexed);
  printf ("  ratio index/walk: %.1f\n", indexed / walked);
}

} // namespace

int
main (int argc, char **argv)
{
  long walks = argc > 1 ? atol (argv[1]) : 2000;
  long indexed = argc > 2 ? atol (argv[2]) : 2000000;

  process_table table;
  add_process (big_pid, 0);
  for (int i = 0; i < thread_total; i++)
    add_thread (ptid_t (big_pid, big_pid + i), nullptr);
  add_process (small_pid, 0);
  add_thread (ptid_t (small_pid, small_pid), nullptr);

  // Both ways must find the same records before their speeds mean anything.
  for (long i = 0; i < thread_total; i++)
    if (find_thread_ptid (nth_id (i)) != walk_for_id (nth_id (i))
	|| find_thread_ptid (nth_id (i)) == nullptr)
      {
	fprintf (stderr, "look-up of thread %ld disagrees\n", i);
	return 1;
      }
  if (find_any_thread_of_pid (small_pid) != walk_for_pid (small_pid))
    {
      fprintf (stderr, "look-up by pid disagrees\n");
      return 1;
    }

  volatile long found = 0;
  auto count = [&] (thread_info *t) { found = found + (t != nullptr); };

  double id_walk = per_second (walks, [&] (long i)
			       { count (walk_for_id (nth_id (i))); });
  double id_index = per_second (indexed, [&] (long i)
				{ count (find_thread_ptid (nth_id (i))); });
  double pid_walk = per_second (walks, [&] (long)
				{ count (walk_for_pid (small_pid)); });
  double pid_index = per_second (indexed, [&] (long)
				 { count (find_any_thread_of_pid (small_pid)); });

  if (found != 2 * (walks + indexed))
    {
      fprintf (stderr, "%ld of %ld look-ups found nothing\n",
	       2 * (walks + indexed) - found, 2 * (walks + indexed));
      return 1;
    }
  printf ("threads: %d; walks: %ld; indexed look-ups: %ld\n",
	  thread_total + 1, walks, indexed);
  report ("by id (find_thread_ptid):", id_walk, id_index);
  report ("first thread of a process (find_any_thread_of_pid):", pid_walk,
	  pid_index);

  for_each_thread ([] (thread_info *t) { remove_thread (t); });
  for_each_process ([] (process_info *p) { remove_process (p); });
  return 0;
}
