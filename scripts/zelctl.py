#!/usr/bin/env python3
"""Sends one request to the gateway's command ports and prints the reply.

  zelctl.py cmd HOST PORT TYPE [VALUE]      one 1036-byte frame (6060); VALUE
                                            is sent as a 32-bit data word
  zelctl.py supervisor HOST TYPE [PORT]     a 4-byte request to the supervisor
  zelctl.py verify HOST key=value...        a verification request (type 16);
                                            headfile=PATH sends the file's
                                            first 128 bytes as headdata
  zelctl.py wait HOST PORT [SECONDS]        waits until the port accepts

Exit status 0 when a reply came (printed as is), 1 when none came.
"""
import socket
import struct
import sys
import time

FRAME_DATA = 1024


def frame(ftype, data=b""):
    data = data[:FRAME_DATA]
    return struct.pack("<IIi", ftype, 0, len(data)) + data.ljust(FRAME_DATA, b"\0")


def exchange(host, port, payload, timeout):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        s.settimeout(timeout)
        chunks = []
        try:
            while True:
                b = s.recv(4096)
                if not b:
                    break
                chunks.append(b)
                # Replies are unframed; a short pause after the first bytes ends it.
                s.settimeout(0.3)
        except socket.timeout:
            pass
        return b"".join(chunks)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    what, host = argv[1], argv[2]
    if what == "cmd":
        port, ftype = int(argv[3]), int(argv[4])
        data = struct.pack("<i", int(argv[5])) if len(argv) > 5 else b""
        reply = exchange(host, port, frame(ftype, data), 60)
    elif what == "supervisor":
        ftype = int(argv[3])
        port = int(argv[4]) if len(argv) > 4 else 6061
        reply = exchange(host, port, struct.pack("<i", ftype), 120)
    elif what == "verify":
        fields = []
        for kv in argv[3:]:
            key, _, value = kv.partition("=")
            if key == "headfile":
                with open(value, "rb") as f:
                    head = f.read(128)
                fields.append("headlen=%d" % len(head))
                fields.append("headdata=" + head.hex())
            else:
                fields.append("%s=%s" % (key, value))
        body = "\n".join(fields).encode("gbk")
        reply = exchange(host, 6060, frame(16, body), 30)
    elif what == "wait":
        port = int(argv[3])
        deadline = time.time() + (float(argv[4]) if len(argv) > 4 else 30)
        while time.time() < deadline:
            try:
                socket.create_connection((host, port), timeout=1).close()
                return 0
            except OSError:
                time.sleep(0.2)
        return 1
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write(reply.decode("latin-1"))
    if reply and what == "verify":
        sys.stdout.write("\n")
    return 0 if reply else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
