// Collecting the kernel's events (event-collection.cc): every waitpid
// status is pulled as soon as it is available and filtered into the LWP it
// belongs to, where it is kept pending, translated or consumed.  The
// waits run with every signal blocked; the Linux target's members that
// wait under one blocking take it as an argument.
#ifndef VESKSTUB_LINUX_EVENT_COLLECTION_H
#define VESKSTUB_LINUX_EVENT_COLLECTION_H

#include <csignal>

// Blocks every signal for the lifetime of the object; a SIGCHLD arriving
// meanwhile stays pending and ends the next sigsuspend.
class scoped_block_signals
{
public:
  scoped_block_signals ()
  {
    sigset_t all;
    sigfillset (&all);
    sigprocmask (SIG_BLOCK, &all, &m_saved);
  }
  ~scoped_block_signals () { sigprocmask (SIG_SETMASK, &m_saved, nullptr); }
  scoped_block_signals (const scoped_block_signals &) = delete;
  scoped_block_signals &operator= (const scoped_block_signals &) = delete;

  // Waits for a signal with the mask the server had, SIGCHLD always let
  // through.
  void suspend () const
  {
    sigset_t mask = m_saved;
    sigdelset (&mask, SIGCHLD);
    sigsuspend (&mask);
  }

private:
  sigset_t m_saved;
};

#endif
