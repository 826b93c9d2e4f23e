#!/usr/bin/env bash
# Event export and metrics through the whole gateway: a real rsyslogd on the
# server host receives the file decisions of FTP and SMB transfers over TLS
# (its certificate made here and checked by the gateway against its CA),
# the JSON-lines file holds the same decisions, the metrics endpoint passes
# promtool and its counters move; with the receiver stopped the intake goes
# on and the drops are counted.
GW_LAB=zexp
source "$(dirname "$0")/system_lib.sh"
syslog_dir=$GW_WORK/srv/rsyslog
json=$GW_WORK/log/events.json
tls_dir=$GW_WORK/tls
mkdir -p "$tls_dir"
# A CA and the receiver's certificate for its address.
make_certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zel-test-ca -keyout "$tls_dir/ca.key" \
    -out "$tls_dir/ca.pem" &&
  openssl req -newkey rsa:2048 -nodes -subj /CN=192.168.1.20 -keyout "$tls_dir/server.key" \
    -out "$tls_dir/server.csr" &&
  printf 'subjectAltName=IP:192.168.1.20\nextendedKeyUsage=serverAuth\n' >"$tls_dir/ext" &&
  openssl x509 -req -in "$tls_dir/server.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls_dir/ext" -out "$tls_dir/server.pem"
} >"$tls_dir/openssl.out" 2>&1
make_certificates || { cat "$tls_dir/openssl.out"; exit 1; }
chmod 644 "$tls_dir"/*
GW_CONF_EXTRA="
[export]
syslog = tls
syslog_host = 192.168.1.20
syslog_port = 5514
syslog_tls_ca = $tls_dir/ca.pem
syslog_facility = local4
json_file = $json
queue_size = 16

[metrics]
port = 9464"

RSYSLOG_PID=""
rsyslog_up() {
  mkdir -p "$syslog_dir"
  cat >"$syslog_dir/rsyslog.conf" <<CONF
global(workDirectory="$syslog_dir" defaultNetstreamDriver="gtls"
       defaultNetstreamDriverCAFile="$tls_dir/ca.pem" defaultNetstreamDriverCertFile="$tls_dir/server.pem"
       defaultNetstreamDriverKeyFile="$tls_dir/server.key")
module(load="imtcp" streamDriver.name="gtls" streamDriver.mode="1" streamDriver.authMode="anon")
input(type="imtcp" address="192.168.1.20" port="5514")
template(name="zel" type="string" string="%app-name% %msgid% %pri% %structured-data% %msg%\n")
if \$app-name == "zel" then action(type="omfile" file="$syslog_dir/zel.log" template="zel")
CONF
  ip netns exec "$GW_LAB-s" rsyslogd -n -f "$syslog_dir/rsyslog.conf" -i "$syslog_dir/rsyslogd.pid" \
    </dev/null >"$syslog_dir/rsyslogd.out" 2>&1 &
  RSYSLOG_PID=$!
  local i
  for i in $(seq 100); do
    gw_in s ss -ltn 2>/dev/null | grep -q '192.168.1.20:5514 ' && return 0
    sleep 0.1
  done
  return 1
}
rsyslog_down() { gw_stop_pid "$RSYSLOG_PID"; RSYSLOG_PID=""; }
trap 'rc=$?; rsyslog_down; (exit $rc); finish' EXIT

metrics() { gw_in g curl -sf --max-time 5 http://127.0.0.1:9464/metrics; }
# metric NAME_WITH_LABELS: its value now (0 when absent).
metric() { metrics | awk -v m="$1" '$1 == m { print $2; found = 1 } END { if (!found) print 0 }'; }

# wait_for DESC COMMAND...: up to 10 s for the command to succeed.
wait_for() {
  local d=$1 i; shift
  for i in $(seq 50); do "$@" >/dev/null 2>&1 && { pass "$d"; return 0; }; sleep 0.2; done
  fail "$d"
}

metric_above() { [ "$(metric "$1")" -gt "$2" ]; }
packet_rows_at_least() { [ "$(gw_sql 'SELECT COUNT(*) FROM t_datapacketlog')" -ge "$1" ]; }

# The decisions of one file (the name as logged may carry a folder) in the
# syslog receiver's file and in the JSON lines: "protocol direction action
# reason" per line.
syslog_decisions() {
  grep -E "file_name=\"([^\"]*[/\\\\])?$1\"" "$syslog_dir/zel.log" 2>/dev/null | grep -v ' entry="end"' |
    sed -E 's/.*protocol="([a-z]+)" direction="([a-z]+)" action="([a-z]+)" reason="([0-9]+)".*/\1 \2 \3 \4/'
}
json_decisions() {
  python3 - "$json" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    name = e.get("file_name", "")
    if e.get("kind") == "file" and e.get("entry") != "end" and name.replace("\\", "/").split("/")[-1] == sys.argv[2]:
        print(e["protocol"], e["direction"], e["action"], e["reason"])
PY
}
same_decision() {  # FILE "protocol direction action reason"
  [ "$(syslog_decisions "$1")" = "$2" ] && [ "$(json_decisions "$1")" = "$2" ]
}
# The end entry of a passed file in the JSON lines: "size whole sha256".
json_end() {
  python3 - "$json" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    if e.get("entry") == "end" and e.get("file_name", "").replace("\\", "/").split("/")[-1] == sys.argv[2]:
        print(e["size"], "whole" if e["whole"] else "partial", e["sha256"])
PY
}
# The hash the engine logged is that of the file's first `size` bytes, in the
# JSON line, the syslog line and the file's row.
end_hash_matches() {  # FILE ORIGINAL
  local size state sha
  read -r size state sha <<<"$(json_end "$1")"
  [ -n "$sha" ] && [ "$size" -gt 0 ] || return 1
  [ "$(head -c "$size" "$2" | sha256sum | cut -d' ' -f1)" = "$sha" ] &&
    grep -qE "entry=\"end\" sha256=\"$sha\" size=\"$size\"" "$syslog_dir/zel.log" &&
    [ "$(gw_sql "SELECT CONCAT(sha256, ' ', file_size) FROM t_log_info WHERE ftp_file_name LIKE '%$1' AND ftp_action = 0")" = "$sha $size" ]
}

