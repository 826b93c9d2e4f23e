#!/usr/bin/env python3
"""Writes the seed inputs of the engine fuzzers (corpus_packet, corpus_message)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def ip(src, dst, proto, transport, frag=0):
    total = 20 + len(transport)
    hdr = struct.pack('!BBHHHBBH4s4s', 0x45, 0, total, 1, frag, 64, proto, 0,
                      bytes(map(int, src.split('.'))), bytes(map(int, dst.split('.'))))
    return hdr + transport


def tcp(src, dst, sport, dport, flags, payload=b''):
    return ip(src, dst, 6, struct.pack('!HHIIBBHHH', sport, dport, 1, 0, 0x50, flags, 65535, 0, 0) + payload)


def udp(src, dst, sport, dport, payload=b''):
    return ip(src, dst, 17, struct.pack('!HHHH', sport, dport, 8 + len(payload), 0) + payload)


def packets(*pkts):
    return b''.join(struct.pack('<H', len(p)) + p for p in pkts)


c, s = '192.168.0.10', '192.168.1.20'
smb2_create = b'\xfeSMB' + bytes(60) + b'\x39\x00' + bytes(54) + 'a.exe'.encode('utf-16le')
seeds = {
    'udp': packets(udp(c, s, 1000, 1500, b'x' * 10)),
    'ftp_stor': packets(tcp(c, s, 40000, 21, 0x02), tcp(c, s, 40000, 21, 0x18, b'STOR clip.exe\r\n'),
                        tcp(s, c, 21, 40000, 0x18, b'227 Entering Passive Mode (192,168,1,20,4,1)\r\n'),
                        tcp(c, s, 40001, 1025, 0x18, b'MZ\x90\x00' + bytes(60))),
    'ftp_port_custom': packets(tcp(c, s, 40000, 2121, 0x18, b'PORT 192,168,0,10,7,208\r\nRETR a.txt\r\n')),
    'smb1': packets(tcp(c, s, 40000, 445, 0x18, b'\x00\x00\x00\x40\xffSMB\xa2' + bytes(59))),
    'smb2': packets(tcp(c, s, 40000, 445, 0x18, struct.pack('!I', len(smb2_create)) + smb2_create)),
    'sft': packets(tcp(c, s, 40000, 1218, 0x18, b'SFT\x01' + bytes(40)),
                   tcp(c, s, 40000, 3000, 0x18, b'\x00' * 32)),
    'icmp_frag': packets(ip(c, s, 1, b'\x08\x00\x00\x00\x00\x01\x00\x01'), ip(c, s, 17, b'data', frag=8),
                         ip(c, s, 200, b'zz')),
}

os.makedirs(os.path.join(here, 'corpus_packet'), exist_ok=True)
for name, data in seeds.items():
    open(os.path.join(here, 'corpus_packet', name), 'wb').write(data)


def frame(mtype, count, body=b'', nlen=2064, pid=4242, reserved=0):
    payload = struct.pack('<iii', mtype, count, reserved) + body
    payload = payload.ljust(992, b'\0')
    return (struct.pack('<IHHII', nlen, 0, 0, 0, pid) + payload).ljust(2064, b'\0')


def frames(*fs):
    return b''.join(struct.pack('<H', len(f)) + f for f in fs)


def text(t, n):
    return t.encode().ljust(n, b'\0')[:n]


local = text('eth0', 62) + text('192.168.0.98', 21) + bytes(63)
term = text('1', 9) + text('h', 31) + text(c, 16) + text('00-11-22-33-44-55', 24) + struct.pack('<iiii', 1, 0, 2121, 0)
fw = text('r1', 12) + struct.pack('<i', 1) + bytes(64) + text('UDP', 16) + bytes(316) + struct.pack('<i', 0) + \
    text('1000-2000', 21) + bytes(295) + struct.pack('<i', 1) + bytes(204) + struct.pack('<i', 0)
assert len(fw) == 944 and len(term) == 96 and len(local) == 146
msg_seeds = {
    'refresh': frames(frame(12, 1, struct.pack('<i', 1)), frame(14, 1), frame(23, 1, struct.pack('<i', 1)),
                      frame(16, 1, local), frame(18, 1, term), frame(9, 1, struct.pack('<5i', 1, 1, 1, 1, 30)),
                      frame(10, 1, struct.pack('<7i', 1, 0, 0, 0, 0, 0, 0)), frame(19, 1, struct.pack('<3i', 1, 1, 1)),
                      frame(6, 1, fw), frame(12, 1, struct.pack('<i', 0))),
    'odd_counts': frames(frame(18, 1000, term * 10), frame(19, -5), frame(6, 7, fw), frame(18, 3, term, reserved=10)),
    # The start-up handshake: probes around a refresh bracketed by its number, and a stray done.
    'handshake': frames(frame(25, 1, struct.pack('<I', 1)), frame(28, 1, struct.pack('<I', 9)),
                        frame(27, 1, struct.pack('<I', 7)), frame(12, 1, struct.pack('<i', 1)), frame(14, 1),
                        frame(6, 1, fw), frame(12, 1, struct.pack('<i', 0)), frame(28, 1, struct.pack('<I', 7)),
                        frame(25, 1, struct.pack('<I', 2))),
    'short': frames(frame(12, 1, struct.pack('<i', 1), nlen=1007), frame(8, 1)[:100], b'\x10\x00'),
}
os.makedirs(os.path.join(here, 'corpus_message'), exist_ok=True)
for name, data in msg_seeds.items():
    open(os.path.join(here, 'corpus_message', name), 'wb').write(data)
