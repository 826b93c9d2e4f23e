#!/usr/bin/env bash
# Records the captures of what the engine cannot read (IPv4): an SMB3 session
# sealed by encryption, SMB2 on port 8445, FTP on port 2121 whose client tries
# explicit TLS. smbd and vsftpd on the server host, smbclient and lftp on the
# client host, tcpdump on the gateway's client-side interface. Needs root. Run
# again only to refresh the committed pcaps:
#   bash tests/kernel/pipeline/make_captures.sh [OUTDIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/captures}
lab=zpcap
. "$here/../support/capture_lab.sh"
mkdir -p "$out" "$work/share" "$work/client" "$work/state" "$work/ftproot/pub" "$work/empty"
chmod 777 "$work/share" "$work/ftproot/pub"
chmod 755 "$work/ftproot"
printf 'MZ\x90\x00\x03\x00\x00\x00 a tool' >"$work/client/tool.exe"
chmod 666 "$work"/client/*

lab_smb_conf SMBSRV "$work/state" share "$work/share" "smb ports = 8445" \
  "server smb encrypt = if_required" "server signing = auto" >"$work/smb.conf"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=zpcap \
  -keyout "$work/ftp.key" -out "$work/ftp.pem" >/dev/null 2>&1
lab_vsftpd_conf "$work/ftproot" "$work/empty" 5001 5001 listen_port=2121 ssl_enable=YES \
  allow_anon_ssl=YES force_anon_logins_ssl=NO force_anon_data_ssl=NO require_ssl_reuse=NO \
  rsa_cert_file="$work/ftp.pem" rsa_private_key_file="$work/ftp.key" >"$work/vsftpd.conf"
chmod 600 "$work/vsftpd.conf"
# A sealed session needs a session key: a user with a password, not a guest.
printf 'zpcap-pw\nzpcap-pw\n' | smbpasswd -c "$work/smb.conf" -s -a root >/dev/null
# One server pid for the lab's clean-up: both run under one shell.
ip netns exec "$lab-s" bash -c "setsid smbd --foreground --no-process-group --configfile='$work/smb.conf' & vsftpd '$work/vsftpd.conf' & wait" &
srv_pid=$!
lab_wait_listen "$lab-s" 8445 2121 || echo "a server did not listen"

share=//192.168.1.20/share
smb=(smbclient -N -p 8445 -m SMB3 --option="client signing=disabled")
capture_session smb3_sealed "tcp port 8445" "${smb[@]}" -U root%zpcap-pw --client-protection=encrypt "$share" -c "put tool.exe sealed.exe"
capture_session smb2_port8445 "tcp port 8445" "${smb[@]}" "$share" -c "put tool.exe other.exe"
capture_session ftp_tls_2121 tcp lftp -e "set ftp:ssl-allow true; set ftp:ssl-allow-anonymous true; set ssl:verify-certificate no; set ftp:prefer-epsv no; put tool.exe -o pub/tls.exe; bye" ftp://192.168.1.20:2121
