#!/usr/bin/env python3
"""Cuts the fuzz seeds of corpus/ from the captures: each seed is one SMB
session as the fuzz target reads it (switch byte, then per TCP payload: length
2 bytes LE, 1 when sent by the server, the payload).
    python3 tests/kernel/smb/make_corpus.py"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def payloads(path):
    d = open(path, 'rb').read()
    link = struct.unpack('<I', d[20:24])[0]
    off = 24
    while off + 16 <= len(d):
        _, _, caplen, _ = struct.unpack('<IIII', d[off:off + 16])
        p = d[off + 16:off + 16 + caplen]
        off += 16 + caplen
        if link == 1:
            p = p[14:]
        ihl = (p[0] & 15) * 4
        total = min(struct.unpack('>H', p[2:4])[0], len(p))
        if p[9] != 6:
            continue
        t = p[ihl:total]
        sport = struct.unpack('>H', t[0:2])[0]
        body = t[(t[12] >> 4) * 4:]
        if body:
            yield sport == 445, body


os.makedirs(os.path.join(here, 'corpus'), exist_ok=True)
for name in sorted(os.listdir(os.path.join(here, 'captures'))):
    seed = bytearray([0x05])  # head and text checks on
    for from_server, body in payloads(os.path.join(here, 'captures', name)):
        body = body[:1024]
        seed += struct.pack('<HB', len(body), 1 if from_server else 0) + body
    with open(os.path.join(here, 'corpus', name.replace('.pcap', '.seed')), 'wb') as f:
        f.write(seed)
