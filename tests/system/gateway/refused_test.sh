#!/usr/bin/env bash
# A refused transfer ends at once for both ends: the client reports the
# failure before its own time-out, and the next allowed transfer works.
GW_LAB=zsrst
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client p=$GW_WORK/srv/ftp/pub sh=$GW_WORK/srv/share
cp "$c/fake.mxf" "$p/fake.mxf"
cp "$c/fake.mxf" "$sh/fake.mxf"

# The clients' own time-outs, long enough to tell from an answer or a reset.
ftp_session() {  # ftp_session 'lftp commands': one session, every command run
  (cd "$c" && timeout 60 ip netns exec "$GW_LAB-c" lftp -e \
    "debug -o $GW_WORK/ftp.debug 4; $GW_LFTP_SET; set net:timeout 8; set ftp:passive-mode on; set ftp:prefer-epsv no; $1; bye" \
    ftp://192.168.1.20) >"$GW_WORK/ftp.out" 2>&1
  # Its protocol trace says what ended each transfer: an answer, a reset or a time-out.
  cat "$GW_WORK/ftp.out" "$GW_WORK/ftp.debug"
  rm -f "$GW_WORK/ftp.debug"
}
smb_session() {  # smb_session NT1|SMB3 'smbclient commands'
  (cd "$c" && timeout 60 ip netns exec "$GW_LAB-c" smbclient -N -t 8 -m "$1" \
    --option="client min protocol=NT1" --option="client smb encrypt=off" \
    --option="client signing=disabled" //192.168.1.20/media -c "$2") 2>&1
}
no_timeout() { ! grep -E 'Timeout|timed out|IO_TIMEOUT' <<<"$1"; }
# no_timeout_before PATTERN OUTPUT: the client's trace shows no time-out up
# to the first line matching PATTERN (what follows is the next transfer's).
no_timeout_before() { no_timeout "$(sed -n "1,\|$1|p" <<<"$2")"; }
says() { grep -qE "$1" <<<"$2" || { echo "$2"; false; }; }  # says PATTERN OUTPUT

# FTP refused at the command: the server answers the rewritten command.
out=$(ftp_session "put tool.exe -o pub/r-tool.exe; put clip.mxf -o pub/r-after.mxf")
check "ftp: the refused store is answered 500" says '<--- 500' "$out"
check "ftp: no time-out before it" no_timeout_before '<--- 500' "$out"
check "ftp: nothing of the .exe landed" test ! -s "$p/r-tool.exe"
check "ftp: the next store on the session arrived whole" same_file "$c/clip.mxf" "$p/r-after.mxf"

# FTP refused in its data: the data connection is reset; the server answers
# a broken upload 426 (a download it had written whole it calls complete).
out=$(ftp_session "get pub/fake.mxf -o r-fake.mxf; get pub/news.mxf -o r-news.mxf")
check "ftp: the refused download fails" says 'get: pub/fake.mxf: (Fatal error|Access failed)' "$out"
check "ftp: its data connection was reset" says 'data-socket: Connection reset by peer' "$out"
check "ftp: no time-out before it" no_timeout_before 'reset by peer' "$out"
check "ftp: the renamed executable did not arrive whole" bash -c "! cmp -s '$p/fake.mxf' '$c/r-fake.mxf'"
check "ftp: the next download on the session arrived whole" same_file "$p/news.mxf" "$c/r-news.mxf"
out=$(ftp_session "put fake.mxf -o pub/r-up.mxf; put clip.mxf -o pub/r-up-after.mxf")
check "ftp: the server answers the reset upload 426" says '<--- 426' "$out"
check "ftp: no time-out before it" no_timeout_before '<--- 426' "$out"
check "ftp: the renamed executable was not stored whole" bash -c "! cmp -s '$c/fake.mxf' '$p/r-up.mxf'"
check "ftp: the next upload on the session arrived whole" same_file "$c/clip.mxf" "$p/r-up-after.mxf"

# SMB: the connection is reset; the client says so, and connects again.
for v in smb1:NT1 smb2:SMB3; do
  n=${v%%:*} pr=${v#*:}
  out=$(smb_session "$pr" "put fake.mxf ${n}-r-up.mxf")
  check "$n: the refused write ends with a reset" says 'NT_STATUS_CONNECTION_(RESET|DISCONNECTED)' "$out"
  check "$n: no time-out before it" no_timeout "$out"
  check "$n: the next session's put works" smb_session "$pr" "put clip.mxf ${n}-r-after.mxf"
  check "$n: it arrived whole" same_file "$c/clip.mxf" "$sh/${n}-r-after.mxf"
done
