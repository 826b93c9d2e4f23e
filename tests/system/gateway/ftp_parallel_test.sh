#!/usr/bin/env bash
# Many FTP sessions from one client host at once (as many as half the lab
# server's passive ports), each storing small files:
# every file lands whole, none stalls on the gateway's bookkeeping (data
# connections matched to the wrong transfer, keys withdrawn, records reused).
GW_LAB=zspar
source "$(dirname "$0")/system_lib.sh"
up_or_die
p=$GW_WORK/srv/ftp/pub c=$GW_WORK/client
mkdir -p "$p/par" && chmod 777 "$p/par"
# A 64 KiB clip: the lab clip's head and body, cut to size.
{ cat "$c/clip.mxf" "$c/clip.mxf" "$c/clip.mxf" "$c/clip.mxf"; } | head -c 65536 >"$c/small.mxf"
sessions=${SESSIONS:-10}
peer=$ZEL_ROOT/tests/system/gateway/peers/ftp_parallel_put.py

for round in 1 2 3; do
  check "round $round: $sessions sessions store 10 files of 64 KiB each" \
    gw_in c timeout 120 /usr/bin/python3 "$peer" 192.168.1.20 "$sessions" 10 "$c/small.mxf" pub/par
  check "round $round: all $((sessions * 10)) files landed whole" \
    bash -c "[ \$(find '$p/par' -name '*.mxf' -exec cmp -s '$c/small.mxf' {} \\; -print | wc -l) -eq $((sessions * 10)) ]"
  rm -f "$p"/par/*.mxf
done
