// The final clean-up chain: functions a program registers to run, newest
// first, when it calls do_final_cleanups on its way out.  A library facility;
// the server itself registers none.
#ifndef VESKLIB_FINAL_CLEANUPS_H
#define VESKLIB_FINAL_CLEANUPS_H

struct cleanup;
typedef void make_cleanup_ftype (void *);

// Puts FUNCTION (called with ARG) at the head of the chain and returns the
// previous head.
cleanup *make_final_cleanup (make_cleanup_ftype *function, void *arg);
// Runs and frees every registered clean-up, newest first.
void do_final_cleanups ();

#endif
