#!/usr/bin/env python3
"""The build produces every deliverable, each as the kind of AArch64 file it
must be: the two programs, the shared support library, and one relocatable
object per shipped module.  Also checks that the programs start under
emulation with the runtime they will find on the device (no missing library).
"""

import os
import unittest
from pathlib import Path

from vesk_binary import (EM_AARCH64, ET_DYN, ET_EXEC, ET_REL, LIB_DIR, MIMIC, STUB, elf_info,
                         run_aarch64)

RELOCATABLES = [
    # in-process agent
    "tracepoint-agent", "ax-agent", "tdesc-agent", "regcache-agent", "utils-agent", "alloc-agent",
    # support library modules
    "string-vectors", "common-utils", "format-pieces", "protocol-encoding", "print-utils",
    "agent-channel", "operator-new", "run-time-clock", "scoped-mmap", "signal-state",
    "final-cleanups", "dynamic-loading", "error-reporters", "safe-strerror",
    "safe-strerror-inline", "regcache-common", "job-control",
]

# The shared library may need the C library and the loader, nothing else.
C_RUNTIME = {"libc.so.6", "ld-linux-aarch64.so.1", "libdl.so.2", "libpthread.so.0"}
LOADER = "/lib/ld-linux-aarch64.so.1"


class Deliverables(unittest.TestCase):
    def assert_aarch64(self, path, info):
        self.assertEqual((info.elf_class, info.data), (2, 1), f"{path}: not 64-bit little-endian")
        self.assertEqual(info.machine, EM_AARCH64, f"{path}: machine {info.machine}, not AArch64")

    def test_programs(self):
        for name, path in (("veskstub", STUB), ("veskmimic", MIMIC)):
            with self.subTest(name):
                self.assertTrue(os.path.isfile(path), f"{name} not built at {path!r}")
                info = elf_info(path)
                self.assert_aarch64(path, info)
                self.assertIn(info.type, (ET_EXEC, ET_DYN))
                self.assertEqual(info.interpreter, LOADER, f"{name} is not a dynamic program")
                res = run_aarch64(path, ["--version"], timeout=60)
                self.assertNotIn(b"error while loading shared libraries", res.stderr)
                self.assertLess(res.returncode, 126, f"{name} failed to start: {res.stderr!r}")

    def test_shared_library(self):
        path = Path(LIB_DIR) / "libvesklib.so"
        self.assertTrue(path.is_file(), f"{path} not built")
        info = elf_info(path)
        self.assert_aarch64(path, info)
        self.assertEqual(info.type, ET_DYN)
        self.assertIsNone(info.interpreter, "the library is a program")
        extra = set(info.needed) - C_RUNTIME
        self.assertFalse(extra, f"vesklib needs more than the C library: {sorted(extra)}")

    def test_relocatable_objects(self):
        for name in RELOCATABLES:
            with self.subTest(name):
                path = Path(LIB_DIR) / f"{name}.o"
                self.assertTrue(path.is_file(), f"{path} not built")
                info = elf_info(path)
                self.assert_aarch64(path, info)
                self.assertEqual(info.type, ET_REL, f"{path} is not a relocatable object")

    def test_no_unlisted_objects(self):
        # An object that is not in the list is a misnamed or stray deliverable.
        built = {p.stem for p in Path(LIB_DIR).glob("*.o")}
        self.assertEqual(built - set(RELOCATABLES), set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
