#!/usr/bin/env python3
"""veskstub's command line: version, help, the disableable-packet table, usage
errors and unknown options, each with its exact text, stream and exit code.

Runs the real binary under user-mode emulation.  The binary comes from the
environment variable VESK_STUB (default build/debug/bin/veskstub under the
repository root).  Exits non-zero when any case fails.
"""

import os
import re
import subprocess
import sys

import vesk_watchdog  # noqa: F401  (a hung test dumps its tracebacks)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VESKSTUB = os.environ.get("VESK_STUB", os.path.join(ROOT, "build/debug/bin/veskstub"))
EMULATOR = ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"]

USAGE = "".join(line + "\n" for line in [
    "Usage:\tveskstub [OPTIONS] COMM PROG [ARGS ...]",
    "\tveskstub [OPTIONS] --attach COMM PID",
    "\tveskstub [OPTIONS] --multi COMM",
    "",
    "COMM may either be a tty device (for serial debugging),",
    "HOST:PORT to listen for a TCP connection, or '-' or 'stdio' to use ",
    "stdin/stdout of veskstub.",
    "PROG is the executable program.  ARGS are arguments passed to inferior.",
    "PID is the process ID to attach to, when --attach is specified.",
    "",
    "Operating modes:",
    "",
    "  --attach              Attach to running process PID.",
    "  --multi               Start server without a specific program, and",
    "                        only quit when explicitly commanded.",
    "  --once                Exit after the first connection has closed.",
    "  --help                Print this message and then exit.",
    "  --version             Display version information and exit.",
    "",
    "Other options:",
    "",
    "  --wrapper WRAPPER --  Run WRAPPER to start new programs.",
    "  --disable-randomization",
    "                        Run PROG with address space randomization disabled.",
    "  --no-disable-randomization",
    "                        Don't disable address space randomization when",
    "                        starting PROG.",
    "  --startup-with-shell",
    "                        Start PROG using a shell.  I.e., execs a shell that",
    "                        then execs PROG.  (default)",
    "  --no-startup-with-shell",
    "                        Exec PROG directly instead of using a shell.",
    "                        Disables argument globbing and variable substitution",
    "                        on UNIX-like systems.",
    "",
    "Debug options:",
    "",
    "  --debug               Enable general debugging output.",
    "  --debug-format=OPT1[,OPT2,...]",
    "                        Specify extra content in debugging output.",
    "                          Options:",
    "                            all",
    "                            none",
    "                            timestamp",
    "  --remote-debug        Enable remote protocol debugging output.",
    "  --event-loop-debug    Enable event loop debugging output.",
    "  --record=FILE         Record the exchange with each debugger in FILE, for",
    "                        veskmimic (FILE.1, FILE.2, ... after the first).",
    "  --disable-packet=OPT1[,OPT2,...]",
    "                        Disable support for RSP packets or features.",
    "                          Options:",
    "                            vCont, T, Tthread, qC, qfThreadInfo and ",
    "                            threads (disable all threading packets).",
    "",
    "For more information, consult the VESK manual (available as on-line ",
    "info or a printed manual).",
])

TABLE = ("Disableable packets:\n"
         "  vCont       \tAll vCont packets\n"
         "  qC          \tQuerying the current thread\n"
         "  qfThreadInfo\tThread listing\n"
         "  Tthread     \tPassing the thread specifier in the T stop reply packet\n"
         "  threads     \tAll of the above\n"
         "  T           \tAll 'T' packets\n")

# The version string, the bug-report address and the legal notice are
# build-time or free choices; everything around them is fixed.
VERSION = re.compile(r"OSKEL veskstub \(VESK\) [^\n]+\n"
                     r"[^\n]+\n[^\n]+\n"
                     r'This veskstub was configured as "aarch64-unknown-linux-android"\n')
HELP = re.compile(re.escape(USAGE) + r'Report bugs to "[^"\n]+"\.\n')

NO_SUCH_FILE = os.strerror(2)

