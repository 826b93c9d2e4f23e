#!/usr/bin/env bash
# Three hosts in network namespaces, joined by veth pairs:
#   NAME-c (client, eth0 192.168.0.10/24)
#   NAME-g (gateway, eth0 192.168.0.98/24, eth1 192.168.1.98/24, forwarding on)
#   NAME-s (server, eth0 192.168.1.20/24)
# The addresses exist only inside these namespaces.
#   lab.sh up NAME | down NAME
set -euo pipefail
cmd=${1:?up or down}
name=${2:?name}
c=$name-c g=$name-g s=$name-s

down() {
  for ns in "$c" "$g" "$s"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  # A run stopped between creating the pairs and moving them leaves them here.
  for link in "${name:0:8}c0" "${name:0:8}g1"; do ip link del "$link" 2>/dev/null || true; done
}

case "$cmd" in
up)
  down
  for ns in "$c" "$g" "$s"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip link add "${name:0:8}c0" type veth peer name "${name:0:8}g0"
  ip link add "${name:0:8}g1" type veth peer name "${name:0:8}s0"
  ip link set "${name:0:8}c0" netns "$c" name eth0
  ip link set "${name:0:8}g0" netns "$g" name eth0
  ip link set "${name:0:8}g1" netns "$g" name eth1
  ip link set "${name:0:8}s0" netns "$s" name eth0
  ip -n "$c" addr add 192.168.0.10/24 dev eth0
  ip -n "$g" addr add 192.168.0.98/24 dev eth0
  ip -n "$g" addr add 192.168.1.98/24 dev eth1
  ip -n "$s" addr add 192.168.1.20/24 dev eth0
  for ns in "$c" "$s"; do ip -n "$ns" link set eth0 up; done
  ip -n "$g" link set eth0 up
  ip -n "$g" link set eth1 up
  ip -n "$c" route add default via 192.168.0.98
  ip -n "$s" route add default via 192.168.1.98
  ip netns exec "$g" sysctl -qw net.ipv4.ip_forward=1
  # Segmentation offloads would hand the engine 64 KiB super-packets on veth;
  # keep wire-sized segments so captures and verdicts match real links.
  for ns in "$c" "$g" "$s"; do
    for dev in eth0 eth1; do
      ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off >/dev/null 2>&1 || true
    done
  done
  ;;
down)
  down
  ;;
*)
  echo "usage: $0 up|down NAME" >&2
  exit 2
  ;;
esac
