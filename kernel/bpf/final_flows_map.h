/* The maps the engine shares with its tc program (final_flows.bpf.c): one
   layout for both sides. Addresses and ports in network order. */
#pragma once

#include <linux/types.h>

struct zel_flow_key {
  __u32 saddr, daddr;
  __u16 sport, dport;
  __u32 protocol; /* 6 TCP, 17 UDP */
};

enum { ZEL_FLOW_FINAL = 0, ZEL_FLOW_SMB = 1 };

struct zel_flow_value {
  __u32 generation; /* a member only while this is the installed one (0: withdrawn) */
  __u32 kind;       /* ZEL_FLOW_FINAL or ZEL_FLOW_SMB */
  __u32 in_ifindex; /* the interface this direction was judged arriving on */
  __u32 out_ifindex;
  __u64 expires_ns; /* CLOCK_MONOTONIC: judged again from then on */
};

#define ZEL_FLOW_ENTRIES 262144
