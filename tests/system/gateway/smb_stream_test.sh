#!/usr/bin/env bash
# SMB through the whole gateway from a second client that lays its messages
# out as real stacks may: a keep-alive before each message in one write, or
# each message in two writes. The gateway must read the stream as smbd does.
GW_LAB=zsstr
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client sh=$GW_WORK/srv/share
peer=$ZEL_ROOT/tests/system/gateway/peers/smb_put_odd.py

put() {  # put MODE DIALECT LOCAL REMOTE
  (cd "$c" && timeout 40 ip netns exec "$GW_LAB-c" /usr/bin/python3 "$peer" "$@")
}

for mode in keepalive split; do
  for dialect in smb1 smb21; do
    n=$mode-$dialect
    check "$n: put of an allowed .mxf" put "$mode" "$dialect" clip.mxf "$n-put.mxf"
    check "$n: the put arrived whole" same_file "$c/clip.mxf" "$sh/$n-put.mxf"
    expect_sql "$n: one pass row for the put" "0 - 0 1" "$(file_rows "$n-put.mxf")"

    refused "$n: put of an .exe fails" put "$mode" "$dialect" tool.exe "$n-tool.exe"
    check "$n: nothing of the .exe was written" test ! -s "$sh/$n-tool.exe"
    expect_sql "$n: the .exe is logged refused by type" "1 1 0 1" "$(file_rows "$n-tool.exe")"

    refused "$n: put of an executable renamed .mxf fails" put "$mode" "$dialect" fake.mxf "$n-up.mxf"
    check "$n: the renamed executable was not written whole" bash -c "! cmp -s '$c/fake.mxf' '$sh/$n-up.mxf'"
    expect_sql "$n: the upload is logged refused by content" "1 2 0 1" "$(file_rows "$n-up.mxf")"
  done
done
