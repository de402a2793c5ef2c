#!/usr/bin/env python3
"""The test command's skip summary on small CTest outputs: each skipped case
is named with its reason, whichever runner printed it, and a skip of a VM
lane fails the run unless the allow-list names its test and case."""

import json
import os
import runpy
import tempfile
import types
import unittest
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "skip-summary")
summary = types.SimpleNamespace(**runpy.run_path(SCRIPT, run_name="skip_summary"))

PYTHON_OUTPUT = """test_a (__main__.A.test_a) ... skipped 'no foo'
OK (skipped=2)
vesk-skip: A.test_a: no foo
vesk-skip: A.test_b [sub]: the guest's CPU has no sve
"""
GTEST_OUTPUT = """[ RUN      ] Regs.Sve
/src/tests/target/regs.cc:90: Skipped
no SVE

[  SKIPPED ] Regs.Sve (0 ms)
[ RUN      ] Regs.Other
[       OK ] Regs.Other (1 ms)
[  PASSED  ] 1 test.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Regs.Sve
"""


def junit(*cases):
    """cases: (name, status, output); notrun ones carry CTest's message."""
    body = "".join(
        f'<testcase name="{name}" classname="{name}" status="{status}">'
        + ('<skipped message="SKIP_RETURN_CODE=77"/>' if status == "notrun" else "")
        + f"<system-out>{escape(output)}</system-out></testcase>"
        for name, status, output in cases)
    return f'<?xml version="1.0"?><testsuite name="x">{body}</testsuite>'


def tests_json(**labels):
    return json.dumps({"tests": [
        {"name": name, "properties": [{"name": "LABELS", "value": value}]}
        for name, value in labels.items()]})


LABELS = tests_json(**{"client-x": ["client"], "regs-test": ["target"], "framing": ["binary"],
                       "passing": ["client"], "failing": ["target"], "plain": ["target"]})


def run(cases, allowed=""):
    found = summary.skips(junit(*cases), summary.labels_of(LABELS),
                          summary.parse_allowed(allowed))
    return found, summary.refused(found)


class SkipSummary(unittest.TestCase):
    def test_cases(self):
        python = ("client-x", "notrun", PYTHON_OUTPUT)
        gtest = ("regs-test", "notrun", GTEST_OUTPUT)
        cases = [
            # (name, ctest cases, allow-list, [(test, case, reason, allowed?)], refused count)
            ("python cases of a VM lane, not allowed", [python], "",
             [("client-x", "A.test_a", "no foo", False),
              ("client-x", "A.test_b [sub]", "the guest's CPU has no sve", False)], 2),
            ("one case allowed by name", [python],
             "client-x A.test_a the machine lacks foo\n",
             [("client-x", "A.test_a", "no foo", True),
              ("client-x", "A.test_b [sub]", "the guest's CPU has no sve", False)], 1),
            ("a pattern allows both", [python], "# comment\n\nclient-x A.* why  # note\n",
             [("client-x", "A.test_a", "no foo", True),
              ("client-x", "A.test_b [sub]", "the guest's CPU has no sve", True)], 0),
            ("an entry for another test allows nothing", [python], "regs-test A.* why\n",
             [("client-x", "A.test_a", "no foo", False),
              ("client-x", "A.test_b [sub]", "the guest's CPU has no sve", False)], 2),
            ("GoogleTest's own messages", [gtest], "",
             [("regs-test", "Regs.Sve", "no SVE", False)], 1),
            ("a host lane is reported, never refused",
             [("framing", "notrun", PYTHON_OUTPUT)], "",
             [("framing", "A.test_a", "no foo", False),
              ("framing", "A.test_b [sub]", "the guest's CPU has no sve", False)], 0),
            ("no reason printed: CTest's, for the whole test",
             [("plain", "notrun", "nothing said\n")], "",
             [("plain", "*", "SKIP_RETURN_CODE=77", False)], 1),
            ("passed and failed tests are no skips",
             [("passing", "run", PYTHON_OUTPUT), ("failing", "fail", GTEST_OUTPUT)], "",
             [], 0),
        ]
        for name, ctest_cases, allowed, want, refused in cases:
            with self.subTest(name):
                found, bad = run(ctest_cases, allowed)
                self.assertEqual([(s.test, s.case, s.reason, s.allowed is not None)
                                  for s in found], want)
                self.assertEqual(len(bad), refused)

    def test_report_names_test_lane_case_and_verdict(self):
        found, _ = run([("client-x", "notrun", PYTHON_OUTPUT)],
                       "client-x A.test_a the machine lacks foo\n")
        self.assertEqual(summary.report(found), [
            "skipped: client-x (client) A.test_a: no foo [allowed: the machine lacks foo]",
            "skipped: client-x (client) A.test_b [sub]: the guest's CPU has no sve "
            "[NOT ALLOWED in the VM lanes]",
            "1 test(s) skipped, 2 case(s); 1 not allowed in the VM lanes"])

    def test_malformed_allow_list_line_is_refused(self):
        with self.assertRaisesRegex(ValueError, "line 2"):
            summary.parse_allowed("client-x A.* why\nclient-x A.test_a\n")

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = {}
            for what, text in (("junit", junit(("client-x", "notrun", PYTHON_OUTPUT))),
                               ("json", LABELS), ("none", ""),
                               ("all", "client-x * the machine lacks both\n")):
                paths[what] = os.path.join(tmp, what)
                with open(paths[what], "w", encoding="utf-8") as f:
                    f.write(text)
            for allowed, status in (("none", 1), ("all", 0)):
                with self.subTest(allowed):
                    argv = ["skip-summary", paths["junit"], paths["json"], paths[allowed]]
                    self.assertEqual(summary.main(argv), status)


if __name__ == "__main__":
    unittest.main()
