# Sourced by the forwarding benchmarks after setting `name` (the lab, see
# scripts/lab.sh), `tmp` and `secs`: brings the lab up with an iperf3 server
# and gives one-number measurements through the gateway.
lab=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/lab.sh
bash "$lab" up $name
ip netns exec $name-s iperf3 -s -D --pidfile "$tmp/iperf.pid" >/dev/null
sleep 0.5

iperf_stop() { kill "$(cat "$tmp/iperf.pid")" 2>/dev/null || true; }
# Bits per second received over STREAMS TCP streams.
iperf_tcp() {
  ip netns exec $name-c iperf3 -c 192.168.1.20 -P "$1" -t "$secs" -J |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}
# 64-byte UDP datagrams received per second.
iperf_udp() {
  ip netns exec $name-c iperf3 -c 192.168.1.20 -u -l 64 -b 0 -t "$secs" -J |
    python3 -c 'import json,sys
s = json.load(sys.stdin)["end"]["sum"]
print(int((s["packets"] - s["lost_packets"]) / s["seconds"]))'
}