# (name, arguments, expected stdout, expected stderr, exit code).  An
# expectation is either the exact text or a pattern the whole text matches.
CASES = [
    ("version", ["--version"], VERSION, "", 0),
    ("help", ["--help"], HELP, "", 0),
    ("help after other options", ["--once", "--debug", "--help"], HELP, "", 0),
    ("version wins over a later bad option", ["--version", "--bogus"], VERSION, "", 0),
    ("disable-packet table", ["--disable-packet"], TABLE, "", 0),
    ("disable-packet unknown word", ["--disable-packet=foo", ":0"], "",
     "Don't know how to disable \"foo\".\n\n" + TABLE, 1),
    ("disable-packet unknown word after known ones",
     ["--disable-packet=threads,T,bogus", ":0"], "",
     "Don't know how to disable \"bogus\".\n\n" + TABLE, 1),
    ("no arguments", [], "", USAGE, 1),
    ("COMM without program or mode", [":0"], "", USAGE, 1),
    ("stdio without program or mode", ["-"], "", USAGE, 1),
    ("multi without COMM", ["--multi"], "", USAGE, 1),
    ("attach with pid 0", ["--attach", ":0", "0"], "", USAGE, 1),
    ("attach with trailing letters", ["--attach", ":0", "12abc"], "", USAGE, 1),
    ("attach with a negative pid", ["--attach", ":0", "-5"], "", USAGE, 1),
    ("attach with an empty pid", ["--attach", ":0", ""], "", USAGE, 1),
    ("attach with an argument after the pid", ["--attach", ":0", "123", "x"], "", USAGE, 1),
    ("attach after COMM without pid", [":0", "--attach"], "", USAGE, 1),
    ("attach after COMM with bad hex pid", [":0", "--attach", "0xZ1"], "", USAGE, 1),
    ("wrapper directly followed by --", ["--wrapper", "--", ":0", "prog"], "", USAGE, 1),
    ("wrapper without closing --", ["--wrapper", "env", "A=1", ":0", "prog"], "", USAGE, 1),
    ("wrapper with nothing after it", ["--wrapper"], "", USAGE, 1),
    ("unknown option", ["--bogus", ":0", "prog"], "", "Unknown argument: --bogus\n", 1),
    ("option compared as a whole word", ["--once=1", ":0", "prog"], "",
     "Unknown argument: --once=1\n", 1),
    ("single-dash unknown option", ["-x"], "", "Unknown argument: -x\n", 1),
    ("unknown debug-format word", ["--debug-format=all,,frob", ":0", "prog"], "",
     "Unknown debug-format argument: \"frob\"\n", 1),
    ("unopenable debug file then unknown option",
     ["--debug-file=/nonexistent-dir/log", "--bogus"], "",
     "Cannot open /nonexistent-dir/log for writing. " + NO_SUCH_FILE
     + ". Switching to stderr.\nUnknown argument: --bogus\n", 1),
    ("unwritable record file", ["--record=/nonexistent-dir/session.log", "--multi", ":0"], "",
     "Cannot record to /nonexistent-dir/session.log: " + NO_SUCH_FILE + "\nExiting\n", 1),
    ("selftest without COMM", ["--selftest"],
     "Selftests have been disabled for this build.\n", "", 0),
    ("selftest with a value", ["--selftest=all"],
     "Selftests have been disabled for this build.\n", "", 0),
]


def matches(expected, actual):
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(actual) is not None
    return expected == actual


def show(expected):
    return "/" + expected.pattern + "/" if isinstance(expected, re.Pattern) else repr(expected)


def run_case(name, args, want_out, want_err, want_code):
    proc = subprocess.run(EMULATOR + [VESKSTUB] + args, capture_output=True,
                          timeout=60)
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    problems = []
    if proc.returncode != want_code:
        problems.append("exit code: expected %d, got %d" % (want_code, proc.returncode))
    if not matches(want_out, out):
        problems.append("stdout: expected %s\n    got %r" % (show(want_out), out))
    if not matches(want_err, err):
        problems.append("stderr: expected %s\n    got %r" % (show(want_err), err))
    for problem in problems:
        print("FAIL %s (veskstub %s): %s" % (name, " ".join(args), problem))
    return not problems


def main():
    if not os.path.exists(VESKSTUB):
        print("FAIL: no binary at %s" % VESKSTUB)
        return 1
    failed = [name for name, *rest in CASES if not run_case(name, *rest)]
    print("%d of %d command-line cases passed" % (len(CASES) - len(failed), len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
