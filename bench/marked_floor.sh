# Sourced by the forwarding benchmarks. marked_floor NAMESPACE add|remove:
# the rule path of a marked flow without the engine (a jump to a chain, a
# connection-mark accept that every connection meets, the mangle save rule),
# so connection tracking and those rules are measured alone.
marked_floor() {
  local ns=$1 m=0x7fff0000
  local save=(POSTROUTING -m mark ! --mark 0/$m -j CONNMARK --save-mark --nfmask $m --ctmask $m)
  if [ "$2" = add ]; then
    ip netns exec "$ns" iptables -w -N zel_floor
    ip netns exec "$ns" iptables -w -A zel_floor -m connmark --mark 0/$m -j ACCEPT
    ip netns exec "$ns" iptables -w -I FORWARD -j zel_floor
    ip netns exec "$ns" iptables -w -t mangle -I "${save[@]}"
  else
    ip netns exec "$ns" iptables -w -t mangle -D "${save[@]}"
    ip netns exec "$ns" iptables -w -D FORWARD -j zel_floor
    ip netns exec "$ns" iptables -w -F zel_floor
    ip netns exec "$ns" iptables -w -X zel_floor
  fi
}

# set_floor NAMESPACE add|remove [refresh]: a final flow leaves the queue by
# its key in an nftables set instead of a connection mark, so no connection
# tracking is loaded. The keys go into sets with a default timeout, both
# directions at once, by a rule before the queue rule: a TCP flow's on its
# SYN-ACK, a UDP flow's on its first datagram (the packet that adds them is
# still queued). Members are accepted before the queue rule; with refresh the
# accept also renews the element's timeout, so only idle flows expire. The
# queue rule (address-pair hash over QUEUES queues from 3400) sends every
# other packet to whatever listens there.
set_floor() {
  local ns=$1 proto t=60s refresh="" q=(FORWARD -j NFQUEUE --queue-balance 3400:$((3400 + ${queues:?} - 1)))
  if [ "$2" = add ]; then
    ip netns exec "$ns" iptables -w -A "${q[@]}"
    {
      for proto in tcp udp; do
        echo "add set ip filter zel_${proto}_flows { type ipv4_addr . ipv4_addr . inet_service . inet_service;" \
          "flags dynamic,timeout; timeout $t; }"
      done
      # Inserted at the head, so written last rule first.
      echo "insert rule ip filter FORWARD meta l4proto udp add @zel_udp_flows { ip saddr . ip daddr . udp sport . udp dport }" \
        "add @zel_udp_flows { ip daddr . ip saddr . udp dport . udp sport } comment \"zel set floor\""
      echo "insert rule ip filter FORWARD tcp flags & (syn | ack) == syn | ack add @zel_tcp_flows { ip saddr . ip daddr . tcp sport . tcp dport }" \
        "add @zel_tcp_flows { ip daddr . ip saddr . tcp dport . tcp sport } comment \"zel set floor\""
      for proto in udp tcp; do
        local key="ip saddr . ip daddr . $proto sport . $proto dport"
        [ "${3:-}" = refresh ] && refresh="update @zel_${proto}_flows { $key }"
        echo "insert rule ip filter FORWARD $key @zel_${proto}_flows $refresh accept comment \"zel set floor\""
      done
    } | ip netns exec "$ns" nft -f -
  else
    # iptables refuses a chain holding native rules: those go first.
    ip netns exec "$ns" nft -a list chain ip filter FORWARD | awk '/"zel set floor"/ {print $NF}' |
      while read -r handle; do ip netns exec "$ns" nft delete rule ip filter FORWARD handle "$handle"; done
    for proto in tcp udp; do ip netns exec "$ns" nft delete set ip filter zel_${proto}_flows; done
    ip netns exec "$ns" iptables -w -D "${q[@]}"
  fi
}
# Packets the set floor's queue rule sent (iptables cannot list that chain);
# TABLE (filter) names the table whose FORWARD holds it.
set_floor_queued() {
  ip netns exec "$1" nft list chain ip "${2:-filter}" FORWARD |
    awk '/queue num/ {for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1)} END {print n + 0}'
}
# Final-flow rules in force in NAMESPACE: sets read by the table zel's chain
# (or, for an engine of before, connection-mark rules in zel_final).
# With the engine's tc program: one more for each such program with a generation
# installed (any on the host: benchmarks run one engine).
final_rules() {
  local n programs
  n=$({ ip netns exec "$1" nft list chain ip zel final 2>/dev/null
        ip netns exec "$1" iptables -w -S zel_final 2>/dev/null; } | grep -c -e '@tcp_' -e connmark || true)
  programs=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../scripts/final_flow_map.py" installed 2>/dev/null || echo 0)
  echo $((n + programs))
}
# Connections the namespace's connection tracking holds now.
conntrack_entries() { ip netns exec "$1" cat /proc/sys/net/netfilter/nf_conntrack_count; }

