/* Forwarding a packet at tc ingress as the kernel would: routed by its FIB,
   TTL lowered, the route's MAC addresses written. Shared by the engine's
   final-flow program and the forwarding benchmark's floor. Needs the
   helpers of <bpf/bpf_helpers.h>. */
#pragma once

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/ip.h>

#include <bpf/bpf_endian.h>

/* The checksum after the TTL drops by one (RFC 1624). */
static __always_inline void zel_lower_ttl(struct iphdr* ip) {
  __u32 sum = ip->check;
  sum += bpf_htons(0x0100);
  ip->check = (__u16)(sum + (sum >= 0xffff));
  ip->ttl--;
}

/* Routes the packet (`eth`, `ip` its headers, TTL above 1) and rewrites it
   for the route's next hop: the interface it leaves by, or 0 when the kernel
   would not forward it as it is (no route, forwarding off, too big, no
   neighbour) or it would leave by another than `out_ifindex` (0: any). */
static __always_inline __u32 zel_forward(struct __sk_buff* skb, struct ethhdr* eth,
                                         struct iphdr* ip, __u32 out_ifindex) {
  struct bpf_fib_lookup fib = {};
  fib.family = 2; /* AF_INET */
  fib.tos = ip->tos;
  fib.l4_protocol = ip->protocol;
  /* No length given: the kernel checks the packet itself against the route's
     MTU, which is right for a segmentation-offload packet too. */
  fib.ipv4_src = ip->saddr;
  fib.ipv4_dst = ip->daddr;
  fib.ifindex = skb->ingress_ifindex;
  if (bpf_fib_lookup(skb, &fib, sizeof(fib), 0) != BPF_FIB_LKUP_RET_SUCCESS ||
      (out_ifindex != 0 && fib.ifindex != out_ifindex))
    return 0;
  zel_lower_ttl(ip);
  __builtin_memcpy(eth->h_dest, fib.dmac, ETH_ALEN);
  __builtin_memcpy(eth->h_source, fib.smac, ETH_ALEN);
  return fib.ifindex;
}
