#!/usr/bin/env python3
"""Every command in README.md's shell code blocks works as written on a
fresh clone.

Each command's program must be there: a script of the tree tracked with
its run bit (what a clone gets) and free of syntax errors, a build product
in the build tree, or a program on PATH.  Cheap commands (a tool's list or
help) run and must exit 0.  The expensive ones (set-up, builds, the test
command, a VM, fuzzing, benchmarks) are not run; their arguments go
through the tool's own parser where it has a help or dry mode (a help
option after them, argparse, "ctest -N"), and what they name (presets,
tests, fuzz targets, files) must exist.  Brackets for optional parts are
not allowed, since a shell passes them on literally.

Environment (from CTest): VESK_SOURCE_DIR, VESK_BUILD_DIR.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from unittest import mock

SOURCE = Path(os.environ.get("VESK_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD = Path(os.environ.get("VESK_BUILD_DIR") or SOURCE / "build" / "release")
TIMEOUT = 60

# The flags run-tests keeps for itself; the rest go to ctest.
RUN_TESTS_FLAGS = {"--debug", "--release", "--no-sanitize", "--no-fuzz"}
# Programs of the tree that have no help or dry mode: only their presence
# and syntax are checked.
NO_DRY_MODE = {"tools/vm/shell"}


@dataclass
class Command:
    text: str                   # as the README shows it
    argv: list[str]
    env: dict[str, str] = field(default_factory=dict)


def shell_blocks(readme: str) -> list[str]:
    """The bodies of the fenced blocks tagged as shell, or not tagged."""
    blocks, body, language = [], None, ""
    for line in readme.splitlines(keepends=True):
        if line.startswith("```"):
            if body is None:
                body, language = "", line[3:].strip()
            else:
                if language in ("", "sh", "bash", "shell"):
                    blocks.append(body)
                body = None
        elif body is not None:
            body += line
    return blocks


def commands(block: str) -> list[Command]:
    """The commands of one block: continuation lines joined, comments
    dropped, "A && B" split, variables set in the block and $PWD (the
    clone, where the README's commands run) expanded."""
    found, variables = [], {"PWD": str(SOURCE)}
    for line in block.replace("\\\n", " ").splitlines():
        line = re.sub(r"\$(\w+)", lambda m: variables.get(m.group(1), m.group(0)), line)
        words = shlex.split(line, comments=True)
        while words:
            end = words.index("&&") if "&&" in words else len(words)
            part, words = words[:end], words[end + 1:]
            env = {}
            while part and re.match(r"\w+=", part[0]):
                name, _, value = part.pop(0).partition("=")
                env[name] = value
            if part:
                found.append(Command(line.split("#")[0].strip(), part, env))
            else:
                # "Q=..." alone: a variable for the commands below it.
                variables.update(env)
    return found


def tree_path(word: str) -> str | None:
    """WORD as a path relative to the clone, if it lies in it."""
    p = Path(word)
    if p.is_absolute():
        try:
            return str(p.relative_to(SOURCE))
        except ValueError:
            return None
    return word if "/" in word else None


def run(argv, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, timeout=TIMEOUT, cwd=SOURCE,
                          stdin=subprocess.DEVNULL, **kw)


def fuzz_targets() -> list[str]:
    res = run([str(SOURCE / "tools/fuzz"), "--list"])
    assert res.returncode == 0, res
    return res.stdout.decode().split()


def presets(kind: str) -> set[str]:
    with open(SOURCE / "CMakePresets.json") as f:
        return {p["name"] for p in json.load(f)[kind] if not p.get("hidden")}


class _Parsed(Exception):
    pass


def vesk_vm_parse(args: list[str]) -> argparse.Namespace:
    """ARGS through vesk_vm.py's own parser, stopping right after it: its
    main acts on nothing before parsing and on everything after."""
    sys.path.insert(0, str(SOURCE / "tools/vm"))
    import vesk_vm
    real = argparse.ArgumentParser.parse_args

    def parse_only(self, *a, **kw):
        raise _Parsed(real(self, *a, **kw))

    err = io.StringIO()
    with mock.patch.object(argparse.ArgumentParser, "parse_args", parse_only), \
            mock.patch.dict(os.environ, {"VESK_VM_STATE": ""}), contextlib.redirect_stderr(err):
        try:
            vesk_vm.main(args)
        except _Parsed as p:
            return p.args[0]
        except SystemExit as e:
            raise AssertionError(f"vesk_vm.py rejects {args}: {err.getvalue()}") from e
    raise AssertionError(f"vesk_vm.py {args} got past its parser without parsing")


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        readme = (SOURCE / "README.md").read_text()
        cls.commands = [c for b in shell_blocks(readme) for c in commands(b)]
        # Listing tests rewrites Testing/Temporary/LastTest.log of the tree
        # listed, which a test run in the build tree is writing: list a copy
        # of its test files instead.
        cls.scratch = tempfile.TemporaryDirectory()
        cls.test_lists = Path(cls.scratch.name)
        for f in BUILD.rglob("CTestTestfile.cmake"):
            copy = cls.test_lists / f.relative_to(BUILD)
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(f, copy)
        cls.tracked = None
        if (SOURCE / ".git").exists() and shutil.which("git"):
            res = run(["git", "ls-files", "-s"])
            if res.returncode == 0:
                cls.tracked = {line.split("\t", 1)[1]: line.split()[0]
                               for line in res.stdout.decode().splitlines()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    # ---------------------------------------------------------- what exists

    def check_script(self, path: str) -> None:
        """A program of the tree: in a clone, with its run bit, parseable."""
        full = SOURCE / path
        if self.tracked is not None:
            self.assertTrue(path in self.tracked, f"{path} is not in the repository")
            self.assertEqual(self.tracked[path], "100755", f"{path} has no run bit in a clone")
        else:
            self.assertTrue(os.access(full, os.X_OK), f"{path} is not executable")
        first = full.read_text().split("\n", 1)[0]
        if "python" in first:
            compile(full.read_text(), str(full), "exec")
        else:
            res = run(["bash", "-n", str(full)])
            self.assertEqual(res.returncode, 0, f"{path}: {res.stderr.decode()}")

    def check_tracked_file(self, path: str) -> None:
        if self.tracked is not None:
            self.assertTrue(path in self.tracked, f"{path} is not in the repository")
        self.assertTrue((SOURCE / path).is_file(), path)

    def check_build_product(self, path: str) -> None:
        """build/PRESET/...: made by every build of that preset, so looked
        for in this test's build tree; build/fuzz/bin/fuzz-NAME is made by
        tools/fuzz for each target it lists."""
        parts = Path(path).parts
        self.assertIn(parts[1], presets("configurePresets"), f"{path}: no such preset")
        if parts[1] == "fuzz":
            self.assertEqual(parts[2], "bin", path)
            self.assertIn(parts[3].removeprefix("fuzz-"), fuzz_targets(), path)
            return
        built = BUILD.joinpath(*parts[2:])
        self.assertTrue(os.access(built, os.X_OK), f"{path}: no program {built}")

    def check_program(self, word: str) -> str:
        """Checks the program WORD names; returns its path in the tree, or
        WORD for one on PATH."""
        path = tree_path(word)
        if path is None:
            self.assertIsNotNone(shutil.which(word), f"{word} is not installed")
            return word
        if path.startswith("build/"):
            self.check_build_product(path)
        else:
            self.check_script(path)
        return path

    # -------------------------------------------------- each tool's checks

    def ctest_selects(self, args: list[str]) -> None:
        """ctest's selection ARGS pick at least one test of the build tree."""
        res = run(["ctest", "--test-dir", str(self.test_lists), "-N", *args])
        m = re.search(rb"Total Tests: (\d+)", res.stdout)
        self.assertTrue(res.returncode == 0 and m and int(m.group(1)) > 0,
                        f"ctest {args} selects nothing: {res.stdout[-500:]!r}")

    def takes_help_after(self, c: Command) -> None:
        """The tool's parser reads every argument before a final --help,
        which then prints its usage and exits 0; an unknown option fails."""
        res = run([str(SOURCE / c.argv[0]), *c.argv[1:], "--help"])
        self.assertEqual(res.returncode, 0, f"{c.text}: {res.stderr.decode()}")
        self.assertIn(c.argv[0].encode(), res.stdout, "no usage printed")

    def run_tests(self, c: Command) -> None:
        self.takes_help_after(c)
        self.ctest_selects([a for a in c.argv[1:] if a not in RUN_TESTS_FLAGS])

    def fuzz(self, c: Command) -> None:
        args = c.argv[1:]
        if "--list" in args or "--help" in args:
            res = run([str(SOURCE / c.argv[0]), *args])
            self.assertEqual(res.returncode, 0, f"{c.text}: {res.stderr.decode()}")
            self.assertTrue(res.stdout.strip(), c.text)
            return
        self.takes_help_after(c)
        targets, i = [], 0
        while i < len(args):
            if args[i] in ("--time", "--runs"):
                i += 1
            elif not args[i].startswith("-"):
                targets.append(args[i])
            i += 1
        for t in targets:
            self.assertIn(t, fuzz_targets(), f"{c.text}: no fuzz target {t}")

    def vesk_vm(self, c: Command) -> None:
        ns = vesk_vm_parse(c.argv[1:])
        argv = [a for a in getattr(ns, "argv", []) if a != "--"][:1]
        if argv and tree_path(argv[0]):
            self.check_program(argv[0])

    def ctest(self, c: Command) -> None:
        args = list(c.argv[1:])
        if "--preset" in args:
            i = args.index("--preset")
            self.assertIn(args[i + 1], presets("testPresets"), c.text)
            del args[i:i + 2]
        self.ctest_selects([a for a in args if not a.startswith("-j")])

    def cmake(self, c: Command) -> None:
        args = c.argv[1:]
        kind = "buildPresets" if "--build" in args else "configurePresets"
        self.assertIn("--preset", args, c.text)
        self.assertIn(args[args.index("--preset") + 1], presets(kind), c.text)

    def lldb(self, c: Command) -> None:
        """The README's environment finds LLDB's Python module (LLDB 14
        looks in the wrong folder); the connection itself needs a server."""
        options = [a for a in c.argv[1:] if a.startswith("--")]
        # LLDB's embedded Python follows the first python3 on PATH; a pyenv
        # interpreter that runs this test puts itself there, which a user's
        # shell on the Debian machine does not.
        path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep)
                               if ".pyenv" not in p)
        res = run([c.argv[0], *options, "-b", "-o", "script import lldb; print(lldb.__file__)"],
                  env={**os.environ, "PATH": path, **c.env})
        self.assertEqual(res.returncode, 0, f"{c.text}: {res.stdout!r} {res.stderr!r}")
        where = c.env.get("PYTHONPATH", "")
        self.assertIn(f"{where}/lldb/__init__.py".encode(), res.stdout, res.stdout)

    def qemu_user(self, c: Command) -> None:
        args = c.argv[1:]
        self.assertEqual(args[:1], ["-L"], c.text)
        self.assertTrue(Path(args[1]).is_dir(), f"{c.text}: no {args[1]}")
        self.check_program(args[2])

    def fuzz_input(self, c: Command) -> None:
        for a in c.argv[1:]:
            self.check_tracked_file(a)

    def no_dry_mode(self, c: Command) -> None:
        pass

    def checks_for(self, c: Command, program: str):
        table = {
            "tools/run-server": self.takes_help_after,
            "tools/run-tests": self.run_tests,
            "tools/fuzz": self.fuzz,
            "tools/vm/vesk_vm.py": self.vesk_vm,
            "ctest": self.ctest,
            "cmake": self.cmake,
            "lldb": self.lldb,
            "qemu-aarch64-static": self.qemu_user,
        }
        if program in table:
            return table[program]
        if program in NO_DRY_MODE:
            return self.no_dry_mode
        if program.startswith("build/fuzz/bin/fuzz-"):
            return self.fuzz_input
        if program.startswith("build/"):
            return self.no_dry_mode     # a benchmark: presence is all
        return None

    # ------------------------------------------------------------- the test

    def test_every_command(self):
        self.assertGreater(len(self.commands), 0, "no shell code blocks found in README.md")
        for c in self.commands:
            with self.subTest(c.text):
                bracketed = [a for a in c.argv if a.startswith("[")]
                self.assertEqual(bracketed, [], "optional parts in brackets are not runnable")
                program = self.check_program(c.argv[0])
                check = self.checks_for(c, program)
                self.assertIsNotNone(check, f"no check for {program}: add one to this test")
                check(c)


if __name__ == "__main__":
    unittest.main(verbosity=2)