# keys_floor NAMESPACE add|remove [jumps]: the engine's own final-flow layout
# (the table zel: a forward chain before the filter table marking members of
# its sets, which hold no SMB flow, and the one accept rule for marked
# packets at the head of FORWARD, before the queue rule), with the keys put
# in by a rule of the table itself, as the set floor does, instead of by the
# engine; the listener behind takes the rest. Compared with set_floor it
# shows what the layout costs. jumps: the layout of the first set-based
# engine (members matched in a chain jumped to, the accepts, its SMB one a
# u32 match, in a chain zel_final; an SMB set). No key the floor puts in is
# an SMB flow's, so no packet meets the SMB rules.
keys_floor() {
  local ns=$1 lean=yes proto q=(FORWARD -j NFQUEUE --queue-balance 3400:$((3400 + ${queues:?} - 1)))
  local u32="0>>22&0x3C@12>>26&0x3C@4=0xFF534D42,0xFE534D42,0xFD534D42" flows=final
  local mask=0x40000000 sets="tcp udp"
  [ "${3:-}" = jumps ] && lean="" flows=flows mask=0x60000000 sets="tcp smb udp"
  local accepts=("-m mark --mark 0x40000000/0x60000000 -j ACCEPT"
                 "-p tcp -m mark --mark 0x20000000/0x60000000 -m u32 ! --u32 $u32 -j ACCEPT")
  local accept=(-m mark --mark 0x40000000/0x40000000 -m comment --comment "zel final flows" -j ACCEPT)
  if [ "$2" = add ]; then
    ip netns exec "$ns" iptables -w -A "${q[@]}"
    if [ -z "$lean" ]; then
      ip netns exec "$ns" iptables -w -N zel_final
      # shellcheck disable=SC2086
      for a in "${accepts[@]}"; do ip netns exec "$ns" iptables -w -A zel_final $a; done
      ip netns exec "$ns" iptables -w -I FORWARD -j zel_final
    else
      ip netns exec "$ns" iptables -w -I FORWARD "${accept[@]}"
    fi
    {
      echo "add table ip zel"
      for proto in $sets; do
        echo "add set ip zel ${proto}_1 { type ipv4_addr . ipv4_addr . inet_service . inet_service;" \
          "flags dynamic,timeout; timeout 300s; size 262144; }"
      done
      echo "add chain ip zel flows"
      echo "add chain ip zel final { type filter hook forward priority filter - 10; policy accept; }"
      echo "add rule ip zel final meta mark & $mask != 0 meta mark set meta mark & $(printf 0x%08x $((~mask & 0xffffffff)))"
      echo "add rule ip zel final tcp flags & (syn | ack) == syn | ack add @tcp_1 { ip saddr . ip daddr . tcp sport . tcp dport }" \
        "add @tcp_1 { ip daddr . ip saddr . tcp dport . tcp sport }"
      echo "add rule ip zel final meta l4proto udp add @udp_1 { ip saddr . ip daddr . udp sport . udp dport }" \
        "add @udp_1 { ip daddr . ip saddr . udp dport . udp sport }"
      [ -z "$lean" ] && echo "add rule ip zel final jump flows"
      local tcp="tcp flags & (fin | syn | rst) == 0 ip saddr . ip daddr . tcp sport . tcp dport"
      echo "add rule ip zel $flows $tcp @tcp_1 meta mark set meta mark | 0x40000000 accept"
      [ -z "$lean" ] && echo "add rule ip zel $flows $tcp @smb_1 meta mark set meta mark | 0x20000000 accept"
      echo "add rule ip zel $flows ip saddr . ip daddr . udp sport . udp dport @udp_1 meta mark set meta mark | 0x40000000 accept"
    } | ip netns exec "$ns" nft -f -
  else
    ip netns exec "$ns" nft delete table ip zel
    if [ -z "$lean" ]; then
      ip netns exec "$ns" iptables -w -D FORWARD -j zel_final
      ip netns exec "$ns" iptables -w -F zel_final
      ip netns exec "$ns" iptables -w -X zel_final
    else
      ip netns exec "$ns" iptables -w -D FORWARD "${accept[@]}"
    fi
    ip netns exec "$ns" iptables -w -D "${q[@]}"
  fi
}

