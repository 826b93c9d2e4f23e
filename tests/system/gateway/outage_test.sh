#!/usr/bin/env bash
# Decisions made while zel_usock is away: killed during a flood of refusals
# and started again, it writes every one. The engine held what it could not
# send, and sends again what the killed daemon had taken (its socket's queue,
# the frame in hand) without confirming it stored.
GW_LAB=zsout
source "$(dirname "$0")/system_lib.sh"
up_or_die

# --- zel_usock killed while 1000 decisions a second are made: the engine
# holds their entries and the daemon started again writes every one
enable_packet_log
gw_sql "INSERT INTO t_netseg_forbid (netseg1, netseg2) VALUES (1, 2)"
check "refresh with a segment ban" gw_refresh
decisions=6000
# The gateway's client side counts what reached the gateway (the client may
# lose a datagram of its own), the server what the gateway let through (the
# restarted daemon's refresh must not open a moment without the ban).
count_ports() {  # HOST INTERFACE FILE: until the file "$GW_WORK/stop" exists
  gw_in "$1" python3 - "$2" "$3" "$GW_WORK/stop" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind((sys.argv[1], 0))
s.settimeout(0.2)
ports = set()
while not os.path.exists(sys.argv[3]):
    try:
        d, addr = s.recvfrom(2048)
    except socket.timeout:
        continue
    if addr[2] == socket.PACKET_OUTGOING or d[23] != 17:
        continue
    port = int.from_bytes(d[36:38], "big")  # UDP after the Ethernet and 20-byte IP headers
    if 20000 <= port < 26000:
        ports.add(port)
open(sys.argv[2], "w").write("%d\n" % len(ports))
PY
}
count_ports g eth0 "$GW_WORK/reached"
reached_pid=$!
count_ports s eth0 "$GW_WORK/arrived"
listener=$!
sleep 0.3
gw_in c python3 - "$decisions" <<'PY' &
import socket, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(n + 10):  # one new flow, and so one refusal, a millisecond; ten to push the last out
    s.sendto(b"x", ("192.168.1.20", 20000 + i))
    wait = start + (i + 1) / 1000 - time.monotonic()
    if wait > 0:
        time.sleep(wait)
PY
flows=$!
sleep 1.5
kill -9 "$(cat "$GW_WORK/run/zel_usock.pid")"
sleep 3
check "zel_usock starts again during the flood" gw_in g "$GW_WORK/bin/usock-start"
wait "$flows"
sleep 0.5
touch "$GW_WORK/stop"
wait "$listener" "$reached_pid"
arrived=$(cat "$GW_WORK/arrived") reached=$(cat "$GW_WORK/reached")
logged() {
  gw_sql "SELECT COUNT(DISTINCT dstport) FROM t_datapacketlog
          WHERE action=1 AND dstport BETWEEN 20000 AND $((20000 + decisions - 1))"
}
for i in $(seq 60); do [ "$(logged)" = "$reached" ] && break; sleep 0.5; done
echo "of $decisions sent, $reached reached the gateway, $arrived passed it, $(logged) logged"
check "none passed the ban, even during the daemon's refresh" test "$arrived" = 0
check "every refusal of the outage is logged" test "$(logged)" = "$reached"
gw_sql "DELETE FROM t_netseg_forbid"
check "refresh without the ban" gw_refresh
