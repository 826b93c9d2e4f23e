#!/usr/bin/env bash
# Records the FTP captures of this folder: vsftpd on the server host, lftp or
# curl on the client host, tcpdump on the gateway's client-side interface.
# Needs root. Run again only to refresh the committed pcaps:
#   bash tests/kernel/ftp/make_captures.sh [OUTDIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/captures}
lab=ftpcap
. "$here/../support/capture_lab.sh"
mkdir -p "$out" "$work/ftproot/pub" "$work/empty" "$work/client"
chmod 755 "$work/ftproot"
chmod 777 "$work/ftproot/pub"

# Files the server offers and the client sends.
printf 'quarterly report\r\nall figures final\r\n' >"$work/ftproot/pub/report.txt"
printf 'quarterly report\r\nall figures final\r\n' >"$work/ftproot/pub/报告.txt"
printf 'MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00renamed executable' >"$work/ftproot/pub/fake.mxf"
printf 'MZ\x90\x00\x03\x00\x00\x00 a tool' >"$work/ftproot/pub/tool.exe"
printf '\x00\x00\x00\x00\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x02\x04\x00 clip body' >"$work/client/clip.mxf"
# The illegal pair lies beyond the 100 bytes of the signature check.
{ for i in 1 2 3 4 5 6; do printf 'clean text \xb0\xa1\xb0\xa2 line %d\r\n' "$i"; done
  printf 'bad pair \x81\x7f end\r\n'; } >"$work/client/gbk.txt"
printf 'upload text\r\n' >"$work/client/note.txt"
printf 'MZ\x90\x00\x03\x00\x00\x00 a payload' >"$work/client/payload.exe"
chmod 644 "$work"/ftproot/pub/* "$work"/client/*

lab_vsftpd_conf "$work/ftproot" "$work/empty" 5001 5001 port_enable=YES utf8_filesystem=YES \
  >"$work/vsftpd.conf"
chmod 600 "$work/vsftpd.conf"
ip netns exec "$lab-s" vsftpd "$work/vsftpd.conf" &
srv_pid=$!
lab_wait_listen "$lab-s" 21 || echo "vsftpd did not listen"

# capture NAME COMMAND...: one pcap per session, client side of the gateway.
capture() {
  local name=$1; shift
  capture_session "$name" tcp "$@"
}

url=ftp://192.168.1.20
capture pasv_retr   lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:use-feat no; get pub/report.txt -o got.tmp; rm -f got.tmp; bye" "$url"
capture epsv_stor   curl -s -T note.txt "$url/pub/note.txt"
capture port_retr   lftp -e "set ftp:ssl-allow no; set ftp:passive-mode off; set ftp:use-feat no; get pub/report.txt -o got.tmp; rm -f got.tmp; bye" "$url"
capture eprt_stor   curl -s -T note.txt --ftp-port - "$url/pub/eprt.txt"
capture utf8_retr   lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:charset utf-8; get pub/报告.txt -o got.tmp; rm -f got.tmp; bye" "$url"
capture mxf_stor    lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:use-feat no; put clip.mxf -o pub/clip.mxf; bye" "$url"
capture exe_retr    lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:use-feat no; get pub/tool.exe -o got.tmp; rm -f got.tmp; bye" "$url"
capture fake_mxf_retr lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:use-feat no; get pub/fake.mxf -o got.tmp; rm -f got.tmp; bye" "$url"
# Commands in lower case, each in a write of its own.
lower="python3 $here/../../support/ftp_lower_case_client.py 192.168.1.20"
capture lower_exe_stor $lower payload.exe pub/payload.exe
capture lower_mxf_stor $lower clip.mxf pub/lower.mxf
capture gbk_stor    lftp -e "set ftp:ssl-allow no; set ftp:prefer-epsv no; set ftp:use-feat no; put gbk.txt -o pub/gbk.txt; bye" "$url"
