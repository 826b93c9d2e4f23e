#!/usr/bin/env bash
# Records the SMB captures of this folder: smbd on the server host, smbclient
# on the client host, tcpdump on the gateway's client-side interface. One pcap
# per session, SMB1 (NT1) and SMB2/SMB3 without encryption, and SMB1 writes
# from a second client (impacket), which lays them out its own way. Needs
# root. Run again only to refresh the committed pcaps:
#   bash tests/kernel/smb/make_captures.sh [OUTDIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/captures}
lab=smbcap
. "$here/../support/capture_lab.sh"
mkdir -p "$out" "$work/share/dir" "$work/client" "$work/state"
chmod 777 "$work/share" "$work/share/dir"

# Files the server offers and the client sends. Small: a few KiB at most.
mxf_head='\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x02\x04\x00'
printf "${mxf_head} clip body" >"$work/client/clip.mxf"
printf "${mxf_head} archive clip" >"$work/share/stored.mxf"
printf 'MZ\x90\x00\x03\x00\x00\x00 a tool' >"$work/client/tool.exe"
# An executable renamed .mxf: two reads or writes of 1 KiB.
{ printf 'MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00'; head -c 2032 /dev/zero | tr '\0' 'x'; } >"$work/client/fake.mxf"
cp "$work/client/fake.mxf" "$work/share/fake.mxf"
# GBK text: a clean first KiB ending in a lead byte whose illegal trail byte
# opens the second KiB; a third KiB follows.
{ printf 'clean text \xb0\xa1\xb0\xa2 '; head -c 1007 /dev/zero | tr '\0' 'a'; printf '\x81\x7f'; head -c 1100 /dev/zero | tr '\0' 'b'; } >"$work/client/gbk.txt"
printf 'listed only\r\n' >"$work/share/dir/inner.txt"
chmod 666 "$work"/share/*.mxf "$work"/share/dir/* "$work"/client/*

# Reads and writes of 1 KiB, so that small files take several of them.
lab_smb_conf SMBSRV "$work/state" share "$work/share" "smb ports = 445" "server min protocol = NT1" \
  "server smb encrypt = off" "server signing = disabled" "smb2 max read = 1024" \
  "smb2 max write = 1024" "large readwrite = no" "max xmit = 2048" "unix extensions = no" \
  >"$work/smb.conf"
# Own session: smbd signals its whole process group when it stops.
ip netns exec "$lab-s" setsid smbd --foreground --no-process-group --configfile="$work/smb.conf" &
srv_pid=$!
lab_wait_listen "$lab-s" 445 || echo "smbd did not listen"

# capture NAME PROTOCOL SMBCLIENT-ARGS...: one pcap per session.
capture() {
  local name=$1 proto=$2; shift 2
  capture_session "$name" "tcp port 445" smbclient -N -m "$proto" \
    --option="client min protocol=NT1" --option="client smb encrypt=off" \
    --option="client signing=disabled" "$@"
}

share=//192.168.1.20/share
for v in smb1:NT1 smb2:SMB3; do
  n=${v%%:*} p=${v#*:}
  capture "${n}_mxf"     "$p" "$share" -c "put clip.mxf; get stored.mxf got.tmp"
  capture "${n}_type"    "$p" "$share" -c "put tool.exe"
  capture "${n}_fake"    "$p" "$share" -c "put fake.mxf up.mxf; get fake.mxf got.tmp"
  capture "${n}_gbk"     "$p" "$share" -c "put gbk.txt"
  capture "${n}_list"    "$p" "$share" -c "ls; cd dir; ls"
  capture "${n}_srvsvc"  "$p" -L 192.168.1.20
done
cat >"$work/client/impacket_put.py" <<'PY'
import sys
from impacket import smb
from impacket.smbconnection import SMBConnection
conn = SMBConnection("SMBSRV", "192.168.1.20", preferredDialect=smb.SMB_DIALECT, timeout=8)
conn.login("", "")
with open(sys.argv[1], "rb") as fh:
    conn.putFile("share", sys.argv[2], fh.read)
conn.logoff()
PY
capture_session smb1_impacket_mxf "tcp port 445" /usr/bin/python3 impacket_put.py clip.mxf imp.mxf
capture_session smb1_impacket_fake "tcp port 445" /usr/bin/python3 impacket_put.py fake.mxf imp-fake.mxf
rm -f "$work/client/got.tmp"
