#!/usr/bin/env bash
# FTP through the whole gateway: vsftpd (and pyftpdlib) behind it, lftp and a
# lower-case socket client of our own in front of it.
GW_LAB=zsftp
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client p=$GW_WORK/srv/ftp/pub
for n in pget aget; do cp "$p/news.mxf" "$p/$n.mxf"; done

enable_packet_log
check "refresh after the rule edit" gw_refresh

# Allowed files, both data connection modes, both directions.
check "passive download of an allowed .mxf" gw_ftp passive "get pub/pget.mxf -o pget.mxf"
check "passive download arrived whole" same_file "$p/pget.mxf" "$c/pget.mxf"
check "active download of an allowed .mxf" gw_ftp active "get pub/aget.mxf -o aget.mxf"
check "active download arrived whole" same_file "$p/aget.mxf" "$c/aget.mxf"
check "passive upload of an allowed .mxf" gw_ftp passive "put clip.mxf -o pub/pput.mxf"
check "passive upload arrived whole" same_file "$c/clip.mxf" "$p/pput.mxf"
check "active upload of an allowed .mxf" gw_ftp active "put clip.mxf -o pub/aput.mxf"
check "active upload arrived whole" same_file "$c/clip.mxf" "$p/aput.mxf"
expect_sql "one pass row for the passive download" "0 - 1 0" "$(file_rows pget.mxf)"
expect_sql "one pass row for the active download" "0 - 1 0" "$(file_rows aget.mxf)"
expect_sql "one pass row for the passive upload" "0 - 0 0" "$(file_rows pput.mxf)"
expect_sql "one pass row for the active upload" "0 - 0 0" "$(file_rows aput.mxf)"

# A refused type is stopped at the command; the data never flows.
refused "download of an .exe fails" gw_ftp passive "get pub/tool.exe -o tool-got.exe"
check "nothing of the .exe reached the client" test ! -s "$c/tool-got.exe"
expect_sql "the .exe is logged refused by type" "1 1 1 0" "$(file_rows tool.exe)"

# An executable renamed .mxf passes the command and is cut at its first data.
refused "download of an executable renamed .mxf fails" gw_ftp passive "get pub/fake.mxf -o fake-got.mxf"
check "the renamed executable did not arrive whole" bash -c "! cmp -s '$p/fake.mxf' '$c/fake-got.mxf'"
expect_sql "the renamed executable is logged refused by content" "1 2 1 0" "$(file_rows fake.mxf)"
# Commands in lower case, from a client of our own: judged all the same.
lower="gw_in c python3 $ZEL_ROOT/tests/support/ftp_lower_case_client.py 192.168.1.20"
cp "$c/tool.exe" "$c/payload.exe"
refused "lower-case store of an .exe fails" $lower "$c/payload.exe" pub/payload.exe
check "nothing of the lower-case .exe landed" test ! -s "$p/payload.exe"
expect_sql "the lower-case .exe is logged refused by type" "1 1 0 0" "$(file_rows payload.exe)"
check "lower-case store of an allowed .mxf" $lower "$c/clip.mxf" pub/lower.mxf
check "the lower-case .mxf landed whole" same_file "$c/clip.mxf" "$p/lower.mxf"
expect_sql "one pass row for the lower-case .mxf" "0 - 0 0" "$(file_rows lower.mxf)"
# The same against a server of another make (pyftpdlib on 2121, named by its
# greeting); it lives in the lab's namespace, so tearing the lab down ends it.
p2=$GW_WORK/srv/ftp2
mkdir -p "$p2"
gw_in s /usr/bin/python3 -m pyftpdlib -i 192.168.1.20 -p 2121 -w -d "$p2" -r 5041-5060 \
  </dev/null >"$GW_WORK/srv/pyftpdlib.log" 2>&1 &
