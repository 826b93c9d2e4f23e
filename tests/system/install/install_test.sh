#!/usr/bin/env bash
# cmake --install puts everything into the gateway host's places, the default
# zel.conf loads, and a reinstall keeps an administrator's zel.conf.
set -uo pipefail
build=${ZEL_BINARY_DIR:?run through ctest}
stage=$(mktemp -d /tmp/zel-install.XXXXXX)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { local d=$1; shift; if "$@"; then pass "$d"; else fail "$d"; fi; }
mode_of() { stat -c %a "$1" 2>/dev/null; }

install_once() { DESTDIR=$stage cmake --install "$build" --prefix / >"$stage/install.log" 2>&1; }
check "cmake --install succeeds" install_once || cat "$stage/install.log"

programs="zel_module zel_usock zel_server"
[ -x "$build/web/zel_web" ] && programs="$programs zel_web zelctl"
for p in $programs; do
  check "/bin/$p is installed executable" test -x "$stage/bin/$p" -a -f "$stage/bin/$p"
done
for f in zeldefault.sql zel_user_right.sql; do
  check "/etc/$f is installed" test -s "$stage/etc/$f"
done
conf=$stage/etc/zel/zel.conf
check "/etc/zel/zel.conf is mode 0600" test "$(mode_of "$conf")" = 600
check "/etc/zel is closed to others" test "$(mode_of "$stage/etc/zel")" = 700
if [ -x "$build/web/zel_web" ]; then
  for f in index.html app.js texts.js style.css; do
    check "the console page $f is installed" test -s "$stage/usr/share/zel/web/$f"
  done
  check "the console's unit starts the installed zel_web" \
    grep -q '^ExecStart=/bin/zel_web --config /etc/zel/zel.conf$' "$stage/lib/systemd/system/zel_web.service"
fi
unit=$stage/lib/systemd/system/zel_server.service
check "the systemd unit is installed" test -s "$unit"
check "the unit starts the installed zel_server with the installed zel.conf" \
  grep -q '^ExecStart=/bin/zel_server --config /etc/zel/zel.conf$' "$unit"
if command -v systemd-analyze >/dev/null; then
  # Checked against the staged tree, where its programs exist.
  sed "s|/bin/zel_server|$stage/bin/zel_server|" "$unit" >"$stage/zel_server.service"
  check "the unit passes systemd-analyze verify" \
    bash -c "systemd-analyze verify '$stage/zel_server.service' 2>&1 | grep -v -e 'Failed to .*dbus' -e 'mariadb.service' | { ! grep -q .; }"
fi

# The manual pages go where Debian keeps them, and man finds them by name.
if [ -d "$build/man" ]; then
  for p in $programs; do
    check "the page $p(1) is installed" test -s "$stage/usr/share/man/man1/$p.1"
  done
  check "the page zel.conf(5) is installed" test -s "$stage/usr/share/man/man5/zel.conf.5"
  check "man zel.conf finds it" bash -c "MANWIDTH=80 man -M '$stage/usr/share/man' zel.conf 2>/dev/null | grep -q 'configuration file of the ZEL gateway'"
fi

# zel_server starts the gateway itself; systemd starts zel_server again
# whenever it ends, soon.
check "the unit starts zel_server again whenever it ends" grep -q '^Restart=always$' "$unit"
check "and soon" grep -q '^RestartSec=1$' "$unit"
check "the unit sends no start request of its own" bash -c "! grep -q '^ExecStartPost=' '$unit'"

# The programs read the default file without complaint; a malformed one is refused.
probe() {  # the engine's stop command reads the file and finds nothing running
  cp "$1" "$stage/probe.conf"
  printf '\n[paths]\nengine_pid_file = %s/none.pid\n' "$stage" >>"$stage/probe.conf"
  "$stage/bin/zel_module" --config "$stage/probe.conf" --stop >/dev/null 2>&1
}
check "the default zel.conf loads" probe "$conf"
printf '[engine]\nno_such_key = 1\n' >"$stage/bad.conf"
if probe "$stage/bad.conf"; then fail "a zel.conf with an unknown key is refused"; else pass "a zel.conf with an unknown key is refused"; fi

echo "password = local-secret" >>"$conf"
check "a reinstall succeeds" install_once
check "a reinstall keeps the administrator's zel.conf" grep -q 'local-secret' "$conf"
check "and its mode" test "$(mode_of "$conf")" = 600

[ "$failures" -eq 0 ] || { echo "FAILED: $failures check(s)"; exit 1; }
