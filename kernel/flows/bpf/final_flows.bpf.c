/* Final flows at tc ingress of the gateway's interfaces. A packet of a flow
   the engine put into zel_flows (of the generation in zel_generation, arriving
   where it was judged, not yet expired) is routed here by the kernel's FIB,
   its TTL lowered, and sent out of the interface it was judged leaving by,
   without netfilter or the queue. Of an SMB flow only the segments whose
   data lie wholly within their direction's window (and those without data).
   Everything else goes on unchanged (TC_ACT_UNSPEC, so a later filter still
   runs): openings and closings, fragments, IP options, a packet the kernel
   would not forward as it is (not for this host's MAC, bad header checksum,
   TTL 1, too big, no neighbour, a changed route). */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>
#include <linux/tcp.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "final_flows_map.h"
#include "forward.h"

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, ZEL_FLOW_ENTRIES);
  __type(key, struct zel_flow_key);
  __type(value, struct zel_flow_value);
} zel_flows SEC(".maps");

/* The installed generation; 0 while none is (a refresh, a pause). */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} zel_generation SEC(".maps");

/* Packets sent on here. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} zel_passed SEC(".maps");

static __always_inline int header_checksum_ok(const struct iphdr* ip) {
  const __u16* w = (const __u16*)ip;
  __u32 sum = 0;
#pragma unroll
  for (int i = 0; i < 10; i++) sum += w[i];
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

/* An SMB member's segment by its direction's window: a message header,
   wherever it sits (a keep-alive too), lies outside. Its data length is the
   IP header's: the frame may be padded. The header's bounds are checked
   again: the verifier joins this path with UDP's. */
static __always_inline int smb_in_window(const struct iphdr* ip, const void* end,
                                         const struct zel_flow_value* flow) {
  const struct tcphdr* tcp = (const void*)(ip + 1);
  if ((const void*)(tcp + 1) > end) return 0;
  __u32 total = bpf_ntohs(ip->tot_len), headers = sizeof(*ip) + tcp->doff * 4;
  if (tcp->doff < 5 || headers > total) return 0;
  return zel_smb_segment_passes(bpf_ntohl(tcp->seq), total - headers, flow->seq_start,
                                flow->seq_end);
}

SEC("tc")
int zel_final_flows(struct __sk_buff* skb) {
  void* data = (void*)(long)skb->data;
  void* end = (void*)(long)skb->data_end;
  struct ethhdr* eth = data;
  if ((void*)(eth + 1) > end || eth->h_proto != bpf_htons(ETH_P_IP) ||
      skb->pkt_type != PACKET_HOST)
    return TC_ACT_UNSPEC;
  struct iphdr* ip = (void*)(eth + 1);
  /* A total length under the header's own is a giant offload packet's (or
     a broken one): the kernel knows its length, this program does not. */
  if ((void*)(ip + 1) > end || ip->version != 4 || ip->ihl != 5 ||
      bpf_ntohs(ip->tot_len) < sizeof(*ip) || (ip->frag_off & bpf_htons(0x3fff)) != 0 ||
      ip->ttl <= 1 || !header_checksum_ok(ip))
    return TC_ACT_UNSPEC;
  struct zel_flow_key key = {ip->saddr, ip->daddr, 0, 0, ip->protocol};
  if (ip->protocol == IPPROTO_TCP) {
    struct tcphdr* tcp = (void*)(ip + 1);
    if ((void*)(tcp + 1) > end || tcp->syn || tcp->fin || tcp->rst) return TC_ACT_UNSPEC;
    key.sport = tcp->source;
    key.dport = tcp->dest;
  } else if (ip->protocol == IPPROTO_UDP) {
    struct udphdr* udp = (void*)(ip + 1);
    if ((void*)(udp + 1) > end) return TC_ACT_UNSPEC;
    key.sport = udp->source;
    key.dport = udp->dest;
  } else {
    return TC_ACT_UNSPEC;
  }
  __u32 zero = 0;
  __u32* generation = bpf_map_lookup_elem(&zel_generation, &zero);
  if (generation == 0 || *generation == 0) return TC_ACT_UNSPEC;
  struct zel_flow_value* flow = bpf_map_lookup_elem(&zel_flows, &key);
  if (flow == 0 || flow->generation != *generation || flow->in_ifindex != skb->ingress_ifindex ||
      bpf_ktime_get_ns() >= flow->expires_ns)
    return TC_ACT_UNSPEC;
  if (flow->kind == ZEL_FLOW_SMB && (ip->protocol != IPPROTO_TCP || !smb_in_window(ip, end, flow)))
    return TC_ACT_UNSPEC;

  __u32 out = zel_forward(skb, eth, ip, flow->out_ifindex);
  if (out == 0) return TC_ACT_UNSPEC;
  __u64* passed = bpf_map_lookup_elem(&zel_passed, &zero);
  if (passed != 0) *passed += 1;
  return bpf_redirect(out, 0);
}

char _license[] SEC("license") = "GPL";
