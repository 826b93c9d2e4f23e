# Sourced by the live tests after setting `name` (the lab), `module` and `tmp`:
# the lab goes up here and, on exit, the engine, the helpers in `pids` and the
# lab go down. TCP 5001 on the server answers "hello".
lab=${ZEL_SOURCE_DIR:?}/scripts/lab.sh
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$tmp/zel_module.pid" ] && ip netns exec $name-g "$module" --config "$tmp/zel.conf" --stop >/dev/null 2>&1
  bash "$lab" down $name
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
in_c() { ip netns exec $name-c "$@"; }
in_g() { ip netns exec $name-g "$@"; }
# The engine's settings in the test's folder: two queues from FIRST.
engine_conf() {
  cat >"$tmp/zel.conf" <<CONF
[paths]
channel_socket = $tmp/engine.sock
engine_pid_file = $tmp/zel_module.pid
[engine]
first_queue = $1
queues = 2
CONF
}
tcp_ok() { [ "$(in_c timeout 5 socat -T 3 - TCP:192.168.1.20:5001,connect-timeout=2 </dev/null 2>/dev/null)" = hello ]; }

bash "$lab" up $name
ip netns exec $name-s socat TCP-LISTEN:5001,fork,reuseaddr SYSTEM:'echo hello' &
pids+=($!)
