#!/usr/bin/env bash
# Figures of the whole gateway in namespaces (run by hand as root, not in CI):
#   - bulk TCP (iperf3, 4 streams) through the gateway: engine attached with
#     the factory rules, an accept-everything NFQUEUE listener on the same
#     queues (bench/engine_nfq_accept), plain forwarding
#   - SMB2 put and FTP download of one large file: engine attached vs not
#   - small UDP datagrams (64 bytes) per second received: attached vs not
# All in one run of interleaved rounds, so that the ratios compare like with like.
#   - SMB2 get: the same file back
#   - the floor of the earlier connection-mark design: detached, but
#     connection tracking and its mark rules (bench/marked_floor.sh), every
#     flow accepted
#   bench/system.sh [--build DIR] [--secs N] [--mib N] [--rounds N] [--baseline DIR]
#                   [--measures NAME,NAME...]   (tcp_mbit udp_pps smb_put smb_get ftp_get)
# RESULTS=FILE keeps the raw figures beyond the run. XFER_TIMEOUT (seconds,
# default 300) ends a transfer that stalls; it counts as failed, not as a figure.
# --baseline adds DIR/kernel/zel_module (an earlier engine) attached the same
# way, as one more set-up of each round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
GW_BUILD=$root/build
secs=10
mib=256
rounds=3
baseline=""
measures=(tcp_mbit udp_pps smb_put smb_get ftp_get)
while [ $# -gt 0 ]; do
  case "$1" in
    --build) GW_BUILD=$(cd "${2:?folder}" && pwd); shift ;;
    --secs) secs=${2:?seconds}; shift ;;
    --mib) mib=${2:?MiB}; shift ;;
    --rounds) rounds=${2:?rounds}; shift ;;
    --baseline) baseline=$(cd "${2:?folder}" && pwd); shift ;;
    --measures) IFS=, read -r -a measures <<<"${2:?names}"; shift ;;
    *) echo "usage: $0 [--build DIR] [--secs N] [--mib N] [--rounds N] [--baseline DIR] [--measures LIST]" >&2; exit 2 ;;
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
source "$root/bench/marked_floor.sh"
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
xfer_timeout=${XFER_TIMEOUT:-300}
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
  mib_s "$(seconds_of gw_in c timeout "$xfer_timeout" smbclient -N -m SMB3 --option='client smb encrypt=off' \
    //192.168.1.20/media -c "lcd $GW_WORK/client; put big.mxf")"
}
ftp_get() {
  rm -f "$GW_WORK/client/got.mxf"
  mib_s "$(seconds_of gw_in c timeout "$xfer_timeout" lftp -e "set ftp:ssl-allow no; set ftp:passive-mode on; get pub/big.mxf -o $GW_WORK/client/got.mxf; bye" ftp://192.168.1.20)"
}
engine() {  # stop|start [BUILD_DIR]
  local module=${2:-$GW_BUILD}/kernel/zel_module
  if [ "$1" = stop ]; then
    gw_in g "$module" --config "$conf" --stop >/dev/null 2>&1
  else
    local i
    for i in 1 2 3 4 5; do
      gw_in g "$module" --config "$conf" --daemon 2>>"$GW_WORK/log/engine-restart.log" && break
      [ "$i" = 5 ] && { echo "engine did not attach again:" >&2; tail -n 5 "$GW_WORK/log/engine-restart.log" >&2; return 1; }
      sleep 1
    done
    gw_refresh
    # The generation goes in once the rules have stood a moment: measured from then.
    for i in $(seq 30); do [ "$(marks_active)" -gt 0 ] && break; sleep 0.1; done
  fi
}
ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 > 0 else 'n/a')"; }

smb_get() {
  rm -f "$GW_WORK/client/got_smb.mxf"
  mib_s "$(seconds_of gw_in c timeout "$xfer_timeout" smbclient -N -m SMB3 --option='client smb encrypt=off' \
    //192.168.1.20/media -c "lcd $GW_WORK/client; get big.mxf got_smb.mxf")"
}
# Packets the queue rule has sent to the engine so far (0 when detached).
queued() { gw_in g iptables -w -L FORWARD -v -x -n 2>/dev/null | awk '/NFQUEUE/ {n += $1} END {print n + 0}'; }
marks_active() { final_rules "$GW_LAB-g"; }

