"""Puts one file with a second SMB client that lays its messages out oddly.

    smb_put_odd.py MODE DIALECT LOCAL REMOTE

MODE: keepalive  a session keep-alive in the same write before every message
      split      every message in two writes, the first of 40 bytes
DIALECT: smb1 or smb21. Exit status 0 when the put succeeded.
"""
import socket
import sys
import time

from impacket import nmb, smb
from impacket.smb3structs import SMB2_DIALECT_21
from impacket.smbconnection import SMBConnection

KEEP_ALIVE = b"\x85\x00\x00\x00"


def odd_send(mode):
    def send_packet(self, data):
        p = nmb.NetBIOSSessionPacket()
        p.set_type(nmb.NETBIOS_SESSION_MESSAGE)
        p.set_trailer(data)
        raw = p.rawData()
        if mode == "keepalive":
            self._sock.sendall(KEEP_ALIVE + raw)
            return
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock.sendall(raw[:40])
        time.sleep(0.002)  # the first part leaves as a segment of its own
        self._sock.sendall(raw[40:])
    return send_packet


def main():
    mode, dialect, local, remote = sys.argv[1:5]
    nmb.NetBIOSTCPSession.send_packet = odd_send(mode)
    preferred = smb.SMB_DIALECT if dialect == "smb1" else SMB2_DIALECT_21
    conn = SMBConnection("GWSRV", "192.168.1.20", preferredDialect=preferred, timeout=8)
    conn.login("", "")
    with open(local, "rb") as fh:
        conn.putFile("media", remote, fh.read)
    conn.logoff()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a refused put surfaces as a timeout or a reset
        print(f"put failed: {e}", file=sys.stderr)
        sys.exit(1)
