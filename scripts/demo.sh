#!/usr/bin/env bash
# The whole gateway on this machine, as root: a private MariaDB, three hosts in
# network namespaces (client 192.168.0.10 - gateway 192.168.0.98/192.168.1.98
# - server 192.168.1.20 with vsftpd and smbd) and, in the gateway, zel_server,
# which starts zel_module and zel_usock when asked to restart (type 10 on port
# 6061). Then a short demonstration and what the gateway decided.
#
#   demo.sh [--keep] [--build DIR]
#     --keep    leave everything running after the demonstration (Ctrl-C ends it)
#     --build   folder with the built programs (default ./build)
# Everything is removed on exit or Ctrl-C; a second run starts afresh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=0
GW_BUILD=$root/build
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --build) GW_BUILD=$(cd "${2:?folder}" && pwd); shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "demo.sh: run as root (namespaces, iptables, NFQUEUE)" >&2; exit 1; }

ZEL_ROOT=$root
GW_LAB=zdemo
GW_WORK=/tmp/zel-demo
source "$root/scripts/gateway-lab.sh"

# A run that was killed leaves its folder; its database server is reused.
if [ -d "$GW_WORK" ]; then
  find "$GW_WORK" -mindepth 1 -maxdepth 1 ! -name db -exec rm -rf {} +
fi

# The trap may run inside a redirected step; it reports on the terminal.
exec {terminal}>&1
teardown() {
  trap - EXIT INT TERM
  {
    echo
    echo "== Tearing down"
    gw_down
    echo "done."
  } >&"$terminal" 2>&1
}
trap teardown EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
outcome() {  # outcome DESC COMMAND...: runs a client transfer, tells what the client saw
  local d=$1; shift
  if "$@" >"$GW_WORK/client.log" 2>&1; then
    printf '  %-58s client: succeeded\n' "$d"
  else
    printf '  %-58s client: FAILED (%s)\n' "$d" "$(tail -n 1 "$GW_WORK/client.log" | cut -c1-40)"
  fi
}

say "Bringing up the database, the three hosts and the gateway"
gw_up
echo "  zel_server pid $GW_REAPER_PID (reaper), zel_module pid $(cat "$GW_WORK/run/zel_module.pid"),"\
     "zel_usock pid $(cat "$GW_WORK/run/zel_usock.pid")"
echo "  factory rules: FTP and SMB may carry mpg;mpeg;mxf;avi;wav;tga, other types are refused"

say "Turning the packet log on in the database, then a refresh (type 5 on TCP 6060)"
gw_sql "UPDATE t_log_param SET log_save_types='0;1;2;3;4;5;6;7;8;'"
gw_refresh && echo "  refresh answered 1"
mark=$(gw_sql "SELECT IFNULL(MAX(seq),0) FROM t_log_info")
pmark=$(gw_sql "SELECT IFNULL(MAX(seq),0) FROM t_datapacketlog")

say "FTP through the gateway (lftp on the client, vsftpd on the server)"
outcome "download news.mxf (allowed type, MXF content)" gw_ftp passive "get pub/news.mxf -o news.mxf"
outcome "upload clip.mxf (allowed)" gw_ftp active "put clip.mxf -o pub/clip.mxf"
outcome "download tool.exe (refused type)" gw_ftp passive "get pub/tool.exe -o tool.exe"
outcome "download fake.mxf (an executable renamed .mxf)" gw_ftp passive "get pub/fake.mxf -o fake.mxf"

say "SMB through the gateway (smbclient on the client, smbd on the server)"
outcome "SMB2 put clip.mxf as smb2-clip.mxf (allowed)" gw_smb SMB3 "put clip.mxf smb2-clip.mxf"
outcome "SMB2 put tool.exe (refused type)" gw_smb SMB3 "put tool.exe"
outcome "SMB1 get news.mxf (allowed)" gw_smb NT1 "get news.mxf smb1-news.mxf"
outcome "SMB1 put fake.mxf as smb1-fake.mxf (renamed executable)" gw_smb NT1 "put fake.mxf smb1-fake.mxf"