# Rounds of the three set-ups in turn (load from elsewhere on the host falls
# on all alike); the medians of the rounds are compared.
results=${RESULTS:-$GW_WORK/results}
: >"$results"
for r in $(seq "$rounds"); do
  echo "round $r of $rounds: engine attached (factory rules)" >&2
  echo "marks $(marks_active)" >>"$results"
  for m in "${measures[@]}"; do
    q0=$(queued)
    echo "attached $m $($m)" >>"$results"
    echo "queued $m $(($(queued) - q0))" >>"$results"
  done
  engine stop
  echo "round $r of $rounds: engine not attached (plain forwarding)" >&2
  for m in "${measures[@]}"; do echo "plain $m $($m)" >>"$results"; done
  marked_floor "$GW_LAB-g" add
  for m in "${measures[@]}"; do echo "floor $m $($m)" >>"$results"; done
  marked_floor "$GW_LAB-g" remove
  ip netns exec "$GW_LAB-g" "$GW_BUILD/bench/engine_nfq_accept" 0 "$GW_QUEUES" >/dev/null 2>&1 &
  accept_pid=$!
  sleep 1
  [[ " ${measures[*]} " == *" tcp_mbit "* ]] && echo "listener tcp_mbit $(tcp_mbit)" >>"$results"
  gw_stop_pid "$accept_pid"; accept_pid=""
  if [ -n "$baseline" ]; then
    echo "round $r of $rounds: baseline engine attached" >&2
    engine start "$baseline"
    for m in "${measures[@]}"; do echo "baseline $m $($m)" >>"$results"; done
    engine stop "$baseline"
  fi
  engine start
done

python3 - "$results" "$GW_QUEUES" "$secs" "$mib" "$(nproc)" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
failed = collections.Counter()
marks = []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "marks":
        marks.append(f[1]); continue
    try:
        runs[(f[0], f[1])].append(float(f[2]))
    except ValueError:
        failed[(f[0], f[1])] += 1
q, secs, mib, cpus = sys.argv[2:]
med = {k: statistics.median(v) for k, v in runs.items()}
rounds = max((len(v) for k, v in runs.items() if k[0] == "plain"), default=0)
print(f"\nGateway figures, medians of {rounds} interleaved rounds, {q} queues, {secs}s per iperf3 run, "
      f"{mib} MiB files ({cpus} CPUs); final-flow rules in force: {', '.join(marks)}")
print("| measure | engine attached | accept-all NFQUEUE | not attached | attached / not | packets queued (attached) "
      "| baseline engine / not | conntrack floor / not |")
print("|---|---|---|---|---|---|---|---|")
rows = [("tcp_mbit", "bulk TCP, 4 streams (Mbit/s)"), ("udp_pps", "UDP 64-byte datagrams received (pkt/s)"),
        ("smb_put", f"SMB2 put of {mib} MiB (MiB/s)"), ("smb_get", f"SMB2 get of {mib} MiB (MiB/s)"),
        ("ftp_get", f"FTP download of {mib} MiB (MiB/s)")]
for key, label in rows:
    a, p = med.get(("attached", key), 0), med.get(("plain", key), 0)
    l = med.get(("listener", key))
    if ("plain", key) not in med:
        continue
    qd, b, fl = med.get(("queued", key)), med.get(("baseline", key)), med.get(("floor", key))
    cells = ['-' if l is None else f'{l:.1f}', f'{a / p:.2f}' if p else 'n/a',
             '-' if qd is None else f'{qd:.0f}', f'{b / p:.2f}' if b is not None and p else '-',
             f'{fl / p:.2f}' if fl is not None and p else '-']
    print(f"| {label} | {a:.1f} | {cells[0]} | {p:.1f} | " + " | ".join(cells[1:]) + " |")
for (setup, key), n in sorted(failed.items()):
    print(f"failed or stalled, left out of the medians: {setup} {key}: {n} of the rounds")
PY
