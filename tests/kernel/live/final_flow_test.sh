#!/usr/bin/env bash
# Final-flow marks. Client zqff-c -- gateway zqff-g (zel_module) -- server zqff-s.
# An established connection of no analysed protocol is marked and passes in
# the kernel; a refresh with a stop rule for the server refuses its next new
# connection and withdraws the old marks (its packets are judged again); a
# refresh that bans the two networks then stops the old connection itself;
# a pause and an engine restart each start a new generation.
set -euo pipefail
module=${1:?zel_module}
daemon=${2:?zel_live_daemon}
lab=${ZEL_SOURCE_DIR:?}/scripts/lab.sh
name=zqff
tmp=$(mktemp -d /tmp/zel_final_XXXXXX)
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$tmp/zel_module.pid" ] && ip netns exec $name-g "$module" --config "$tmp/zel.conf" --stop >/dev/null 2>&1
  bash "$lab" down $name
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
in_c() { ip netns exec $name-c "$@"; }
in_g() { ip netns exec $name-g "$@"; }
tcp_ok() { [ "$(in_c timeout 5 socat -T 3 - TCP:192.168.1.20:5001,connect-timeout=2 </dev/null 2>/dev/null)" = hello ]; }
configure() { "$daemon" "$tmp/engine.sock" "$tmp/daemon.sock" "$@"; }
# The generation zel_final accepts ("" when the chain is empty or absent).
generation() {
  in_g iptables -w -S zel_final 2>/dev/null | sed -n 's/.*--mark \(0x[0-9a-f]*\)\/0x7fff0000.*/\1/p' | head -n 1
}
# Packets zel_final accepted (the kernel passing marked flows).
kernel_passed() { in_g iptables -w -L zel_final -v -x -n 2>/dev/null | awk '/ACCEPT/ {n += $1} END {print n + 0}'; }
wait_generation_not() {  # until zel_final holds a generation other than $1
  for _ in $(seq 40); do
    g=$(generation)
    [ -n "$g" ] && [ "$g" != "$1" ] && { echo "$g"; return 0; }
    sleep 0.1
  done
  return 1
}

bash "$lab" up $name
ip netns exec $name-s socat TCP-LISTEN:5001,fork,reuseaddr SYSTEM:'echo hello' &
pids+=($!)
ip netns exec $name-s socat TCP-LISTEN:5002,fork,reuseaddr EXEC:cat &
pids+=($!)

cat >"$tmp/zel.conf" <<CONF
[paths]
channel_socket = $tmp/engine.sock
engine_pid_file = $tmp/zel_module.pid
[engine]
first_queue = 3150
queues = 2
CONF

for _ in $(seq 50); do tcp_ok && break; sleep 0.1; done
in_g "$module" --config "$tmp/zel.conf" --daemon || fail "engine did not start"
configure lab-nets
g1=$(wait_generation_not "") || fail "no generation installed"

# One long connection: a byte every 20 ms, echoed; "stalled" once an echo is missing.
in_c python3 - >"$tmp/flow.log" 2>&1 <<'PY' &
import socket, sys
s = socket.create_connection(("192.168.1.20", 5002), timeout=2)
s.settimeout(1)
n = 0
while n < 2000:
    try:
        s.sendall(b"x")
        if s.recv(1) != b"x":
            break
    except OSError:
        break
    n += 1
    print("ok", n, flush=True)
    import time; time.sleep(0.02)
print("stalled", flush=True)
PY
pids+=($!)
sleep 1.5
grep -q stalled "$tmp/flow.log" && fail "the connection stalled through the engine"
[ "$(kernel_passed)" -gt 10 ] || fail "the marked connection is not passed by the kernel ($(kernel_passed) packets)"

configure lab-nets stop-tcp-to 192.168.1.20
g1b=$(wait_generation_not "$g1") || fail "the stop rule did not start a new generation"
tcp_ok && fail "a new connection passed the stop rule"
before=$(grep -c ok "$tmp/flow.log")
sleep 0.5
[ "$(grep -c ok "$tmp/flow.log")" -gt "$before" ] || fail "the established connection stopped (the stop rule judges openings)"

configure lab-nets ban
g2=$(wait_generation_not "$g1b") || fail "the refresh did not start a new generation"
for _ in $(seq 30); do grep -q stalled "$tmp/flow.log" && break; sleep 0.1; done
grep -q stalled "$tmp/flow.log" || fail "the old mark still lets the banned connection through"
tcp_ok && fail "a new connection passed the ban"

configure pause 1
g3=$(wait_generation_not "$g2") || fail "a pause did not start a new generation"
tcp_ok || fail "TCP dropped while paused"

in_g "$module" --config "$tmp/zel.conf" --stop || fail "stop failed"
[ -z "$(generation)" ] || fail "zel_final left behind"
in_g iptables -w -S FORWARD | grep -q zel_final && fail "the jump to zel_final left behind"
in_g "$module" --config "$tmp/zel.conf" --daemon || fail "engine did not start again"
configure lab-nets
g4=$(wait_generation_not "$g3") || fail "the restarted engine has no generation"
[ $((g4)) -gt $((g3)) ] || fail "the restart reused generation $g4 (last $g3)"
# One generation: its final flows, and its SMB flows' segments that begin no message.
[ "$(in_g iptables -w -S zel_final | grep -c ACCEPT)" = 2 ] || fail "more than one generation accepted"
in_g iptables -w -S zel_final | grep -q -- "--u32" || fail "no SMB segment rule"
echo "PASS"
