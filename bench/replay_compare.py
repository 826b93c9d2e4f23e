#!/usr/bin/env python3
"""Replay rate of two builds side by side: zel_module --replay of each build
over the same captures, runs interleaved, best of N per build and capture.

    bench/replay_compare.py OLD_BUILD NEW_BUILD [RUNS] [--instructions]

Rates are packets per CPU second of the replaying process. Captures: the FTP
benchmark's sessions (bench/ftp_replay_rate.py) with 10 and 10000 announced
data connections tracked, and every committed test capture
(tests/kernel/*/captures) repeated into one file. Prints packets per second
of both builds and NEW/OLD for each capture, and checks that both builds gave
the same verdicts and events. With --instructions each build also replays
each capture once under callgrind (valgrind): instructions per packet do not
depend on what else the machine is doing."""
import filecmp
import glob
import os
import resource
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The FTP benchmark's capture writers (its main() is not run).
_src = open(os.path.join(HERE, "ftp_replay_rate.py")).read().replace("\n\nmain()\n", "\n")
_ftp = {}
exec(compile(_src, "ftp_replay_rate.py", "exec"), _ftp)


def read_pcap(path):
    with open(path, "rb") as f:
        head = f.read(24)
        magic, = struct.unpack("<I", head[:4])
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        link, = struct.unpack(endian + "I", head[20:24])
        out = []
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            sec, usec, incl, orig = struct.unpack(endian + "IIII", rec)
            out.append((sec, f.read(incl)))
        return link, out


def write_raw_pcap(path, link, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link))
        for t, fr in frames:
            f.write(struct.pack("<IIII", t, 0, len(fr), len(fr)) + fr)


def captures(tmp):
    out = []
    body = [fr for k in range(4000) for fr in _ftp["session"](k)]
    for tracked in (10, 10000):
        pre = [_ftp["tcp_frame"]("10.9.0.1", "10.8.%d.%d" % (i // 250, i % 250 + 1), 21,
                                 30000 + i % 1000,
                                 b"227 (10,9,0,1,%d,%d)\r\n" % (i // 256 + 20, i % 256), 0x10)
               for i in range(tracked)]
        path = os.path.join(tmp, "ftp_tracked%d.pcap" % tracked)
        _ftp["write_pcap"](path, [(1767225600, fr) for fr in pre + body])
        out.append((path, len(pre) + len(body)))
    for suite in ("ftp", "smb"):
        frames, link = [], None
        for p in sorted(glob.glob(os.path.join(ROOT, "tests/kernel", suite, "captures/*.pcap"))):
            l, recs = read_pcap(p)
            link = l
            frames += recs
        path = os.path.join(tmp, "%s_test_captures_x200.pcap" % suite)
        write_raw_pcap(path, link, frames * 200)
        out.append((path, len(frames) * 200))
    return out


def instructions(module, pcap, cfg, tmp):
    out = os.path.join(tmp, "callgrind.out")
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, module,
                        "--replay", pcap, "--config", cfg, "--verdicts", os.devnull],
                       check=True, capture_output=True, text=True)
    os.remove(out)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    return 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    count = "--instructions" in sys.argv
    old, new = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 5
    tmp = tempfile.mkdtemp()
    cfg = os.path.join(tmp, "cfg")
    _ftp["frames_file"](cfg)
    for pcap, packets in captures(tmp):
        best = {}
        for r in range(runs):
            for name, build in (("old", old), ("new", new)):
                module = os.path.join(build, "kernel", "zel_module")
                v = os.path.join(tmp, "v." + name)
                e = os.path.join(tmp, "e." + name)
                # CPU time of the run: less disturbed by other load than the wall clock.
                r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                subprocess.run([module, "--replay", pcap, "--config", cfg, "--verdicts", v,
                                "--events", e], check=True, stderr=subprocess.DEVNULL)
                r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                dt = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
                best[name] = min(best.get(name, dt), dt)
        same = filecmp.cmp(os.path.join(tmp, "v.old"), os.path.join(tmp, "v.new"), False) and \
            filecmp.cmp(os.path.join(tmp, "e.old"), os.path.join(tmp, "e.new"), False)
        print("%-32s %8d packets  old %9.0f/s  new %9.0f/s  new/old %.3f  %s" % (
            os.path.basename(pcap), packets, packets / best["old"], packets / best["new"],
            best["old"] / best["new"], "same output" if same else "OUTPUT DIFFERS"))
        if count:
            n = {name: instructions(os.path.join(build, "kernel", "zel_module"), pcap, cfg, tmp)
                 for name, build in (("old", old), ("new", new))}
            print("%-32s instructions/packet  old %.0f  new %.0f  new/old %.3f" % (
                "", n["old"] / packets, n["new"] / packets, n["new"] / n["old"]))
    for f in glob.glob(os.path.join(tmp, "*")):
        os.remove(f)
    os.rmdir(tmp)


main()
