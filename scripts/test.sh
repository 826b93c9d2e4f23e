#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test:
#   build/       plain build, warnings are errors: all tests
#   build-asan/  AddressSanitizer + UBSan: unit tests
#   build-tsan/  ThreadSanitizer: the concurrent engine and daemon tests
#   build-fuzz/  clang libFuzzer: each fuzz target for a bounded time
# Options: --only VARIANT (plain, asan, tsan, fuzz), -R REGEX (ctest filter).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
only="" filter=()
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    -R) filter=(-R "$2"); shift 2 ;;
    *) echo "usage: $0 [--only plain|asan|tsan|fuzz] [-R regex]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh || exit 1
jobs=$(nproc)
passed=0 failed=0 status=0

variant() {  # name, build dir, ctest label filter, cmake options...
  local name=$1 dir=$2 label=$3
  shift 3
  [ -n "$only" ] && [ "$only" != "$name" ] && return 0
  echo "=== $name: configure and build"
  local target=()
  [ "$name" != plain ] && target=(--target zel_variant_tests)
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; status=1; failed=$((failed + 1)); return
  fi
  if ! cmake --build "$dir" -j "$jobs" "${target[@]}"; then
    status=1; failed=$((failed + 1)); return
  fi
  echo "=== $name: test"
  local labels=()
  [ -n "$label" ] && labels=(-L "$label")
  local log=$dir/ctest.log
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${labels[@]}" "${filter[@]}" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  fi
}

start=$(date +%s)
variant plain build "" -DZEL_WERROR=ON
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
variant asan build-asan unit -DZEL_WERROR=ON -DZEL_SANITIZE=asan -DCMAKE_BUILD_TYPE=Debug \
  -DZEL_PARTS="common;kernel;usock;server;client"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
variant tsan build-tsan tsan -DZEL_WERROR=ON -DZEL_SANITIZE=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_PARTS="common;kernel;usock;server;client"
variant fuzz build-fuzz fuzz -DZEL_SANITIZE=fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZEL_PARTS="common;kernel;usock;client"
echo "=== all variants in $(( $(date +%s) - start )) s"
echo "tests: $passed passed, $failed failed"
exit $status
