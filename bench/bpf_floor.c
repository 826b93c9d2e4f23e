// The floor of a final-flow fast path at tc ingress, for the forwarding
// benchmark (bench/marked_floor.sh bpf_floor). Each interface's program has
// its own map and keeps the direction arriving there: a TCP flow's key goes
// in on its SYN (or SYN-ACK), a UDP flow's on its first datagram; a
// member's later packets (TCP without SYN, FIN or RST) are
// routed here (the kernel's FIB), their TTL lowered and sent out of the
// route's interface without netfilter. Everything else goes on as usual: to
// the queue rule and the listener behind it. Built with clang -target bpf,
// with the engine program's forwarding (kernel/flows/bpf/forward.h).
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>
#include <linux/tcp.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "forward.h"

struct flow_key {
  __u32 saddr, daddr;
  __u16 sport, dport;
  __u32 protocol;
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 262144);
  __type(key, struct flow_key);
  __type(value, __u32);
} zel_floor_flows SEC(".maps");

static __always_inline void add(struct flow_key* k) {
  __u32 one = 1;
  bpf_map_update_elem(&zel_floor_flows, k, &one, BPF_ANY);
}

SEC("tc")
int final_flows(struct __sk_buff* skb) {
  void* data = (void*)(long)skb->data;
  void* end = (void*)(long)skb->data_end;
  struct ethhdr* eth = data;
  if ((void*)(eth + 1) > end || eth->h_proto != __builtin_bswap16(ETH_P_IP)) return TC_ACT_OK;
  struct iphdr* ip = (void*)(eth + 1);
  if ((void*)(ip + 1) > end || ip->ihl != 5 || (ip->frag_off & __builtin_bswap16(0x3fff)) != 0 ||
      ip->ttl <= 1)
    return TC_ACT_OK;
  struct flow_key k = {ip->saddr, ip->daddr, 0, 0, ip->protocol};
  if (ip->protocol == IPPROTO_TCP) {
    struct tcphdr* tcp = (void*)(ip + 1);
    if ((void*)(tcp + 1) > end) return TC_ACT_OK;
    k.sport = tcp->source;
    k.dport = tcp->dest;
    if (tcp->syn) add(&k);
    if (tcp->syn || tcp->fin || tcp->rst) return TC_ACT_OK;
  } else if (ip->protocol == IPPROTO_UDP) {
    struct udphdr* udp = (void*)(ip + 1);
    if ((void*)(udp + 1) > end) return TC_ACT_OK;
    k.sport = udp->source;
    k.dport = udp->dest;
    if (!bpf_map_lookup_elem(&zel_floor_flows, &k)) {
      add(&k);
      return TC_ACT_OK;
    }
  } else {
    return TC_ACT_OK;
  }
  if (!bpf_map_lookup_elem(&zel_floor_flows, &k)) return TC_ACT_OK;
  __u32 out = zel_forward(skb, eth, ip, 0);
  return out != 0 ? bpf_redirect(out, 0) : TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";
