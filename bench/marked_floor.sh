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
