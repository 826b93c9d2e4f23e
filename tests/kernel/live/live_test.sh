#!/usr/bin/env bash
# Client eng1-c -- gateway eng1-g (zel_module attached) -- server eng1-s.
# Ping and TCP pass; a firewall stop rule sent through the channel drops the
# SYN; pause lets it through; stopping the engine removes its FORWARD rule and
# forwarding goes on.
set -euo pipefail
module=${1:?zel_module}
daemon=${2:?zel_live_daemon}
name=eng1
tmp=$(mktemp -d /tmp/zel_live_XXXXXX)
source "$(dirname "$0")/lab_common.sh"
ping_ok() { in_c ping -c 1 -W 2 192.168.1.20 >/dev/null 2>&1; }
forward_rules() { in_g iptables -w -S FORWARD | grep -c NFQUEUE || true; }

engine_conf 3100

for _ in $(seq 50); do in_c timeout 1 bash -c 'exec 3<>/dev/tcp/192.168.1.20/5001' 2>/dev/null && break; sleep 0.1; done
tcp_ok || fail "TCP does not pass before the engine is attached"

# The rule an engine that died would leave behind: replaced, not doubled.
in_g iptables -w -I FORWARD -j NFQUEUE --queue-balance 3100:3101
in_g "$module" --config "$tmp/zel.conf" --daemon || fail "engine did not start"
[ -s "$tmp/zel_module.pid" ] || fail "no pid file"
[ "$(forward_rules)" = 1 ] || fail "FORWARD rule not installed"
in_g "$module" --config "$tmp/zel.conf" --daemon 2>/dev/null && fail "a second engine started"

ping_ok || fail "ping through the engine"
tcp_ok || fail "TCP through the engine"

"$daemon" "$tmp/engine.sock" "$tmp/daemon.sock" stop-tcp-to 192.168.1.20
sleep 0.3
tcp_ok && fail "TCP passed a firewall stop rule"
ping_ok || fail "ping dropped by a TCP rule"

"$daemon" "$tmp/engine.sock" "$tmp/daemon.sock" pause 1
sleep 0.3
tcp_ok || fail "TCP dropped while paused"

"$daemon" "$tmp/engine.sock" "$tmp/daemon.sock" pause 0
sleep 0.3
tcp_ok && fail "TCP passed after the pause was lifted"

in_g "$module" --config "$tmp/zel.conf" --stop || fail "stop failed"
[ "$(forward_rules)" = 0 ] || fail "FORWARD rule left behind"
[ ! -e "$tmp/zel_module.pid" ] || fail "pid file left behind"
[ ! -e "$tmp/engine.sock" ] || fail "channel socket left behind"
ping_ok || fail "forwarding stopped with the engine"
tcp_ok || fail "TCP does not pass after the engine stopped"
echo "PASS"
