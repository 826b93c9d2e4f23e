#!/usr/bin/env bash
# The engine's forwarding path against plain forwarding, one interleaved run:
# every round measures each set-up in turn (so load from elsewhere on the host
# falls on all alike) and the medians of the rounds are compared.
#   set-ups: plain forwarding; an accept-everything NFQUEUE listener and
#            zel_module (full tables) with the queue chosen by the
#            address-pair hash (the default), by the arriving CPU
#            (fan-out) and by a symmetric hash of addresses and ports (HMARK
#            mark, one NFQUEUE rule per queue; installed here, not by the
#            engine); the engine with the packet log off and on (its final
#            flows forwarded by its tc program) and with them in nftables
#            sets instead (engine-sets-logoff, no conntrack); the floor of the earlier connection-mark design: no
#            queue, but conntrack and its rules (jump to a chain, a
#            connection-mark accept, the mangle save rule) with every
#            connection accepted by its mark, which shows what conntrack
#            costs.
#            Measured only when named in --setups: set-floor and
#            set-floor-refresh, final flows kept by their keys in an nftables
#            set (no conntrack) before the queue rule, the accept-all listener
#            behind it for the packets that are not members (see set_floor in
#            bench/marked_floor.sh); -refresh renews an element's timeout on
#            every accepted packet. keys-floor: the engine's own layout of
#            those rules (bench/marked_floor.sh keys_floor), keys put in by a
#            rule; keys-floor-jumps: the same behind two jumps. chain-floor:
#            the keys and the queue rule in one chain of an earlier hook
#            (see chain_floor in bench/marked_floor.sh). bpf-floor: members
#            forwarded at tc ingress by a BPF program, before routing and
#            netfilter (bench/bpf_floor.c).
#   measures: TCP 1 stream, TCP 4 streams (iperf3, bits/s), UDP 64-byte
#             datagrams received per second
#   bench/fast_path.sh BUILD_DIR [--secs N] [--rounds N] [--offloads off|on|both]
#                      [--baseline OTHER_BUILD_DIR] [--setups NAME,NAME...]
# --baseline adds that build's zel_module (address-pair hash, packet log off) as one
# more set-up: an earlier engine measured in the same run. --setups measures
# only those set-ups (plain is always measured).
# Root; run under the namespace lock (flock /tmp/zel-netns.lock ...).
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
shift
secs=3 rounds=3 offloads=off baseline="" only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --secs) secs=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --offloads) offloads=${2:?}; shift ;;
    --baseline) baseline=$(cd "${2:?}" && pwd); shift ;;
    --setups) only=${2:?}; shift ;;
    *) echo "usage: $0 BUILD_DIR [--secs N] [--rounds N] [--offloads off|on|both]" >&2; exit 2 ;;
  esac
  shift
done
case "$offloads" in off) modes=(off) ;; on) modes=(on) ;; both) modes=(off on) ;; *) exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
name=zqfp
tmp=$(mktemp -d /tmp/zel_fastpath_XXXXXX)
queues=$(nproc)
listener_pid=""

