#!/bin/bash
# Starts a private Xvfb (it picks a free display itself), takes the client's
# screenshots on it and checks that each PNG was written.
set -u
bin=$1
out=$2
work=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
command -v Xvfb >/dev/null || { echo "Xvfb is missing (package xvfb)" >&2; exit 1; }
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
mkdir -p "$out" "$work/run"
chmod 700 "$work/run"
rm -f "$out"/*.png
DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/run" HOME="$work" \
  "$bin" "$out" "$work/data" || { echo "FAIL: the screenshot program ended with status $?" >&2; exit 1; }
for f in main_window queue_running main_window_queue completed_list options_dialog site_menu; do
  [ -s "$out/$f.png" ] || { echo "FAIL: $out/$f.png not written" >&2; exit 1; }
  echo "ok: $out/$f.png"
done
