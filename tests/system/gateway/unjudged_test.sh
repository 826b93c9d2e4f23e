#!/usr/bin/env bash
# What the engine cannot read, through the whole gateway with real peers:
# SMB3 sealed by encryption and SMB on port 8445 (a second smbd), FTP with
# explicit TLS on port 2121 (a second vsftpd, lftp forcing TLS and trying it),
# APPE and REST from Python's ftplib, SMB1 writes from impacket, IPv6. Then
# the same with every "allow" key of [engine] set, taken by a refresh alone
# (the engine keeps running), and one refused again once a refresh takes it back.
GW_LAB=zpunj
source "$(dirname "$0")/system_lib.sh"
up_or_die
w=$GW_WORK c=$GW_WORK/client sh=$GW_WORK/srv/share sh2=$GW_WORK/srv/share2 f=$GW_WORK/srv/ftp2
enable_packet_log
check "refresh after the log setting" gw_refresh
# The second servers below live in the lab's namespaces: tearing it down ends them.

# ---- the second servers ----------------------------------------------------------
mkdir -p "$w/srv/state2" "$sh2" "$f/pub"
chmod 777 "$sh2" "$f/pub"
chmod 755 "$f"
# smbd on 8445 that seals a session whose client requires it.
lab_smb_conf GWSRV "$w/srv/state2" media "$sh2" "smb ports = 8445" "server min protocol = NT1" \
  "server smb encrypt = if_required" "server signing = auto" "unix extensions = no" >"$w/srv/smb2.conf"
# A sealed session needs a session key: a user with a password, not a guest.
SMB_USER=root%zpunj-pw
printf 'zpunj-pw\nzpunj-pw\n' | smbpasswd -c "$w/srv/smb2.conf" -s -a root >/dev/null
gw_in s setsid smbd --foreground --no-process-group --configfile="$w/srv/smb2.conf" \
  </dev/null >"$w/srv/smbd2.log" 2>&1 &
# vsftpd on 2121 offering explicit TLS (optional), with a throw-away certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=zpunj \
  -keyout "$w/srv/ftp.key" -out "$w/srv/ftp.pem" >/dev/null 2>&1
lab_vsftpd_conf "$f" "$w/srv/empty" 5021 5040 listen_port=2121 port_enable=YES isolate=NO \
  isolate_network=NO ssl_enable=YES allow_anon_ssl=YES force_anon_logins_ssl=NO \
  force_anon_data_ssl=NO require_ssl_reuse=NO rsa_cert_file="$w/srv/ftp.pem" \
  rsa_private_key_file="$w/srv/ftp.key" >"$w/srv/vsftpd2.conf"
chmod 600 "$w/srv/vsftpd2.conf"
gw_in s vsftpd "$w/srv/vsftpd2.conf" </dev/null >"$w/srv/vsftpd2.log" 2>&1 &
# A web server on the server's IPv6 address, to show what IPv6 would carry.
gw_in c ip -6 addr add fd20::10/64 dev eth0 nodad
gw_in g ip -6 addr add fd20::98/64 dev eth0 nodad
gw_in g ip -6 addr add fd21::98/64 dev eth1 nodad
gw_in s ip -6 addr add fd21::20/64 dev eth0 nodad
gw_in c ip -6 route add default via fd20::98
gw_in s ip -6 route add default via fd21::98
gw_in g sysctl -qw net.ipv6.conf.all.forwarding=1
gw_in s python3 -m http.server 8080 --bind fd21::20 --directory "$sh" >"$w/srv/http6.log" 2>&1 &
lab_wait_listen "$GW_LAB-s" 8445 2121 8080 || echo "a second server did not listen (see $w/srv)"

