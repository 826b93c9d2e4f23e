#!/usr/bin/env python3
"""Runs a program as a child subreaper, the way an init system would.

  subreaper.py PROGRAM [ARGS...]

The gateway's programs start background processes and leave them to init; in
a container or a lab without a reaping init those would stay as zombies, and a
stopped engine would look alive to whoever waits for it. This process adopts
every orphan below it and reaps it. SIGTERM and SIGINT go to the program;
when the program has ended, the remaining adopted processes get SIGTERM and
this process waits for them (at most 20 s) before it exits with the program's
status.
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write("subreaper: prctl failed\n")
        return 1
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.execvp(argv[1], argv[1:])

    def forward(sig, _frame):
        try:
            os.kill(child, sig)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    status = 0
    deadline = None
    while True:
        try:
            pid, st = os.waitpid(-1, os.WNOHANG if deadline else 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == 0:
            if time.time() > deadline:
                break
            time.sleep(0.1)
            continue
        if pid == child:
            status = os.waitstatus_to_exitcode(st)
            deadline = time.time() + 20
            # What the program left behind ends with it.
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open("/proc/%s/stat" % entry) as f:
                            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                        if ppid == os.getpid():
                            os.kill(int(entry), signal.SIGTERM)
                    except (OSError, ValueError, IndexError):
                        pass
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
