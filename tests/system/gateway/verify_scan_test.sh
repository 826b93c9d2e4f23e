#!/usr/bin/env bash
# Whole-file virus scanning of the file verification: a private clamd (the
# project's EICAR signatures) beside the lab, an MXF download carrying the
# EICAR test file refused with the scanner's reason and its signature named
# in the row; clamd stopped: refused as "scanner unavailable"; with
# fail_closed = 0: passed and logged with that reason; beyond max_bytes: too large.
GW_LAB=zsscan
clamd_script=${ZEL_SOURCE_DIR:?run through ctest}/scripts/testclamd.sh
clamd_dir=$(mktemp -d /tmp/zel-zsscan-clamd.XXXXXX)
"$clamd_script" start "$clamd_dir" || exit 1
GW_CONF_EXTRA="[scanner]
mode = clamd
socket = $clamd_dir/clamd.sock
fail_closed = 1
timeout_ms = 2000"
source "$(dirname "$0")/system_lib.sh"
trap 'rc=$?; "$clamd_script" stop "$clamd_dir" >/dev/null 2>&1; rm -rf "$clamd_dir"; (exit $rc); finish' EXIT
up_or_die
share=$GW_WORK/srv/share
check "zel_usock's start says clamd answers" grep -q "virus scanner clamd at .* answers, fail_closed=1" \
  "$GW_WORK"/log/zel_debug_log_0

# An allowed name and an MXF head, the test file inside.
"$clamd_script" eicar "$GW_WORK/eicar.com"
{ cat "$GW_WORK/client/clip.mxf" "$GW_WORK/eicar.com"; head -c 30000 /dev/urandom; } >"$share/report.mxf"
chmod 666 "$share/report.mxf"

ask() {  # ask ID PATH -> the reply on one line
  gw_verify "id=$1" srcip=192.168.0.10 dstip=192.168.1.20 username=guest passwd= protocol=smb \
    upordown=1 "pathlen=${#2}" "pathname=$2" filesize=1000 | tr '\n' ' ' | sed 's/ *$//'
}
expect_reply() {  # DESC WANT ID PATH
  local got; got=$(ask "$3" "$4")
  [ "$got" = "$2" ] && pass "$1" || fail "$1: wanted '$2', got '$got'"
}
metric() {
  gw_in g curl -sf --max-time 5 http://127.0.0.1:9464/metrics |
    awk -v m="$1" '$1 == m { print $2; found = 1 } END { if (!found) print 0 }'
}
row_of() {  # the file log row of a file: action, reason, signature
  echo "SELECT ftp_action, IFNULL(NULLIF(log_content,''),'-'), IFNULL(signature,'-') FROM t_log_info
        WHERE log_type='7' AND ftp_file_name='$1' ORDER BY seq"
}

expect_reply "a clean MXF download passes the scanner" "id=21 result=0 reason=0" 21 '\media\news.mxf'
expect_reply "an MXF download carrying the EICAR test file is refused by the scanner" \
  "id=22 result=1 reason=10" 22 '\media\report.mxf'
expect_sql "its row names the signature" "1 10 Zel.Test.EICAR-Body.UNOFFICIAL" "$(row_of report.mxf)"
expect_sql "the clean download left no row" "" "$(row_of news.mxf)"
[ "$(metric 'zel_daemon_scans_total{outcome="found"}')" = 1 ] && pass "the finding is counted" \
  || fail "found scans: $(metric 'zel_daemon_scans_total{outcome="found"}')"
[ "$(metric 'zel_daemon_scans_total{outcome="clean"}')" -ge 1 ] && pass "the clean scan is counted" \
  || fail "clean scans: $(metric 'zel_daemon_scans_total{outcome="clean"}')"
[ "$(metric zel_daemon_scan_duration_seconds_count)" -ge 2 ] && pass "scan latency is observed" \
  || fail "scan latency count: $(metric zel_daemon_scan_duration_seconds_count)"

# The transfer client's own verification program refuses it too.
if [ -x "$GW_BUILD/client/engine/hadlex-verify" ]; then
  mkdir -p "$GW_WORK/hadlex"
  rc=0
  gw_in c env HADLEX_PASSWORD=any "$GW_BUILD/client/engine/hadlex-verify" --data-dir "$GW_WORK/hadlex" \
    --gateway 192.168.0.98 --local 192.168.0.10 --user guest --download '\\192.168.1.20\media\report.mxf' \
    >"$GW_WORK/hadlex.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] && pass "hadlex-verify refuses the EICAR download" \
    || { fail "hadlex-verify of the EICAR download: exit $rc"; tail -n 3 "$GW_WORK/hadlex.out"; }
fi

"$clamd_script" stop "$clamd_dir"
expect_reply "with clamd stopped a download is refused as scanner unavailable" \
  "id=23 result=1 reason=11" 23 '\media\news.mxf'
expect_sql "and logged so" "1 11 -" "$(row_of news.mxf)"
[ "$(metric 'zel_daemon_scans_total{outcome="unavailable"}')" = 1 ] && pass "the unavailable scan is counted" \
  || fail "unavailable scans: $(metric 'zel_daemon_scans_total{outcome="unavailable"}')"

# fail_closed = 0, read at the daemon's next start.
sed -i 's/^fail_closed = 1$/fail_closed = 0/' "$GW_WORK/zel.conf"
gw_gateway_start
expect_reply "with fail_closed = 0 the download passes" "id=24 result=0 reason=0" 24 '\media\news.mxf'
expect_sql "and is logged as passed with the reason" "1 11 - 0 11 -" "$(row_of news.mxf)"

# A file beyond max_bytes is too large without being read (clamd is still away).
sed -i 's/^fail_closed = 0$/fail_closed = 1/' "$GW_WORK/zel.conf"
echo "max_bytes = 1000" >>"$GW_WORK/zel.conf"  # [scanner] is the last section
gw_gateway_start
expect_reply "a download beyond max_bytes is refused as too large to scan" "id=25 result=1 reason=12" \
  25 '\media\news.mxf'
expect_sql "and logged so" "1 11 - 0 11 - 1 12 -" "$(row_of news.mxf)"
