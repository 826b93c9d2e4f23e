#!/usr/bin/env bash
# The whole gateway in three network namespaces (scripts/lab.sh): a client
# host, the gateway running zel_server (which starts zel_module and zel_usock)
# and a server host with vsftpd and smbd. Sourced by the demonstration, the
# system tests and the system figures; all state lives under one work folder.
#
# Set before gw_up:
#   GW_LAB    namespace prefix (lab.sh NAME)          default zgw
#   GW_WORK   work folder (created, removed by gw_down unless GW_KEEP_WORK=1)
#   GW_BUILD  build folder with the three programs    default $ZEL_ROOT/build
#   GW_CONF_EXTRA  text appended to the lab's zel.conf (more sections)
#   GW_WATCH  1: zel_server restarts the engine and zel_usock ([supervisor] watch)
#   GW_DB_SOCK, GW_DB_NAME   an existing MariaDB socket and the database name
#             to (re)create there; without a socket a private server is
#             started under GW_WORK (scripts/testdb.sh)
# Afterwards: gw_sql, gw_cmd, gw_refresh, gw_verify, gw_ftp, gw_smb, gw_in,
# gw_web_up (the management console).
#
# Processes are tracked by pid (zel_server through its reaper, the engine and
# zel_usock through their pid files); nothing is stopped by name.

