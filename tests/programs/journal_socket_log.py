#!/usr/bin/python3
"""Listens on a journal socket and appends each entry's MESSAGE to a log, one line an
entry, prefixed with its unit where it names one: what a manager logs where no
journald runs.

  journal_socket_log.py SOCKET LOG
"""

import array
import os
import socket
import struct
import sys


def fields(data):
    """The fields of one entry in the journal's native protocol."""
    found = {}
    while data:
        line, sep, rest = data.partition(b"\n")
        if b"=" in line:
            key, _, value = line.partition(b"=")
            data = rest
        else:   # KEY\n, a 64-bit little-endian size, the bytes, \n
            key = line
            if len(rest) < 8:
                break
            size = struct.unpack("<Q", rest[:8])[0]
            value, data = rest[8:8 + size], rest[9 + size:]
        found[key.decode(errors="replace")] = value.decode(errors="replace")
    return found


def main():
    path, log = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    os.chmod(path, 0o666)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    with open(log, "a", buffering=1) as out:
        while True:
            data, ancillary, _, _ = listener.recvmsg(1 << 20, socket.CMSG_SPACE(4 * 8))
            for level, kind, payload in ancillary:
                # Large entries come as a sealed memfd instead.
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds = array.array("i", payload[:len(payload) - len(payload) % 4])
                    for fd in fds:
                        with os.fdopen(fd, "rb") as memfd:
                            data = memfd.read()
            entry = fields(data)
            unit = entry.get("USER_UNIT") or entry.get("UNIT") or ""
            out.write((unit + ": " if unit else "") + entry.get("MESSAGE", "") + "\n")


if __name__ == "__main__":
    main()
