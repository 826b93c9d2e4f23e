#!/usr/bin/env bash
# Builds the gateway and runs what exists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ -x scripts/demo.sh ]; then
  exec bash scripts/demo.sh "$@"
fi
echo "Built: $(ls build/kernel/zel_module build/usock/zel_usock build/server/zel_server 2>/dev/null | tr '\n' ' ')"
