#!/usr/bin/env bash
# Copy throughput of the transfer task against smbclient put/get, one run,
# same share; prints the ratios (task / smbclient). Needs root.
#   bench/client_copy.sh [BUILD_DIR]     (CLIENT_COPY_MIB=256 by default)
set -euo pipefail
build=${1:-build}
bin=$build/bench/client_copy_bench
[ -x "$bin" ] || { echo "build target client_copy_bench first" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
rows = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"]
def rate(name):
    row = next(b for b in rows if b["run_name"].startswith(name + "/"))
    return row["bytes_per_second"] / 2**20
for kind in ("upload", "download"):
    t, s = rate(kind + "/task"), rate(kind + "/smbclient")
    print(f"{kind:9s} task {t:8.1f} MiB/s  smbclient {s:8.1f} MiB/s  ratio {t / s:6.1%}")
PY
