# Shared by the gateway system tests: one whole gateway per test in its own
# namespaces, work folder and database, with small checks that report every
# failure and let the test go on.
set -uo pipefail
ZEL_ROOT=${ZEL_SOURCE_DIR:?run through ctest}
source "$ZEL_ROOT/scripts/gateway-lab.sh"
GW_BUILD=${ZEL_BINARY_DIR:?run through ctest}
# A test that kills the database has a server of its own (GW_PRIVATE_DB=1).
if [ "${GW_PRIVATE_DB:-0}" = 1 ]; then
  GW_DB_SOCK=""
else
  GW_DB_SOCK=${ZEL_TEST_DB_SOCKET:?needs the database fixture}
fi
GW_DB_NAME=sys_${GW_LAB}
GW_WORK=$(mktemp -d "/tmp/zel-$GW_LAB.XXXXXX")
failures=0

finish() {
  local rc=$?
  if [ "$failures" -ne 0 ] || [ "$rc" -ne 0 ]; then
    echo "--- debug log"; tail -n 40 "$GW_WORK/log/zel_debug_log_0" 2>/dev/null
    echo "--- zel_usock output"; tail -n 20 "$GW_WORK/log/zel_usock.out" 2>/dev/null
    echo "--- zel_server output"; tail -n 20 "$GW_WORK/log/zel_server.out" 2>/dev/null
  fi
  gw_down
  if [ "$failures" -ne 0 ]; then
    echo "FAILED: $failures check(s)"
    exit 1
  fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# check DESC COMMAND...: the command must succeed.
check() { local d=$1; shift; if "$@" >"$GW_WORK/last.out" 2>&1; then pass "$d"; else fail "$d"; sed 's/^/    /' "$GW_WORK/last.out" | tail -n 8; fi; }
# refused DESC COMMAND...: the command must fail.
refused() { local d=$1; shift; if "$@" >"$GW_WORK/last.out" 2>&1; then fail "$d (it succeeded)"; else pass "$d"; fi; }

# expect_sql DESC EXPECTED QUERY: waits up to 10 s for the query to give EXPECTED.
expect_sql() {
  local d=$1 want=$2 q=$3 got="" i
  for i in $(seq 50); do
    got=$(gw_sql "$q" 2>&1 | tr '\t\n' ' ' | sed 's/ *$//')
    [ "$got" = "$want" ] && { pass "$d"; return 0; }
    sleep 0.2
  done
  fail "$d: wanted '$want', got '$got' from: $q"
}

# File log rows of one file: "action reason direction protocol" per row.
file_rows() {
  echo "SELECT ftp_action, IFNULL(NULLIF(log_content,''),'-'), ftp_up_or_down, file_protocol_type
        FROM t_log_info WHERE log_type='7' AND ftp_file_name LIKE '%$1' ORDER BY seq"
}

same_file() { cmp -s "$1" "$2"; }

# The packet log is on only when type 8 is listed.
enable_packet_log() {
  gw_sql "UPDATE t_log_param SET log_save_types='0;1;2;3;4;5;6;7;8;'"
}

up_or_die() {
  gw_up || { echo "gateway did not come up"; exit 1; }
}

# The engine sends packet entries ten at a time with no flush by time: ten
# new short connections push out what is buffered.
push_packet_log() {
  local i
  for i in $(seq 10); do
    gw_in c timeout 0.3 bash -c 'exec 3<>/dev/tcp/192.168.1.20/21' 2>/dev/null || true
  done
}
