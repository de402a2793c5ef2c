#!/usr/bin/env python3
"""The layer check on small trees: a wrong-way include is named with its
file and line, allowed ones pass, the agent build of a server module is
held to the agent's own rule, and hook singletons and externs defined in an
upper layer are named too."""

import os
import runpy
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "check-layers")
# The checker is a script without a .py suffix: load its functions by path.
check_layers = types.SimpleNamespace(**runpy.run_path(SCRIPT, run_name="check_layers"))


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward include passes",
             {"veskstub/packets/a.cc": '#include "veskstub/model/target.h"\n'},
             []),
            ("transport reaching the target",
             {"veskstub/protocol/r.cc":
              '#include <cstdio>\n\n#include "veskstub/model/target.h"\n'},
             ["veskstub/protocol/r.cc:3: veskstub/protocol may not include"
              " veskstub/model (veskstub/model/target.h)"]),
            ("model reaching the front end",
             {"veskstub/model/t.cc": '// x\n#include "veskstub/server.h"\n'},
             ["veskstub/model/t.cc:2: veskstub/model may not include"
              " veskstub (veskstub/server.h)"]),
            ("native helpers reaching the server",
             {"nat/p.h": '#include "veskstub/common/settings.h"\n'},
             ["nat/p.h:1: nat may not include veskstub/common"
              " (veskstub/common/settings.h)"]),
            ("support library reaching nat",
             {"vesklib/x.cc": '#include "nat/eintr.h"\n'},
             ["vesklib/x.cc:1: vesklib may not include nat (nat/eintr.h)"]),
            ("unknown folder",
             {"veskstub/misc/m.cc": "\n"},
             ["veskstub/misc/m.cc: folder veskstub/misc has no row in the"
              " layer table"]),
            ("server-only include hidden from the agent build",
             {"veskstub/tracing/ax.cc":
              '#ifndef IN_PROCESS_AGENT\n#include "veskstub/common/debug.h"\n'
              '#endif\n#include "veskstub/tracing/ax.h"\n'},
             []),
            ("server include seen by the agent build",
             {"veskstub/tracing/ax.cc":
              '#ifdef IN_PROCESS_AGENT\n#else\n#endif\n'
              '#include "veskstub/common/debug.h"\n'},
             ["veskstub/tracing/ax.cc:4: the agent build of"
              " veskstub/tracing/ax.cc includes veskstub/common/debug.h"
              " (veskstub/common/debug.h)"]),
            ("hook singleton and its accessor",
             {"veskstub/model/t.h":
              'struct memory_shadow_hooks\n{\n};\n'
              'memory_shadow_hooks &the_memory_shadow_hooks ();\n'},
             ["veskstub/model/t.h:1: hook singleton memory_shadow_hooks"
              " (hand an interface down at construction)",
              "veskstub/model/t.h:4: hook singleton accessor"
              " the_memory_shadow_hooks returning memory_shadow_hooks"]),
            ("extern defined in an upper layer",
             {"veskstub/linux/l.h":
              'class linux_process_target;\n'
              'extern linux_process_target *the_linux_target;\n',
              "veskstub/aarch64/a.cc":
              'linux_process_target *the_linux_target = &the_aarch64;\n'},
             ["veskstub/linux/l.h:2: veskstub/linux declares"
              " the_linux_target, defined in veskstub/aarch64 above it"
              " (veskstub/aarch64/a.cc)"]),
            ("extern defined in the same layer passes",
             {"veskstub/model/t.h": 'extern process_stratum_target *the_target;\n',
              "veskstub/model/t.cc": 'process_stratum_target *the_target;\n'},
             []),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(check_layers.check_tree(tree(files)), expected)

    def test_exit_status(self):
        bad = tree({"veskstub/model/t.cc": '#include "veskstub/server.h"\n'})
        good = tree({"veskstub/server.cc": '#include "veskstub/model/t.h"\n'})
        with open(os.devnull, "w") as devnull:
            saved, sys.stderr = sys.stderr, devnull
            try:
                self.assertEqual(check_layers.main(["x", bad]), 1)
                self.assertEqual(check_layers.main(["x", good]), 0)
            finally:
                sys.stderr = saved


if __name__ == "__main__":
    unittest.main()
