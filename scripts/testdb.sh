#!/usr/bin/env bash
# A private MariaDB server for tests: own data folder and socket under DIR,
# no TCP. root may log in over the socket as the OS root user or with the
# password of the test configuration (sorbu).
#   testdb.sh start DIR | stop DIR
#   testdb.sh resume DIR   starts the server again on the data DIR holds
#                          (after it was killed), keeping every database
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}
sock=$dir/mysqld.sock
pidf=$dir/mysqld.pid

serve() {
  mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --pid-file="$pidf" \
    --skip-networking --user=root --tmpdir="$dir/tmp" --log-error="$dir/error.log" \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 \
    --character-set-server=utf8mb4 --max-connections=500 </dev/null >/dev/null 2>&1 &
}

# Waits for the server; the password is set once, on a new data folder.
wait_up() {
  for _ in $(seq 1 300); do
    if mariadb-admin --socket="$sock" -uroot ping >/dev/null 2>&1; then
      [ "$1" = new ] && mariadb --socket="$sock" -uroot -e \
        "ALTER USER root@localhost IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('sorbu'); FLUSH PRIVILEGES;"
      return 0
    fi
    sleep 0.2
  done
  echo "testdb: server did not start; see $dir/error.log" >&2
  cat "$dir/error.log" >&2 || true
  return 1
}

case "$cmd" in
start)
  if [ -S "$sock" ] && mariadb-admin --socket="$sock" -uroot -psorbu ping >/dev/null 2>&1; then
    exit 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/tmp"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user=root \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  serve
  wait_up new
  ;;
resume)
  [ -d "$dir/data/mysql" ] || { echo "testdb: no data folder in $dir" >&2; exit 1; }
  serve
  wait_up old
  ;;
stop)
  if [ -f "$pidf" ]; then
    pid=$(cat "$pidf")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.2
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  ;;
*)
  echo "usage: $0 start|resume|stop DIR" >&2
  exit 2
  ;;
esac
