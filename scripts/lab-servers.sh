# Sourced: the file servers of a lab's server host (192.168.1.20), written
# once for the gateway lab and the capture scripts. Each prints a whole
# configuration; the caller adds what differs as extra lines.

# lab_vsftpd_conf ROOT EMPTY PASV_MIN PASV_MAX [LINE...]: anonymous vsftpd
# on 192.168.1.20 that may upload into ROOT's writable folders.
lab_vsftpd_conf() {
  local root=$1 empty=$2 pasv_min=$3 pasv_max=$4
  shift 4
  cat <<CONF
listen=YES
listen_address=192.168.1.20
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_root=$root
ftp_username=ftp
no_anon_password=YES
secure_chroot_dir=$empty
pasv_enable=YES
pasv_min_port=$pasv_min
pasv_max_port=$pasv_max
connect_from_port_20=NO
seccomp_sandbox=NO
xferlog_enable=NO
CONF
  [ $# -eq 0 ] || printf '%s\n' "$@"
}

# lab_smb_conf NETBIOS STATE SHARE PATH [LINE...]: standalone smbd on
# 192.168.1.20 with one writable guest share SHARE at PATH, its state in
# STATE; the LINEs go into [global] (ports, protocols, encryption, signing).
lab_smb_conf() {
  local netbios=$1 state=$2 share=$3 path=$4 line
  shift 4
  cat <<CONF
[global]
  server role = standalone server
  netbios name = $netbios
  workgroup = LAB
  interfaces = 192.168.1.20/24
  bind interfaces only = yes
  disable netbios = yes
  map to guest = Bad User
  guest account = nobody
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  private dir = $state
  lock directory = $state
  state directory = $state
  cache directory = $state
  pid directory = $state
  ncalrpc dir = $state/ncalrpc
  log file = $state/log.%m
CONF
  for line in "$@"; do printf '  %s\n' "$line"; done
  cat <<CONF
[$share]
  path = $path
  read only = no
  guest ok = yes
  force user = root
CONF
}

# lab_wait_listen NAMESPACE PORT...: up to 10 s for every TCP PORT to listen.
lab_wait_listen() {
  local ns=$1 listening port i missing
  shift
  for i in $(seq 100); do
    listening=$(ip netns exec "$ns" ss -ltn 2>/dev/null)
    missing=0
    for port in "$@"; do
      grep -q ":$port " <<<"$listening" || { missing=1; break; }
    done
    [ "$missing" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}
