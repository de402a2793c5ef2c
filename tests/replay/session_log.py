"""Writes a recorded remote-protocol exchange in veskmimic's log format.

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
