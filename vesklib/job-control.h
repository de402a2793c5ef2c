// Whether started programs get a process group of their own.  Where the
// system has job control the server says so once at start-up; a started
// program then leads its own group, so that a terminal's interrupt reaches
// the program and not the server.
#ifndef VESKLIB_JOB_CONTROL_H
#define VESKLIB_JOB_CONTROL_H

// Nonzero once have_job_control () was called.
extern int job_control;

void have_job_control ();

// With job control, makes the caller lead a new process group and returns
// setpgid's result; otherwise 0, changing nothing.
int vesk_setpgid ();

#endif