lab_wait_listen "$GW_LAB-s" 2121 || echo "pyftpdlib did not listen (see $GW_WORK/srv)"
lower2="gw_in c python3 $ZEL_ROOT/tests/support/ftp_lower_case_client.py 192.168.1.20:2121"
refused "lower-case store of an .exe to pyftpdlib fails" $lower2 "$c/payload.exe" payload2.exe
check "nothing of that .exe landed" test ! -s "$p2/payload2.exe"
expect_sql "that .exe is logged refused by type" "1 1 0 0" "$(file_rows payload2.exe)"
check "lower-case store of an allowed .mxf to pyftpdlib" $lower2 "$c/clip.mxf" lower2.mxf
check "that .mxf landed whole" same_file "$c/clip.mxf" "$p2/lower2.mxf"
expect_sql "one pass row for that .mxf" "0 - 0 0" "$(file_rows lower2.mxf)"
# Files shorter than the head the check reads: their data segment is held
# back until the sender sends it again (or its FIN shows the file's end), and
# judged whole; nothing stalls, and a tiny executable never lands.
{ printf "$GW_MXF_HEAD"; printf 'tiny clip'; } >"$c/tiny.mxf"
{ printf "$GW_EXE_HEAD"; printf 'tiny tool'; } >"$c/tinyfake.mxf"
cp "$c/tinyfake.mxf" "$p/tinyget.mxf"
check "passive upload of a tiny .mxf" gw_ftp passive "put tiny.mxf -o pub/tinyp.mxf"
check "the tiny .mxf arrived whole" same_file "$c/tiny.mxf" "$p/tinyp.mxf"
check "active upload of a tiny .mxf" gw_ftp active "put tiny.mxf -o pub/tinya.mxf"
check "that one arrived whole too" same_file "$c/tiny.mxf" "$p/tinya.mxf"
expect_sql "one pass row for the tiny passive upload" "0 - 0 0" "$(file_rows tinyp.mxf)"
refused "upload of a tiny executable renamed .mxf fails" gw_ftp passive "put tinyfake.mxf -o pub/tinyfake.mxf"
check "nothing of the tiny executable landed" test ! -s "$p/tinyfake.mxf"
expect_sql "the tiny executable is logged refused by content" "1 2 0 0" "$(file_rows tinyfake.mxf)"
refused "download of a tiny executable renamed .mxf fails" gw_ftp passive "get pub/tinyget.mxf -o tinyget.mxf"
check "nothing of it reached the client" test ! -s "$c/tinyget.mxf"
expect_sql "that download is logged refused by content" "1 2 1 0" "$(file_rows tinyget.mxf)"
# More traffic before the refresh below, which empties the engine's unsent batch.
check "an allowed download after the refusals" gw_ftp passive "get pub/news.mxf -o after.mxf"

# File-name date rule: names must begin with a date (MMDD, engine clock)
# from today up to filename_days - 1 ahead. The STOR carries the bare name.
gw_sql "UPDATE t_ftprules SET filename_days=3 WHERE rulestype=0"
check "refresh after the date rule" gw_refresh
today=$(date -u -d '+8 hours' +%m%d)
past=$(date -u -d '+8 hours -2 days' +%m%d)
cp "$c/clip.mxf" "$c/${today}news.mxf"
cp "$c/clip.mxf" "$c/${past}news.mxf"
check "upload named with today's date passes" gw_ftp passive "cd pub; put ${today}news.mxf"
check "today's file arrived whole" same_file "$c/${today}news.mxf" "$p/${today}news.mxf"
refused "upload named with a past date fails" gw_ftp passive "cd pub; put ${past}news.mxf"
check "the past-dated file did not arrive" test ! -s "$p/${past}news.mxf"
expect_sql "the past-dated file is logged refused by name date" "1 7 0 0" "$(file_rows "${past}news.mxf")"

# Packet entries travel in batches of ten, so the last ones are looked for
# after all the traffic above.
for r in 7:"the refused .exe command" 11:"the past-dated STOR"; do
  expect_sql "${r#*:} is in the packet log as dropped, reason ${r%%:*}" "1" \
    "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason=${r%%:*}"
done
# Repeated entries of one flow replace each other: the refused data
# connection keeps its last drop (reason 8 at the first data, 0 after it).
expect_sql "the renamed executable's data connection is in the packet log as dropped" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=1 AND stopreason IN (0,8) AND srcport BETWEEN 5001 AND 5100"
expect_sql "passed packets are in the packet log" "1" \
  "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE action=0 AND stopreason=0 AND dstport=21"
