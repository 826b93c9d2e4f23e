#!/usr/bin/env python3
"""Replay rate of an FTP-heavy capture with few and many announced data
connections tracked, measured side by side with zel_module --replay.

    bench/ftp_replay_rate.py BUILD_DIR [SESSIONS]

Writes two captures: N announcements (227 replies between other hosts),
then the same SESSIONS passive downloads. Prints packets per second of each
run and their ratio (best of three runs each)."""
import os
import struct
import subprocess
import sys
import tempfile
import time


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ip(a):
    return bytes(int(x) for x in a.split("."))


def tcp_frame(src, dst, sport, dport, payload, flags=0x18):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, 1, 1, 5 << 4, flags, 65535, 0, 0) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, ip(src), ip(dst))
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01" + b"\x08\x00" + hdr + tcp


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for t, fr in frames:
            f.write(struct.pack("<IIII", t, 0, len(fr), len(fr)) + fr)


def session(k):
    c, s = "192.168.0.10", "192.168.1.20"
    ctl = 20000 + k % 20000
    out = [tcp_frame(s, c, 21, ctl, b"227 Entering Passive Mode (192,168,1,20,19,137).\r\n"),
           tcp_frame(c, s, ctl, 21, b"RETR pub/clip.mxf\r\n"),
           tcp_frame(s, c, 5001, 40001, b"\x06\x0e\x2b\x34\x02\x05\x01\x01" + b"m" * 1392)]
    for i in range(24):
        out.append(tcp_frame(s, c, 5001, 40001, b"d" * 1400))
        if i % 2:
            out.append(tcp_frame(c, s, 40001, 5001, b"", 0x10))
    out.append(tcp_frame(s, c, 21, ctl, b"226 Transfer complete.\r\n"))
    return out


def frames_file(path):
    # log settings (type 9) and monitor settings (type 10), as the daemon sends them
    def frame(t, body):
        payload = struct.pack("<iii", t, 1, 0) + body.ljust(980, b"\0")
        return struct.pack("<IHHII", 2064, 0, 0, 0, 4242) + payload + bytes(2064 - 16 - 992)
    with open(path, "wb") as f:
        f.write(frame(9, struct.pack("<5i", 1, 1, 1, 1, 30)))
        f.write(frame(10, struct.pack("<7i", 0, 0, 0, 1, 1, 0, 1)))


def main():
    build = sys.argv[1]
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    module = os.path.join(build, "kernel", "zel_module")
    tmp = tempfile.mkdtemp()
    cfg = os.path.join(tmp, "cfg")
    frames_file(cfg)
    body = [fr for k in range(sessions) for fr in session(k)]
    rates = {}
    for tracked in (10, 10000):
        pre = [tcp_frame("10.9.0.1", "10.8.%d.%d" % (i // 250, i % 250 + 1), 21, 30000 + i % 1000,
                         b"227 (10,9,0,1,%d,%d)\r\n" % (i // 256 + 20, i % 256), 0x10)
               for i in range(tracked)]
        pcap = os.path.join(tmp, "t%d.pcap" % tracked)
        write_pcap(pcap, [(1767225600, fr) for fr in pre + body])
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            subprocess.run([module, "--replay", pcap, "--config", cfg, "--verdicts", os.devnull],
                           check=True)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        rates[tracked] = (len(pre) + len(body)) / best
        print("tracked %5d: %d packets, %.0f packets/s" % (tracked, len(pre) + len(body), rates[tracked]))
    print("ratio 10000/10: %.2f" % (rates[10000] / rates[10]))


main()
