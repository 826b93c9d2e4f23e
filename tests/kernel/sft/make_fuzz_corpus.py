#!/usr/bin/env python3
"""Writes the seed corpus of sft_stream_fuzz: SFT byte streams of whole
sessions, each after the five bytes that choose its cuts."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "fuzz_corpus")
os.makedirs(out, exist_ok=True)

MZ = b"MZ\x90\x00\x03\x00\x00\x00" + b"m" * 300
MXF = b"\x06\x0e\x2b\x34\x02\x05\x01\x01" + b"x" * 300


def text(s):
    return struct.pack("<I", len(s)) + s


def message(mid, cmd, sub, body):
    return b"SFT\x01" + struct.pack("<IIIHHI", 0, mid, len(body), cmd, sub, 0) + body


def conn_body(eps):
    b = struct.pack("<I", 7) + text(b"c") + text(b"h") + text(b"v") + struct.pack("<I", len(eps))
    for addr, port in eps:
        b += addr.ljust(16, b"\0") + struct.pack("<H", port)
    return b


def xfer_body(fid, name, offset=0, data=b"", ext=False):
    return (struct.pack("<II", fid, 0) + text(name) + text(b"src") + text(b"dst") + bytes(8) +
            struct.pack("<QI", offset, len(data)) + b"\0" + (b"\1" + b"e" * 32 if ext else b"\0") +
            data)


def chunk(mid, fid, offset, data, ext=False):
    return message(mid, 8, 0, xfer_body(fid, b"", offset, data, ext))


streams = {
    "upload_allowed": [message(1, 4, 0, xfer_body(1, b"clip.mxf")), chunk(1, 1, 0, MXF),
                       chunk(1, 1, len(MXF), MZ), message(1, 5, 82, xfer_body(1, b""))],
    "upload_renamed": [message(1, 4, 0, xfer_body(1, b"clip.mxf")), chunk(1, 1, 0, MZ)],
    "upload_exe": [message(1, 4, 0, xfer_body(1, b"report.exe")), chunk(1, 1, 0, MZ)],
    "download": [message(2, 6, 0, xfer_body(1, b"clip.mxf")), chunk(2, 1, 0, MXF, True),
                 message(2, 6, 98, xfer_body(1, b"")), message(2, 6, 0, xfer_body(2, b"b.mxf")),
                 chunk(2, 2, 0, MZ)],
    "connection": [message(7, 0, 4, conn_body([(b"192.168.0.10", 6000)])),
                   message(7, 1, 9, conn_body([(b"10.1.1.5", 5000)])),
                   message(7, 3, 1, message(7, 4, 0, xfer_body(3, b"hidden.exe"))),
                   message(7, 4, 0, xfer_body(1, b"notes.txt")), chunk(7, 1, 0, b"plain text"),
                   message(7, 0, 11, b""), message(7, 4, 0, xfer_body(2, b"late.exe"))],
}
for name, msgs in streams.items():
    cuts = struct.pack("<IB", len(name) * 7919, 20)
    open(os.path.join(out, "sft_" + name), "wb").write(cuts + b"".join(msgs))
