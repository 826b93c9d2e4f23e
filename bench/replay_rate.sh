#!/usr/bin/env bash
# Replay rate of two builds side by side, one interleaved run: each round runs
# both builds' engine_bench replay cases (one million packets on one thread:
# empty tables, full tables with the packet log off and on), the order
# swapped every round so load from elsewhere falls on both alike; prints the
# medians in M packets/s and NEW/OLD.
#   bench/replay_rate.sh OLD_BUILD NEW_BUILD [ROUNDS] [--instructions]
# --instructions also counts instructions per packet of each build's
# zel_module --replay under callgrind (valgrind) on the same capture and
# configurations: the difference of a 40 000- and a 20 000-packet run over
# 20 000, so start-up and rule intake fall out. NEW_BUILD writes the fixtures.
set -euo pipefail
old=$(cd "${1:?old build dir}" && pwd)
new=$(cd "${2:?new build dir}" && pwd)
shift 2
rounds=5 instructions=0
for a in "$@"; do
  case "$a" in
    --instructions) instructions=1 ;;
    *[!0-9]*|"") echo "usage: $0 OLD_BUILD NEW_BUILD [ROUNDS] [--instructions]" >&2; exit 2 ;;
    *) rounds=$a ;;
  esac
done
tmp=$(mktemp -d /tmp/zel_replay_rate_XXXXXX)
trap 'rm -rf "$tmp"' EXIT

for ((r = 1; r <= rounds; r++)); do
  order=(old new)
  ((r % 2 == 0)) && order=(new old)
  for b in "${order[@]}"; do
    dir=$old
    [ "$b" = new ] && dir=$new
    "$dir/bench/engine_bench" --benchmark_filter=Replay --benchmark_format=json \
      >"$tmp/$b.$r.json" 2>/dev/null
  done
done

python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
rates = {}
for b in ("old", "new"):
    for r in range(1, rounds + 1):
        for row in json.load(open(f"{tmp}/{b}.{r}.json"))["benchmarks"]:
            name = row["name"].split("/")[0].replace("BM_Replay", "")
            rates.setdefault((b, name), []).append(row["items_per_second"] / 1e6)
print(f"replay, medians of {rounds} interleaved rounds (M packets/s)")
print(f"{'case':<20}{'old':>8}{'new':>8}{'new/old':>9}")
for name in ("EmptyConfig", "FullTablesLogOff", "FullTablesLogOn"):
    o, n = statistics.median(rates[("old", name)]), statistics.median(rates[("new", name)])
    print(f"{name:<20}{o:8.2f}{n:8.2f}{n / o:9.2f}")
PY

[ "$instructions" = 1 ] || exit 0
ZEL_BENCH_FIXTURES="$tmp/fix" "$new/bench/engine_bench" --benchmark_filter=ReplayEmptyConfig \
  >/dev/null 2>&1
python3 - "$tmp/fix" <<'PY'
import struct, sys
d = sys.argv[1]
with open(f"{d}/in.pcap", "rb") as f:
    head = f.read(24)
    for n in (20000, 40000):
        f.seek(24)
        with open(f"{d}/in{n}.pcap", "wb") as o:
            o.write(head)
            for _ in range(n):
                h = f.read(16)
                o.write(h + f.read(struct.unpack("<IIII", h)[2]))
PY
count() {  # build config packets -> instructions
  local out="$tmp/cg.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1/kernel/zel_module" --replay \
    "$tmp/fix/in$3.pcap" --config "$tmp/fix/$2" >/dev/null 2>&1
  awk '/^summary:/ {print $2}' "$out"
}
echo "instructions per packet under callgrind"
printf '%-20s%10s%10s%9s\n' case old new new/old
for cfg in empty full_log_off full_log_on; do
  per=()
  for dir in "$old" "$new"; do
    a=$(count "$dir" $cfg 20000) b=$(count "$dir" $cfg 40000)
    per+=($(((b - a) / 20000)))
  done
  printf '%-20s%10d%10d%9s\n' $cfg "${per[0]}" "${per[1]}" \
    "$(python3 -c "print(f'{${per[1]}/${per[0]}:.2f}')")"
done
