#!/usr/bin/env bash
# Packet-level checks through the whole gateway: a firewall stop rule, a
# segment ban and an IP/MAC binding, each set in the database and pushed by a
# refresh.
GW_LAB=zsfw
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client sh=$GW_WORK/srv/share
enable_packet_log
check "refresh after the log setting" gw_refresh

# A new TCP connection from the client host to the server's FTP port.
ftp_reachable() {
  gw_in c timeout 4 bash -c 'exec 3<>/dev/tcp/192.168.1.20/21 && head -c 3 <&3' 2>/dev/null | grep -q 220
}
wait_file() {
  local i
  for i in $(seq 100); do cmp -s "$1" "$2" && return 0; sleep 0.1; done
  return 1
}

# An SMB session opened before the stop rule, fed through a pipe.
mkfifo "$GW_WORK/smb.in"
(cd "$c" && exec ip netns exec "$GW_LAB-c" smbclient -N -t 5 -m SMB3 --option="client smb encrypt=off" \
  --option="client signing=disabled" //192.168.1.20/media <"$GW_WORK/smb.in" >"$GW_WORK/smb.out" 2>&1) &
session=$!
exec 7>"$GW_WORK/smb.in"
echo "put clip.mxf before.mxf" >&7
check "the open session writes before the stop rule" wait_file "$c/clip.mxf" "$sh/before.mxf"

# The factory rule stops TCP 139 and 445 between the two networks, disabled.
gw_sql "UPDATE t_firewallrules SET rules_forbid=0 WHERE rulesid='00000001'"
check "refresh with the stop rule on 445" gw_refresh
refused "a new SMB connection is blocked" gw_smb SMB3 "put clip.mxf blocked.mxf"
check "nothing was written by the blocked connection" test ! -e "$sh/blocked.mxf"
echo "put clip.mxf during.mxf" >&7
check "the established session keeps flowing" wait_file "$c/clip.mxf" "$sh/during.mxf"
check "FTP is not touched by the SMB rule" ftp_reachable
echo "quit" >&7
exec 7>&-
wait "$session" 2>/dev/null
push_packet_log
expect_sql "the blocked connection is in the packet log, reason 5" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=5 AND dstport=445"
gw_sql "UPDATE t_firewallrules SET rules_forbid=1"

# A ban between the gateway's two interfaces.
gw_sql "INSERT INTO t_netseg_forbid (netseg1, netseg2) VALUES (1, 2)"
server_pings_client() { gw_in s ping -c 1 -W 1 192.168.0.10 >/dev/null; }
check "the server reaches the client before the ban" server_pings_client
check "refresh with the segment ban" gw_refresh
refused "the ban blocks the two networks" ftp_reachable
refused "the ban holds the other way too" server_pings_client
push_packet_log
expect_sql "the ban is in the packet log, reason 1" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=1"
gw_sql "DELETE FROM t_netseg_forbid"
check "refresh without the ban" gw_refresh
check "the networks meet again" ftp_reachable
check "both ways" server_pings_client

# The client host bound to its MAC.
mac=$(gw_in c cat /sys/class/net/eth0/address | tr ':' '-')
gw_sql "INSERT INTO t_terminal_list (id, host_name, ip, mac, ifbind, need_client_con, ftp_port)
        VALUES ('00000001', 'client', '192.168.0.10', '$mac', 1, 0, 21)"
check "refresh with the binding" gw_refresh
check "the bound host passes with its own MAC" ftp_reachable
gw_in c ip link set eth0 address 02:00:00:00:10:99
refused "the bound host is refused with another MAC" ftp_reachable
gw_in c ip link set eth0 address "$(echo "$mac" | tr '-' ':')"
check "and passes again with its own" ftp_reachable
push_packet_log
expect_sql "the broken binding is in the packet log, reason 2" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=2"

# A working-hours stop rule is judged on the host's clock: one around the
# host's present hour refuses, one eight hours later does not apply.
hour=$((10#$(date +%H)))
hh() { printf '%02d:00:00' "$1"; }
now_from=$(hh $((hour > 0 ? hour - 1 : 0))) now_to=$(hh $((hour < 22 ? hour + 2 : 24)))
later=$(((hour + 8) % 24))
gw_sql "INSERT INTO t_time_seg (seg_id, seg_name, starttime, endtime) VALUES
        ('00000071', 'now', '$now_from', '$now_to'), ('00000072', 'later', '$(hh $later)', '$(hh $((later + 1)))')"
stop_ftp_during() {
  gw_sql "DELETE FROM t_firewallrules WHERE rulesid='00000070'"
  gw_sql "INSERT INTO t_firewallrules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes,
      protocol_type, srcports, destports, timesegs, rules_forbid)
      VALUES ('00000070', 'working hours', 2, 1, '192.168.0.0-255', '192.168.1.0-255', 'TCP', '', '21', '$1', 0)"
  gw_refresh
}
check "refresh with a stop rule for the present hour ($now_from-$now_to)" stop_ftp_during '00000071'
refused "FTP is refused in the rule's hours" ftp_reachable
check "refresh with the stop rule eight hours later" stop_ftp_during '00000072'
check "FTP passes outside the rule's hours" ftp_reachable
push_packet_log
expect_sql "the refusal is stamped on the host's clock" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=5 AND dstport=21
     AND time BETWEEN '$(date -d '-10 min' '+%F %T')' AND '$(date -d '+10 min' '+%F %T')'"
gw_sql "DELETE FROM t_firewallrules WHERE rulesid='00000070'"
gw_sql "DELETE FROM t_time_seg WHERE seg_id IN ('00000071', '00000072')"
check "refresh without the working-hours rule" gw_refresh
