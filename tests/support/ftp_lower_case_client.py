#!/usr/bin/env python3
"""Stores one file by passive FTP, every command in lower case and sent in a
write of its own (RFC 959 commands are case-insensitive).

Usage: ftp_lower_case_client.py HOST[:PORT] LOCAL_FILE REMOTE_NAME
Exit status 0 once the server confirms the store; otherwise the reason."""
import re
import socket
import sys


def main():
    server, local, remote = sys.argv[1:4]
    host, _, port = server.partition(":")
    ctl = socket.create_connection((host, int(port or 21)), timeout=5)
    replies = ctl.makefile("rb")

    def reply():
        first = line = replies.readline().decode(errors="replace")
        if first[3:4] == "-":  # a multi-line reply ends at "NNN "
            while line and line[:4] != first[:3] + " ":
                line = replies.readline().decode(errors="replace")
        return first

    def cmd(text, *want):
        ctl.sendall(text.encode() + b"\r\n")
        got = reply()
        if not got.startswith(want):
            sys.exit(f"{text!r} answered {got.strip()!r}")
        return got

    reply()  # the greeting
    if cmd("user anonymous", "230", "331").startswith("331"):
        cmd("pass lab@", "230")
    cmd("type i", "200")
    h = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", cmd("pasv", "227")).groups()
    data = socket.create_connection((".".join(h[:4]), int(h[4]) * 256 + int(h[5])), timeout=5)
    cmd(f"stor {remote}", "150", "125")
    with open(local, "rb") as f:
        data.sendall(f.read())
    data.close()
    if not reply().startswith("226"):
        sys.exit("the store was not confirmed")
    cmd("quit", "221")


if __name__ == "__main__":
    try:
        main()
    except OSError as e:  # a dropped command leaves the client waiting
        sys.exit(f"{type(e).__name__}: {e}")
