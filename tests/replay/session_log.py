"""Writes and reads remote-protocol exchanges in veskmimic's log format.

Each chunk the debugger sent becomes a "w" record and each chunk it received
an "r" record, in arrival order, with backslash, newline, carriage return and
non-printable bytes escaped.
"""

from rsp_relay import CLIENT  # tests/client, on PYTHONPATH


def escape(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x0A:
            out.append("\\n")
        elif b == 0x0D:
            out.append("\\r")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def write_log(exchange, path):
    """EXCHANGE is a relay's log: (direction, bytes) in arrival order."""
    with open(path, "w") as log:
        for direction, data in exchange:
            log.write("%s %s\n" % ("w" if direction == CLIENT else "r", escape(data)))


ESCAPES = {ord("b"): 0x08, ord("f"): 0x0C, ord("n"): 0x0A, ord("r"): 0x0D,
           ord("t"): 0x09, ord("v"): 0x0B}


def unescape(text: bytes) -> bytes:
    """The bytes of one record line (without its direction and blank)."""
    out = bytearray()
    i = 0
    while i < len(text):
        b = text[i]
        if b == 0x5C and i + 1 < len(text):
            e = text[i + 1]
            if e == ord("x"):
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(ESCAPES.get(e, e))
            i += 2
            continue
        out.append(b)
        i += 1
    return bytes(out)


def read_log(path):
    """A log as [(direction, bytes)]: "w" for what the debugger sent, "r"
    for what it received; note lines are left out."""
    with open(path, "rb") as log:
        lines = log.read().split(b"\n")
    records = []
    for line in lines:
        line = line.removesuffix(b"\r")
        if line[:2] in (b"w ", b"r "):
            records.append((chr(line[0]), unescape(line[2:])))
    return records


def joined(records, direction):
    """All bytes of one direction, in order."""
    return b"".join(data for d, data in records if d == direction)
