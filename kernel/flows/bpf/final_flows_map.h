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
  /* ZEL_FLOW_SMB: the stream window of this direction (sequence numbers,
     wrapping): its data pass only lying wholly within [seq_start, seq_end),
     message data the engine judged already. */
  __u32 seq_start, seq_end;
};

#define ZEL_FLOW_ENTRIES 262144

/* Whether an SMB member's TCP segment of `len` data bytes at sequence number
   `seq` passes by its direction's window [start, end): its data only when
   they lie wholly within (the offsets are taken from `start`, so a window
   across 2^32 works alike); a segment without data (an acknowledgement)
   carries no stream byte and passes wherever it is. */
static inline int zel_smb_segment_passes(__u32 seq, __u32 len, __u32 start, __u32 end) {
  __u32 offset = seq - start, span = end - start;
  return len == 0 || (offset < span && len <= span - offset);
}
