#!/usr/bin/env bash
# Final flows. Client zqff-c -- gateway zqff-g (zel_module) -- server zqff-s.
# An established connection of no analysed protocol becomes final and passes
# in the kernel; a refresh with a stop rule for the server refuses its next
# new connection and withdraws the old keys (its packets are judged again); a
# UDP flow is final once both directions passed and a UDP stop rule stops it;
# a refresh that bans the two networks then stops the old connection itself;
# a pause starts a new generation; a closed connection's keys are withdrawn;
# an engine stop removes every key and a restart begins with none. PATH is
# how the kernel passes them: the engine's tc program on tcx links (bpf) or
# on tc filters (bpf-filter), or its nftables sets (sets).
set -euo pipefail
module=${1:?zel_module}
daemon=${2:?zel_live_daemon}
path=${3:?bpf, bpf-filter or sets}
attach=link
[ "$path" = bpf-filter ] && path=bpf attach=filter
name=zqff$([ "$path" = bpf ] && echo "${attach:0:1}" || true)
tmp=$(mktemp -d /tmp/zel_final_XXXXXX)
source "$(dirname "$0")/lab_common.sh"
configure() { "$daemon" "$tmp/engine.sock" "$tmp/daemon.sock" "$@"; }
start_engine() { in_g "$module" --config "$tmp/zel.conf" --daemon 2>>"$tmp/engine.log"; }
if [ "$path" = bpf ]; then
  # The program the running engine loaded, as it tells at its start.
  program() { sed -n 's/.*final flows through BPF program \([0-9]*\) .*/\1/p' "$tmp/engine.log" | tail -n 1; }
  map() { python3 "$ZEL_SOURCE_DIR/scripts/final_flow_map.py" "$(program)" "$@" 2>/dev/null; }
  generation() { g=$(map generation) && [ "$g" != 0 ] && echo "$g" || true; }
  tcp_keys() { map keys tcp || echo 0; }
  kernel_passed() { map passed || echo 0; }
else
  # The generation whose sets the kernel reads ("" when none is installed).
  generation() {
    in_g nft list chain ip zel final 2>/dev/null | sed -n 's/.*@tcp_\([0-9]*\) .*/\1/p' | head -n 1
  }
  # Keys the installed generation holds for TCP flows.
  tcp_keys() { in_g nft list set ip zel "tcp_$(generation)" 2>/dev/null | grep -o expires | wc -l; }
  # Packets the engine's accept rule passed (the kernel passing final flows).
  kernel_passed() { in_g iptables -w -L FORWARD -v -x -n 2>/dev/null | awk '/zel final flows/ {n += $1} END {print n + 0}'; }
fi
accept_rules() { in_g iptables -w -S FORWARD | grep -e 'zel final flows' || true; }
# Until the installed generation holds N TCP keys (3 s at most).
wait_keys() { for _ in $(seq 30); do [ "$(tcp_keys)" = "$1" ] && return 0; sleep 0.1; done; return 1; }
wait_generation_not() {  # until a generation other than $1 is installed
  for _ in $(seq 40); do
    g=$(generation)
    [ -n "$g" ] && [ "$g" != "$1" ] && { echo "$g"; return 0; }
    sleep 0.1
  done
  return 1
}

ip netns exec $name-s socat TCP-LISTEN:5002,fork,reuseaddr EXEC:cat &
pids+=($!)
ip netns exec $name-s python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5003))
while True:
    d, a = s.recvfrom(64)
    s.sendto(d, a)' &
pids+=($!)

engine_conf 3150
# nft as the engine runs it, refusing every change once $tmp/nft-broken exists.
cat >"$tmp/nft.sh" <<SH
[ -e "$tmp/nft-broken" ] && { echo "refused for the test" >&2; exit 1; }
exec nft "\$@"
SH
printf 'marks_nft = bash %s\nfinal_flow_path = %s\nfinal_flow_attach = %s\n' "$tmp/nft.sh" "$path" "$attach" >>"$tmp/zel.conf"

