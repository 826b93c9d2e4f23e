#!/usr/bin/env bash
# Figures of the whole gateway in namespaces (run by hand as root, not in CI):
#   - bulk TCP (iperf3, 4 streams) through the gateway: engine attached with
#     the factory rules, an accept-everything NFQUEUE listener on the same
#     queues (bench/engine_nfq_accept), plain forwarding
#   - SMB2 put and FTP download of one large file: engine attached vs not
#   - small UDP datagrams (64 bytes) per second received: attached vs not
# All in one run, so that the ratios compare like with like.
#   bench/system.sh [--build DIR] [--secs N] [--mib N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
GW_BUILD=$root/build
secs=10
mib=256
while [ $# -gt 0 ]; do
  case "$1" in
    --build) GW_BUILD=$(cd "${2:?folder}" && pwd); shift ;;
    --secs) secs=${2:?seconds}; shift ;;
    --mib) mib=${2:?MiB}; shift ;;
    *) echo "usage: $0 [--build DIR] [--secs N] [--mib N]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$GW_BUILD/bench/engine_nfq_accept" ] || { echo "build bench/engine_nfq_accept first" >&2; exit 1; }

ZEL_ROOT=$root
GW_LAB=zbench
GW_WORK=/tmp/zel-bench
GW_QUEUES=${GW_QUEUES:-$(nproc)}
source "$root/scripts/gateway-lab.sh"
rm -rf "$GW_WORK"
iperf_pid="" accept_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$accept_pid" ] && gw_stop_pid "$accept_pid"
  [ -n "$iperf_pid" ] && kill "$iperf_pid" 2>/dev/null || true
  gw_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gw_up >/dev/null
conf=$GW_WORK/zel.conf
gw_in s iperf3 -s -D --pidfile "$GW_WORK/iperf.pid" >/dev/null
sleep 0.5
iperf_pid=$(cat "$GW_WORK/iperf.pid")

# One large allowed file on each side.
big=$GW_WORK/client/big.mxf
{ printf "$GW_MXF_HEAD"; head -c $((mib * 1048576 - 16)) /dev/zero; } >"$big"
cp "$big" "$GW_WORK/srv/ftp/pub/big.mxf"
chmod 644 "$GW_WORK/srv/ftp/pub/big.mxf"

tcp_mbit() {
  gw_in c iperf3 -c 192.168.1.20 -P 4 -t "$secs" -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}
udp_pps() {
  gw_in c iperf3 -c 192.168.1.20 -u -l 64 -b 0 -t "$secs" -J |
    python3 -c 'import json,sys
s = json.load(sys.stdin)["end"]["sum"]
print("%.0f" % ((s["packets"] - s["lost_packets"]) / s["seconds"]))'
}
seconds_of() {  # wall seconds of a command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo 0; return; }
  t1=$(date +%s.%N)
  python3 -c "print('%.2f' % ($t1 - $t0))"
}
mib_s() { python3 -c "print('%.1f' % ($mib / $1) if $1 > 0 else 'n/a')"; }
smb_put() {
  rm -f "$GW_WORK/srv/share/big.mxf"
  mib_s "$(seconds_of gw_in c smbclient -N -m SMB3 --option='client smb encrypt=off' \
    //192.168.1.20/media -c "lcd $GW_WORK/client; put big.mxf")"
}
ftp_get() {
  rm -f "$GW_WORK/client/got.mxf"
  mib_s "$(seconds_of gw_in c lftp -e "set ftp:ssl-allow no; set ftp:passive-mode on; get pub/big.mxf -o $GW_WORK/client/got.mxf; bye" ftp://192.168.1.20)"
}
engine() {  # engine stop|start
  if [ "$1" = stop ]; then
    gw_in g "$GW_BUILD/kernel/zel_module" --config "$conf" --stop >/dev/null 2>&1
  else
    local i
    for i in 1 2 3 4 5; do
      gw_in g "$GW_BUILD/kernel/zel_module" --config "$conf" --daemon 2>>"$GW_WORK/log/engine-restart.log" && break
      [ "$i" = 5 ] && { echo "engine did not attach again:" >&2; tail -n 5 "$GW_WORK/log/engine-restart.log" >&2; return 1; }
      sleep 1
    done
    gw_refresh
  fi
}
ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 > 0 else 'n/a')"; }

echo "measuring: engine attached (factory rules)" >&2
a_tcp=$(tcp_mbit); a_udp=$(udp_pps); a_smb=$(smb_put); a_ftp=$(ftp_get)
echo "measuring: engine not attached (plain forwarding)" >&2
engine stop
p_tcp=$(tcp_mbit); p_udp=$(udp_pps); p_smb=$(smb_put); p_ftp=$(ftp_get)
echo "measuring: accept-everything NFQUEUE listener" >&2
ip netns exec "$GW_LAB-g" "$GW_BUILD/bench/engine_nfq_accept" 0 "$GW_QUEUES" >/dev/null 2>&1 &
accept_pid=$!
sleep 1
q_tcp=$(tcp_mbit)
gw_stop_pid "$accept_pid"; accept_pid=""
engine start

cat <<EOF

Gateway figures, one run, $GW_QUEUES queues, ${secs}s per iperf3 run, ${mib} MiB files ($(nproc) CPUs)
| measure                                   | engine attached | accept-all NFQUEUE | not attached | attached / not | attached / accept-all |
|-------------------------------------------|-----------------|--------------------|--------------|----------------|-----------------------|
| bulk TCP, 4 streams (Mbit/s)              | $a_tcp | $q_tcp | $p_tcp | $(ratio "$a_tcp" "$p_tcp") | $(ratio "$a_tcp" "$q_tcp") |
| SMB2 put of ${mib} MiB (MiB/s)            | $a_smb | - | $p_smb | $(ratio "$a_smb" "$p_smb") | - |
| FTP download of ${mib} MiB (MiB/s)        | $a_ftp | - | $p_ftp | $(ratio "$a_ftp" "$p_ftp") | - |
| UDP 64-byte datagrams received (pkt/s)    | $a_udp | - | $p_udp | $(ratio "$a_udp" "$p_udp") | - |
accept-all / plain forwarding, bulk TCP: $(ratio "$q_tcp" "$p_tcp")
EOF
