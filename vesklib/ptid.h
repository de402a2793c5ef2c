// Identifier of a debugged process or thread: (pid, lwp, tid).
//
// A value with only the pid set names a whole process; `minus_one_ptid`
// stands for every thread of every process and `null_ptid` for no thread.
// The Linux target names each thread (pid, kernel thread id, 0).
#ifndef VESKLIB_PTID_H
#define VESKLIB_PTID_H

#include <cstdint>

class ptid_t
{
public:
  constexpr ptid_t () = default;
  constexpr explicit ptid_t (int32_t pid, int64_t lwp = 0, int64_t tid = 0)
    : m_pid (pid), m_lwp (lwp), m_tid (tid)
  {}

  constexpr int32_t pid () const { return m_pid; }
  constexpr int64_t lwp () const { return m_lwp; }
  constexpr int64_t tid () const { return m_tid; }
  constexpr bool lwp_p () const { return m_lwp != 0; }
  constexpr bool tid_p () const { return m_tid != 0; }

  constexpr bool operator== (const ptid_t &other) const = default;

  // Names a whole process: neither null nor minus-one, lwp and tid 0.
  constexpr bool is_pid () const;
  // True when FILTER selects this value: all threads, this value's process,
  // or exactly this value.
  constexpr bool matches (const ptid_t &filter) const;

  static constexpr ptid_t make_null () { return ptid_t (0, 0, 0); }
  static constexpr ptid_t make_minus_one () { return ptid_t (-1, 0, 0); }

private:
  int32_t m_pid = 0;
  int64_t m_lwp = 0;
  int64_t m_tid = 0;
};

inline constexpr ptid_t null_ptid = ptid_t::make_null ();
inline constexpr ptid_t minus_one_ptid = ptid_t::make_minus_one ();

constexpr bool
ptid_t::is_pid () const
{
  return *this != null_ptid && *this != minus_one_ptid
	 && m_lwp == 0 && m_tid == 0;
}

constexpr bool
ptid_t::matches (const ptid_t &filter) const
{
  if (filter == minus_one_ptid)
    return true;
  if (filter.is_pid ())
    return m_pid == filter.pid ();
  return *this == filter;
}

#endif
