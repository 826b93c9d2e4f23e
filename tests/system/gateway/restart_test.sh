#!/usr/bin/env bash
# A restart through port 6061: zel_server stops and starts the engine and
# zel_usock; the gateway comes back with its rules and nothing logged before
# the restart is lost.
GW_LAB=zsrst
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client p=$GW_WORK/srv/ftp/pub

refused "an .exe is refused before the restart" gw_ftp passive "get pub/tool.exe -o t1.exe"
for i in 1 2 3 4 5; do cp "$p/news.mxf" "$p/before$i.mxf"; done
check "five allowed downloads" gw_ftp passive \
  "get pub/before1.mxf; get pub/before2.mxf; get pub/before3.mxf; get pub/before4.mxf; get pub/before5.mxf"
engine_before=$(cat "$GW_WORK/run/zel_module.pid")
usock_before=$(cat "$GW_WORK/run/zel_usock.pid")

reply=$(gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" supervisor 127.0.0.1 10)
[ "$reply" = 1 ] && pass "the restart request is answered 1" || fail "the restart request got '$reply'"
check "zel_usock listens again" gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" wait 127.0.0.1 6060 30
engine_after=$(cat "$GW_WORK/run/zel_module.pid" 2>/dev/null)
usock_after=$(cat "$GW_WORK/run/zel_usock.pid" 2>/dev/null)
check "a new engine runs" test -n "$engine_after" -a "$engine_after" != "$engine_before" -a -d "/proc/$engine_after"
check "a new zel_usock runs" test -n "$usock_after" -a "$usock_after" != "$usock_before" -a -d "/proc/$usock_after"
check "the old engine is gone" bash -c "! kill -0 $engine_before 2>/dev/null || grep -q '^State:.*Z' /proc/$engine_before/status"
check "the engine's hook is installed once" test "$(gw_in g iptables -S FORWARD | grep -c NFQUEUE)" = 1

expect_sql "every download before the restart is logged" "5" \
  "SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=0 AND ftp_file_name LIKE '%before_.mxf'"
# The rules are back without a refresh from outside.
refused "an .exe is refused right after the restart" gw_ftp passive "get pub/tool.exe -o t2.exe"
check "nothing of it arrived" test ! -s "$c/t2.exe"
expect_sql "both refusals are logged" "2" \
  "SELECT COUNT(*) FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND ftp_file_name LIKE '%tool.exe'"
check "an allowed download passes after the restart" gw_ftp passive "get pub/news.mxf -o after.mxf"
check "and arrived whole" same_file "$p/news.mxf" "$c/after.mxf"
