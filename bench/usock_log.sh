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
ZEL_TEST_DB_SOCKET=$dir/mysqld.sock "$build/bench/usock_log_bench" "$@"
