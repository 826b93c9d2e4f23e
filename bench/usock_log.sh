#!/usr/bin/env bash
# Packet log intake (rows per second from engine frames) and the retention
# pass on 100000 rows, each beside its baseline in the same run.
#   bench/usock_log.sh BUILD_DIR [benchmark options]
set -euo pipefail
build=${1:?build dir}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/zel_dbbench_XXXXXX)
trap 'bash "$root/scripts/testdb.sh" stop "$dir"; rm -rf "$dir"' EXIT
bash "$root/scripts/testdb.sh" start "$dir"
ZEL_TEST_DB_SOCKET=$dir/mysqld.sock "$build/bench/usock_log_bench" --benchmark_out="$dir/out.json" \
  --benchmark_out_format=json "$@"
# Ratios of the pairs measured above, side by side in this run.
python3 - "$dir/out.json" <<'PY'
import json, sys
runs, cpu = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration" and b.get("items_per_second"):
        name = b["run_name"].split("/min_time")[0].split("/iterations")[0].replace("/real_time", "")
        runs.setdefault(name, []).append(b["items_per_second"])
        rows = b["items_per_second"] * b["real_time"] * 1e-9  # rows per iteration (times in ns)
        cpu.setdefault(name, []).append(b["cpu_time"] * 1e-3 / rows)
median = lambda v: sorted(v)[len(v) // 2]
rate = {k: median(v) for k, v in runs.items()}
# Intake thread CPU per row: what the intake itself pays, apart from the database's pace.
cpu_row = {k: median(v) for k, v in cpu.items()}
def ratio(a, b, what):
    if rate.get(a) and rate.get(b):
        print(f"{what}: {rate[a] / rate[b]:.3f}  ({a} {rate[a]:.0f} rows/s vs {b} {rate[b]:.0f} rows/s;"
              f" intake CPU per row {cpu_row[a]:.2f} vs {cpu_row[b]:.2f} us)")
ratio("Intake/ExportUdp", "Intake/Batch", "intake with export to UDP syslog and the file / export off")
ratio("Intake/ExportTcp", "Intake/Batch", "intake with export to TCP syslog and the file / export off")
ratio("Intake/Batch", "Intake/PerRow", "batched inserts / one insert per row")
PY
