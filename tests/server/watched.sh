#!/bin/sh
# Stands in for the engine or zel_usock under the supervisor's watch.
#   watched.sh start PIDFILE CALLS NAME: a process that runs until killed, its pid in PIDFILE
#   watched.sh start-fails-once PIDFILE CALLS NAME: the first call fails at once, later ones start
#   watched.sh stop PIDFILE CALLS NAME: ends the process PIDFILE names
# Each call appends "NAME start" or "NAME stop" to CALLS.
what=$1 pidfile=$2 calls=$3 name=$4
echo "$name $what" >>"$calls"
case $what in
start-fails-once)
  [ -e "$pidfile.failed" ] || { : >"$pidfile.failed"; exit 1; }
  exec "$0" start "$pidfile" "$calls" "$name"
  ;;
start)
  sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile.tmp" && mv "$pidfile.tmp" "$pidfile"
  ;;
stop)
  pid=$(cat "$pidfile" 2>/dev/null) || exit 0
  rm -f "$pidfile"
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  ;;
esac
exit 0