say "Verification requests (type 16 on TCP 6060, from the client host)"
verify_show() {  # verify_show DESC PATH key=value...
  local d=$1 path=$2; shift 2
  printf '  %-58s reply: %s\n' "$d" "$(gw_verify "$@" "pathlen=${#path}" "pathname=$path" | tr '\n' ' ')"
}
common=(srcip=192.168.0.10 dstip=192.168.1.20 username=guest passwd= protocol=smb filesize=1000)
verify_show "upload of clip.mxf with its own head" '\media\clip.mxf' id=1 "${common[@]}" upordown=0 \
  "headfile=$GW_WORK/client/clip.mxf"
verify_show "upload of report.mxf with an executable head" '\media\report.mxf' id=2 "${common[@]}" upordown=0 \
  "headfile=$GW_WORK/client/fake.mxf"
verify_show "download of fake.mxf (head read from the share)" '\media\fake.mxf' id=3 "${common[@]}" upordown=1
hv=$GW_BUILD/client/engine/hadlex-verify
if [ -x "$hv" ]; then
  say "The transfer client's verification program (hadlex-verify, on the client host)"
  mkdir -p "$GW_WORK/hadlex"
  hv_show() {  # hv_show DESC ARGS...
    local d=$1 msg rc=0; shift
    # smbd maps the unknown user to its guest account whatever the password.
    msg=$(gw_in c env HADLEX_PASSWORD=any "$hv" --data-dir "$GW_WORK/hadlex" --gateway 192.168.0.98 \
      --local 192.168.0.10 --user guest "$@" 2>&1 | tail -n 1) || rc=$?
    printf '  %-58s %s (exit %s)\n' "$d" "$msg" "$rc"
  }
  hv_show "upload of clip.mxf" --upload "$GW_WORK/client/clip.mxf" '\\192.168.1.20\media'
  hv_show "upload of fake.mxf (an executable renamed .mxf)" --upload "$GW_WORK/client/fake.mxf" '\\192.168.1.20\media'
  hv_show "download of news.mxf" --download '\\192.168.1.20\media\news.mxf'
fi
push() {  # ten short connections push out the engine's packet batch
  local i
  for i in $(seq 10); do gw_in c timeout 0.3 bash -c 'exec 3<>/dev/tcp/192.168.1.20/21' 2>/dev/null || true; done
}
push
sleep 1

say "What the gateway decided: new rows of t_log_info"
gw_sql_table "SELECT seq, log_datetime AS time,
    CASE file_protocol_type WHEN 0 THEN 'FTP' WHEN 1 THEN 'SMB' WHEN 2 THEN 'SFT' END AS proto,
    IF(ftp_up_or_down=0, 'upload', 'download') AS direction,
    CONCAT(ftp_src_ip, ' > ', ftp_dst_ip) AS \`client > server\`, ftp_file_name AS file,
    IF(ftp_action=0, 'passed', 'REFUSED') AS decision,
    CASE log_content WHEN '' THEN '' WHEN '1' THEN 'file type' WHEN '2' THEN 'content signature'
      WHEN '3' THEN 'illegal text' WHEN '7' THEN 'file-name date' WHEN '8' THEN 'too many transfers'
      ELSE log_content END AS reason
  FROM t_log_info WHERE seq > $mark AND log_type='7' ORDER BY seq"

say "Some of t_datapacketlog: the dropped packets (entries of one flow are merged)"
gw_sql_table "SELECT seq, time, CONCAT(srcip, ':', srcport) AS source, CONCAT(dstip, ':', dstport) AS destination,
    packet_type AS proto, packet_size AS size, 'dropped' AS action,
    CASE stopreason WHEN 0 THEN 'after a refusal' WHEN 1 THEN 'segment ban' WHEN 2 THEN 'IP/MAC binding'
      WHEN 5 THEN 'firewall' WHEN 6 THEN 'FTP command' WHEN 7 THEN 'file type' WHEN 8 THEN 'content signature'
      WHEN 10 THEN 'illegal text' WHEN 11 THEN 'file-name date' WHEN 12 THEN 'table full'
      WHEN 13 THEN 'already refused' WHEN 14 THEN 'engine not configured' ELSE stopreason END AS reason
  FROM t_datapacketlog WHERE seq > $pmark AND action=1 ORDER BY seq LIMIT 15"
echo "  packets logged as passed: $(gw_sql "SELECT COUNT(*) FROM t_datapacketlog WHERE seq > $pmark AND action=0")"

if [ "$keep" = 1 ]; then
  say "Still running. Reach the hosts with:"
  cat <<EOF
  client  (192.168.0.10):   ip netns exec $GW_LAB-c bash
                            e.g. ip netns exec $GW_LAB-c lftp ftp://192.168.1.20
                                 ip netns exec $GW_LAB-c smbclient -N //192.168.1.20/media
  gateway (192.168.0.98, 192.168.1.98):  ip netns exec $GW_LAB-g bash
                            refresh: ip netns exec $GW_LAB-g python3 $root/scripts/zelctl.py cmd 127.0.0.1 6060 5
                            restart: ip netns exec $GW_LAB-g python3 $root/scripts/zelctl.py supervisor 127.0.0.1 10
  server  (192.168.1.20):   ip netns exec $GW_LAB-s bash   (FTP root $GW_WORK/srv/ftp, share $GW_WORK/srv/share)
  database:                 mariadb --socket=$GW_DB_SOCK -uroot -p $GW_DB_NAME
  configuration and logs:   $GW_WORK/zel.conf, $GW_WORK/log/
Press Ctrl-C to tear everything down.
EOF
  while :; do sleep 3600 & wait $! || true; done
fi