# chain_floor NAMESPACE add|remove: the keys and the queue rule in one chain
# of an earlier hook (mangle's FORWARD, before the filter table, whose
# FORWARD stays empty): members accepted there, the rest queued there, as a
# table of one's own holding the queue rule would do. Keys put in by a rule,
# the listener behind.
chain_floor() {
  local ns=$1 q=(FORWARD -j NFQUEUE --queue-balance 3400:$((3400 + ${queues:?} - 1)))
  if [ "$2" = add ]; then
    ip netns exec "$ns" iptables -w -t mangle -A "${q[@]}"
    {
      for proto in tcp udp; do
        echo "add set ip mangle zel_${proto}_flows { type ipv4_addr . ipv4_addr . inet_service . inet_service;" \
          "flags dynamic,timeout; timeout 300s; size 262144; }"
      done
      echo "insert rule ip mangle FORWARD meta l4proto udp add @zel_udp_flows { ip saddr . ip daddr . udp sport . udp dport }" \
        "add @zel_udp_flows { ip daddr . ip saddr . udp dport . udp sport } comment \"zel chain floor\""
      echo "insert rule ip mangle FORWARD tcp flags & (syn | ack) == syn | ack add @zel_tcp_flows { ip saddr . ip daddr . tcp sport . tcp dport }" \
        "add @zel_tcp_flows { ip daddr . ip saddr . tcp dport . tcp sport } comment \"zel chain floor\""
      echo "insert rule ip mangle FORWARD ip saddr . ip daddr . udp sport . udp dport @zel_udp_flows accept comment \"zel chain floor\""
      echo "insert rule ip mangle FORWARD tcp flags & (fin | syn | rst) == 0 ip saddr . ip daddr . tcp sport . tcp dport @zel_tcp_flows accept comment \"zel chain floor\""
    } | ip netns exec "$ns" nft -f -
  else
    ip netns exec "$ns" nft -a list chain ip mangle FORWARD | awk '/"zel chain floor"/ {print $NF}' |
      while read -r handle; do ip netns exec "$ns" nft delete rule ip mangle FORWARD handle "$handle"; done
    for proto in tcp udp; do ip netns exec "$ns" nft delete set ip mangle zel_${proto}_flows; done
    ip netns exec "$ns" iptables -w -t mangle -D "${q[@]}"
  fi
}

# bpf_floor NAMESPACE add|remove: a final flow forwarded at tc ingress,
# before routing and netfilter (bench/bpf_floor.c, built here with clang):
# the floor of a fast path that skips the rule path, as the kernel's flow
# table would. The queue rule and the listener behind take the rest.
bpf_floor() {
  local ns=$1 dev q=(FORWARD -j NFQUEUE --queue-balance 3400:$((3400 + ${queues:?} - 1)))
  local obj=${tmp:?}/bpf_floor.o
  if [ "$2" = add ]; then
    [ -f "$obj" ] || clang -O2 -g -target bpf -I/usr/include/"$(gcc -print-multiarch)" \
      -I"$(dirname "${BASH_SOURCE[0]}")/../kernel/flows/bpf" -c "$(dirname "${BASH_SOURCE[0]}")/bpf_floor.c" -o "$obj"
    ip netns exec "$ns" iptables -w -A "${q[@]}"
    for dev in eth0 eth1; do
      ip netns exec "$ns" tc qdisc add dev $dev clsact
      ip netns exec "$ns" tc filter add dev $dev ingress bpf da obj "$obj" sec tc
    done
  else
    for dev in eth0 eth1; do ip netns exec "$ns" tc qdisc del dev $dev clsact; done
    ip netns exec "$ns" iptables -w -D "${q[@]}"
  fi
}
