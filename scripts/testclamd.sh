#!/usr/bin/env bash
# A private clamd for tests: its own configuration, local socket and
# signature folder under DIR, never updated from the network. The signatures
# are the project's own: the EICAR test file whole (by hash) and as a body
# pattern, so that it is found inside a larger file too.
#   testclamd.sh start DIR | stop DIR | eicar FILE
# STREAM_MAX (bytes, default 8 MiB) is clamd's StreamMaxLength.
set -euo pipefail
cmd=${1:?start, stop or eicar}
dir=${2:?folder or file}

# The 68 bytes of the EICAR test file, as published; kept in two halves so
# that no copy of this script is itself taken for the test file.
eicar_text() {
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$'
  printf '%s' 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
}

sock=$dir/clamd.sock
pidf=$dir/clamd.pid

ping_clamd() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
try:
    s.connect(sys.argv[1]); s.sendall(b"zPING\0")
    sys.exit(0 if s.recv(16).startswith(b"PONG") else 1)
except OSError:
    sys.exit(1)
PY
}

case "$cmd" in
eicar)
  eicar_text >"$dir"
  ;;
start)
  if [ -S "$sock" ] && ping_clamd "$sock"; then exit 0; fi
  rm -rf "$dir"
  mkdir -p "$dir/db" "$dir/tmp"
  eicar_text >"$dir/eicar.com"
  hex=$(od -An -v -tx1 "$dir/eicar.com" | tr -d ' \n')
  printf '%s:%s:Zel.Test.EICAR\n' "$(md5sum <"$dir/eicar.com" | cut -d' ' -f1)" \
    "$(stat -c %s "$dir/eicar.com")" >"$dir/db/zel_test.hdb"
  printf 'Zel.Test.EICAR-Body:0:*:%s\n' "$hex" >"$dir/db/zel_test.ndb"
  rm -f "$dir/eicar.com"
  cat >"$dir/clamd.conf" <<CONF
Foreground yes
LocalSocket $sock
LocalSocketMode 666
PidFile $pidf
DatabaseDirectory $dir/db
TemporaryDirectory $dir/tmp
LogFile $dir/clamd.log
StreamMaxLength ${STREAM_MAX:-8388608}
MaxThreads 8
CONF
  clamd --config-file="$dir/clamd.conf" </dev/null >"$dir/stdout.log" 2>&1 &
  echo $! >"$pidf.launch"
  for _ in $(seq 1 300); do
    if [ -S "$sock" ] && ping_clamd "$sock"; then exit 0; fi
    kill -0 "$(cat "$pidf.launch")" 2>/dev/null || break
    sleep 0.1
  done
  echo "testclamd: clamd did not start; see $dir/clamd.log" >&2
  cat "$dir/clamd.log" "$dir/stdout.log" >&2 || true
  exit 1
  ;;
stop)
  for f in "$pidf.launch" "$pidf"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$sock"
  ;;
*)
  echo "usage: $0 start|stop DIR | eicar FILE" >&2
  exit 2
  ;;
esac
