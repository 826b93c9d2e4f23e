#!/usr/bin/env bash
# Rewrites the capture replays' transcripts (tests/kernel/*/transcripts) from
# what this build's engine does, then shows what changed. Run it after adding
# a capture (one row in its replay test) or after a change meant to alter
# verdicts or events; review `git diff tests/kernel` before committing.
#
#   scripts/regenerate-transcripts.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
# Every analyser's replay test (kernel_NAME_replay); those without transcripts
# just run.
cmake --build "$build"
ZEL_REGENERATE_TRANSCRIPTS=1 ctest --test-dir "$build" -R '^kernel_[a-z0-9]+_replay$' --output-on-failure
git -C "$root" status --short -- tests/kernel
