#!/usr/bin/env bash
# Live throughput through the gateway namespace, measured side by side in one
# run: iperf3 bulk TCP (4 streams) with plain forwarding, with an
# accept-everything NFQUEUE listener on the same queues, and with zel_module
# attached (full tables, packet log on). Prints each rate and the ratios.
#   bench/engine_live.sh BUILD_DIR [SECONDS [ROUNDS]]      (root)
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
rounds=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
name=engb
tmp=$(mktemp -d /tmp/zel_bench_XXXXXX)
pids=()
queues=$(nproc)

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -f "$tmp/pid" ] && ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --stop
  [ -n "${lab:-}" ] && bash "$lab" down $name
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/iperf_lab.sh"
rate() { iperf_tcp 4; }

cat >"$tmp/zel.conf" <<CONF
[paths]
channel_socket = $tmp/engine.sock
engine_pid_file = $tmp/pid
[engine]
first_queue = 3300
queues = $queues
CONF

# Rounds of the three set-ups in turn, so that load from elsewhere on the
# host falls on all of them alike; the medians are compared.
plain=() listener=() engine=()
for _ in $(seq "$rounds"); do
  plain+=("$(rate)")

  ip netns exec $name-g "$build/bench/engine_nfq_accept" 3300 "$queues" 2>/dev/null &
  pids=($!)
  sleep 1
  listener+=("$(rate)")
  kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
  pids=()

  ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --daemon 2>/dev/null
  "$build/tests/kernel/live/zel_live_daemon" "$tmp/engine.sock" "$tmp/daemon.sock" full-tables
  sleep 0.5
  engine+=("$(rate)")
  ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/zel.conf" --stop 2>/dev/null
done
iperf_stop

python3 - "$queues" "${plain[*]}" "${listener[*]}" "${engine[*]}" <<'PY'
import statistics, sys
q = int(sys.argv[1])
runs = [[int(x) for x in a.split()] for a in sys.argv[2:]]
plain, listener, engine = (statistics.median(r) for r in runs)
print(f"queues: {q}, rounds: {len(runs[0])}")
for label, r in zip(("plain", "listener", "engine"), runs):
    print(f"  {label:9s} runs: " + " ".join(f"{x/1e9:.2f}" for x in r) + " Gbit/s")
print(f"plain forwarding:        {plain/1e9:7.2f} Gbit/s")
print(f"accept-all NFQUEUE:      {listener/1e9:7.2f} Gbit/s")
print(f"zel_module, full tables: {engine/1e9:7.2f} Gbit/s")
print(f"engine / listener = {engine/listener:.2f}, engine / plain = {engine/plain:.2f}, listener / plain = {listener/plain:.2f}")
PY
