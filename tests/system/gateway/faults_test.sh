#!/usr/bin/env bash
# The gateway under faults: the engine killed with kill -9 during traffic and
# started again (alone, and together with zel_usock) gets its rules at once
# and refuses file transfers until it has them; a refresh of 50 firewall
# rules with long port lists enforces every one; names outside GB2312 in real
# SMB and FTP refusals are kept readable in the audit log.
GW_LAB=zffault
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client p=$GW_WORK/srv/ftp/pub sh=$GW_WORK/srv/share
conf=$GW_WORK/zel.conf

debug_has() { grep -qF "$1" "$GW_WORK/log/zel_debug_log_0"; }
wait_debug() { local i; for i in $(seq 100); do debug_has "$1" && return 0; sleep 0.1; done; return 1; }
gone() { local i; for i in $(seq 100); do [ -d "/proc/$1" ] || return 0; sleep 0.1; done; return 1; }
ftp_answers() {
  gw_in c timeout 3 bash -c 'exec 3<>/dev/tcp/192.168.1.20/21 && head -c 3 <&3' 2>/dev/null | grep -q 220
}
exe_refusals() {
  gw_sql "SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND ftp_file_name LIKE '%tool.exe'"
}
start_engine() { gw_in g "$GW_BUILD/kernel/zel_module" --config "$conf" --daemon; }

# --- the engine killed during traffic, started again
( while :; do gw_ftp passive "get pub/news.mxf -o loop.mxf" >/dev/null 2>&1; done ) &
traffic=$!
sleep 1
engine=$(cat "$GW_WORK/run/zel_module.pid")
kill -9 "$engine"
check "the killed engine is gone" gone "$engine"
check "the engine starts again" start_engine
kill "$traffic" 2>/dev/null; wait "$traffic" 2>/dev/null
before=$(exe_refusals)
refused "the first .exe after the engine restart is refused" gw_ftp passive "get pub/tool.exe -o r1.exe"
check "nothing of it arrived" test ! -s "$c/r1.exe"
check "zel_usock noticed the empty engine" wait_debug "holds no configuration, pushing it"
check "and pushed the configuration" wait_debug "push configuration to engine suc!"
expect_sql "the refusal is logged" "1" \
  "SELECT (SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND ftp_file_name LIKE '%tool.exe') > $before
       OR (SELECT COUNT(*) FROM t_datapacketlog WHERE stopreason=14) > 0"
check "an allowed download passes" gw_ftp passive "get pub/news.mxf -o after1.mxf"
check "and arrived whole" same_file "$p/news.mxf" "$c/after1.mxf"

# --- engine and zel_usock killed at the same moment, the engine back first
engine=$(cat "$GW_WORK/run/zel_module.pid")
usock=$(cat "$GW_WORK/run/zel_usock.pid")
kill -9 "$engine" "$usock"
check "both are gone" bash -c "$(declare -f gone); gone $engine && gone $usock"
check "the engine starts again without zel_usock" start_engine
refused "no file transfer passes an engine without configuration" ftp_answers
check "zel_usock starts again" gw_in g "$GW_WORK/bin/usock-start"
check "zel_usock listens" gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" wait 127.0.0.1 6060 30
expect_sql "the refusal before zel_usock came back is logged, reason 14" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=14 AND dstport=21"
before=$(exe_refusals)
refused "the first .exe after both restarts is refused" gw_ftp passive "get pub/tool.exe -o r2.exe"
check "nothing of it arrived" test ! -s "$c/r2.exe"
expect_sql "and logged" "$((before + 1))" \
  "SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND ftp_file_name LIKE '%tool.exe'"
check "an allowed download passes again" gw_ftp passive "get pub/news.mxf -o after2.mxf"

# --- 50 firewall rules, several with more than 15 ports; the stop rule sorts last
ports() { seq -s ';' "$1" "$2"; }
gw_sql "DELETE FROM t_firewallrules"
for i in $(seq 49); do
  src=""; dst=""
  [ $((i % 7)) = 0 ] && src=$(ports 1 16)
  [ $((i % 11)) = 0 ] && { src=$(ports 100 124); dst=$(ports 200 224); }
  gw_sql "INSERT INTO t_firewallrules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes,
      protocol_type, srcports, destports, timesegs, rules_forbid)
      VALUES ('$(printf %08d "$i")', 'pass $i', 2, 0, '', '', 'TCP', '$src', '$dst', '', 0)"
done
gw_sql "INSERT INTO t_firewallrules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes,
    protocol_type, srcports, destports, timesegs, rules_forbid)
    VALUES ('00000050', 'stop ftp', 2, 1, '192.168.0.0-255', '192.168.1.0-255', 'TCP', '', '21', '', 0)"
check "ftp answers before the refresh" ftp_answers
check "the refresh of 50 rules answers 1" gw_refresh
refused "the stop rule sorting last refuses its traffic" ftp_answers
check "no rule was left out" bash -c "! grep -q 'does not fit' '$GW_WORK/log/zel_debug_log_0'"
check "SMB is not touched" gw_smb SMB3 "get news.mxf smb-news.mxf"
gw_sql "DELETE FROM t_firewallrules"
check "refresh without the rules" gw_refresh
check "ftp answers again" ftp_answers

# --- names outside GB2312 in real refusals: stored as GBK (hex), or escaped
escaped=$(printf '%s' '\u1F600.exe' | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
names=("镕.exe:E9462E657865" "镕丂.exe:E94681402E657865" "😀.exe:$escaped")
for entry in "${names[@]}"; do
  name=${entry%%:*} hex=${entry#*:}
  cp "$c/tool.exe" "$sh/$name"
  cp "$c/tool.exe" "$p/$name"
  chmod 666 "$sh/$name" "$p/$name"
  # FTP between the two SMB dialects: the engine keeps back an entry that repeats the last one.
  refused "SMB1: $name is refused" gw_smb NT1 "get \"$name\" \"smb1-$name\""
  refused "FTP: $name is refused" gw_ftp passive "get \"pub/$name\" -o \"ftp-$name\""
  refused "SMB2: $name is refused" gw_smb SMB3 "get \"$name\" \"smb2-$name\""
  expect_sql "$name is stored readably for SMB1, SMB2 and FTP" "1 1" \
    "SELECT SUM(file_protocol_type=1) >= 2, SUM(file_protocol_type=0) >= 1
     FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND HEX(ftp_file_name) LIKE '%$hex'"
done
expect_sql "no refused file is logged without a name" "0" \
  "SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND (ftp_file_name IS NULL OR ftp_file_name='')"
