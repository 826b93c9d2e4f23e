#!/usr/bin/env bash
# File verification on TCP 6060, asked from the client host as the transfer
# client does, with the head read from the request or from the server's share.
GW_LAB=zsver
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client

ask() {  # ask ID UPORDOWN PATH [headfile=...]
  local id=$1 dir=$2 path=$3; shift 3
  gw_verify "id=$id" srcip=192.168.0.10 dstip=192.168.1.20 username=guest passwd= protocol=smb \
    "upordown=$dir" "pathlen=${#path}" "pathname=$path" filesize=1000 "$@" | tr '\n' ' ' | sed 's/ *$//'
}
expect_reply() {  # DESC WANT ASK-ARGS...
  local d=$1 want=$2 got; shift 2
  got=$(ask "$@")
  [ "$got" = "$want" ] && pass "$d" || fail "$d: wanted '$want', got '$got'"
}

# id direction path head -> reply
expect_reply "upload of an .mxf with an MXF head passes" "id=11 result=0 reason=0" \
  11 0 '\media\clip.mxf' "headfile=$c/clip.mxf"
expect_reply "upload of an .mxf with an executable head is refused by content" "id=12 result=1 reason=2" \
  12 0 '\media\up.mxf' "headfile=$c/fake.mxf"
expect_reply "upload of an .exe is refused by type" "id=13 result=1 reason=1" \
  13 0 '\media\tool.exe' "headfile=$c/tool.exe"
expect_reply "download of an .mxf whose head on the share is MXF passes" "id=14 result=0 reason=0" \
  14 1 '\media\news.mxf'
expect_reply "download of an .mxf whose head on the share is an executable is refused" "id=15 result=1 reason=2" \
  15 1 '\media\fake.mxf'
expect_reply "download of a file missing on the share passes" "id=16 result=0 reason=0" \
  16 1 '\media\absent.mxf'

# Refusals only, with the request's addresses and the SMB protocol type.
expect_sql "refusals are in the event log" \
  "1 2 0 1 1 1 0 1 1 2 1 1" \
  "SELECT ftp_action, log_content, ftp_up_or_down, file_protocol_type FROM t_log_info
   WHERE log_type='7' AND ftp_src_ip='192.168.0.10' AND ftp_dst_ip='192.168.1.20' ORDER BY seq"
expect_sql "with the file names" "up.mxf tool.exe fake.mxf" \
  "SELECT ftp_file_name FROM t_log_info WHERE log_type='7' ORDER BY seq"

# Administrative requests are for the gateway host only.
reply=$(gw_in c python3 "$ZEL_ROOT/scripts/zelctl.py" cmd 192.168.0.98 6060 5)
[ "$reply" = 0 ] && pass "a refresh asked from the client host is answered 0" \
  || fail "a refresh asked from the client host got '$reply'"
reply=$(gw_in c python3 "$ZEL_ROOT/scripts/zelctl.py" cmd 192.168.0.98 6060 1)
[ "$reply" = 1 ] && pass "a heartbeat from the client host is answered 1" \
  || fail "a heartbeat from the client host got '$reply'"

# The transfer client's own verification program, from the client host.
# smbd maps the unknown user to its guest account whatever the password.
hv() {  # hv ARGS...: prints the exit status, 0 passed, 1 refused
  local rc=0
  gw_in c env HADLEX_PASSWORD=any "$GW_BUILD/client/engine/hadlex-verify" --data-dir "$GW_WORK/hadlex" \
    --gateway 192.168.0.98 --local 192.168.0.10 --user guest "$@" >>"$GW_WORK/hadlex.out" 2>&1 || rc=$?
  echo "$rc"
}
if [ -x "$GW_BUILD/client/engine/hadlex-verify" ]; then
  mkdir -p "$GW_WORK/hadlex"
  for row in "0:upload of an MXF passes:--upload $c/clip.mxf \\\\192.168.1.20\\media" \
             "1:upload of an executable renamed .mxf is refused:--upload $c/fake.mxf \\\\192.168.1.20\\media" \
             "1:download of an executable renamed .mxf is refused:--download \\\\192.168.1.20\\media\\fake.mxf" \
             "0:download of an MXF passes:--download \\\\192.168.1.20\\media\\news.mxf"; do
    want=${row%%:*} rest=${row#*:}; d=${rest%%:*} args=${rest#*:}
    # shellcheck disable=SC2086
    got=$(hv $args)
    [ "$got" = "$want" ] && pass "hadlex-verify: $d" || { fail "hadlex-verify: $d: exit $got, wanted $want"; tail -n 3 "$GW_WORK/hadlex.out"; }
  done
fi
