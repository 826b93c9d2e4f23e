#!/usr/bin/env bash
# A private SMB server in its own network namespace, for the share tests.
#   smbd_lab.sh up NAME DIR OCTET   - namespace NAME, server 10.213.OCTET.2, client side .1
#   smbd_lab.sh down NAME DIR
# Everything smbd keeps (config, state, sockets, shares) lives under DIR; the
# only account is root with the password "secret1", in DIR's own password base.
set -euo pipefail
cmd=${1:?up or down}
name=${2:?name}
dir=${3:?dir}

down() {
  if [[ -f $dir/smbd.pid ]]; then
    pid=$(cat "$dir/smbd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/smbd.pid"
  fi
  # smbd's RPC helpers run in the namespace beside it.
  if ip netns pids "$name" >/dev/null 2>&1; then
    ip netns pids "$name" | xargs -r kill 2>/dev/null || true
    sleep 0.2
    ip netns pids "$name" | xargs -r kill -9 2>/dev/null || true
    for _ in $(seq 50); do [[ -z $(ip netns pids "$name" 2>/dev/null) ]] && break; sleep 0.1; done
  fi
  ip netns del "$name" 2>/dev/null || true
  ip link del "${name}a" 2>/dev/null || true
}

case "$cmd" in
up)
  octet=${4:?octet}
  down
  mkdir -p "$dir"/{private,lock,state,cache,run,ncalrpc,open,priv,hidden}
  chmod 777 "$dir/open"
  echo "readable by guests" > "$dir/open/welcome.txt"
  cat > "$dir/smb.conf" <<CONF
[global]
  workgroup = TEST
  netbios name = CLITEST
  server role = standalone server
  server min protocol = NT1
  security = user
  map to guest = Bad User
  passdb backend = tdbsam:$dir/private/passdb.tdb
  private dir = $dir/private
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/run
  ncalrpc dir = $dir/ncalrpc
  binddns dir = $dir/private
  log file = $dir/smbd.log
  interfaces = 10.213.$octet.2/30
  bind interfaces only = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  guest account = nobody
[open]
  path = $dir/open
  guest ok = yes
  read only = no
[priv]
  path = $dir/priv
  valid users = root
  read only = no
[hidden\$]
  path = $dir/hidden
  guest ok = yes
CONF
  printf 'secret1\nsecret1\n' | smbpasswd -c "$dir/smb.conf" -a -s root >/dev/null
  ip netns add "$name"
  ip link add "${name}a" type veth peer name "${name}b"
  ip link set "${name}b" netns "$name"
  ip addr add "10.213.$octet.1/30" dev "${name}a"
  ip link set "${name}a" up
  ip -n "$name" addr add "10.213.$octet.2/30" dev "${name}b"
  ip -n "$name" link set "${name}b" up
  ip -n "$name" link set lo up
  # Its own session: smbd signals its whole process group when it stops.
  setsid ip netns exec "$name" smbd -F --no-process-group -s "$dir/smb.conf" </dev/null >"$dir/smbd.out" 2>&1 &
  echo $! > "$dir/smbd.pid"
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/10.213.$octet.2/445") 2>/dev/null; then exit 0; fi
    sleep 0.1
  done
  echo "smbd did not start" >&2
  cat "$dir/smbd.out" >&2
  down
  exit 1
  ;;
down)
  down
  ;;
*)
  echo "usage: $0 up|down NAME DIR [OCTET]" >&2
  exit 2
  ;;
esac
