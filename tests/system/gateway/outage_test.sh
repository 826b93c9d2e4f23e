#!/usr/bin/env bash
# Decisions made while zel_usock is away: killed during a flood of refusals
# and started again, it writes them, since the engine held them. Only the
# few frames the killed daemon had taken but not yet written are lost (its
# socket's queue, the frame in hand): at most 1 in 100 here.
GW_LAB=zsout
source "$(dirname "$0")/system_lib.sh"
up_or_die
debug_has() { grep -qF "$1" "$GW_WORK/log/zel_debug_log_0"; }
wait_debug() { local i; for i in $(seq 100); do debug_has "$1" && return 0; sleep 0.1; done; return 1; }

# --- zel_usock killed while 1000 decisions a second are made: the engine
# holds their entries and the daemon started again writes every one
enable_packet_log
gw_sql "INSERT INTO t_netseg_forbid (netseg1, netseg2) VALUES (1, 2)"
check "refresh with a segment ban" gw_refresh
decisions=6000
gw_in c python3 - "$decisions" <<'PY' &
import socket, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(n):  # one new flow, and so one refusal, a millisecond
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
push_packet_log
logged() {
  gw_sql "SELECT COUNT(DISTINCT dstport) FROM t_datapacketlog
          WHERE action=1 AND stopreason=1 AND dstport BETWEEN 20000 AND $((20000 + decisions - 1))"
}
enough=$((decisions * 99 / 100))
for i in $(seq 60); do [ "$(logged)" -ge "$enough" ] && break; sleep 0.5; done
echo "logged $(logged) of $decisions"
check "the refusals of the outage are logged" test "$(logged)" -ge "$enough"
check "the outage is one debug line" wait_debug "the daemon listens again"
gw_sql "DELETE FROM t_netseg_forbid"
check "refresh without the ban" gw_refresh
