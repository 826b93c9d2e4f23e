#!/usr/bin/env python3
"""Writes the seed inputs of the cut-transfer fuzz target (stream_fuzz.h):
[scenario][sequence base, 4 bytes][ops of 4 bytes]. Scenario bit 0: the
refused message carries an executable's head (else it is an .exe CREATE);
bit 1: keep-alives before the messages; bit 2: the head is read (a READ
answer), else written. Op byte 0 % 4: 0 next piece, 1 resend
earlier bytes (byte 3 odd: one changed), 2 a piece beyond a gap, 3 the later
of two pieces first; bit 7 of byte 0 allows pieces up to 256 bytes."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "stream_corpus")
os.makedirs(out, exist_ok=True)


def op(kind, length=1, step=1, change=0):
    big = length > 64
    return bytes([kind | (0x80 if big else 0), (length - 1) if big else (length - 1) % 64,
                  (step - 1) % 64, change])


def seed(name, scenario, base, ops):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([scenario]) + struct.pack(">I", base) + b"".join(ops))


for scenario in (0, 1, 2, 3, 5, 7):
    s = str(scenario)
    seed("bytes_" + s, scenario, 1000, [op(0, 1)] * 400)
    seed("forty_" + s, scenario, 1000, [op(0, 40)] * 12)
    seed("wrap_" + s, scenario, 0xFFFFFF70, [op(0, 7)] * 60)
    seed("reordered_" + s, scenario, 2000, [op(3, 9, 5)] * 40)
    seed("gaps_" + s, scenario, 3000, [op(2, 5, 3), op(0, 6)] * 40)
    seed("resent_" + s, scenario, 4000, [op(0, 11), op(1, 20, 9, 0)] * 30)
    seed("changed_" + s, scenario, 5000, [op(0, 11), op(1, 20, 9, 7)] * 30)
    seed("large_" + s, scenario, 6000, [op(0, 200)] * 4)

# A keep-alive whose length is changed to claim a body, a byte inside that
# body, then the sender's true bytes from the start (the known breach).
seed("kept_moved_2", 2, 7000, [op(1, 4, 1, 5), op(3, 200, 1)])
