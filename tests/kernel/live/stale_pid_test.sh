#!/usr/bin/env bash
# zel_module --stop with a pid file that names a process which is not a
# running engine: some other program (a crash, a reused id), or a killed
# engine not reaped yet.
set -euo pipefail
module=${1:?zel_module}
tmp=$(mktemp -d /tmp/zel_pid_XXXXXX)
sleep 30 &
other=$!
# A zombie named like the engine: its parent never reaps it.
cp "$(command -v sleep)" "$tmp/zel_module"
python3 -c 'import os, signal, sys, time
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], "30"])
open(sys.argv[2], "w").write("%d\n" % pid)
time.sleep(0.2)
os.kill(pid, signal.SIGKILL)
time.sleep(30)' "$tmp/zel_module" "$tmp/zombie" &
parent=$!
trap 'kill $other $parent 2>/dev/null; rm -rf "$tmp"' EXIT
printf '[paths]\nengine_pid_file = %s/pid\n' "$tmp" >"$tmp/zel.conf"

echo $other >"$tmp/pid"
"$module" --config "$tmp/zel.conf" --stop 2>/dev/null || { echo "FAIL: --stop failed"; exit 1; }
kill -0 $other 2>/dev/null || { echo "FAIL: --stop signalled another process"; exit 1; }

for _ in $(seq 50); do
  z=$(cat "$tmp/zombie" 2>/dev/null || true)
  [ -n "$z" ] && grep -q '^State:.*Z' "/proc/$z/status" 2>/dev/null && break
  sleep 0.1
done
grep -q '^State:.*Z' "/proc/$z/status" || { echo "FAIL: no zombie to test with"; exit 1; }
cp "$tmp/zombie" "$tmp/pid"
out=$(timeout 10 "$module" --config "$tmp/zel.conf" --stop 2>&1) || { echo "FAIL: --stop waited on a zombie: $out"; exit 1; }
case $out in *"not running"*) ;; *) echo "FAIL: a zombie engine counted as running: $out"; exit 1 ;; esac
echo PASS