cleanup() {
  set +e
  [ -n "$listener_pid" ] && { kill "$listener_pid"; wait "$listener_pid"; } 2>/dev/null
  for c in "$tmp"/*.conf; do
    [ -f "$c" ] && ip netns exec $name-g "$build/kernel/zel_module" --config "$c" --stop >/dev/null 2>&1
  done
  [ -n "${lab:-}" ] && bash "$lab" down $name
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/iperf_lab.sh"

offload() {  # on|off on every lab link
  local ns dev
  for ns in $name-c $name-g $name-s; do
    for dev in eth0 eth1; do
      ip netns exec "$ns" ethtool -K "$dev" tso "$1" gso "$1" gro "$1" >/dev/null 2>&1 || true
    done
  done
}

# One engine configuration per distribution; the hook is the only difference
# (sets: the address-pair hash with final flows in nftables sets instead of
# the engine's tc program).
for spread in balance fanout flowhash sets; do
  extra=""
  [ "$spread" = fanout ] && extra=" --queue-cpu-fanout"
  hook_add="iptables -w -I FORWARD -j NFQUEUE --queue-balance {first}:{last}$extra"
  hook_remove="iptables -w -D FORWARD -j NFQUEUE --queue-balance {first}:{last}$extra"
  [ "$spread" = flowhash ] && hook_add="" hook_remove=""
  cat >"$tmp/$spread.conf" <<CONF
[paths]
channel_socket = $tmp/engine-$spread.sock
engine_pid_file = $tmp/pid-$spread
[engine]
first_queue = 3400
queues = $queues
hook_add = $hook_add
hook_remove = $hook_remove
final_flow_path = $([ "$spread" = sets ] && echo sets || echo bpf)
CONF
done

# Addresses and ports hashed the same both ways into the mark, one rule per queue.
flowhash() {  # add|remove
  local op=-A i
  [ "$1" = remove ] && op=-D
  ip netns exec $name-g iptables -w -t mangle $op FORWARD -j HMARK --hmark-tuple src,dst,sport,dport,proto \
    --hmark-mod "$queues" --hmark-offset 1 --hmark-rnd 0x2f6b1e93
  for i in $(seq "$queues"); do
    ip netns exec $name-g iptables -w $op FORWARD -m mark --mark "$i" -j NFQUEUE --queue-num $((3400 + i - 1))
  done
}

source "$root/bench/marked_floor.sh"

# Packets the engine's queues were sent so far (0 without a queue rule).
queued() {
  case "$current" in
    set-floor*) set_floor_queued $name-g; return ;;
    chain-floor) set_floor_queued $name-g mangle; return ;;
  esac
  ip netns exec $name-g iptables -w -L FORWARD -v -x -n | awk '/NFQUEUE/ {n += $1} END {print n + 0}'
}
current=

# The engine's rules go in once they have stood a moment: measured from then
# (with the packet log on there are none; the wait ends after 3 s).
final_rules_wait() {
  local i
  sleep 0.5
  for i in $(seq 25); do [ "$(final_rules $name-g)" -gt 0 ] && return; sleep 0.1; done
}

measure() {  # tcp1 | tcp4 | udp: one number
  case "$1" in
    tcp1|tcp4) iperf_tcp "${1#tcp}" ;;
    udp) iperf_udp ;;
  esac
}

start() {  # set-up name
  case "$1" in
    plain) ;;
    marked-floor) marked_floor $name-g add ;;
    set-floor|set-floor-refresh|keys-floor|keys-floor-jumps|chain-floor|bpf-floor)
      ip netns exec $name-g "$build/bench/engine_nfq_accept" 3400 "$queues" none 2>/dev/null &
      listener_pid=$!
      sleep 1
      case "$1" in
        chain-floor) chain_floor $name-g add ;;
        bpf-floor) bpf_floor $name-g add ;;
        keys-floor*) keys_floor $name-g add "${1#keys-floor-}" ;;
        *) set_floor $name-g add "${1#set-floor-}" ;;
      esac ;;
    listener-flowhash)
      ip netns exec $name-g "$build/bench/engine_nfq_accept" 3400 "$queues" none 2>/dev/null &
      listener_pid=$!
      sleep 1
      flowhash add ;;
    listener-*)
      ip netns exec $name-g "$build/bench/engine_nfq_accept" 3400 "$queues" "${1#listener-}" 2>/dev/null &
      listener_pid=$!
      sleep 1 ;;
    baseline)
      ip netns exec $name-g "$baseline/kernel/zel_module" --config "$tmp/balance.conf" --daemon 2>/dev/null
      "$build/tests/kernel/live/zel_live_daemon" "$tmp/engine-balance.sock" "$tmp/daemon.sock" full-tables packet-log-off
      final_rules_wait ;;
    engine-*)
      local spread=${1#engine-}
      spread=${spread%-log*}
      ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/$spread.conf" --daemon 2>/dev/null
      [ "$spread" = flowhash ] && flowhash add
      if [ "${1##*-}" = logon ]; then
        "$build/tests/kernel/live/zel_live_daemon" "$tmp/engine-$spread.sock" "$tmp/daemon.sock" full-tables
      else
        "$build/tests/kernel/live/zel_live_daemon" "$tmp/engine-$spread.sock" "$tmp/daemon.sock" full-tables packet-log-off
      fi
      final_rules_wait ;;
  esac
}
stop() {
  case "$1" in *flowhash*) flowhash remove ;; esac
  case "$1" in
    marked-floor) marked_floor $name-g remove ;;
    set-floor*|keys-floor*|chain-floor|bpf-floor)
      case "$1" in
        chain-floor) chain_floor $name-g remove ;;
        bpf-floor) bpf_floor $name-g remove ;;
        keys-floor*) keys_floor $name-g remove "${1#keys-floor-}" ;;
        *) set_floor $name-g remove ;;
      esac
      kill "$listener_pid"; wait "$listener_pid" 2>/dev/null || true; listener_pid="" ;;
    listener-*) kill "$listener_pid"; wait "$listener_pid" 2>/dev/null || true; listener_pid="" ;;
    baseline) ip netns exec $name-g "$baseline/kernel/zel_module" --config "$tmp/balance.conf" --stop >/dev/null 2>&1 ;;
    engine-*)
      local spread=${1#engine-}
      ip netns exec $name-g "$build/kernel/zel_module" --config "$tmp/${spread%-log*}.conf" --stop >/dev/null 2>&1 ;;
  esac
}

setups=(plain marked-floor listener-balance listener-fanout listener-flowhash
        engine-balance-logoff engine-balance-logon engine-sets-logoff engine-fanout-logoff
        engine-flowhash-logoff)
[ -n "$baseline" ] && setups+=(baseline)
[ -n "$only" ] && IFS=, read -r -a picked <<<"plain,$only" && setups=("${picked[@]}")
measures=(tcp1 tcp4 udp)
# RESULTS=FILE keeps the raw figures (one line per measurement) beyond the run.
results=${RESULTS:-$tmp/results}
: >"$results"
for r in $(seq "$rounds"); do
  for mode in "${modes[@]}"; do
    offload "$mode"
    for s in "${setups[@]}"; do
      start "$s"
      current=$s
      for m in "${measures[@]}"; do
        q0=$(queued) c0=$(conntrack_entries $name-g)
        echo "$mode $s $m $(measure "$m")" >>"$results"
        echo "$mode $s $m-queued $(($(queued) - q0))" >>"$results"
        echo "$mode $s $m-conntracked $(($(conntrack_entries $name-g) - c0))" >>"$results"
      done
      current=""
      echo "  $(date +%T) $mode $s" >&2
      stop "$s"
    done
  done
  echo "round $r of $rounds done" >&2
done
iperf_stop

python3 - "$results" "$queues" "$rounds" "$secs" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    mode, setup, measure, value = line.split()
    runs[(mode, setup, measure)].append(int(value))
q, rounds, secs = sys.argv[2:]
med = {k: statistics.median(v) for k, v in runs.items()}
names = {"plain": "plain forwarding (no conntrack)",
         "marked-floor": "conntrack floor: conntrack + connection-mark rules, every flow marked, no queue",
         "set-floor": "set floor: flow keys in an nftables set, no conntrack, listener behind",
         "set-floor-refresh": "set floor, accept renews the key's timeout (update)",
         "keys-floor": "the engine's final-flow layout (table zel, accepts in FORWARD), keys put in by a rule, listener behind",
         "keys-floor-jumps": "the same rules behind two jumps (the layout of the first set-based engine)",
         "chain-floor": "keys and queue rule in one chain of an earlier hook (mangle FORWARD), keys put in by a rule, listener behind",
         "bpf-floor": "final flows forwarded at tc ingress by a BPF program (keys put in by it), listener behind",
         "listener-balance": "accept-all listener, address-pair hash",
         "listener-fanout": "accept-all listener, CPU fan-out",
         "listener-flowhash": "accept-all listener, address+port hash",
         "engine-balance-logoff": "zel_module, address-pair hash, packet log off",
         "engine-sets-logoff": "zel_module, address-pair hash, packet log off, final flows in nftables sets",
         "engine-balance-logon": "zel_module, address-pair hash, packet log on",
         "engine-fanout-logoff": "zel_module, CPU fan-out, packet log off",
         "engine-flowhash-logoff": "zel_module, address+port hash, packet log off",
         "baseline": "baseline zel_module (--baseline), address-pair hash, packet log off"}
for mode in ("off", "on"):
    if (mode, "plain", "tcp1") not in med:
        continue
    print(f"\noffloads {mode}; {q} queues; medians of {rounds} interleaved rounds of {secs} s")
    p = {m: med[(mode, "plain", m)] for m in ("tcp1", "tcp4", "udp")}
    print(f"plain: TCP 1 stream {p['tcp1']/1e9:.2f} Gbit/s, TCP 4 streams {p['tcp4']/1e9:.2f} Gbit/s, "
          f"UDP 64 B {p['udp']/1e3:.0f} k datagrams/s")
    print("| path | TCP 1 stream / plain | TCP 4 streams / plain | UDP 64 B / plain |")
    print("|---|---|---|---|")
    for s, label in names.items():
        if s == "plain" or (mode, s, "tcp1") not in med:
            continue
        cells = [f"{med[(mode, s, m)] / p[m]:.2f}" if p[m] else "n/a" for m in ("tcp1", "tcp4", "udp")]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print("\npackets sent to the queues per run (medians; the rest stayed in the kernel)")
    print("| path | TCP 1 stream | TCP 4 streams | UDP 64 B |")
    print("|---|---|---|---|")
    for s, label in names.items():
        if (mode, s, "tcp1-queued") not in med or s in ("plain", "marked-floor"):
            continue
        print(f"| {label} | " + " | ".join(f"{med[(mode, s, m + '-queued')]:.0f}" for m in ("tcp1", "tcp4", "udp")) + " |")
    print("\ntracked connections gained per run (medians; 0 or less where nothing loads"
          " conntrack: entries an earlier set-up left only expire)")
    print("| path | TCP 1 stream | TCP 4 streams | UDP 64 B |")
    print("|---|---|---|---|")
    for s, label in names.items():
        if (mode, s, "tcp1-conntracked") not in med:
            continue
        print(f"| {label} | " + " | ".join(f"{med[(mode, s, m + '-conntracked')]:.0f}" for m in ("tcp1", "tcp4", "udp")) + " |")
PY