for _ in $(seq 50); do tcp_ok && break; sleep 0.1; done
start_engine || fail "engine did not start"
if [ "$path" = bpf ]; then
  [ -n "$(program)" ] || fail "the engine did not load its program: $(cat "$tmp/engine.log")"
  [ -z "$(accept_rules)" ] || fail "an accept rule beside the program"
  how=$(sed -n 's/.*final flows through BPF program .* (\(.*\))$/\1/p' "$tmp/engine.log" | tail -n 1)
  case "$attach:$how" in
    "link:tcx links" | "filter:tc filters") ;;
    "link:tc filters") attach=filter ;;  # a kernel without tcx
    *) fail "the program is attached by '$how', not by $attach" ;;
  esac
  # On both interfaces, not loopback; an interface that comes later gets it too.
  if [ "$attach" = link ]; then
    links() { bpftool link show 2>/dev/null | grep -c "prog $(program) " || true; }
  else
    links() {
      local dev n=0
      for dev in $(in_g ls /sys/class/net); do
        n=$((n + $(in_g tc filter show dev "$dev" ingress 2>/dev/null | grep -c "id $(program) " || true)))
      done
      echo $n
    }
  fi
  [ "$(links)" = 2 ] || fail "the program is on $(links) interfaces, not 2"
  in_g ip link add zqx0 type veth peer name zqx1
  for _ in $(seq 30); do [ "$(links)" = 4 ] && break; sleep 0.1; done
  [ "$(links)" = 4 ] || fail "a new interface pair did not get the program ($(links) links)"
  in_g ip link del zqx0
fi
configure lab-nets
g1=$(wait_generation_not "") || fail "no generation installed"

# One long flow: a byte every 20 ms, echoed (COUNT times, 3000 unless
# given); "stalled" once an echo is missing, "done" after the last.
echo_flow() {  # tcp|udp PORT LOG [COUNT]
  in_c python3 - "$1" "$2" "${4:-3000}" >"$3" 2>&1 <<'PY' &
import socket, sys, time
if sys.argv[1] == "tcp":
    s = socket.create_connection(("192.168.1.20", int(sys.argv[2])), timeout=2)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("192.168.1.20", int(sys.argv[2])))
s.settimeout(1)
n = 0
while n < int(sys.argv[3]):
    try:
        s.send(b"x")
        if s.recv(1) != b"x":
            break
    except OSError:
        break
    n += 1
    print("ok", n, flush=True)
    time.sleep(0.02)
print("done" if n == int(sys.argv[3]) else "stalled", flush=True)
s.close()
PY
  pids+=($!)
}
# Packets the queue rule sent to the engine.
queued() { in_g iptables -w -L FORWARD -v -x -n | awk '/NFQUEUE/ {n += $1} END {print n + 0}'; }

echo_flow tcp 5002 "$tmp/flow.log"
sleep 1.5
grep -q stalled "$tmp/flow.log" && fail "the connection stalled through the engine"
[ "$(kernel_passed)" -gt 10 ] || fail "the marked connection is not passed by the kernel ($(kernel_passed) packets)"

# A UDP flow is marked once both directions passed: its datagrams stay in the kernel.
echo_flow udp 5003 "$tmp/udp.log"
sleep 0.5
q0=$(queued)
sleep 1
grep -q stalled "$tmp/udp.log" && fail "the UDP flow stalled through the engine"
[ $(($(queued) - q0)) -lt 10 ] || fail "the UDP flow is still queued ($(($(queued) - q0)) packets in 1 s)"

configure lab-nets stop-tcp-to 192.168.1.20
g1b=$(wait_generation_not "$g1") || fail "the stop rule did not start a new generation"
tcp_ok && fail "a new connection passed the stop rule"
before=$(grep -c ok "$tmp/flow.log")
sleep 0.5
[ "$(grep -c ok "$tmp/flow.log")" -gt "$before" ] || fail "the established connection stopped (the stop rule judges openings)"

# A refresh that stops UDP to the server withdraws the UDP flow's mark: its
# next datagram is judged again and dropped.
configure lab-nets stop-udp-to 192.168.1.20
g1c=$(wait_generation_not "$g1b") || fail "the UDP stop rule did not start a new generation"
for _ in $(seq 30); do grep -q stalled "$tmp/udp.log" && break; sleep 0.1; done
grep -q stalled "$tmp/udp.log" || fail "the old mark still lets the stopped UDP flow through"
g1b=$g1c

configure lab-nets ban
g2=$(wait_generation_not "$g1b") || fail "the refresh did not start a new generation"
for _ in $(seq 30); do grep -q stalled "$tmp/flow.log" && break; sleep 0.1; done
grep -q stalled "$tmp/flow.log" || fail "the old mark still lets the banned connection through"
tcp_ok && fail "a new connection passed the ban"

configure pause 1
g3=$(wait_generation_not "$g2") || fail "a pause did not start a new generation"
tcp_ok || fail "TCP dropped while paused"

