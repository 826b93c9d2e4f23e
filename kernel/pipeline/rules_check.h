// The packet pipeline and the firewall, segment and binding checks.
#pragma once

#include <cstdint>

#include "flow_marks.h"

struct iphdr;
struct tcphdr;
struct udphdr;
struct icmphdr;

// One forwarded packet as the attachment delivers it.
struct ZelPacket {
  const unsigned char* network = nullptr;  // IPv4 header; null: no network header
  uint32_t length = 0;                     // bytes readable from `network`
  int32_t buffer_size = 0;                 // the packet's size as delivered
  unsigned char src_mac[6] = {};           // zero when unknown
  // Set by the attachment: where the pipeline puts the keys of an accepted
  // packet whose flow's verdict is final (left empty otherwise). Null: not asked.
  FinalFlow* final_flow = nullptr;
  // The same bytes when the attachment can send a changed packet on (null
  // when not); `rewritten` is set when the verdict carries the change.
  unsigned char* writable = nullptr;
  mutable bool rewritten = false;
  // Set when the drop held the segment back unjudged, for its sender to
  // send again with what follows (a replay plays that sender).
  mutable bool held = false;
};

// Netfilter verdict codes.
inline constexpr int kVerdictDrop = 0;
inline constexpr int kVerdictAccept = 1;

// Verdict for one packet: 1 accept, 0 drop. `unused` is ignored.
int RulesMatch(const ZelPacket* skb, int unused);
// Packets dropped because their headers did not hold together, since start.
uint64_t MalformedPacketCount();

// Decomposition. Headers point into the packet and are null when absent;
// addresses are in network order, ports in host order. 0, or -1 when the
// packet has no usable IPv4 header or is shorter than the headers it claims.
int analyse_skb(const ZelPacket* skb, const struct iphdr** ip, const struct tcphdr** tcp,
                const struct udphdr** udp, const struct icmphdr** icmp, uint32_t* saddr,
                uint32_t* daddr, uint16_t* sport, uint16_t* dport, char* protocol_name);

int CheckIfCustomFtpProtocol(int protocol, const char* saddr_text, const char* daddr_text,
                             uint16_t sport, uint16_t dport);
int CheckIfCustomSFTProtocol(int protocol, const char* saddr_text, const char* daddr_text,
                             uint16_t sport, uint16_t dport);

// 1 allowed, 0 banned. Addresses: 4 bytes, network order.
int CheckNetSegForbid(const unsigned char* saddr, const unsigned char* daddr);
// 0 in order, 1 broken (also when `saddr` is null).
int CheckIpMacBindMatch(const unsigned char* saddr, const unsigned char* mac);
// 0 pass, -1 refused.
int CheckFirewallRules(const struct iphdr* ip, const struct tcphdr* tcp, const struct udphdr* udp,
                       const struct icmphdr* icmp, const unsigned char* saddr,
                       const unsigned char* daddr, uint16_t sport, uint16_t dport,
                       const char* protocol_name, const char* app_protocol_name);
int CheckTCPUDPRules(const unsigned char* saddr, const unsigned char* daddr,
                     const char* protocol_name, const char* app_protocol_name, uint16_t sport,
                     uint16_t dport);
int CheckICMPRules(const unsigned char* saddr, const unsigned char* daddr,
                   const struct icmphdr* icmp);
