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
cmake --build "$build" --target zel_module kernel_ftp_replay kernel_smb_replay
ZEL_REGENERATE_TRANSCRIPTS=1 ctest --test-dir "$build" -R '^kernel_(ftp|smb)_replay$' --output-on-failure
git -C "$root" status --short -- tests/kernel
