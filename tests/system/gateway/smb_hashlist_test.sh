#!/usr/bin/env bash
# The hash lists through the whole gateway: a hash added through the console
# is refused on the next SMB1 and SMB2 transfer under a new name, up and down,
# and the receiver keeps less than the file; the verification reads a
# download whole and applies both lists.
GW_LAB=zshash
source "$(dirname "$0")/system_lib.sh"
up_or_die
gw_web_up
c=$GW_WORK/client sh=$GW_WORK/srv/share
jar=$GW_WORK/cookies csrf=""

# api METHOD PATH [JSON]: the console's API from the client host.
api() {
  gw_in c curl -sk --max-time 20 -b "$jar" -c "$jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -X "$1" "https://192.168.0.98$2" ${3:+--data "$3"}
}
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$1"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
shorter() { [ "$(size_of "$1")" -lt "$(size_of "$2")" ]; }
ask() {  # ask ID PATH: the verification of a download
  gw_verify "id=$1" srcip=192.168.0.10 dstip=192.168.1.20 username=guest passwd= protocol=smb \
    upordown=1 "pathlen=${#2}" "pathname=$2" filesize=1000 | tr '\n' ' ' | sed 's/ *$//'
}
ok_reply() { grep -q '"ok":true' <<<"$1" || { echo "$1"; return 1; }; }
expect_reply() {  # DESC WANT ID PATH
  local got
  got=$(ask "$3" "$4")
  [ "$got" = "$2" ] && pass "$1" || fail "$1: wanted '$2', got '$got'"
}

csrf=$(api POST /api/login "{\"user\":\"admin\",\"password\":\"$GW_DB_PASSWORD\"}" | json_field csrf)
check "logged in to the console" test -n "$csrf"
check "the factory password changed" \
  ok_reply "$(api POST /api/password "{\"old\":\"$GW_DB_PASSWORD\",\"new\":\"Gate-keeper-7\"}")"
{ printf "$GW_MXF_HEAD"; head -c 30000 /dev/urandom; } >"$c/other.mxf"

check "before: smb2 put of clip.mxf passes" gw_smb SMB3 "put clip.mxf before.mxf"
check "before: it arrived whole" same_file "$c/clip.mxf" "$sh/before.mxf"

hash=$(sha256sum "$c/clip.mxf" | cut -d' ' -f1)
upper=$(echo "$hash" | tr a-f A-F)
check "the hash is added through the console" \
  ok_reply "$(api POST /api/rules/hashes "{\"sha256\":\"$upper\",\"hash_action\":0,\"comment\":\"lab sample\"}")"
check "the rules are applied" ok_reply "$(api POST /api/apply "{}")"
expect_sql "stored in lower case" "$hash" "SELECT sha256 FROM t_hash_rule"

for v in smb1:NT1 smb2:SMB3; do
  n=${v%%:*} p=${v#*:}
  refused "$n: put of the listed file under a new name fails" gw_smb "$p" "put clip.mxf ${n}-again.mxf"
  check "$n: the server's copy is shorter than the file" shorter "$sh/${n}-again.mxf" "$c/clip.mxf"
  # The head's pass entry comes first; the refusal follows when the bytes seen hash to the list.
  expect_sql "$n: the upload is logged refused by its hash" "0 - 0 1 1 9 0 1" "$(file_rows "${n}-again.mxf")"
  expect_sql "$n: the refused row carries the listed hash" "$hash" \
    "SELECT sha256 FROM t_log_info WHERE log_type='7' AND ftp_file_name LIKE '%${n}-again.mxf' AND ftp_action=1"
  cp "$c/clip.mxf" "$sh/${n}-dl.mxf"
  refused "$n: get of the listed file fails" gw_smb "$p" "get ${n}-dl.mxf ${n}-dl-got.mxf"
  check "$n: the client's copy is shorter than the file" shorter "$c/${n}-dl-got.mxf" "$sh/${n}-dl.mxf"
  expect_sql "$n: the download is logged refused by its hash" "0 - 1 1 1 9 1 1" "$(file_rows "${n}-dl.mxf")"
  check "$n: another file still passes" gw_smb "$p" "put other.mxf ${n}-other.mxf"
  check "$n: it arrived whole" same_file "$c/other.mxf" "$sh/${n}-other.mxf"
done

expect_reply "verification: a listed download is refused by its hash" "id=21 result=1 reason=9" 21 '\media\news.mxf'
expect_reply "verification: an executable head is refused as before" "id=22 result=1 reason=2" 22 '\media\fake.mxf'
fake=$(sha256sum "$c/fake.mxf" | cut -d' ' -f1)
api POST /api/rules/hashes "{\"sha256\":\"$fake\",\"hash_action\":1,\"comment\":\"known good\"}" >/dev/null
version=$(api GET /api/rules/monitor | python3 -c 'import json,sys; print(json.load(sys.stdin)["rows"]["row_version"])')
api PUT /api/rules/monitor/ "{\"hash_allow_overrides\":1,\"row_version\":$version}" >/dev/null
api POST /api/apply "{}" >/dev/null
expect_sql "the override is switched on" "1" "SELECT hash_allow_overrides FROM t_other_monitor_param"
expect_reply "verification: an allowed hash passes its head refusal where the setting says so" \
  "id=23 result=0 reason=0" 23 '\media\fake.mxf'