# A connection's keys are withdrawn when it closes (its FIN is queued).
configure lab-nets
g4=$(wait_generation_not "$g3") || fail "no generation after the pause"
echo_flow tcp 5002 "$tmp/short.log" 100
wait_keys 2 || fail "the open connection has $(tcp_keys) keys (want both directions)"
for _ in $(seq 80); do grep -q -e done -e stalled "$tmp/short.log" && break; sleep 0.1; done
grep -q done "$tmp/short.log" || fail "the short connection did not finish"
wait_keys 0 || fail "the closed connection left $(tcp_keys) keys"

# A stop removes the table and the accept rule, or the program; a restart
# begins with no key.
echo_flow tcp 5002 "$tmp/long.log"
wait_keys 2 || fail "the long connection is not final"
gone=$(program 2>/dev/null || true)
in_g "$module" --config "$tmp/zel.conf" --stop || fail "stop failed"
in_g nft list table ip zel >/dev/null 2>&1 && fail "the table zel left behind"
[ -z "$(accept_rules)" ] || fail "the accept rule left behind"
if [ "$path" = bpf ]; then
  bpftool prog show id "$gone" >/dev/null 2>&1 && fail "the program outlived the engine's stop"
fi
start_engine || fail "engine did not start again"
configure lab-nets
wait_generation_not "" >/dev/null || fail "the restarted engine has no generation"
wait_keys 2 || fail "the connection is not final again after the restart"
grep -q stalled "$tmp/long.log" && fail "the connection stalled through the restart"
if [ "$path" = sets ]; then
  # When the table can no longer be changed at a refresh, the accept goes: the
  # old keys let nothing through unjudged, and the connection goes on queued.
  touch "$tmp/nft-broken"
  configure lab-nets
  for _ in $(seq 20); do [ -z "$(accept_rules)" ] && break; sleep 0.1; done
  [ -z "$(accept_rules)" ] || fail "the accept rule stayed after the table could not be emptied"
  q0=$(queued)
  sleep 0.5
  [ $(($(queued) - q0)) -gt 5 ] || fail "the connection is not queued once final flows are off"
  grep -q stalled "$tmp/long.log" && fail "the connection stalled when final flows went off"
  tcp_ok || fail "a new connection fails with final flows off"
  rm "$tmp/nft-broken"
else
  # An engine that dies takes its links, and so its program, with it: the
  # connection is queued again (and judged) while no engine runs, so it
  # stalls. Its filters stay until the next start removes them.
  died=$(program)
  kill -9 "$(cat "$tmp/zel_module.pid")"
  rm -f "$tmp/zel_module.pid"
  if [ "$attach" = link ]; then
    for _ in $(seq 30); do bpftool prog show id "$died" >/dev/null 2>&1 || break; sleep 0.1; done
    bpftool prog show id "$died" >/dev/null 2>&1 && fail "the program outlived its engine"
    for _ in $(seq 30); do grep -q stalled "$tmp/long.log" && break; sleep 0.1; done
    grep -q stalled "$tmp/long.log" || fail "the connection went on without an engine"
  else
    [ "$(links)" = 2 ] || fail "the dead engine's filters are not there to remove ($(links))"
  fi
fi
[ -f "$tmp/zel_module.pid" ] && { in_g "$module" --config "$tmp/zel.conf" --stop || fail "stop failed"; }
start_engine || fail "engine did not start again"
configure lab-nets
wait_generation_not "" >/dev/null || fail "no generation after the restart"
if [ "$path" = bpf ]; then
  # The filters of an engine that died went at this start.
  for _ in $(seq 30); do bpftool prog show id "$died" >/dev/null 2>&1 || break; sleep 0.1; done
  bpftool prog show id "$died" >/dev/null 2>&1 && fail "the dead engine's program is still attached"
  [ "$(links)" = 2 ] || fail "the restarted engine's program is on $(links) interfaces, not 2"
fi
if [ "$path" = sets ]; then
  # One accept rule, before the queue rule. The sets hold no stream window:
  # no SMB set or chain, every SMB segment is queued.
  [ "$(accept_rules | grep -c ACCEPT)" = 1 ] || fail "not one accept rule: $(accept_rules)"
  in_g iptables -w -S FORWARD | sed -n 3p | grep -q NFQUEUE || fail "the accept rule is not before the queue rule"
  table=$(in_g nft list table ip zel)
  grep -q -e smb -e '@ih' <<<"$table" && fail "SMB rules in the table: $table"
fi
echo "PASS"
