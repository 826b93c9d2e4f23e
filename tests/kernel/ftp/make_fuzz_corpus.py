#!/usr/bin/env python3
"""Writes the seed corpus of analyser_fuzz: FTP sessions taken from the
committed captures' TCP payloads, and generated SFT message runs."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "fuzz_corpus")
os.makedirs(out, exist_ok=True)


def record(kind, payload):
    return struct.pack("<HB", len(payload), kind) + payload


def pcap_payloads(path):
    """(from_server, sport, payload) of every TCP packet with payload."""
    data = open(path, "rb").read()
    pos = 24
    while pos + 16 <= len(data):
        incl = struct.unpack_from("<I", data, pos + 8)[0]
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        if ip[9] != 6:
            continue
        total = struct.unpack_from(">H", ip, 2)[0]
        tcp = ip[ihl:]
        sport, dport = struct.unpack_from(">HH", tcp, 0)
        doff = (tcp[12] >> 4) * 4
        payload = ip[ihl + doff:total]
        if payload:
            yield sport, dport, payload


for name in sorted(os.listdir(os.path.join(here, "captures"))):
    seed = stream = b""
    for sport, dport, payload in pcap_payloads(os.path.join(here, "captures", name)):
        if sport == 21:
            kind = 1
        elif dport == 21:
            kind = 0
        else:
            kind = 2
        seed += record(kind, payload[:1400])
        # The same bytes as a stream, each payload cut in two.
        cut = len(payload[:1400]) // 2
        stream += record(kind | 8, payload[:cut]) + record(kind | 8, payload[cut:1400])
    base = name.replace(".pcap", "")
    open(os.path.join(out, "ftp_" + base), "wb").write(seed)
    open(os.path.join(out, "ftp_stream_" + base), "wb").write(stream)


def text(s):
    return struct.pack("<I", len(s)) + s


def message(mid, cmd, sub, body):
    return b"SFT\x01" + struct.pack("<IIIHHI", 0, mid, len(body), cmd, sub, 0) + body


def conn_body(eps):
    b = struct.pack("<I", 7) + text(b"c") + text(b"h") + text(b"v") + struct.pack("<I", len(eps))
    for addr, port in eps:
        b += addr.ljust(16, b"\0") + struct.pack("<H", port)
    return b


def xfer_body(fid, name, offset=0, data=b""):
    return (struct.pack("<II", fid, 0) + text(name) + text(b"") + text(b"") + bytes(8) +
            struct.pack("<QI", offset, len(data)) + b"\0\0" + data)


sft = [
    message(7, 0, 4, conn_body([(b"192.168.0.10", 6000)])),
    message(7, 1, 9, conn_body([(b"10.1.1.5", 5000)])),
    message(7, 4, 0, xfer_body(1, b"clip.mxf")) + message(7, 8, 0, xfer_body(1, b"", 0, b"MZ\x90\0")),
    message(7, 8, 0, xfer_body(1, b"", 4096, b"rest")),
    message(7, 6, 0, xfer_body(2, b"tool.exe")),
    message(7, 5, 82, xfer_body(1, b"")),
    message(7, 0, 11, b""),
]
open(os.path.join(out, "sft_session"), "wb").write(b"".join(record(3, m) for m in sft))
