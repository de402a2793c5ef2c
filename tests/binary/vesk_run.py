#!/usr/bin/env python3
"""Runs one host-side test script the way CTest runs them (the helpers in
tests/CMakeLists.txt):

    vesk_run.py SCRIPT [ARGS...]

The script runs as __main__, as it would by itself, except that its
unittest.main names every case (verbosity 2), prints one line

    vesk-skip: CASE: REASON

per skipped case, and exits with SKIPPED when cases skipped and none failed.
A Python skip otherwise exits 0, which CTest would count as a pass; with
SKIP_RETURN_CODE set to SKIPPED it shows the test as skipped, and the test
command's summary (tools/skip-summary) lists the lines.  A script with a
main of its own runs unchanged and reports through its exit status.
"""

from __future__ import annotations

import os
import runpy
import sys
import unittest

SKIPPED = 77     # Automake's "skipped", also what the target lane's programs exit with


def skip_lines(result: unittest.TestResult) -> list[str]:
    """One "vesk-skip: CASE: REASON" line per skipped case, on one line each."""
    lines = []
    for test, reason in result.skipped:
        case = test.id().removeprefix("__main__.")
        lines.append(f"vesk-skip: {case}: {' '.join(str(reason).split())}")
    return lines


def exit_status(result: unittest.TestResult) -> int:
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


def unittest_main(module="__main__", **kwargs):
    """Stands in for unittest.main in the script that vesk_run runs."""
    kwargs["verbosity"] = max(kwargs.get("verbosity", 1), 2)
    kwargs["exit"] = False
    program = unittest.TestProgram(module=module, **kwargs)
    sys.stdout.flush()
    for line in skip_lines(program.result):
        print(line, flush=True)
    sys.exit(exit_status(program.result))


def main(argv: list[str]) -> None:
    if len(argv) < 2:
        sys.exit(f"usage: {argv[0]} SCRIPT [ARGS...]")
    script = os.path.abspath(argv[1])
    sys.argv = [script, *argv[2:]]
    # As when Python runs the script itself: its folder comes first.
    sys.path[0] = os.path.dirname(script)
    unittest.main = unittest_main
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main(sys.argv)
