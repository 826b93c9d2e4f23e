#!/bin/bash
# Hadlex --data-dir DIR starts, shows its window and ends with status 0 on
# SIGTERM, also while a start-up box is open; the exit saves the settings
# and writes the log. --help and --version print and end at once, with no
# display and no data folder; a word it does not know is refused.
set -u
bin=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p "$work/run" "$work/home"
chmod 700 "$work/run"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to $2 seconds for the command in $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# run NAME SETTINGS: starts the program over a fresh folder, stops it with
# SIGTERM once the queue has made its first pass, checks the exit.
run() {
  local data=$work/$1
  mkdir -p "$data"
  printf '%b' "$2" >"$data/Setting.ini"
  "$bin" --data-dir "$data" >"$work/$1.out" 2>&1 &
  pid=$!
  wait_for "[ -e '$data/rbt.cfg' ]" 20 || {
    cat "$work/$1.out" >&2
    fail "$1: the queue never started"
  }
  sleep 0.5
  kill -TERM "$pid"
  wait_for "! kill -0 $pid 2>/dev/null" 30 || fail "$1: still running 30 s after SIGTERM"
  wait "$pid"
  local status=$?
  pid=
  [ "$status" -eq 0 ] || { cat "$work/$1.out" >&2; fail "$1: exit status $status"; }
  grep -q '^\[LOCALPATH\]' "$data/Setting.ini" || fail "$1: settings not saved at exit"
  grep -q '^\[EXCEPTION\]' "$data/Setting.ini" || fail "$1: start-up guard did not run"
  local log
  log=$(ls "$data"/log/*.log 2>/dev/null | head -1)
  [ -n "$log" ] && [ -s "$log" ] || fail "$1: no log written at exit"
  echo "ok: $1"
}

run configured '[ZELIP]\nVALUE=127.0.0.1\n'
# No gateway address: the warning box is open when the signal comes.
run warning ''

# info NAME EXPECTED ARGS...: prints EXPECTED (a fixed string) on standard
# output, status 0, no window (no platform at all), nothing written.
info() {
  local name=$1 expected=$2
  shift 2
  local out status
  out=$(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/$name-data" \
    timeout 10 "$bin" "$@" 2>"$work/$name.err")
  status=$?
  [ "$status" -eq 0 ] || { cat "$work/$name.err" >&2; fail "$name: exit status $status"; }
  grep -qF -- "$expected" <<<"$out" || fail "$name: printed '$out'"
  [ ! -e "$work/$name-data" ] || fail "$name: created the data folder"
  echo "ok: $name"
}
info help "--data-dir 目录" --help
info help-short "--version" -h
info help-after-options "用法: Hadlex" --data-dir "$work/x" --help
info version "Hadlex 1.3.1" --version

"$bin" --no-such-option >"$work/bad.out" 2>&1
status=$?
[ "$status" -eq 64 ] || fail "unknown option: exit status $status"
grep -qF "用法: Hadlex" "$work/bad.out" || fail "unknown option: no usage"
echo "ok: unknown option"