up_or_die
check "rsyslogd listens on the server host" rsyslog_up
c=$GW_WORK/client sh=$GW_WORK/srv/share

check "metrics answer on the gateway's loopback" metrics
metrics >"$GW_WORK/before.prom"
check "promtool accepts the metrics" promtool check metrics <"$GW_WORK/before.prom"
check "the engine is up in the metrics" grep -qx 'zel_engine_up 1' "$GW_WORK/before.prom"
check "every metric name begins with zel_" bash -c "! grep -v '^# ' '$GW_WORK/before.prom' | grep -v '^zel_'"
fw_drops0=$(metric 'zel_engine_packets_dropped_total{code="7",reason="file_type"}')
ftp_ref0=$(metric 'zel_engine_file_decisions_total{protocol="ftp",action="refused",code="1",reason="file_type"}')

# Allowed and refused, FTP and SMB.
check "ftp: allowed upload" gw_ftp passive "put clip.mxf -o pub/exp-ftp.mxf"
refused "ftp: refused download of an .exe" gw_ftp passive "get pub/tool.exe -o exp-tool.exe"
check "smb: allowed upload" gw_smb SMB3 "put clip.mxf exp-smb.mxf"
refused "smb: refused upload of an .exe" gw_smb SMB3 "put tool.exe exp-smb.exe"

