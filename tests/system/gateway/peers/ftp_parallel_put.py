"""Many FTP sessions from one host at once, each storing small files.

    ftp_parallel_put.py HOST SESSIONS FILES LOCAL DIR

Each session logs in anonymously and stores FILES copies of the file LOCAL
as DIR/s<session>-<n>.mxf in passive mode. Prints how many sessions failed
and exits 0 only when none did.
"""
import ftplib
import io
import sys
import threading


def session(host, n, files, body, folder, failures):
    try:
        ftp = ftplib.FTP(host, timeout=30)
        ftp.login()
        for k in range(files):
            ftp.storbinary(f"STOR {folder}/s{n}-{k}.mxf", io.BytesIO(body))
        ftp.quit()
    except Exception as e:  # a stall surfaces as a time-out
        failures.append(f"session {n}: {e}")


def main():
    host, sessions, files, local, folder = sys.argv[1:6]
    with open(local, "rb") as fh:
        body = fh.read()
    failures = []
    threads = [threading.Thread(target=session, args=(host, n, int(files), body, folder, failures))
               for n in range(int(sessions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(failures)} sessions failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
