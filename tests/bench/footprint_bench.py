#!/usr/bin/env python3
"""The server's footprint: stripped size of the dynamic and the static
build, resident memory while idle with a debugger connected to a one-thread
program, and the resident memory each further thread costs with 500 threads
of one program under the server.  A benchmark, not a test: run it by hand
from a release build (it boots its own VM):

    python3 tests/bench/footprint_bench.py [BUILD_DIR]

Each figure is printed with its aim and, for memory, as a ratio to a
baseline measured in the same run: the resident memory of the guest's
busybox "sleep", the smallest process the guest has.
"""

from __future__ import annotations

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE / "tests/binary"), str(SOURCE / "tests/client"),
                str(SOURCE / "tools/vm")]

THREADS = 500
KIB = 1024


def stripped_size(path: Path) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        copy = Path(tmp) / path.name
        shutil.copy(path, copy)
        subprocess.run(["aarch64-linux-gnu-strip", str(copy)], check=True)
        return copy.stat().st_size


def rss_kib(vm, pid: int) -> int:
    status = vm.run(["cat", f"/proc/{pid}/status"], timeout=30).stdout.decode()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))


def baseline_kib(vm) -> int:
    with vm.spawn(["sleep", "30"]) as proc:
        time.sleep(1)
        return rss_kib(vm, proc.pid)


def server_rss(vm, inferior: str, script: list[str], ready: bytes, stub: str) -> int:
    from vesk_client import stub_server
    with stub_server(vm, [":0", inferior, *script], stub=stub) as srv, \
            srv.connect(timeout=300) as c:
        c.request(b"qSupported:multiprocess+;swbreak+;xmlRegisters=aarch64")
        c.request(b"?")
        c.request(b"qXfer:features:read:target.xml:0,fff")
        c.send(b"c")
        srv.wait_output(ready, timeout=300)
        c.interrupt()
        c.wait_stop(timeout=300)
        c.request(b"qfThreadInfo")
        c.request(b"g")
        time.sleep(1)
        rss = rss_kib(vm, srv.pid)
        c.send(b"k")
        return rss


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build/release").resolve()
    stub, static = build / "bin/veskstub", build / "bench/veskstub-static"
    inferior = build / "tests/programs/vesk-inferior"
    dynamic_size, static_size = stripped_size(stub), stripped_size(static)
    print(f"stripped dynamic build: {dynamic_size / KIB:.0f} KiB")
    print(f"stripped static build:  {static_size / KIB:.0f} KiB (aim: at most 2048 KiB; "
          f"{static_size / (2048 * KIB):.2f} of the aim)")

    state = build / "vm/footprint.json"
    vm_py = SOURCE / "tools/vm/vesk_vm.py"
    subprocess.run([sys.executable, str(vm_py), "boot", "--state", str(state),
                    "--build-dir", str(build)], check=True)
    # Registered before the staged copy registers its own clean-up, so that
    # the VM stops after it (exit handlers run last-registered first).
    atexit.register(subprocess.run, [sys.executable, str(vm_py), "stop", "--state", str(state)],
                    check=False)
    from vesk_vm import Vm
    from vesk_client import staged
    vm = Vm.load(state)
    guest_inferior = staged(vm, str(inferior))
    base = baseline_kib(vm)
    one = server_rss(vm, guest_inferior, ["print", "ready", "spin"], rb": print ready\n",
                     str(stub))
    many = server_rss(vm, guest_inferior, ["threads", str(THREADS - 1), "print", "ready",
                                           "spin"], rb": print ready\n", str(stub))
    per_thread = (many - one) * KIB / (THREADS - 1)
    print(f"baseline (busybox sleep): {base} KiB resident")
    print(f"idle, one-thread program: {one} KiB resident (aim: at most 6144 KiB; "
          f"{one / base:.1f} x baseline)")
    print(f"{THREADS} threads: {many} KiB resident; {per_thread / KIB:.2f} KiB per "
          f"thread (aim: at most 4 KiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