wait_for "rsyslogd and the file have the FTP pass" same_decision exp-ftp.mxf "ftp upload passed 0"
wait_for "rsyslogd and the file have the FTP refusal" same_decision tool.exe "ftp download refused 1"
wait_for "rsyslogd and the file have the SMB pass" same_decision exp-smb.mxf "smb upload passed 0"
wait_for "rsyslogd and the file have the SMB refusal" same_decision exp-smb.exe "smb upload refused 1"
expect_sql "the database has the same SMB refusal" "1 1 0 1" "$(file_rows exp-smb.exe)"
# A Chinese and an emoji name, SMB1 and SMB2 (UTF-16 on the wire): readable in
# the JSON line and syslog; the GBK row escapes only the emoji.
gbk_hex() { iconv -f UTF-8 -t GBK | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
for p in NT1 SMB3; do
  name="中文😀-$p.exe"
  refused "smb $p: refused upload of $name" gw_smb "$p" "put tool.exe $name"
  wait_for "smb $p: rsyslogd and the file have the name as sent" same_decision "$name" "smb upload refused 1"
  expect_sql "smb $p: the row holds it in GBK, the emoji as \\u1F600" \
    "$(printf '%s' "中文\\u1F600-$p.exe" | gbk_hex)" \
    "SELECT HEX(ftp_file_name) FROM t_log_info WHERE log_type='7' AND ftp_file_name LIKE '%-$p.exe'"
done
wait_for "the SMB pass's end entry carries the hash of the bytes the engine saw" end_hash_matches exp-smb.mxf "$c/clip.mxf"
check "the syslog lines carry header, facility and addresses" \
  grep -qE '^zel file 164 \[zel@32473 log_type="7" time="[0-9 :-]+" protocol="smb" direction="upload" action="refused" reason="1" src_ip="192\.168\.[01]\.[0-9]+" dst_ip="192\.168\.[01]\.[0-9]+" file_name="[^"]*exp-smb\.exe"' \
  "$syslog_dir/zel.log"
check "a pass is informational" grep -qE '^zel file 166 .*file_name="exp-smb\.mxf"' "$syslog_dir/zel.log"

# Counters move as traffic is refused.
wait_for "the file-type packet drops rose" \
  metric_above 'zel_engine_packets_dropped_total{code="7",reason="file_type"}' "$fw_drops0"
check "the FTP file-type refusals rose" \
  test "$(metric 'zel_engine_file_decisions_total{protocol="ftp",action="refused",code="1",reason="file_type"}')" -gt "$ftp_ref0"
check "rows were counted" test "$(metric 'zel_daemon_rows_written_total{table="t_log_info"}')" -ge 4
check "frames were counted" test "$(metric 'zel_daemon_frames_received_total{type="22"}')" -ge 4
# A refused verification: the daemon's own entry goes out too, and the
# command and latency counters move.
verify_exe() {
  gw_verify id=5 srcip=192.168.0.10 dstip=192.168.1.20 username=guest passwd= protocol=smb upordown=0 \
    pathlen=16 'pathname=\media\vtool.exe' filesize=1000 "headfile=$c/tool.exe" | grep -q result=1
}
check "a verification of an .exe is refused" verify_exe
wait_for "rsyslogd and the file have the refused verification" same_decision vtool.exe "smb upload refused 1"
check "the verification request was counted" test "$(metric 'zel_daemon_command_requests_total{type="16"}')" -ge 1
check "its latency was observed" test "$(metric 'zel_daemon_verify_duration_seconds_count')" -ge 1
metrics >"$GW_WORK/after.prom"
check "promtool accepts the metrics after the traffic" promtool check metrics <"$GW_WORK/after.prom"

# The receiver goes away: the intake goes on, drops are counted.
rsyslog_down
check "rsyslogd is gone" bash -c "! ip netns exec $GW_LAB-s ss -ltn | grep -q ':5514 '"
enable_packet_log
check "refresh with the packet log on" gw_refresh
drops0=$(metric 'zel_daemon_export_dropped_total{sink="syslog",reason="queue_full"}')
rows0=$(gw_sql "SELECT COUNT(*) FROM t_datapacketlog")
for round in 1 2 3 4 5 6; do push_packet_log; done
wait_for "packet rows are still written" packet_rows_at_least $((rows0 + 40))
wait_for "the syslog drop counter rose" \
  metric_above 'zel_daemon_export_dropped_total{sink="syslog",reason="queue_full"}' "$drops0"
# More than the stalled syslog sink can hold (its queue and its batch in hand).
check "the file went on without the receiver" test "$(grep -c '"kind":"packet"' "$json")" -gt 32
