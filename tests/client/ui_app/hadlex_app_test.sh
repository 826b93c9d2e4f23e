#!/bin/bash
# Hadlex --data-dir DIR starts, shows its window and ends with status 0 on
# SIGTERM, also while a start-up box is open; the exit saves the settings
# and writes the log.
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
