#!/usr/bin/env bash
# The console in the gateway lab: zel_web in the gateway, Chromium on the
# client host; an .exe upload refused by a rule made in the browser shows on
# the logs page; a browser on the server host is refused. Screenshots go to
# the build folder (web_screenshots/).
GW_LAB=zwweb
source "$ZEL_SOURCE_DIR/tests/system/gateway/system_lib.sh"
SHOTS=$GW_BUILD/web_screenshots
NEWPW='Lab-console-42'
up_or_die
export ZEL_WEB_DB_SOCKET=$GW_DB_SOCK ZEL_WEB_DB_NAME=$GW_DB_NAME HOME=$GW_WORK

gw_web_up
check "the self-signed certificate was made" test -s "$GW_WORK/cert/zel_web.crt"
check "its key is private" bash -c "[ \"\$(stat -c %a '$GW_WORK/cert/zel_web.key')\" = 600 ]"

# Factory state: no management terminal is listed, so only the management
# interface (eth0, the client side) may manage; the server host is refused
# before it sees a login form.
check "factory state: the server host may not manage" \
  bash -c "ip netns exec $GW_LAB-s curl -sk https://192.168.1.98/api/session | grep -q factory_lockdown"
check "factory state: the refusal says how to open more" \
  bash -c "ip netns exec $GW_LAB-s curl -sk https://192.168.1.98/ | grep -q 'Management terminals'"
# Unlisted file types pass by default, so that the rule made below is what refuses the .exe.
gw_sql "UPDATE t_other_monitor_param SET default_ftpfiletype_action = 0"
check "refresh with the changed defaults" gw_refresh
check "before the rule an .exe upload passes" gw_ftp passive "put tool.exe -o pub/before.exe"
check "and arrives" same_file "$GW_WORK/client/tool.exe" "$GW_WORK/srv/ftp/pub/before.exe"

check "browser: lockout, factory password, a rule refusing .exe, apply" \
  gw_in c /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.0.98/ "$SHOTS" login-and-rule "$NEWPW"
cat "$GW_WORK/last.out"
expect_sql "the first login's address is the one management terminal" "192.168.0.10" \
  "SELECT GROUP_CONCAT(terminal_ip) FROM t_terminal_man_list"
expect_sql "the rule is stored" "exe 1 0" "SELECT filetypes, control_way, control_dir FROM t_ftprules WHERE rulesname <> 'Default-FTP' AND rulesname <> 'Default-SMB'"
refused "after apply the .exe upload is refused" gw_ftp passive "put tool.exe -o pub/after.exe"
check "nothing of it arrived whole" bash -c "! cmp -s '$GW_WORK/client/tool.exe' '$GW_WORK/srv/ftp/pub/after.exe'"
expect_sql "the refusal is in the event log" "1" "SELECT COUNT(*) > 0 FROM t_log_info WHERE log_type='7' AND ftp_action=1 AND ftp_file_name LIKE '%after.exe'"

# A file row with a hash, to search the log by.
hash=$(printf 'hashed' | sha256sum | cut -d' ' -f1)
gw_sql "INSERT INTO t_log_info (log_type, ftp_file_name, ftp_action, log_datetime, sha256, file_size, whole)
        VALUES ('7', 'hashed.mxf', 0, '2026-01-01 00:00:00', '$hash', 6, 1)"
check "browser: the refusal on the logs page, a search by hash, the other pages" \
  gw_in c /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.0.98/ "$SHOTS" logs "$NEWPW" after.exe "$hash"
cat "$GW_WORK/last.out"
check "browser: two administrators edit one rule; quick clicks save once" \
  gw_in c /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.0.98/ "$SHOTS" edits "$NEWPW"
cat "$GW_WORK/last.out"
check "browser: the session ends under a form and a page; the login form returns to them" \
  gw_in c /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.0.98/ "$SHOTS" session "$NEWPW"
cat "$GW_WORK/last.out"
check "browser: an auditor reads and exports; every change is refused" \
  gw_in c /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.0.98/ "$SHOTS" auditor "$NEWPW"
cat "$GW_WORK/last.out"
check "browser on the server host: refused" \
  gw_in s /usr/bin/python3 "$ZEL_SOURCE_DIR/tests/web/browser.py" https://192.168.1.98/ "$SHOTS" refused
cat "$GW_WORK/last.out"

# Listed, but arriving on an interface that management is not enabled on.
gw_sql "INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('192.168.1.20'); UPDATE t_sys_param SET enable_man_lans = '1'"
# Closed before its TLS handshake (curl: 35, or 56 when the close arrives as a reset).
check "a listed address on a non-management interface is refused" \
  bash -c "ip netns exec $GW_LAB-s curl -sk -o /dev/null https://192.168.1.98/api/session; rc=\$?; [ \$rc -eq 35 ] || [ \$rc -eq 56 ]"
check "the operation log holds the logins and the changes" \
  bash -c "[ \"\$(mariadb --socket=$GW_DB_SOCK -uroot -psorbu -N -B $GW_DB_NAME -e \"SELECT COUNT(DISTINCT oper_type) FROM t_log_info WHERE log_type='2'\")\" -ge 4 ]"

# zelctl on the gateway: the rule list, then a restart through the supervisor.
check "zelctl lists the rule made in the browser" \
  bash -c "ip netns exec $GW_LAB-g '$GW_BUILD/ctl/zelctl' --config '$GW_WORK/zel.conf' list filerules | grep -q '不许上传exe'"
check "zelctl restart goes through the supervisor and waits until the gateway answers again" \
  bash -c "ip netns exec $GW_LAB-g '$GW_BUILD/ctl/zelctl' --config '$GW_WORK/zel.conf' restart | grep -q 'answers again'"
check "an apply right after it works" \
  ip netns exec "$GW_LAB-g" "$GW_BUILD/ctl/zelctl" --config "$GW_WORK/zel.conf" apply
