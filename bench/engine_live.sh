#!/usr/bin/env bash
# Live throughput through the gateway namespace, measured side by side in one
# run: iperf3 bulk TCP (4 streams) with plain forwarding, with an
# accept-everything NFQUEUE listener on the same queues, and with zel_module
# attached (full tables, packet log on). Prints each rate and the ratios.
#   bench/engine_live.sh BUILD_DIR [SECONDS]      (root)
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
lab=$root/scripts/lab.sh
name=engb
tmp=$(mktemp -d /tmp/zel_bench_XXXXXX)
pids=()
queues=$(nproc)

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -f "$tmp/pid" ] && ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --stop
  bash "$lab" down $name
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$lab" up $name
ip netns exec $name-s iperf3 -s -D --pidfile "$tmp/iperf.pid" >/dev/null
sleep 0.5

rate() {  # bits per second of one run
  ip netns exec $name-c iperf3 -c 192.168.1.20 -P 4 -t "$secs" -J |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}

plain=$(rate)

ip netns exec $name-g "$build/bench/engine_nfq_accept" 3300 "$queues" 2>/dev/null &
pids+=($!)
sleep 1
listener=$(rate)
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
pids=()

cat >"$tmp/zel.conf" <<CONF
[paths]
channel_socket = $tmp/engine.sock
engine_pid_file = $tmp/pid
[engine]
first_queue = 3300
queues = $queues
CONF
ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --daemon
"$build/tests/kernel/live/zel_live_daemon" "$tmp/engine.sock" "$tmp/daemon.sock" full-tables
sleep 0.5
engine=$(rate)
ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --stop
kill "$(cat "$tmp/iperf.pid")" 2>/dev/null || true

python3 - "$plain" "$listener" "$engine" "$queues" <<'PY'
import sys
plain, listener, engine, q = (int(x) for x in sys.argv[1:])
print(f"queues: {q}")
print(f"plain forwarding:        {plain/1e9:7.2f} Gbit/s")
print(f"accept-all NFQUEUE:      {listener/1e9:7.2f} Gbit/s")
print(f"zel_module, full tables: {engine/1e9:7.2f} Gbit/s")
print(f"engine / listener = {engine/listener:.2f}, engine / plain = {engine/plain:.2f}, listener / plain = {listener/plain:.2f}")
PY