# ---- clients ---------------------------------------------------------------------
# A refused sealed session is never answered: its client is stopped after
# smb_wait seconds (an allowed one takes about one).
smb8445() {  # smb8445 [smbclient options] 'commands'
  local cmds=${*: -1}
  (cd "$c" && timeout "${smb_wait:-30}" ip netns exec "$GW_LAB-c" smbclient -N -t 5 -p 8445 -m SMB3 \
    --option="client min protocol=SMB2" --option="client signing=disabled" \
    "${@:1:$#-1}" //192.168.1.20/media -c "$cmds")
}
lftp2121() {  # lftp2121 'settings' 'commands'
  (cd "$c" && timeout 30 ip netns exec "$GW_LAB-c" lftp -e \
    "set net:max-retries 1; set net:timeout 5; set net:reconnect-interval-base 1; set xfer:clobber yes; set ssl:verify-certificate no; set ftp:ssl-allow-anonymous true; set ftp:prefer-epsv no; $1; $2; bye" \
    ftp://192.168.1.20:2121)
}
ftplib2121() {  # ftplib2121 COMMAND LOCAL [REST]
  (cd "$c" && timeout 30 ip netns exec "$GW_LAB-c" python3 - "$@" <<'PY'
import ftplib, sys
cmd, local = sys.argv[1], sys.argv[2]
rest = int(sys.argv[3]) if len(sys.argv) > 3 else None
ftp = ftplib.FTP()
ftp.connect("192.168.1.20", 2121, timeout=8)
ftp.login()
with open(local, "rb") as fh:
    ftp.storbinary(cmd, fh, rest=rest)
ftp.quit()
PY
  )
}
impacket_put() {  # impacket_put LOCAL REMOTE: SMB1 (NT LM 0.12) through impacket
  (cd "$c" && timeout 30 ip netns exec "$GW_LAB-c" /usr/bin/python3 - "$@" <<'PY'
import sys
from impacket import smb
from impacket.smbconnection import SMBConnection
conn = SMBConnection("GWSRV", "192.168.1.20", preferredDialect=smb.SMB_DIALECT, timeout=8)
conn.login("", "")
with open(sys.argv[1], "rb") as fh:
    conn.putFile("media", sys.argv[2], fh.read)
conn.logoff()
PY
  )
}
# TLS 1.2: a TLS 1.3 session ticket the server sends after the handshake on
# the data connection races its close (curl then misses the transfer's end
# now and then, with or without the gateway between them).
curl_tls2121() {  # curl_tls2121 LOCAL REMOTE: curl that requires TLS (AUTH TLS)
  (cd "$c" && timeout 30 ip netns exec "$GW_LAB-c" curl -s --max-time 15 --ssl-reqd --tls-max 1.2 -k -T "$1" "ftp://192.168.1.20:2121/pub/$2")
}
http6_get() { (cd "$c" && timeout 15 ip netns exec "$GW_LAB-c" curl -sgf --max-time 8 -o "$2" "http://[fd21::20]:8080/$1"); }
packet_rows() { echo "SELECT COUNT(*) > 0 FROM t_datapacketlog WHERE $1"; }
# Each queue thread sends its packet log batch once full, and a flow's queue
# is chosen by its address pair: IPv6 rows need IPv6 connections to follow.
push_packet_log6() {
  local i
  for i in $(seq 10); do
    gw_in c timeout 0.3 bash -c 'exec 3<>/dev/tcp/fd21::20/8080' 2>/dev/null || true
  done
}

# ---- refused by default -------------------------------------------------------------
check "IPv6 FORWARD rule installed with the engine's" bash -c "ip netns exec $GW_LAB-g ip6tables -S FORWARD | grep -q NFQUEUE"

check "8445: an unsealed put of an allowed .mxf passes" smb8445 "put clip.mxf p8445.mxf"
check "8445: it arrived whole" same_file "$c/clip.mxf" "$sh2/p8445.mxf"
expect_sql "8445: one pass row" "0 - 0 1" "$(file_rows p8445.mxf)"
refused "8445: an .exe is refused by content naming" smb8445 "put tool.exe p8445.exe"
check "8445: nothing of the .exe was written" test ! -s "$sh2/p8445.exe"
expect_sql "8445: the .exe is logged refused by type" "1 1 0 1" "$(file_rows p8445.exe)"

smb_wait=10 refused "sealed SMB3: a put from a client that requires encryption fails" \
  smb8445 -U "$SMB_USER" --client-protection=encrypt "put clip.mxf sealed.mxf"
check "sealed SMB3: nothing was written" test ! -s "$sh2/sealed.mxf"
expect_sql "sealed SMB3: the session is logged refused" "1 2 0 1" "$(file_rows "(sealed SMB3 session)")"

check "FTP/TLS if available: falls back to plain FTP and the .mxf passes" \
  lftp2121 "set ftp:ssl-allow true; set ftp:ssl-force false" "put clip.mxf -o pub/plain.mxf"
check "FTP/TLS if available: it arrived whole" same_file "$c/clip.mxf" "$f/pub/plain.mxf"
expect_sql "FTP/TLS if available: one pass row" "0 - 0 0" "$(file_rows plain.mxf)"
refused "FTP on 2121: an .exe is refused by content naming" \
  lftp2121 "set ftp:ssl-allow true" "put tool.exe -o pub/plain.exe"
check "FTP on 2121: nothing of the .exe was written" test ! -s "$f/pub/plain.exe"
expect_sql "FTP on 2121: the .exe is logged refused by type" "1 1 0 0" "$(file_rows plain.exe)"
expect_sql "FTP/TLS: the refused AUTH is in the file log" "1 2 0 0" \
  "SELECT ftp_action, log_content, ftp_up_or_down, file_protocol_type FROM t_log_info WHERE log_type='7' AND ftp_file_name='(FTP over TLS)' ORDER BY seq LIMIT 1"
# lftp's ssl-force guards a password: anonymous, it goes on in plain FTP, judged.
refused "FTP/TLS forced (lftp): the client gives up" \
  lftp2121 "set ftp:ssl-force true; set ftp:ssl-protect-data true" "put clip.mxf -o pub/forced.mxf"
check "FTP/TLS forced (lftp): nothing was written" test ! -e "$f/pub/forced.mxf"
refused "FTP/TLS required (curl --ssl-reqd): the client gives up" curl_tls2121 clip.mxf forced.mxf
check "FTP/TLS required: nothing was written" test ! -e "$f/pub/forced.mxf"

refused "APPE of an .exe is refused" ftplib2121 "APPE pub/appe.exe" tool.exe
check "APPE: nothing of the .exe was written" test ! -s "$f/pub/appe.exe"
expect_sql "APPE: the .exe is logged refused by type" "1 1 0 0" "$(file_rows appe.exe)"
check "APPE of an allowed .mxf passes" ftplib2121 "APPE pub/appe.mxf" clip.mxf
check "APPE: it arrived whole" same_file "$c/clip.mxf" "$f/pub/appe.mxf"
expect_sql "APPE: one pass row" "0 - 0 0" "$(file_rows appe.mxf)"
refused "REST 100 + STOR of an .mxf is refused" ftplib2121 "STOR pub/rest.mxf" clip.mxf 100
check "REST: nothing was written" test ! -s "$f/pub/rest.mxf"
expect_sql "REST: logged refused, head not seen" "1 2 0 0" "$(file_rows rest.mxf)"

check "impacket SMB1: put of an allowed .mxf passes" impacket_put clip.mxf imp.mxf
check "impacket SMB1: it arrived whole" same_file "$c/clip.mxf" "$sh/imp.mxf"
expect_sql "impacket SMB1: one pass row" "0 - 0 1" "$(file_rows imp.mxf)"
refused "impacket SMB1: a renamed executable is refused" impacket_put fake.mxf imp-fake.mxf
check "impacket SMB1: it was not written whole" bash -c "! cmp -s '$c/fake.mxf' '$sh/imp-fake.mxf'"
expect_sql "impacket SMB1: logged refused by content" "1 2 0 1" "$(file_rows imp-fake.mxf)"

refused "IPv6: a download over IPv6 does not cross" http6_get tool.exe v6.exe
check "IPv6: nothing arrived" test ! -s "$c/v6.exe"
push_packet_log6
push_packet_log
expect_sql "IPv6: the refusal is in the packet log" 1 \
  "$(packet_rows "action=1 AND stopreason=23 AND srcip='fd20::10' AND packet_type='IPV6'")"

# ---- each way allowed, and logged --------------------------------------------------
# Content naming stays on here: the sealed session and TLS are seen on 8445 and 2121.
engine_pid=$(cat "$w/run/zel_module.pid")
sed -i 's/^\[engine\]$/[engine]\nallow_sealed_smb = 1\nallow_ftp_tls = 1\nallow_ipv6 = 1/' "$w/zel.conf"
check "refresh after allowing sealed SMB, FTP/TLS and IPv6" gw_refresh
check "allowed: sealed SMB3 put passes" smb8445 -U "$SMB_USER" --client-protection=encrypt "put tool.exe sealed.exe"
check "allowed: the sealed .exe arrived" same_file "$c/tool.exe" "$sh2/sealed.exe"
expect_sql "allowed: the sealed session is logged passed" "0 - 0 1" \
  "SELECT ftp_action, IFNULL(NULLIF(log_content,''),'-'), ftp_up_or_down, file_protocol_type FROM t_log_info WHERE log_type='7' AND ftp_file_name='(sealed SMB3 session)' ORDER BY seq DESC LIMIT 1"
check "allowed: FTP with TLS required passes" curl_tls2121 clip.mxf forced.mxf
check "allowed: it arrived whole" same_file "$c/clip.mxf" "$f/pub/forced.mxf"
check "allowed: IPv6 download crosses" http6_get tool.exe v6.exe
check "allowed: it arrived whole" same_file "$sh/tool.exe" "$c/v6.exe"
push_packet_log6
push_packet_log
expect_sql "allowed: IPv6 logged passed with its reason" 1 "$(packet_rows "action=0 AND stopreason=23")"
expect_sql "allowed: FTP/TLS logged passed" "0 0" \
  "SELECT ftp_action, file_protocol_type FROM t_log_info WHERE log_type='7' AND ftp_file_name='(FTP over TLS)' ORDER BY seq DESC LIMIT 1"

sed -i 's/^\[engine\]$/[engine]\nallow_other_ports = 1/' "$w/zel.conf"
check "refresh after allowing other ports" gw_refresh
check "allowed: an .exe over SMB on 8445 passes unjudged" smb8445 "put tool.exe other.exe"
check "allowed: it arrived whole" same_file "$c/tool.exe" "$sh2/other.exe"
push_packet_log
expect_sql "allowed: content-named SMB logged passed with its reason" 1 \
  "$(packet_rows "action=0 AND stopreason=24 AND dstport=8445")"

# Taken back by a refresh: the next sealed session on 8445 is refused again.
sed -i -e '/^allow_sealed_smb = 1$/d' -e '/^allow_other_ports = 1$/d' "$w/zel.conf"
check "refresh after taking sealed SMB and other ports back" gw_refresh
smb_wait=10 refused "refused again: a sealed SMB3 put fails" \
  smb8445 -U "$SMB_USER" --client-protection=encrypt "put tool.exe resealed.exe"
check "refused again: nothing was written" test ! -s "$sh2/resealed.exe"
expect_sql "refused again: the session is logged refused" "1 2 0 1" \
  "SELECT ftp_action, IFNULL(NULLIF(log_content,''),'-'), ftp_up_or_down, file_protocol_type FROM t_log_info WHERE log_type='7' AND ftp_file_name='(sealed SMB3 session)' ORDER BY seq DESC LIMIT 1"
check "the engine ran on through every refresh" test "$(cat "$w/run/zel_module.pid")" = "$engine_pid"
