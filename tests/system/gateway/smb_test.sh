#!/usr/bin/env bash
# SMB1 and SMB2 through the whole gateway: smbd behind it, smbclient in front.
GW_LAB=zssmb
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client sh=$GW_WORK/srv/share

for v in smb1:NT1 smb2:SMB3; do
  n=${v%%:*} p=${v#*:}
  cp "$sh/news.mxf" "$sh/${n}-get.mxf"
  cp "$sh/fake.mxf" "$sh/${n}-fake.mxf"
  check "$n: put of an allowed .mxf" gw_smb "$p" "put clip.mxf ${n}-put.mxf"
  check "$n: the put arrived whole" same_file "$c/clip.mxf" "$sh/${n}-put.mxf"
  check "$n: get of an allowed .mxf" gw_smb "$p" "get ${n}-get.mxf ${n}-got.mxf"
  check "$n: the get arrived whole" same_file "$sh/${n}-get.mxf" "$c/${n}-got.mxf"
  expect_sql "$n: one pass row for the put" "0 - 0 1" "$(file_rows "${n}-put.mxf")"
  expect_sql "$n: one pass row for the get" "0 - 1 1" "$(file_rows "${n}-get.mxf")"

  refused "$n: put of an .exe fails" gw_smb "$p" "put tool.exe ${n}-tool.exe"
  check "$n: nothing of the .exe was written" test ! -s "$sh/${n}-tool.exe"
  expect_sql "$n: the .exe is logged refused by type" "1 1 0 1" "$(file_rows "${n}-tool.exe")"

  refused "$n: put of an executable renamed .mxf fails" gw_smb "$p" "put fake.mxf ${n}-up.mxf"
  check "$n: the renamed executable was not written whole" bash -c "! cmp -s '$c/fake.mxf' '$sh/${n}-up.mxf'"
  expect_sql "$n: the upload is logged refused by content" "1 2 0 1" "$(file_rows "${n}-up.mxf")"
  refused "$n: get of an executable renamed .mxf fails" gw_smb "$p" "get ${n}-fake.mxf ${n}-fake-got.mxf"
  check "$n: the renamed executable did not arrive whole" bash -c "! cmp -s '$sh/${n}-fake.mxf' '$c/${n}-fake-got.mxf'"
  expect_sql "$n: the download is logged refused by content" "1 2 1 1" "$(file_rows "${n}-fake.mxf")"
done
