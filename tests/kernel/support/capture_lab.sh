# Sourced by the analysers' make_captures.sh: a lab of three namespaces
# (scripts/lab.sh) that is torn down on exit, and one pcap per client session
# taken on the gateway's client-side interface.
# Set before sourcing: lab (namespace prefix) and out (folder for the pcaps).
# Afterwards: work (temporary folder, removed on exit), srv_pid (set it to the
# server's pid so that exit stops it), capture_session, and the server
# configurations of scripts/lab-servers.sh.
cap_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
. "$cap_root/scripts/lab-servers.sh"
work=$(mktemp -d)
srv_pid="" cap_pid=""

cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  bash "$cap_root/scripts/lab.sh" down "$lab" || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$cap_root/scripts/lab.sh" up "$lab"

# capture_session NAME FILTER COMMAND...: COMMAND runs on the client host in
# $work/client while tcpdump writes $out/NAME.pcap; a failing client is shown,
# not fatal, so that one bad session does not lose the others.
capture_session() {
  local name=$1 filter=$2; shift 2
  ip netns exec "$lab-g" tcpdump -q --immediate-mode -i eth0 -s 0 -U -w "$out/$name.pcap" $filter 2>"$work/tcpdump.log" &
  cap_pid=$!
  sleep 0.5
  (cd "$work/client" && ip netns exec "$lab-c" "$@") >"$work/client.log" 2>&1 || { echo "client failed: $name"; cat "$work/client.log"; }
  sleep 0.3
  kill "$cap_pid"; wait "$cap_pid" 2>/dev/null || true
  cap_pid=""
  echo "captured $name ($(stat -c %s "$out/$name.pcap") bytes)"
}
