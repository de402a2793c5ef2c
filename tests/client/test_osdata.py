#!/usr/bin/env python3
"""The operating-system tables through real "qXfer:osdata" windows of the
real veskstub in the guest: every table is well-formed XML of the right
type with its columns in order, and the rows of a program the test starts
(named with XML's special characters, holding a file whose path has
quotes, two threads, a child in its process group, sockets and System V
IPC objects) match what the guest's /proc shows.  An unknown table is
empty, the empty name lists the types, and a table read in small pieces is
the same document as one read whole.
"""

from __future__ import annotations

import contextlib
import os
import re
import unittest
import xml.etree.ElementTree as ET

from vesk_binary import unescape_binary
from vesk_client import Vm, guest_threads, program, staged, stub_server

TIMEOUT = 120

# Type string and columns of every table, in order.
TABLES = {
    "types": ("types", ["Type", "Description", "Title"]),
    "files": ("files", ["pid", "command", "file descriptor", "name"]),
    "modules": ("modules", ["name", "size", "num uses", "dependencies", "status",
                            "address"]),
    "msg": ("message queues",
            ["key", "msqid", "permissions", "num used bytes", "num messages",
             "last msgsnd() command", "last msgrcv() command", "user", "group",
             "creator user", "creator group", "last msgsnd() time", "last msgrcv() time",
             "last msgctl() time"]),
    "processes": ("processes", ["pid", "user", "command", "cores"]),
    "procgroups": ("process groups", ["pgid", "leader command", "pid", "command line"]),
    "semaphores": ("semaphores",
                   ["key", "semid", "permissions", "num semaphores", "user", "group",
                    "creator user", "creator group", "last semop() time",
                    "last semctl() time"]),
    "shm": ("shared memory",
            ["key", "shmid", "permissions", "size", "creator command", "last op. command",
             "num attached", "user", "group", "creator user", "creator group",
             "last shmat() time", "last shmdt() time", "last shmctl() time"]),
    "sockets": ("I sockets", ["local address", "local port", "remote address",
                              "remote port", "state", "user", "family", "protocol"]),
    "threads": ("threads", ["pid", "command", "tid", "core"]),
}
# The list of types, in its order.
TYPE_NAMES = ["cpus", "files", "modules", "msg", "processes", "procgroups", "semaphores",
              "shm", "sockets", "threads"]
# A program name with XML's special characters (a command name holds at
# most 15), and a file path with both quotes.
ODD_NAME = "a<b&c'\"q>"
ODD_FILE = "it's \"quoted\" & <odd>"


def read_object(c, annex: bytes, piece: int) -> bytes:
    """The whole osdata object annex, read in windows of piece bytes."""
    data = b""
    while True:
        reply = c.request(b"qXfer:osdata:read:%s:%x,%x" % (annex, len(data), piece),
                          timeout=TIMEOUT)
        if reply[:1] not in (b"m", b"l"):
            raise AssertionError(f"qXfer:osdata:read:{annex!r} answered {reply[:80]!r}")
        data += unescape_binary(reply[1:])
        if reply[:1] == b"l":
            return data


def rows(doc: bytes, name: str) -> list[dict[str, str]]:
    """The rows of a table document, after checking its form."""
    root = ET.fromstring(doc)
    type_string, columns = TABLES[name]
    assert root.tag == "osdata" and root.get("type") == type_string, doc[:200]
    result = []
    for item in root.findall("item"):
        names = [col.get("name") for col in item.findall("column")]
        assert names == columns, f"{name}: columns {names}"
        result.append({col.get("name"): col.text or "" for col in item.findall("column")})
    return result


def comm_of(stat: str) -> str:
    return stat[stat.index("(") + 1:stat.rindex(")")]


class OsdataTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vm = Vm.load()
        cls.stack = contextlib.ExitStack()
        inferior = staged(cls.vm, program("vesk-inferior"))
        folder = os.path.dirname(inferior)
        cls.odd_program = f"{folder}/{ODD_NAME}"
        cls.odd_file = f"{folder}/{ODD_FILE}"
        cls.vm.run(["sh", "-c", 'cp "$1" "$2" && : > "$3"', "sh", inferior,
                    cls.odd_program, cls.odd_file], timeout=60)
        # The program holds the odd file open as descriptor 7, makes its IPC
        # objects and threads, then forks a child into its process group
        # that sleeps (the parent waits for it).
        cls.prog = cls.stack.enter_context(cls.vm.spawn(
            ["sh", "-c", 'exec 7<"$1"; shift; exec "$@"', "sh", cls.odd_file,
             cls.odd_program, "ipc", "threads", "2", "fork", "sleep", "600000", "end"]))
        cls.prog.wait_for_output(b": sleep 600000\n", TIMEOUT)
        out = bytes(cls.prog.stdout).decode()
        ipc = re.search(r"ipc (\d+) (\d+) (\d+) (\d+) (\d+)", out)
        child = re.findall(r"vesk-inferior (\d+): sleep", out)
        assert ipc and child, out
        cls.tcp_port, cls.udp_port, cls.shmid, cls.semid, cls.msqid = map(int, ipc.groups())
        cls.pid = cls.prog.pid
        cls.child = int(child[-1])
        cls.srv = cls.stack.enter_context(stub_server(cls.vm, ["--multi", ":0"]))
        cls.client = cls.stack.enter_context(cls.srv.connect(timeout=TIMEOUT))
        cls.client.start_noack()
        features = cls.client.request(b"qSupported:multiprocess+")
        if b"qXfer:osdata:read+" not in features.split(b";"):
            cls.stack.close()
            raise AssertionError(f"qXfer:osdata is not offered: {features!r}")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def guest(self, *argv: str) -> str:
        return self.vm.run(list(argv), timeout=60).stdout.decode(errors="replace")

    def table(self, name: str, piece: int = 0x3f0) -> list[dict[str, str]]:
        return rows(read_object(self.client, name.encode(), piece), name)

    def user_name(self, uid: int) -> str:
        """The name the guest's password file gives uid ("" without one)."""
        for line in self.guest("sh", "-c", "cat /etc/passwd 2>/dev/null").splitlines():
            f = line.split(":")
            if len(f) > 2 and f[2] == str(uid):
                return f[0][:31]
        return ""

    def test_every_table_is_well_formed(self):
        for name in TABLES:
            with self.subTest(table=name):
                self.table(name)
        # The columns of "cpus" are the names /proc/cpuinfo uses.
        doc = read_object(self.client, b"cpus", 0x3f0)
        root = ET.fromstring(doc)
        self.assertEqual(root.get("type"), "cpus")
        processors = [line for line in self.guest("cat", "/proc/cpuinfo").splitlines()
                      if line.split(":")[0].strip() == "processor"]
        self.assertEqual(len(root.findall("item")), len(processors))
        for item in root.findall("item"):
            self.assertEqual(item.find("column").get("name"), "processor")

    def test_types_unknown_and_pieces(self):
        types = read_object(self.client, b"", 0x3f0)
        self.assertEqual(types, read_object(self.client, b"types", 0x3f0))
        self.assertEqual([r["Type"] for r in rows(types, "types")], TYPE_NAMES)
        for piece in (1, 100):
            self.assertEqual(read_object(self.client, b"types", piece), types, piece)
            self.assertEqual(read_object(self.client, b"cpus", piece),
                             read_object(self.client, b"cpus", 0x3f0), piece)
        for annex in (b"nosuch", b"Processes", b"type"):
            self.assertEqual(self.client.request(b"qXfer:osdata:read:%s:0,100" % annex), b"l",
                             annex)
        self.assertEqual(self.client.request(b"qXfer:osdata:read::0,100")[:1], b"m")

    def test_processes_match_proc(self):
        table = {int(r["pid"]): r for r in self.table("processes")}
        for pid in (1, self.pid, self.child):
            with self.subTest(pid=pid):
                self.assertIn(pid, table)
                cmdline = self.vm.run(["cat", f"/proc/{pid}/cmdline"], timeout=60).stdout
                expected = (cmdline.replace(b"\0", b" ").decode(errors="replace") if cmdline
                            else "[" + comm_of(self.guest("cat", f"/proc/{pid}/stat")) + "]")
                self.assertEqual(table[pid]["command"], expected)
                owner = int(self.guest("stat", "-c", "%u", f"/proc/{pid}").strip())
                self.assertEqual(table[pid]["user"], self.user_name(owner))
                cores = table[pid]["cores"]
                self.assertRegex(cores, r"^(\d+(,\d+)*)?$")
        self.assertIn(self.odd_program, table[self.pid]["command"])
        # Kernel threads show their command in brackets.
        self.assertTrue(any(re.fullmatch(r"\[.+\]", r["command"]) for r in table.values()))

    def test_threads_match_proc(self):
        mine = [r for r in self.table("threads") if int(r["pid"]) == self.pid]
        self.assertEqual(sorted(int(r["tid"]) for r in mine),
                         sorted(t.tid for t in guest_threads(self.vm, self.pid)))
        self.assertEqual(len(mine), 3)
        comm = comm_of(self.guest("cat", f"/proc/{self.pid}/stat"))
        self.assertEqual({r["command"] for r in mine}, {comm})
        self.assertTrue(ODD_NAME.startswith(comm), comm)
        nprocs = sum(1 for line in self.guest("cat", "/proc/cpuinfo").splitlines()
                     if line.split(":")[0].strip() == "processor")
        for r in mine:
            self.assertIn(int(r["core"]), range(-1, nprocs))

    def test_process_group_lists_leader_first(self):
        groups = self.table("procgroups")
        mine = [r for r in groups if int(r["pgid"]) == self.pid]
        self.assertEqual([int(r["pid"]) for r in mine], [self.pid, self.child])
        self.assertEqual({r["leader command"] for r in mine},
                         {comm_of(self.guest("cat", f"/proc/{self.pid}/stat"))})
        for leader_first in _groups_in_order(groups):
            self.assertTrue(leader_first)

    def test_files_match_proc(self):
        mine = {r["file descriptor"]: r["name"] for r in self.table("files")
                if int(r["pid"]) == self.pid}
        fds = self.guest("ls", f"/proc/{self.pid}/fd").split()
        self.assertEqual(sorted(mine), sorted(fds))
        self.assertEqual(mine["7"], self.odd_file)
        for fd, name in mine.items():
            self.assertEqual(name, self.guest("readlink", f"/proc/{self.pid}/fd/{fd}").strip())

    def test_sockets_list_the_programs_ports(self):
        table = self.table("sockets")
        found = {(r["local address"], int(r["local port"]), r["state"], r["family"],
                  r["protocol"]) for r in table}
        self.assertIn(("127.0.0.1", self.tcp_port, "LISTEN", "INET", "STREAM"), found)
        self.assertIn(("127.0.0.1", self.udp_port, "CLOSE", "INET", "DGRAM"), found)

    def sysvipc(self, name: str, id_column: int, ident: int) -> list[str]:
        for line in self.guest("cat", f"/proc/sysvipc/{name}").splitlines()[1:]:
            f = line.split()
            if int(f[id_column]) == ident:
                return f
        raise AssertionError(f"{ident} is not in /proc/sysvipc/{name}")

    def test_ipc_objects_match_proc(self):
        comm = comm_of(self.guest("cat", f"/proc/{self.pid}/stat"))
        cases = [
            # table, id column, our id, /proc/sysvipc file, {column: field index}
            ("shm", "shmid", self.shmid, "shm",
             {"key": 0, "permissions": 2, "size": 3, "num attached": 6}),
            ("semaphores", "semid", self.semid, "sem", {"key": 0, "permissions": 2,
                                                        "num semaphores": 3}),
            ("msg", "msqid", self.msqid, "msg", {"key": 0, "permissions": 2,
                                                 "num used bytes": 3, "num messages": 4}),
        ]
        for table, id_col, ident, proc_name, columns in cases:
            with self.subTest(table=table):
                mine = [r for r in self.table(table) if int(r[id_col]) == ident]
                self.assertEqual(len(mine), 1)
                fields = self.sysvipc(proc_name, 1, ident)
                for col, index in columns.items():
                    want = fields[index]
                    if col == "permissions":
                        want = "%o" % int(want, 8)
                    self.assertEqual(mine[0][col], want, col)
                uid = int(fields[{"shm": 7, "sem": 4, "msg": 7}[proc_name]])
                self.assertEqual(mine[0]["user"], self.user_name(uid))
        shm = [r for r in self.table("shm") if int(r["shmid"]) == self.shmid][0]
        self.assertEqual(shm["creator command"], comm)
        self.assertEqual(shm["size"], "4096")
        msg = [r for r in self.table("msg") if int(r["msqid"]) == self.msqid][0]
        self.assertEqual(msg["last msgsnd() command"], comm)
        self.assertEqual((msg["num used bytes"], msg["num messages"]), ("5", "1"))
        self.assertNotEqual(msg["last msgsnd() time"], "")


def _groups_in_order(groups: list[dict[str, str]]):
    """For each group of the table, whether its leader (if listed) comes
    first and the groups and members are in increasing order."""
    seen: dict[int, list[int]] = {}
    order = []
    for r in groups:
        pgid = int(r["pgid"])
        if pgid not in seen:
            order.append(pgid)
        seen.setdefault(pgid, []).append(int(r["pid"]))
    yield order == sorted(order)
    for pgid, pids in seen.items():
        rest = [p for p in pids if p != pgid]
        yield (pgid not in pids or pids[0] == pgid) and rest == sorted(rest)


if __name__ == "__main__":
    unittest.main()
