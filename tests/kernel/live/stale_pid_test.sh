#!/usr/bin/env bash
# zel_module --stop with a pid file that names a process which is not the engine.
set -euo pipefail
module=${1:?zel_module}
tmp=$(mktemp -d /tmp/zel_pid_XXXXXX)
sleep 30 &
other=$!
trap 'kill $other 2>/dev/null; rm -rf "$tmp"' EXIT
echo $other >"$tmp/pid"
printf '[paths]\nengine_pid_file = %s/pid\n' "$tmp" >"$tmp/zel.conf"
"$module" --config "$tmp/zel.conf" --stop 2>/dev/null || { echo "FAIL: --stop failed"; exit 1; }
kill -0 $other 2>/dev/null || { echo "FAIL: --stop signalled another process"; exit 1; }
echo PASS