ZEL_ROOT=${ZEL_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
GW_LAB=${GW_LAB:-zgw}
GW_BUILD=${GW_BUILD:-$ZEL_ROOT/build}
GW_DB_NAME=${GW_DB_NAME:-qmgateway}
GW_DB_OWN=0
GW_REAPER_PID=""
GW_FTP_PID=""
GW_SMB_PID=""
source "$ZEL_ROOT/scripts/lab-servers.sh"

# The factory password of the test database; the private server of
# scripts/testdb.sh accepts it for root.
GW_DB_PASSWORD=${GW_DB_PASSWORD:-sorbu}

# MXF, an executable, and an executable renamed .mxf.
GW_MXF_HEAD='\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x02\x04\x00'
GW_EXE_HEAD='MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00'

gw_log() { printf '[gateway-lab] %s\n' "$*" >&2; }
gw_die() { gw_log "$*"; exit 1; }

gw_in() { local host=$1; shift; ip netns exec "$GW_LAB-$host" "$@"; }

gw_sql() {
  mariadb --socket="$GW_DB_SOCK" -uroot -p"$GW_DB_PASSWORD" --default-character-set=utf8mb4 \
    -N -B "$GW_DB_NAME" -e "$1"
}

# Shown as a table, for people.
gw_sql_table() {
  mariadb --socket="$GW_DB_SOCK" -uroot -p"$GW_DB_PASSWORD" --default-character-set=utf8mb4 \
    -t "$GW_DB_NAME" -e "$1"
}

gw_db_up() {
  if [ -z "${GW_DB_SOCK:-}" ]; then
    bash "$ZEL_ROOT/scripts/testdb.sh" start "$GW_WORK/db" || gw_die "database did not start"
    GW_DB_SOCK=$GW_WORK/db/mysqld.sock
    GW_DB_OWN=1
  fi
  mariadb --socket="$GW_DB_SOCK" -uroot -p"$GW_DB_PASSWORD" -e \
    "DROP DATABASE IF EXISTS \`$GW_DB_NAME\`; CREATE DATABASE \`$GW_DB_NAME\` CHARACTER SET gbk COLLATE gbk_chinese_ci" \
    || gw_die "cannot create database $GW_DB_NAME"
  mariadb --socket="$GW_DB_SOCK" -uroot -p"$GW_DB_PASSWORD" --default-character-set=gbk "$GW_DB_NAME" \
    <"$ZEL_ROOT/usock/db/zeldefault.sql" || gw_die "cannot load zeldefault.sql"
}

# Files the server offers and the client sends.
gw_make_files() {
  local w=$GW_WORK
  mkdir -p "$w/client" "$w/srv/ftp/pub" "$w/srv/empty" "$w/srv/share" "$w/srv/state"
  chmod 755 "$w/srv/ftp"
  chmod 777 "$w/srv/ftp/pub" "$w/srv/share"
  { printf "$GW_MXF_HEAD"; head -c 20000 /dev/urandom; } >"$w/client/clip.mxf"
  { printf 'MZ\x90\x00\x03\x00\x00\x00 a tool'; head -c 3000 /dev/zero; } >"$w/client/tool.exe"
  { printf "$GW_EXE_HEAD"; head -c 20000 /dev/zero | tr '\0' 'x'; } >"$w/client/fake.mxf"
  cp "$w/client/clip.mxf" "$w/srv/ftp/pub/news.mxf"
  cp "$w/client/clip.mxf" "$w/srv/share/news.mxf"
  cp "$w/client/tool.exe" "$w/srv/ftp/pub/tool.exe"
  cp "$w/client/tool.exe" "$w/srv/share/tool.exe"
  cp "$w/client/fake.mxf" "$w/srv/ftp/pub/fake.mxf"
  cp "$w/client/fake.mxf" "$w/srv/share/fake.mxf"
  chmod 666 "$w"/client/* "$w"/srv/ftp/pub/* "$w"/srv/share/*
}

gw_servers_up() {
  local w=$GW_WORK
  # Sessions in our namespace, so that tearing the lab down ends them too.
  lab_vsftpd_conf "$w/srv/ftp" "$w/srv/empty" 5001 5100 port_enable=YES isolate=NO isolate_network=NO \
    >"$w/srv/vsftpd.conf"
  chmod 600 "$w/srv/vsftpd.conf"
  ip netns exec "$GW_LAB-s" vsftpd "$w/srv/vsftpd.conf" </dev/null >"$w/srv/vsftpd.log" 2>&1 &
  GW_FTP_PID=$!
  lab_smb_conf GWSRV "$w/srv/state" media "$w/srv/share" "smb ports = 445 139" \
    "server min protocol = NT1" "server smb encrypt = off" "server signing = disabled" \
    "unix extensions = no" >"$w/srv/smb.conf"
  # Own session: smbd signals its whole process group when it stops.
  ip netns exec "$GW_LAB-s" setsid smbd --foreground --no-process-group --configfile="$w/srv/smb.conf" \
    </dev/null >"$w/srv/smbd.log" 2>&1 &
  GW_SMB_PID=$!
  lab_wait_listen "$GW_LAB-s" 445 21 || gw_die "vsftpd or smbd did not start (see $w/srv)"
}

gw_write_conf() {
  local w=$GW_WORK conf=$GW_WORK/zel.conf
  mkdir -p "$w/log" "$w/run" "$w/bin" "$w/etc" "$w/upgrade" "$w/www"
  : >"$w/etc/interfaces"
  # zel_usock is started in the background; its pid file lets it be stopped
  # without looking for it by name.
  cat >"$w/bin/usock-start" <<SH
#!/bin/sh
"$GW_BUILD/usock/zel_usock" --config "$conf" </dev/null >>"$w/log/zel_usock.out" 2>&1 &
echo \$! >"$w/run/zel_usock.pid"
SH
  cat >"$w/bin/usock-kill" <<SH
#!/bin/sh
pid=\$(cat "$w/run/zel_usock.pid" 2>/dev/null) || exit 0
[ -n "\$pid" ] || exit 0
kill -9 "\$pid" 2>/dev/null || exit 0
i=0
while [ -d /proc/\$pid ] && [ "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" != Z ] && [ \$i -lt 100 ]; do
  sleep 0.1; i=\$((i + 1))
done
rm -f "$w/run/zel_usock.pid"
SH
  chmod 755 "$w/bin/usock-start" "$w/bin/usock-kill"
  cat >"$conf" <<CONF
# zel.conf for the namespace lab in $w
# Not the host's clamd; a test of the scanner sets its own (GW_CONF_EXTRA).
[scanner]
mode = off

[database]
socket = $GW_DB_SOCK
user = root
password = $GW_DB_PASSWORD
name = $GW_DB_NAME
factory_password = $GW_DB_PASSWORD
spool_file = $w/spool/rows.spool

[paths]
debug_log_dir = $w/log
interfaces_file = $w/etc/interfaces
upgrade_dir = $w/upgrade
bin_dir = $w/bin
etc_dir = $ZEL_ROOT/usock/db
board_script = $w/bin/no-board-script
channel_socket = $w/run/engine.sock
engine_pid_file = $w/run/zel_module.pid
daemon_pid_file = $w/run/zel_usock.pid
web_root = $w/www
php_ini = $w/etc/php.ini
web_error_log = $w/log/web-error.log

[network]
console_device = $w/no-serial-line

[supervisor]
# Most of the lab's tests start and kill the engine and zel_usock themselves.
watch = ${GW_WATCH:-0}

[engine]
# 0: one queue per CPU, the engine's default (GW_QUEUES narrows it).
queues = ${GW_QUEUES:-0}

[commands]
module_insert = "$GW_BUILD/kernel/zel_module" --config "$conf" --daemon
module_remove = "$GW_BUILD/kernel/zel_module" --config "$conf" --stop
daemon_start = "$w/bin/usock-start"
daemon_kill = "$w/bin/usock-kill"
networking_restart = true
route = true
ntpdate = true
hwclock = true
shutdown = true
reboot = true
CONF
  # More sections from the caller (a test's [export] or [metrics]).
  [ -z "${GW_CONF_EXTRA:-}" ] || printf '%s\n' "$GW_CONF_EXTRA" >>"$conf"
  chmod 600 "$conf"
}

# zel_server in the gateway namespace, under a reaper for what it starts.
gw_server_up() {
  local w=$GW_WORK
  ip netns exec "$GW_LAB-g" python3 "$ZEL_ROOT/scripts/subreaper.py" "$GW_BUILD/server/zel_server" --config "$w/zel.conf" \
    </dev/null >"$w/log/zel_server.out" 2>&1 &
  GW_REAPER_PID=$!
  echo "$GW_REAPER_PID" >"$w/run/reaper.pid"
  gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" wait 127.0.0.1 6061 30 || gw_die "zel_server did not listen on 6061"
}

gw_cmd() { gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" cmd 127.0.0.1 6060 "$@"; }
gw_refresh() { [ "$(gw_cmd 5)" = 1 ]; }

# Type 10 on 6061 from the gateway itself: zel_server stops and starts the
# engine and zel_usock; zel_usock pushes the rules when its channel opens.
gw_gateway_start() {
  local r
  r=$(gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" supervisor 127.0.0.1 10) || true
  [ "$r" = 1 ] || gw_die "restart request answered '$r'"
  gw_in g python3 "$ZEL_ROOT/scripts/zelctl.py" wait 127.0.0.1 6060 30 || gw_die "zel_usock did not listen on 6060"
  local i
  for i in $(seq 100); do
    [ -S "$GW_WORK/run/engine.sock" ] && gw_in g iptables -S FORWARD 2>/dev/null | grep -q NFQUEUE && return 0
    sleep 0.1
  done
  gw_die "engine did not attach"
}

# Factory state: the database's factory rows, then a refresh.
gw_factory() {
  local r
  r=$(gw_cmd 12) || true
  [ "$r" = 1 ] || gw_die "factory reset answered '$r'"
}

# The management console in the gateway (HTTPS on 443, a self-signed
# certificate made at its first start); it ends with the lab.
gw_web_up() {
  local w=$GW_WORK i
  [ -x "$GW_BUILD/web/zel_web" ] || gw_die "missing $GW_BUILD/web/zel_web (build first)"
  grep -q '^\[web\]' "$w/zel.conf" || cat >>"$w/zel.conf" <<CONF

[web]
listen_address = 0.0.0.0
port = 443
cert_dir = $w/cert
static_dir = $ZEL_ROOT/web/static
CONF
  gw_in g "$GW_BUILD/web/zel_web" --config "$w/zel.conf" </dev/null >"$w/log/zel_web.out" 2>&1 &
  for i in $(seq 100); do
    gw_in c bash -c 'exec 3<>/dev/tcp/192.168.0.98/443' 2>/dev/null && return 0
    sleep 0.1
  done
  gw_die "zel_web did not listen (see $w/log/zel_web.out)"
}

gw_up() {
  [ "$(id -u)" = 0 ] || gw_die "needs root"
  [ -n "${GW_WORK:-}" ] || gw_die "GW_WORK not set"
  for p in kernel/zel_module usock/zel_usock server/zel_server; do
    [ -x "$GW_BUILD/$p" ] || gw_die "missing $GW_BUILD/$p (build first)"
  done
  mkdir -p "$GW_WORK"
  gw_db_up
  bash "$ZEL_ROOT/scripts/lab.sh" up "$GW_LAB"
  gw_make_files
  gw_servers_up
  gw_write_conf
  gw_server_up
  gw_gateway_start
  gw_factory
}

gw_stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

gw_down() {
  local w=${GW_WORK:-}
  [ -n "$w" ] || return 0
  if [ -n "$GW_REAPER_PID" ]; then
    # The gateway first, while the reaper still collects what ends.
    [ -x "$w/bin/usock-kill" ] && "$w/bin/usock-kill" || true
    [ -f "$w/zel.conf" ] && gw_in g "$GW_BUILD/kernel/zel_module" --config "$w/zel.conf" --stop >/dev/null 2>&1 || true
    gw_stop_pid "$GW_REAPER_PID"
    GW_REAPER_PID=""
  fi
  gw_stop_pid "$GW_FTP_PID"; GW_FTP_PID=""
  gw_stop_pid "$GW_SMB_PID"; GW_SMB_PID=""
  # Session processes of the peers (vsftpd's stay on a dropped data
  # connection and take no notice of SIGTERM) live only in our namespaces.
  local ns
  for ns in "$GW_LAB-c" "$GW_LAB-g" "$GW_LAB-s"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  done
  bash "$ZEL_ROOT/scripts/lab.sh" down "$GW_LAB" || true
  if [ "$GW_DB_OWN" = 1 ]; then
    bash "$ZEL_ROOT/scripts/testdb.sh" stop "$w/db" || true
    GW_DB_OWN=0
  elif [ -n "${GW_DB_SOCK:-}" ]; then
    mariadb --socket="$GW_DB_SOCK" -uroot -p"$GW_DB_PASSWORD" -e "DROP DATABASE IF EXISTS \`$GW_DB_NAME\`" 2>/dev/null || true
  fi
  [ "${GW_KEEP_WORK:-0}" = 1 ] || rm -rf "$w"
}

# Client-side transfers. Each prints the client's output and returns its status.
GW_LFTP_SET="set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 5; set net:reconnect-interval-base 1; set ftp:use-feat no; set xfer:clobber yes"
gw_ftp() {  # gw_ftp passive|active 'lftp commands'
  local mode=off
  [ "$1" = passive ] && mode=on
  (cd "$GW_WORK/client" && timeout 30 ip netns exec "$GW_LAB-c" lftp -e \
    "$GW_LFTP_SET; set ftp:passive-mode $mode; set ftp:prefer-epsv no; $2; bye" ftp://192.168.1.20)
}

gw_smb() {  # gw_smb NT1|SMB3 'smbclient commands'
  (cd "$GW_WORK/client" && timeout 30 ip netns exec "$GW_LAB-c" smbclient -N -t 5 -m "$1" \
    --option="client min protocol=NT1" --option="client smb encrypt=off" \
    --option="client signing=disabled" //192.168.1.20/media -c "$2")
}

gw_verify() {  # gw_verify key=value...
  gw_in c python3 "$ZEL_ROOT/scripts/zelctl.py" verify 192.168.0.98 "$@"
}
