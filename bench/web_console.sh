#!/usr/bin/env bash
# The console's figures, side by side in one run:
#  - log pages over ROWS (default 1000000) rows of t_datapacketlog: first page
#    and a filtered page through zel_web (p95, ms) against the same query in
#    the mariadb client;
#  - API latency p50 / p99 of a rule list and of a rule change with apply
#    (zel_usock answers the refresh; a socket that reads the frames stands in
#    for the engine's end of the channel).
#   bench/web_console.sh BUILD_DIR [ROWS]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
rows=${2:-1000000}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/zel_webbench_XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$root/scripts/testdb.sh" stop "$dir/db" || true
  rm -rf "$dir"
}
trap cleanup EXIT
bash "$root/scripts/testdb.sh" start "$dir/db" >/dev/null
sock=$dir/db/mysqld.sock
sql() { mariadb --socket="$sock" -uroot -psorbu "$@"; }
sql -e "CREATE DATABASE zwbench CHARACTER SET gbk"
sql --default-character-set=gbk zwbench <"$root/usock/db/zeldefault.sql"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web_port=$(free_port) cmd_port=$(free_port)
mkdir -p "$dir/log" "$dir/cert" "$dir/www"
cat >"$dir/zel.conf" <<CONF
[database]
socket = $sock
name = zwbench
[paths]
debug_log_dir = $dir/log
etc_dir = $dir
channel_socket = $dir/engine.sock
interfaces_file = $dir/interfaces
upgrade_dir = $dir/www
web_root = $dir/www
board_script = $dir/none.sh
php_ini = $dir/php.ini
web_error_log = $dir/error.log
[network]
command_port = $cmd_port
supervisor_port = $(free_port)
[commands]
module_insert = true
module_remove = true
daemon_kill = true
route = true
ntpdate = true
hwclock = true
[web]
listen_address = 127.0.0.1
port = $web_port
cert_dir = $dir/cert
static_dir = $root/web/static
CONF
chmod 600 "$dir/zel.conf"

# The engine's end of the channel: reads and drops every frame.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind(sys.argv[1])
while True: s.recv(4096)' "$dir/engine.sock" &
pids+=($!)
"$build/usock/zel_usock" --config "$dir/zel.conf" >"$dir/usock.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/$cmd_port) 2>/dev/null && break; sleep 0.1; done
# zel_usock's start ran the schema ladder: the tables and their indexes exist.
echo "filling t_datapacketlog with $rows rows ..." >&2
sql zwbench -e "INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, packet_type, packet_size, action, stopreason, time)
  SELECT CONCAT('192.168.0.', seq % 250), 40000 + seq % 20000, '192.168.1.20', 21, 'FTP/TCP', 60, seq % 10 = 0,
         IF(seq % 10 = 0, 7, 0), DATE_FORMAT('2026-01-01' + INTERVAL seq SECOND, '%Y-%m-%d %H:%i:%s')
  FROM seq_1_to_$rows"
sql zwbench -e "UPDATE t_systemdebug SET ifsetup_watchdog = 0; DELETE FROM t_user_info;
  INSERT INTO t_user_info (user_id, user_name, pwd, user_roles) VALUES ('00000001', 'admin', 'sorbu', '')"
"$build/web/zel_web" --config "$dir/zel.conf" >"$dir/web.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$web_port) 2>/dev/null && break; sleep 0.1; done

python3 - "$web_port" "$sock" <<'PY'
import http.client, json, ssl, subprocess, sys, time
port, sock = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
cookie, csrf = "", ""
def call(method, path, body=None):
    h = {"Content-Type": "application/json"}
    if cookie: h["Cookie"] = "zel_session=" + cookie
    if csrf: h["X-CSRF-Token"] = csrf
    conn.request(method, path, json.dumps(body) if body is not None else None, h)
    r = conn.getresponse(); data = r.read()
    return r, data
r, d = call("POST", "/api/login", {"user": "admin", "password": "sorbu"})
cookie = r.getheader("Set-Cookie").split("zel_session=")[1].split(";")[0]
csrf = json.loads(d)["csrf"]
call("POST", "/api/password", {"old": "sorbu", "new": "Bench-pass-1"})

def timed(fn, n):
    out = []
    for _ in range(n):
        t = time.perf_counter(); fn(); out.append((time.perf_counter() - t) * 1000)
    out.sort()
    return out
def pct(v, p): return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]
cols = "seq, time, srcip, srcport, dstip, dstport, packet_type, packet_size, action, stopreason"
cases = [("first page", "", ""),
         ("filtered page (src, action, reason)", "?src=192.168.0.20&action=1&reason=7",
          " WHERE srcip = '192.168.0.20' AND action = 1 AND stopreason = 7"),
         ("filtered page (time range)", "?from=2026-01-05%2000:00:00&to=2026-01-05%2001:00:00",
          " WHERE time >= '2026-01-05 00:00:00' AND time <= '2026-01-05 01:00:00'")]
print("log pages over %s rows (50 rows a page, p95 of 30 runs)" % subprocess.run(
    ["mariadb", "--socket=" + sock, "-uroot", "-psorbu", "-N", "zwbench", "-e", "SELECT COUNT(*) FROM t_datapacketlog"],
    capture_output=True, text=True).stdout.strip())
for name, q, where in cases:
    call("GET", "/api/logs/packet" + q)  # warm
    web = timed(lambda: call("GET", "/api/logs/packet" + q), 30)
    stmt = "SELECT %s FROM t_datapacketlog%s ORDER BY seq DESC LIMIT 51" % (cols, where)
    cli = timed(lambda: subprocess.run(["mariadb", "--socket=" + sock, "-uroot", "-psorbu", "zwbench", "-e", stmt],
                                       capture_output=True), 30)
    # The statement's own time in the server, without the client's start-up.
    prof = subprocess.run(["mariadb", "--socket=" + sock, "-uroot", "-psorbu", "-N", "-B", "zwbench", "-e",
                           "SET profiling = 1; SET profiling_history_size = 100; " + (stmt + "; ") * 30 + "SHOW PROFILES"],
                          capture_output=True, text=True).stdout.splitlines()
    srv = sorted(float(l.split("\t")[1]) * 1000 for l in prof if l.count("\t") >= 2 and "SELECT" in l)
    print("  %-38s zel_web p95 %7.2f ms   mariadb client p95 %7.2f ms   ratio %.2f" %
          (name, pct(web, 95), pct(cli, 95), pct(web, 95) / pct(cli, 95)))
    print("  %-38s (the statement alone in the server: p95 %.2f ms; zel_web / server %.1f)" %
          ("", pct(srv, 95), pct(web, 95) / max(pct(srv, 95), 0.001)))
lst = timed(lambda: call("GET", "/api/rules/filerules"), 200)
def change_and_apply():
    call("PUT", "/api/rules/filerules/00000001", {"filetypes": "mxf;avi"})
    r, d = call("POST", "/api/apply")
    assert json.loads(d).get("ok"), d
chg = timed(change_and_apply, 50)
print("API latency")
print("  rule list                 p50 %7.2f ms  p99 %7.2f ms" % (pct(lst, 50), pct(lst, 99)))
print("  rule change + apply       p50 %7.2f ms  p99 %7.2f ms   (change+apply / list at p50: %.1f)" %
      (pct(chg, 50), pct(chg, 99), pct(chg, 50) / pct(lst, 50)))
PY
