#!/usr/bin/env bash
# Large SMB transfers with segmentation offloads on, as veth and real cards
# have them by default: the engine and the tc program get 64 KiB super-packets
# that carry many segments' data, message headers in their middle.
GW_LAB=zsgro
source "$(dirname "$0")/system_lib.sh"
up_or_die
c=$GW_WORK/client sh=$GW_WORK/srv/share
size=$((64 << 20))

# The lab turns offloads off for wire-sized captures; this test wants them.
for host in c g s; do
  for dev in eth0 eth1; do
    gw_in "$host" ip link show "$dev" >/dev/null 2>&1 || continue
    gw_in "$host" ethtool -K "$dev" gro on tso on gso on >/dev/null 2>&1 \
      || { echo "cannot turn offloads on for $host/$dev"; exit 1; }
  done
done

offloads_on() {  # offloads_on HOST DEV
  local k
  k=$(gw_in "$1" ethtool -k "$2") || return 1
  for f in generic-receive-offload tcp-segmentation-offload generic-segmentation-offload; do
    grep -q "^$f: on" <<<"$k" || { echo "$1/$2: $f is off"; return 1; }
  done
}

big() {  # big HEAD FILE: HEAD, then random bytes up to $size
  { printf "$1"; head -c $((size - 16)) /dev/urandom; } >"$2"
  chmod 666 "$2"
}
big "$GW_MXF_HEAD" "$c/big.mxf"
big "$GW_EXE_HEAD" "$c/bigfake.mxf"

smb() {  # smb DIALECT 'commands': as gw_smb, with time for 64 MiB
  (cd "$c" && timeout 120 ip netns exec "$GW_LAB-c" smbclient -N -t 10 -m "$1" \
    --option="client min protocol=NT1" --option="client smb encrypt=off" \
    --option="client signing=disabled" //192.168.1.20/media -c "$2")
}
same_sum() { [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ]; }
not_whole() { ! same_sum "$1" "$2"; }

# The gateway saw at least one packet longer than the link's MTU while the
# command ran: what this test is about actually happened.
saw_super_packets() {  # saw_super_packets DEV COMMAND...
  local dev=$1 cap=$GW_WORK/super-$1.txt pid rc
  shift
  gw_in g timeout 150 tcpdump -n -l -i "$dev" -c 1 'tcp port 445 and greater 3000' >"$cap" 2>/dev/null &
  pid=$!
  sleep 1
  "$@"
  rc=$?
  sleep 1
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$rc" = 0 ] && grep -q 'length' "$cap"
}

# Case table: dialect, then per case its command, the file compared, the check.
for host_dev in c:eth0 g:eth0 g:eth1 s:eth0; do
  check "offloads on at ${host_dev/:/\/}" offloads_on "${host_dev%%:*}" "${host_dev#*:}"
done
for v in smb1:NT1 smb3:SMB3; do
  n=${v%%:*} p=${v#*:}
  cp "$c/big.mxf" "$sh/$n-get.mxf"
  cp "$c/bigfake.mxf" "$sh/$n-fake.mxf"

  check "$n: 64 MiB put of an allowed .mxf, super-packets towards the server" \
    saw_super_packets eth0 smb "$p" "put big.mxf $n-put.mxf"
  check "$n: the put arrived whole (sha256)" same_sum "$c/big.mxf" "$sh/$n-put.mxf"
  expect_sql "$n: one pass row for the put" "0 - 0 1" "$(file_rows "$n-put.mxf")"

  check "$n: 64 MiB get of an allowed .mxf, super-packets towards the client" \
    saw_super_packets eth1 smb "$p" "get $n-get.mxf $n-got.mxf"
  check "$n: the get arrived whole (sha256)" same_sum "$sh/$n-get.mxf" "$c/$n-got.mxf"
  expect_sql "$n: one pass row for the get" "0 - 1 1" "$(file_rows "$n-get.mxf")"

  refused "$n: 64 MiB put of an executable renamed .mxf fails" smb "$p" "put bigfake.mxf $n-up.mxf"
  check "$n: the renamed executable was not written whole" not_whole "$c/bigfake.mxf" "$sh/$n-up.mxf"
  expect_sql "$n: the upload is logged refused by content" "1 2 0 1" "$(file_rows "$n-up.mxf")"

  refused "$n: 64 MiB get of an executable renamed .mxf fails" smb "$p" "get $n-fake.mxf $n-fake-got.mxf"
  check "$n: the renamed executable did not arrive whole" not_whole "$sh/$n-fake.mxf" "$c/$n-fake-got.mxf"
  expect_sql "$n: the download is logged refused by content" "1 2 1 1" "$(file_rows "$n-fake.mxf")"
done
