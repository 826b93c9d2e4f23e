// The floor of a final-flow fast path at tc ingress, for the forwarding
// benchmark (bench/marked_floor.sh bpf_floor). Each interface's program has
// its own map and keeps the direction arriving there: a TCP flow's key goes
// in on its SYN (or SYN-ACK), a UDP flow's on its first datagram; a
// member's later packets (TCP without SYN, FIN or RST) are
// routed here (the kernel's FIB), their TTL lowered and sent out of the
// route's interface without netfilter. Everything else goes on as usual: to
// the queue rule and the listener behind it. Built with clang -target bpf;
// only the kernel's UAPI headers, so no library is needed.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>
#include <linux/tcp.h>
#include <linux/udp.h>

#define SEC(name) __attribute__((section(name), used))
#define MAP(kind, k, v, n)   \
  struct {                   \
    int (*type)[kind];       \
    int (*max_entries)[n];   \
    k* key;                  \
    v* value;                \
  }

static void* (*bpf_map_lookup_elem)(void* map, const void* key) = (void*)BPF_FUNC_map_lookup_elem;
static long (*bpf_map_update_elem)(void* map, const void* key, const void* value,
                                   __u64 flags) = (void*)BPF_FUNC_map_update_elem;
static long (*bpf_fib_lookup)(void* ctx, struct bpf_fib_lookup* params, int plen,
                              __u32 flags) = (void*)BPF_FUNC_fib_lookup;
static long (*bpf_redirect)(__u32 ifindex, __u64 flags) = (void*)BPF_FUNC_redirect;

struct flow_key {
  __u32 saddr, daddr;
  __u16 sport, dport;
  __u32 protocol;
};

MAP(BPF_MAP_TYPE_LRU_HASH, struct flow_key, __u32, 262144) zel_floor_flows SEC(".maps");

static __always_inline void add(struct flow_key* k) {
  __u32 one = 1;
  bpf_map_update_elem(&zel_floor_flows, k, &one, BPF_ANY);
}

// The checksum after the TTL drops by one (RFC 1624).
static __always_inline void lower_ttl(struct iphdr* ip) {
  __u32 sum = ip->check;
  sum += __builtin_bswap16(0x0100);
  ip->check = (__u16)(sum + (sum >= 0xffff));
  ip->ttl--;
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
  struct bpf_fib_lookup fib = {};
  fib.family = 2;  // AF_INET
  fib.tos = ip->tos;
  fib.l4_protocol = ip->protocol;
  // No length given: the kernel checks the packet itself against the route's
  // MTU, which is right for a segmentation-offload packet too.
  fib.ipv4_src = ip->saddr;
  fib.ipv4_dst = ip->daddr;
  fib.ifindex = skb->ingress_ifindex;
  if (bpf_fib_lookup(skb, &fib, sizeof(fib), 0) != BPF_FIB_LKUP_RET_SUCCESS) return TC_ACT_OK;
  lower_ttl(ip);
  __builtin_memcpy(eth->h_dest, fib.dmac, ETH_ALEN);
  __builtin_memcpy(eth->h_source, fib.smac, ETH_ALEN);
  return bpf_redirect(fib.ifindex, 0);
}

char _license[] SEC("license") = "GPL";
