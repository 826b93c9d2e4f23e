#include "rules_check.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "analyser.h"
#include "connection_reset.h"
#include "content_naming.h"
#include "counters.h"
#include "flow_marks.h"
#include "kernel_to_usr.h"
#include "system_k.h"
#include "system_uk.h"
#include "tcp_stream.h"
#include "unjudged_policy.h"

namespace {

constexpr int kProtoICMP = 1;
constexpr int kProtoTCP = 6;
constexpr int kProtoUDP = 17;
constexpr uint32_t kIPv6HeaderSize = 40;
constexpr int kIcmpEcho = 8;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpSynAck = 0x12;

std::atomic<uint64_t> g_MalformedPackets{0};

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The IPv4 total length; a large segmentation-offload packet may carry 0
// there, and then its delivered length stands in.
uint32_t IpTotalLength(const ZelPacket* skb) {
  uint32_t total = Be16(skb->network + 2);
  return total == 0 && skb->length > 0xffff ? skb->length : total;
}

// Everything the checks learn about one packet; lives on the stack.
struct PacketFacts {
  const struct iphdr* ip = nullptr;
  const struct tcphdr* tcp = nullptr;
  const struct udphdr* udp = nullptr;
  const struct icmphdr* icmp = nullptr;
  uint32_t saddr = 0, daddr = 0;  // network order
  uint16_t sport = 0, dport = 0;
  char protocol_name[kProtocolNameMax + 1] = {};
  char app_protocol_name[kAppProtocolNameMax + 1] = {};
  Analyser* analyser = nullptr;  // the analyser of the named application, if any
  bool content_passed = false;   // named by content, passed unjudged where allowed
  bool content_pending = false;  // no name yet, its content may still give one
  bool content_short = false;    // a first payload too short to name: held back
};

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Address and MAC tests on the snapshot's parsed forms, falling back to the
// primitives for texts that did not parse exactly.
bool LocalIpIs(const RuleStore& r, int i, const unsigned char* ip) {
  const auto& a = r.derived.local_ip[i];
  return a.exact ? std::memcmp(a.ip, ip, 4) == 0 : IfIPMatch2(r.g_LocalNetInfo[i].ip, ip) != 0;
}
bool LocalSegmentHolds(const RuleStore& r, int i, const unsigned char* ip) {
  const auto& a = r.derived.local_ip[i];
  return a.exact ? std::memcmp(a.ip, ip, 3) == 0 : IfIPSegMatch(r.g_LocalNetInfo[i].ip, ip) != 0;
}
bool TerminalIpIs(const RuleStore& r, int i, const unsigned char* ip) {
  const auto& a = r.derived.terminal_ip[i];
  return a.exact ? std::memcmp(a.ip, ip, 4) == 0 : IfIPMatch2(r.g_TerminalInfos[i].ip, ip) != 0;
}
bool TerminalMacIs(const RuleStore& r, int i, const unsigned char* mac) {
  return r.derived.terminal_mac_valid[i] && std::memcmp(r.derived.terminal_mac[i], mac, 6) == 0;
}

int Log(const RuleStore& rules, const PacketFacts& f, const ZelPacket* skb, int action, int reason) {
  if (action == 1) CountPacketDrop(reason);
  if (!PacketLogEnabled(rules.g_LogParam)) return 0;
  return WritePacketLog(f.saddr, f.daddr, f.protocol_name, f.sport, f.dport, skb->buffer_size,
                        action, reason);
}

bool IsOwnAddress(const RuleStore& rules, const PacketFacts& f) {
  if (rules.compiled.locals_exact && CompiledRulesOn())
    return rules.compiled.local_ip.First(AddressKey(Bytes(&f.saddr))) >= 0 ||
           rules.compiled.local_ip.First(AddressKey(Bytes(&f.daddr))) >= 0;
  for (int i = 0; i < rules.g_nLocalNetCnt; ++i)
    if (LocalIpIs(rules, i, Bytes(&f.saddr)) || LocalIpIs(rules, i, Bytes(&f.daddr))) return true;
  return false;
}

// The custom port test on the packet's own addresses (its texts are their
// canonical form, so no text needs parsing).
template <typename PortOf>
bool CustomPortOfPacket(const RuleStore& rules, const PacketFacts& f, PortOf port_of) {
  if (rules.compiled.terminals_exact && CompiledRulesOn()) {
    const auto& index = rules.compiled.terminal_ip;
    for (int i = index.First(AddressKey(Bytes(&f.saddr))); i >= 0; i = index.Next(i))
      if (int32_t port = port_of(rules.g_TerminalInfos[i]); port > 0 && f.sport == port) return true;
    for (int i = index.First(AddressKey(Bytes(&f.daddr))); i >= 0; i = index.Next(i))
      if (int32_t port = port_of(rules.g_TerminalInfos[i]); port > 0 && f.dport == port) return true;
    return false;
  }
  for (int i = 0; i < rules.g_nTerminalCnt; ++i) {
    int32_t port = port_of(rules.g_TerminalInfos[i]);
    if (port <= 0) continue;
    if ((f.sport == port && TerminalIpIs(rules, i, Bytes(&f.saddr))) ||
        (f.dport == port && TerminalIpIs(rules, i, Bytes(&f.daddr))))
      return true;
  }
  return false;
}

Flow FlowOf(const PacketFacts& f) {
  Flow flow;
  flow.tcp = f.tcp;
  flow.saddr = f.saddr;
  flow.daddr = f.daddr;
  flow.sport = f.sport;
  flow.dport = f.dport;
  flow.saddr_text = AddressText(f.saddr);
  flow.daddr_text = AddressText(f.daddr);
  return flow;
}

void TcpPayload(const ZelPacket* skb, const PacketFacts& f, const unsigned char** payload,
                uint32_t* len);

void SetApplication(PacketFacts& f, Analyser* a) {
  // Copied, not formatted: this runs for every packet of a followed connection.
  size_t n = strnlen(a->Name(), kAppProtocolNameMax);
  std::memcpy(f.app_protocol_name, a->Name(), n);
  f.app_protocol_name[n] = '\0';
  f.analyser = a;
}

// A rule limited to hours judges the same UDP flow differently as the clock
// moves, so no UDP flow is marked while one is in force. Found once per
// snapshot on each queue thread.
bool HasTimedFirewallRule(const RuleStore& rules) {
  thread_local uint64_t version = ~0ull;
  thread_local bool timed = false;
  if (version == rules.version) return timed;
  timed = false;
  for (int i = 0; i < rules.g_nFirewallRulesCnt && !timed; ++i)
    timed = rules.g_FirewallRulesInfos[i].rules_forbid == 0 &&
            rules.g_FirewallRulesInfos[i].timesegs[0] != '\0';
  version = rules.version;
  return timed;
}

// Nothing later in this flow can change its verdict or add a log entry: an
// established TCP connection (its opening was judged by the firewall) of no
// analysed protocol, the packet log off, and no endpoint a bound terminal
// (bindings are judged per packet). Segment bans and the rest are judged
// alike for every packet of a flow, and any rule change withdraws the marks.
// A UDP flow once a datagram in each direction passed on these rules.
// A connection an analyser follows qualifies as far as the analyser says
// (SMB: the data of a message already judged, by its window; FTP: a settled
// data connection),
// whether a port or its content named it.
std::optional<FlowKind> SettledFlowKind(const RuleStore& rules, const PacketFacts& f) {
  const bool tcp_settled = f.tcp != nullptr && (Bytes(f.tcp)[13] & kTcpSynAck) == 0x10;
  if (!tcp_settled && f.udp == nullptr) return std::nullopt;
  if (PacketLogEnabled(rules.g_LogParam)) return std::nullopt;
  if (rules.compiled.terminals_exact && CompiledRulesOn()) {
    const auto& index = rules.compiled.terminal_ip;
    for (uint32_t addr : {f.saddr, f.daddr})
      for (int i = index.First(AddressKey(Bytes(&addr))); i >= 0; i = index.Next(i))
        if (rules.g_TerminalInfos[i].ifbind != 0) return std::nullopt;
  } else {
    for (int i = 0; i < rules.g_nTerminalCnt; ++i)
      if (rules.g_TerminalInfos[i].ifbind != 0 &&
          (TerminalIpIs(rules, i, Bytes(&f.saddr)) || TerminalIpIs(rules, i, Bytes(&f.daddr))))
        return std::nullopt;
  }
  // Every datagram is judged alone: final once both directions passed on
  // these rules and no rule depends on the hour.
  if (f.udp != nullptr)
    return f.analyser == nullptr && !HasTimedFirewallRule(rules) &&
                   UdpFlowPassedBothWays(rules.version, f.saddr, f.daddr, f.sport, f.dport)
               ? std::optional(FlowKind::Final)
               : std::nullopt;
  // Named by content (judged or passed unjudged) is named like by port; an
  // unnamed connection only once its first payload was probed for good.
  if (f.content_passed) return std::nullopt;
  if (f.analyser == nullptr)
    return f.content_pending ? std::nullopt : std::optional(FlowKind::Final);
  return f.analyser->Settled(FlowOf(f));
}

// An accepted packet of a settled flow hands its flow's keys to the kernel;
// an SMB flow only its direction's window, from the end of what was judged.
void MarkSettledFlow(const RuleStore& rules, const PacketFacts& f, const ZelPacket* skb,
                     const Inspection* judged = nullptr, uint32_t judged_end = 0) {
  if (skb->final_flow == nullptr) return;
  std::optional<FlowKind> kind = SettledFlowKind(rules, f);
  if (!kind) return;
  if (*kind == FlowKind::Smb && (judged == nullptr || !judged->window)) return;
  if (uint32_t generation = FlowGeneration(rules.version); generation != 0) {
    *skb->final_flow = {generation, *kind,
                        {static_cast<uint8_t>(f.tcp != nullptr ? kProtoTCP : kProtoUDP), f.saddr,
                         f.daddr, f.sport, f.dport}};
    if (*kind == FlowKind::Smb) {
      skb->final_flow->seq_start = judged_end;
      skb->final_flow->seq_end = judged->pass_until;
    } else if (f.tcp != nullptr && f.analyser != nullptr) {
      ThreadStreams().Release(f.saddr, f.daddr, f.sport, f.dport);
    }
  }
}

// By port first; a TCP connection no port names goes to the first analyser
// whose custom terminal port it uses or that follows it, and last to the one
// whose content probe claimed its first payload.
void NameApplication(const RuleStore& rules, int protocol, const ZelPacket* skb, PacketFacts& f) {
  f.app_protocol_name[0] = '\0';
  f.analyser = nullptr;
  GetAppProtocolName(protocol, f.sport, f.dport, f.app_protocol_name);
  if (f.app_protocol_name[0] != '\0') {
    f.analyser = AnalyserNamed(f.app_protocol_name);
    return;
  }
  if (protocol != kProtoTCP) return;
  Flow flow = FlowOf(f);
  for (Analyser* a : Analysers()) {
    int32_t TerminalInfo::*port = a->CustomPort();
    if ((port != nullptr &&
         CustomPortOfPacket(rules, f, [port](const TerminalInfo& t) { return t.*port; })) ||
        a->Follows(flow)) {
      SetApplication(f, a);
      return;
    }
  }
  if (f.tcp == nullptr) return;  // a later fragment
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  TcpPayload(skb, f, &payload, &len);
  bool syn = (Bytes(f.tcp)[13] & kTcpSyn) != 0;
  bool unnamed = false;
  if (Analyser* a = NameByContent(flow, payload, len, syn, &unnamed)) {
    SetApplication(f, a);
    if (GetUnjudgedPolicy().allow_other_ports) {
      f.analyser = nullptr;
      f.content_passed = true;
    }
  } else {
    f.content_pending = !unnamed;
    f.content_short = !unnamed && ProbeWantsMore(payload, len);
  }
}

// TCP payload within the packet: the IPv4 total length bounds it, and so do
// the bytes actually present (a claimed length beyond them is cut).
void TcpPayload(const ZelPacket* skb, const PacketFacts& f, const unsigned char** payload,
                uint32_t* len) {
  const unsigned char* ip = skb->network;
  uint32_t ihl = (ip[0] & 0x0f) * 4u;
  uint32_t doff = (Bytes(f.tcp)[12] >> 4) * 4u;
  uint32_t total = IpTotalLength(skb);
  if (total > skb->length) total = skb->length;
  *payload = Bytes(f.tcp) + doff;
  *len = total > ihl + doff ? total - ihl - doff : 0;
}

// After a payload changed in place: the TCP checksum over the whole segment
// (the kernel takes a changed packet's checksum as complete). False when the
// packet is not all here.
bool RefreshTcpChecksum(const ZelPacket* skb) {
  uint32_t ihl = (skb->network[0] & 0x0f) * 4u;
  uint32_t total = IpTotalLength(skb);
  if (total > skb->length || total < ihl + sizeof(struct tcphdr)) return false;
  unsigned char* tcp = skb->writable + ihl;
  uint32_t tcp_len = total - ihl;
  tcp[16] = tcp[17] = 0;
  uint64_t sum = 0;
  for (int i = 12; i < 20; i += 2) sum += Be16(skb->network + i);  // addresses
  sum += kProtoTCP + tcp_len;
  for (uint32_t i = 0; i + 1 < tcp_len; i += 2) sum += Be16(tcp + i);
  if (tcp_len & 1) sum += static_cast<uint32_t>(tcp[tcp_len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t check = static_cast<uint16_t>(~sum);
  tcp[16] = static_cast<unsigned char>(check >> 8);
  tcp[17] = static_cast<unsigned char>(check & 0xff);
  return true;
}

Inspection Blocked(int reason);

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint8_t kTcpFin = 0x01, kTcpRst = 0x04, kTcpAck = 0x10;

// The analyser on what the segment adds to its direction's stream.
Inspection InspectNew(const ZelPacket* skb, const RuleStore& rules, const PacketFacts& f,
                      Flow& flow, const unsigned char* payload, uint32_t len) {
  if (skb->writable != nullptr && len > 0)
    flow.writable_payload = skb->writable + (payload - skb->network);
  Inspection r = f.analyser->Inspect(payload, len, flow, rules);
  // A change that cannot be sent on correctly is a drop instead.
  if (r.rewritten) r.rewritten = RefreshTcpChecksum(skb);
  if (r.rewritten) skb->rewritten = true;
  return r;
}

// A retransmission whose bytes differ from those judged is refused, unless
// they differ only where the engine changed them in place: then they are
// changed again as they were sent on.
Inspection ChangedAgain(const ZelPacket* skb, const unsigned char* payload, uint32_t len,
                        uint32_t seq, const StreamCursor& cursor) {
  if (skb->writable != nullptr &&
      cursor.ChangeAgain(seq, skb->writable + (payload - skb->network), len) &&
      RefreshTcpChecksum(skb)) {
    skb->rewritten = true;
    return Inspection{Verdict::Pass, PKT_PASSED};
  }
  return Blocked(PKT_STREAM_CHANGED);
}

// A SYN-ACK may begin the streams anew: before any bytes were judged, or
// when it answers a SYN sent after them (the ports used again for a new
// connection). Any other would let a host that forges the server's address
// wipe what the streams hold mid-transfer.
bool SynAckRestarts(const StreamConnection& c, const PacketFacts& f, uint32_t ack) {
  if (!c.judged_bytes) return true;
  return c.later_syn && c.later_syn_saddr == f.daddr && c.later_syn_sport == f.dport &&
         c.later_syn_seq + 1 == ack;
}

// The connection's entry. The server's SYN-ACK begins both streams anew
// (SynAckRestarts); a client's SYN alone does not, so a SYN sent into a
// running connection cannot wipe what its streams hold. A SYN-ACK that may
// not restart them is refused (`refusal`), unless it repeats the one that
// opened them (`repeat`: passed, the streams untouched).
struct StreamEntry {
  StreamConnection* c = nullptr;
  int32_t refusal = 0;
  bool repeat = false;
};
StreamEntry StreamOf(const PacketFacts& f, uint8_t flags, uint32_t seq, uint32_t len) {
  StreamTable& table = ThreadStreams();
  const int64_t now = GetCurrentSecTime();
  bool full = false;
  if ((flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck)) {
    const uint32_t ack = Be32(Bytes(f.tcp) + 8);
    StreamConnection* c = table.Find(f.saddr, f.daddr, f.sport, f.dport, f.analyser, false, now, &full);
    if (c != nullptr && !SynAckRestarts(*c, f, ack)) {
      if (c->opened && c->opened_seq == seq && c->opened_ack == ack &&
          c->SideOf(f.saddr, f.sport) == 1)
        return {c, 0, true};
      return {c, PKT_STREAM_CHANGED};
    }
    table.Erase(f.saddr, f.daddr, f.sport, f.dport);
    c = table.Find(f.saddr, f.daddr, f.sport, f.dport, f.analyser, true, now, &full);
    if (c == nullptr) return {nullptr, full ? PKT_TABLE_FULL : 0};
    c->first_saddr = f.daddr;  // the client opened it
    c->first_sport = f.dport;
    c->side[0].Open(ack - 1);
    c->side[1].Open(seq);
    c->opened = true;
    c->opened_seq = seq;
    c->opened_ack = ack;
    return {c};
  }
  StreamConnection* c = table.Find(f.saddr, f.daddr, f.sport, f.dport, f.analyser,
                                   (flags & kTcpSyn) != 0 || len > 0, now, &full);
  if (full) return {nullptr, PKT_TABLE_FULL};
  if (c != nullptr && (flags & kTcpSyn)) {
    const int side = c->SideOf(f.saddr, f.sport);
    if (!c->side[side].synced()) c->side[side].Open(seq);
    if (c->judged_bytes) {
      c->later_syn = true;
      c->later_syn_saddr = f.saddr;
      c->later_syn_sport = f.sport;
      c->later_syn_seq = seq;
    }
  }
  return {c};
}

// What the stream's place says of a segment that brings nothing new.
Inspection PlacedVerdict(const ZelPacket* skb, const unsigned char* payload, uint32_t len,
                         uint32_t seq, const StreamCursor& cursor, StreamCursor::Place place) {
  switch (place) {
    case StreamCursor::Place::Refused: return Blocked(cursor.refused_reason());
    case StreamCursor::Place::Gap: return Blocked(PKT_STREAM_GAP);
    case StreamCursor::Place::Changed: return ChangedAgain(skb, payload, len, seq, cursor);
    default: return Inspection{Verdict::Pass, PKT_PASSED};
  }
}

// After the analyser: the cursor learns what was judged, the connection's
// end and its memory. A connection over its limits is refused from here
// on, both ways, and its framing let go: read again from the middle, it
// could be misread.
Inspection Follow(const PacketFacts& f, StreamConnection& c, StreamCursor& cursor,
                  uint8_t flags, uint32_t seq, const unsigned char* bytes, uint32_t n,
                  Inspection r) {
  if (r.verdict == Verdict::Block && r.held) return r;
  if (r.verdict == Verdict::Block && !r.rewritten) {
    cursor.Refuse(seq, n, r.reason);
    return r;
  }
  cursor.Judged(seq, bytes, n, r.rewritten);
  if (r.window) cursor.Window(r.pass_until);
  StreamTable& table = ThreadStreams();
  if (flags & kTcpFin) {
    cursor.Finish(seq + n);
    if (c.side[0].finished() && c.side[1].finished()) {
      table.Erase(f.saddr, f.daddr, f.sport, f.dport);
      return r;
    }
  }
  if (!table.Account(c)) {
    CountStreamLimitRefusal();
    c.state.reset();
    for (StreamCursor& s : c.side) s.Close(PKT_STREAM_LIMIT);
    table.Account(c);
    return Blocked(PKT_STREAM_LIMIT);
  }
  // Only a reset at the next byte ends the connection for its receiver.
  if ((flags & kTcpRst) && seq + n == cursor.next())
    table.Erase(f.saddr, f.daddr, f.sport, f.dport);
  return r;
}

// A file refused on a connection its analyser ends with resets: each end
// gets one at the byte it expects next, once. The refused segment's
// receiver expects its first byte (a bare FIN: the cursor's, since held
// bytes before it never passed); its sender expects what the other
// direction sent on, or at least what it acknowledged.
void ResetRefusedTransfer(const PacketFacts& f, const Flow& flow, StreamConnection& c,
                          uint32_t receiver_next, const Inspection& r) {
  if (c.reset_sent || r.rewritten || r.held || !IsFileRefusal(r.reason) ||
      !f.analyser->ResetsRefused(flow))
    return;
  c.reset_sent = true;
  const StreamCursor& back = c.side[1 - flow.side];
  uint32_t sender_next = Be32(Bytes(f.tcp) + 8);
  if ((Bytes(f.tcp)[13] & kTcpAck) == 0 ||
      (back.synced() && SeqBefore(sender_next, back.next())))
    sender_next = back.next();
  SendConnectionReset(f.saddr, f.daddr, f.sport, f.dport, receiver_next, sender_next);
}

// A flow handed whole to the kernel: what still comes through the queue (a
// segment queued before the kernel took it over, its FIN, its RST) passes
// unread, as the kernel passes the rest; a final verdict cannot change. Its
// end still ends the entry.
Inspection PassReleased(const PacketFacts& f, StreamConnection& c, StreamCursor& cursor,
                        uint8_t flags, uint32_t seq, uint32_t len) {
  if (flags & kTcpFin) cursor.Finish(seq + len);
  if ((flags & kTcpRst) || (c.side[0].finished() && c.side[1].finished()))
    ThreadStreams().Erase(f.saddr, f.daddr, f.sport, f.dport);
  return Inspection{Verdict::Pass, PKT_PASSED};
}

// The named application's analyser on the segment's place in its stream.
Inspection DeepCheck(const ZelPacket* skb, const RuleStore& rules, const PacketFacts& f,
                     uint32_t* judged_end) {
  if (f.analyser == nullptr) return Inspection{};
  const unsigned char* payload = nullptr;
  uint32_t len = 0;
  TcpPayload(skb, f, &payload, &len);
  Flow flow = FlowOf(f);
  const uint8_t flags = Bytes(f.tcp)[13];
  const uint32_t seq = Be32(Bytes(f.tcp) + 4);
  const StreamEntry entry = StreamOf(f, flags, seq, len);
  if (entry.refusal != 0) return Blocked(entry.refusal);
  if (entry.repeat) return Inspection{Verdict::Pass, PKT_PASSED};
  StreamConnection* c = entry.c;
  if (c == nullptr) return InspectNew(skb, rules, f, flow, payload, len);
  const int side = c->SideOf(f.saddr, f.sport);
  StreamCursor& cursor = c->side[side];
  if (cursor.released()) return PassReleased(f, *c, cursor, flags, seq, len);
  flow.conn = c->state.get();
  flow.side = side;
  flow.seq = (flags & kTcpSyn) ? seq + 1 : seq;
  StreamCursor::Placement at{StreamCursor::Place::New};
  if (len > 0) at = cursor.Locate(flow.seq, payload, len);
  if (at.place != StreamCursor::Place::New)
    return PlacedVerdict(skb, payload, len, flow.seq, cursor, at.place);
  flow.seq += at.skip;
  flow.unseen = at.unseen;
  const uint32_t n = len - at.skip;
  if (n > 0) c->judged_bytes = true;
  Inspection r = InspectNew(skb, rules, f, flow, payload + at.skip, n);
  *judged_end = flow.seq + n;
  if (r.verdict == Verdict::Block)
    ResetRefusedTransfer(f, flow, *c, len == 0 && cursor.synced() ? cursor.next() : flow.seq, r);
  return Follow(f, *c, cursor, flags, flow.seq, payload + at.skip, n, r);
}

// An IP fragment of a TCP segment: its pieces are never judged apart.
bool IsTcpFragment(const ZelPacket* skb) {
  return skb->network[9] == kProtoTCP && (Be16(skb->network + 6) & 0x3fff) != 0;
}

// The binding walk on the compiled tables: the first terminal, in table
// order, that either holds the address bound or has the MAC bound to another
// address decides.
int CompiledBindMatch(const RuleStore& rules, const unsigned char* saddr, const unsigned char* mac) {
  const CompiledRules& c = rules.compiled;
  int own = -1;
  for (int i = c.terminal_ip.First(AddressKey(saddr)); i >= 0; i = c.terminal_ip.Next(i))
    if (rules.g_TerminalInfos[i].ifbind != 0) {
      own = i;
      break;
    }
  int other = -1;
  for (int i = c.bound_mac.First(MacKey(mac)); i >= 0; i = c.bound_mac.Next(i))
    if (std::memcmp(rules.derived.terminal_ip[i].ip, saddr, 4) != 0) {
      other = i;
      break;
    }
  if (own < 0 && other < 0) return 0;
  if (other >= 0 && (own < 0 || other < own)) return 1;
  return TerminalMacIs(rules, own, mac) ? 0 : 1;
}

bool CompiledSegmentBanned(const RuleStore& rules, const unsigned char* saddr,
                           const unsigned char* daddr) {
  int src = rules.compiled.local_segment.First(SegmentKey(saddr));
  int dst = rules.compiled.local_segment.First(SegmentKey(daddr));
  return src >= 0 && dst >= 0 && rules.compiled.banned[src][dst];
}

bool RuleMatchesAddresses(const FirewallRulesInfo& r, const unsigned char* saddr,
                          const unsigned char* daddr) {
  return IfIPInScopes(r.src_ip_start, r.src_ip_end, saddr) &&
         IfIPInScopes(r.dst_ip_start, r.dst_ip_end, daddr);
}

// The common rule walk: a stop rule refuses at once, pass rules pass unless a
// later stop rule matches, and the default action decides when none matched.
template <typename Matches>
int WalkFirewallRules(const RuleStore& rules, Matches matches) {
  bool passed = false;
  for (int i = 0; i < rules.g_nFirewallRulesCnt; ++i) {
    const FirewallRulesInfo& r = rules.g_FirewallRulesInfos[i];
    if (r.rules_forbid != 0 || !matches(r)) continue;
    if (r.control_way != 0) return -1;
    passed = true;
  }
  if (passed) return 0;
  return rules.g_OtherMonitorParam.default_firewallrules_action != 0 ? -1 : 0;
}

// The same answer on the compiled records, walking only those that can hold
// the source address: no text is read per rule.
template <typename Matches>
int WalkCompiledRules(const RuleStore& rules, uint32_t saddr, Matches matches) {
  const CompiledRules& c = rules.compiled;
  bool passed = false;
  auto visit = [&](int i) {  // true: refused
    if (!matches(c.firewall[i], i)) return false;
    if (c.firewall[i].stop) return true;
    passed = true;
    return false;
  };
  for (int k = 0; k < c.wide_source_count; ++k)
    if (visit(c.wide_source[k])) return -1;
  for (int i = c.by_source_segment.First(saddr >> 8); i >= 0; i = c.by_source_segment.Next(i))
    if (visit(i)) return -1;
  if (passed) return 0;
  return rules.g_OtherMonitorParam.default_firewallrules_action != 0 ? -1 : 0;
}

// A rule's time segments against the clock, read at most once per walk.
class WalkClock {
 public:
  bool Holds(const RuleStore& rules, int i) {
    const TimeRanges& times = rules.compiled.firewall_times[i];
    if (times.any) return true;
    if (key_ == kUnread) key_ = CurrentClockKey();
    return key_ >= 0 ? times.Holds(key_) : IfTimeSegMatch(rules.g_FirewallRulesInfos[i].timesegs) != 0;
  }

 private:
  static constexpr int32_t kUnread = -2;
  int32_t key_ = kUnread;
};

// The TCP/UDP walk on numbers: the packet's IP protocol and application
// name index stand for their texts.
int CompiledTcpUdpRules(const RuleStore& rules, uint32_t saddr, uint32_t daddr, int protocol,
                        const char* app_name, uint16_t sport, uint16_t dport) {
  const CompiledRules& c = rules.compiled;
  WalkClock clock;
  int app = -2;  // looked up when first needed
  return WalkCompiledRules(rules, saddr, [&](const FirewallMatch& m, int i) {
    if (!m.src.Holds(saddr) || !m.dst.Holds(daddr)) return false;
    const bool protocol_matches = (m.protocols[protocol >> 6] >> (protocol & 63) & 1) != 0;
    bool matches = protocol_matches && c.src_ports[i].Holds(sport) && c.dst_ports[i].Holds(dport);
    if (!matches && !protocol_matches && app_name[0] != '\0') {
      // The application name path consults the source ports only.
      if (app == -2) app = AppProtocolIndex(app_name);
      bool app_matches;
      if (app >= 0 && app < 64) {
        app_matches = (m.apps >> app & 1) != 0;
      } else {
        const char* rule_proto = rules.g_FirewallRulesInfos[i].protocol_type;
        char copy[kAppProtocolNameMax + 1];
        std::snprintf(copy, sizeof(copy), "%s", app_name);
        app_matches = rule_proto[0] != '\0' && IfProtocolMatch(rule_proto, copy) != 0;
      }
      matches = app_matches && c.src_ports[i].Holds(sport);
    }
    return matches && clock.Holds(rules, i);
  });
}

int CompiledICMPRules(const RuleStore& rules, uint32_t saddr, uint32_t daddr) {
  WalkClock clock;
  return WalkCompiledRules(rules, saddr, [&](const FirewallMatch& m, int i) {
    return m.src.Holds(saddr) && m.dst.Holds(daddr) && m.icmp &&
           clock.Holds(rules, i);
  });
}

// One side of a connection given as text: parsed once, so each terminal
// compares bytes (texts that do not parse cleanly use the primitive).
struct AddressText {
  explicit AddressText(const char* t) : text(t), parsed(ParseRuleAddress(t)) {}
  bool Is(const RuleStore& r, int terminal) const {
    const auto& a = r.derived.terminal_ip[terminal];
    if (parsed.exact && a.exact) return std::memcmp(a.ip, parsed.ip, 4) == 0;
    return IfIPMatch3(r.g_TerminalInfos[terminal].ip, text) != 0;
  }
  const char* text;
  RuleStore::ParsedAddress parsed;
};

template <typename PortOf>
int CheckCustomPort(int protocol, const char* saddr_text, const char* daddr_text, uint16_t sport,
                    uint16_t dport, PortOf port_of) {
  if (protocol != kProtoTCP || saddr_text == nullptr || daddr_text == nullptr) return -1;
  RuleStoreReader rules;
  std::optional<AddressText> src, dst;  // parsed only once a terminal has a custom port
  for (int i = 0; i < rules->g_nTerminalCnt; ++i) {
    int32_t port = port_of(rules->g_TerminalInfos[i]);
    if (port <= 0) continue;
    if (!src) src.emplace(saddr_text), dst.emplace(daddr_text);
    if ((sport == port && src->Is(*rules, i)) || (dport == port && dst->Is(*rules, i))) return 0;
  }
  return -1;
}

bool IfFileTransferApplication(const PacketFacts& f) { return AnalyserNamed(f.app_protocol_name) != nullptr; }

}  // namespace

int analyse_skb(const ZelPacket* skb, const struct iphdr** ip, const struct tcphdr** tcp,
                const struct udphdr** udp, const struct icmphdr** icmp, uint32_t* saddr,
                uint32_t* daddr, uint16_t* sport, uint16_t* dport, char* protocol_name) {
  if (skb == nullptr || skb->network == nullptr || skb->length < sizeof(struct iphdr)) return -1;
  const unsigned char* p = skb->network;
  uint32_t ihl = (p[0] & 0x0f) * 4u;
  // Not IPv4, or shorter than the headers it claims: treated as having no
  // usable network header, i.e. dropped unlogged.
  if ((p[0] >> 4) != 4 || ihl < sizeof(struct iphdr) || ihl > skb->length) return -1;
  if (IpTotalLength(skb) < ihl) return -1;
  int protocol = p[9];
  *ip = reinterpret_cast<const struct iphdr*>(p);
  GetProtocolNameByType(protocol, protocol_name);
  std::memcpy(saddr, p + 12, 4);
  std::memcpy(daddr, p + 16, 4);
  *tcp = nullptr;
  *udp = nullptr;
  *icmp = nullptr;
  *sport = *dport = 0;
  // A later fragment carries no transport header: judged by addresses only.
  if ((Be16(p + 6) & 0x1fff) != 0) return 0;
  const unsigned char* t = p + ihl;
  uint32_t room = skb->length - ihl;
  switch (protocol) {
    case kProtoTCP: {
      if (room < sizeof(struct tcphdr)) return -1;
      uint32_t doff = (t[12] >> 4) * 4u;
      if (doff < sizeof(struct tcphdr) || doff > room) return -1;
      *tcp = reinterpret_cast<const struct tcphdr*>(t);
      *sport = Be16(t);
      *dport = Be16(t + 2);
      break;
    }
    case kProtoUDP:
      if (room < sizeof(struct udphdr)) return -1;
      *udp = reinterpret_cast<const struct udphdr*>(t);
      *sport = Be16(t);
      *dport = Be16(t + 2);
      break;
    case kProtoICMP:
      if (room < sizeof(struct icmphdr)) return -1;
      *icmp = reinterpret_cast<const struct icmphdr*>(t);
      break;
    default:
      break;
  }
  return 0;
}

namespace {

// Forwarded IPv6 is not inspected: refused, or passed where allowed, and
// logged either way with its addresses (cut to the log's 15 characters) and,
// when TCP or UDP follow the fixed header, its ports.
int JudgeIPv6(const ZelPacket* skb) {
  const unsigned char* p = skb->network;
  char src[INET6_ADDRSTRLEN] = {}, dst[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, p + 8, src, sizeof src);
  inet_ntop(AF_INET6, p + 24, dst, sizeof dst);
  src[15] = dst[15] = '\0';
  uint16_t sport = 0, dport = 0;
  if ((p[6] == kProtoTCP || p[6] == kProtoUDP) && skb->length >= kIPv6HeaderSize + 4) {
    sport = Be16(p + kIPv6HeaderSize);
    dport = Be16(p + kIPv6HeaderSize + 2);
  }
  bool allow = GetUnjudgedPolicy().allow_ipv6;
  WriteDataPacketLog(src, dst, "IPV6", sport, dport, skb->buffer_size, allow ? 0 : 1,
                     PKT_IPV6_FORWARD);
  return allow ? kVerdictAccept : kVerdictDrop;
}

bool IsIPv6(const ZelPacket* skb) {
  return skb != nullptr && skb->network != nullptr && skb->length >= kIPv6HeaderSize &&
         (skb->network[0] >> 4) == 6;
}

// The pipeline's steps answer alike: Block with the reason to log, Pass, or
// NoDecision to go on to the next step. The named checks below keep their own
// result conventions for their callers; these wrap them.
Inspection Blocked(int reason) { return Inspection{Verdict::Block, reason}; }

// The compiled checks on the pipeline's own snapshot; the named checks take
// a read section of their own.
Inspection SegmentStep(const RuleStore& rules, const PacketFacts& f) {
  if (rules.compiled.locals_exact && CompiledRulesOn())
    return CompiledSegmentBanned(rules, Bytes(&f.saddr), Bytes(&f.daddr)) ? Blocked(PKT_SEGMENT_BAN)
                                                                          : Inspection{};
  return CheckNetSegForbid(Bytes(&f.saddr), Bytes(&f.daddr)) == 0 ? Blocked(PKT_SEGMENT_BAN)
                                                                  : Inspection{};
}

Inspection BindingStep(const RuleStore& rules, const PacketFacts& f, const ZelPacket* skb) {
  if (rules.compiled.terminals_exact && CompiledRulesOn())
    return CompiledBindMatch(rules, Bytes(&f.saddr), skb->src_mac) != 0 ? Blocked(PKT_IPMAC_BIND)
                                                                        : Inspection{};
  return CheckIpMacBindMatch(Bytes(&f.saddr), skb->src_mac) != 0 ? Blocked(PKT_IPMAC_BIND)
                                                                 : Inspection{};
}

// As CheckFirewallRules on the compiled records.
int CompiledFirewallRules(const RuleStore& rules, const PacketFacts& f) {
  const int protocol = Bytes(f.ip)[9];
  const uint32_t src = AddressKey(Bytes(&f.saddr)), dst = AddressKey(Bytes(&f.daddr));
  switch (protocol) {
    case kProtoTCP:
      if (f.tcp == nullptr || (Bytes(f.tcp)[13] & kTcpSynAck) != kTcpSyn) return 0;
      return CompiledTcpUdpRules(rules, src, dst, protocol, f.app_protocol_name, f.sport, f.dport);
    case kProtoUDP:
      return CompiledTcpUdpRules(rules, src, dst, protocol, f.app_protocol_name, f.sport, f.dport);
    case kProtoICMP:
      if (f.icmp == nullptr || Bytes(f.icmp)[0] != kIcmpEcho) return 0;
      return CompiledICMPRules(rules, src, dst);
    default:
      return CompiledTcpUdpRules(rules, src, dst, protocol, f.app_protocol_name, 0, 0);
  }
}

Inspection FirewallStep(const RuleStore& rules, const PacketFacts& f) {
  if (CompiledRulesOn())
    return CompiledFirewallRules(rules, f) != 0 ? Blocked(PKT_FIREWALL) : Inspection{};
  return CheckFirewallRules(f.ip, f.tcp, f.udp, f.icmp, Bytes(&f.saddr), Bytes(&f.daddr), f.sport,
                            f.dport, f.protocol_name, f.app_protocol_name) != 0
             ? Blocked(PKT_FIREWALL)
             : Inspection{};
}

// Logs a decided step and gives the netfilter verdict.
int Decide(const RuleStore& rules, const PacketFacts& f, const ZelPacket* skb,
           const Inspection& r) {
  bool block = r.verdict == Verdict::Block;
  Log(rules, f, skb, block ? 1 : 0, r.reason);
  if (block && r.held) skb->held = true;
  // Refused by a rewrite: what the packet asked for is gone, the packet goes on.
  return block && !r.rewritten ? kVerdictDrop : kVerdictAccept;
}

bool Decided(const Inspection& r) { return r.verdict != Verdict::NoDecision; }

}  // namespace

int RulesMatch(const ZelPacket* skb, int) {
  // Before the pause: only the setting opens IPv6, which no rule table judges.
  if (IsIPv6(skb)) return JudgeIPv6(skb);
  RuleStoreReader rules;
  const bool awaiting = rules->g_bAwaitingConfig != 0;
  if (rules->g_bPauseMonitor != 0 && !awaiting) return kVerdictAccept;

  PacketFacts f;
  if (analyse_skb(skb, &f.ip, &f.tcp, &f.udp, &f.icmp, &f.saddr, &f.daddr, &f.sport, &f.dport,
                  f.protocol_name) != 0) {
    g_MalformedPackets.fetch_add(1, std::memory_order_relaxed);
    return kVerdictDrop;
  }
  const int protocol = skb->network[9];
  // Before the first whole configuration no file transfer passes, paused or not.
  if (awaiting) {
    NameApplication(*rules, protocol, skb, f);
    if (f.tcp != nullptr && IfFileTransferApplication(f)) {
      char src[16], dst[16];
      FormatDottedAddress(f.saddr, src);
      FormatDottedAddress(f.daddr, dst);
      WriteNotConfiguredLog(src, dst, f.protocol_name, f.sport, f.dport, skb->buffer_size);
      return kVerdictDrop;
    }
    if (rules->g_bPauseMonitor != 0) return kVerdictAccept;
  }

  if (Inspection r = SegmentStep(*rules, f); Decided(r)) return Decide(*rules, f, skb, r);
  if (IsOwnAddress(*rules, f)) return kVerdictAccept;  // the gateway's own traffic, unlogged
  if (Inspection r = BindingStep(*rules, f, skb); Decided(r)) return Decide(*rules, f, skb, r);
  if (IsTcpFragment(skb)) return Decide(*rules, f, skb, Blocked(PKT_FRAGMENT));
  NameApplication(*rules, protocol, skb, f);
  if (f.content_short) return Decide(*rules, f, skb, Blocked(PKT_STREAM_GAP));
  if (Inspection r = FirewallStep(*rules, f); Decided(r)) return Decide(*rules, f, skb, r);
  if (f.tcp != nullptr) {
    uint32_t judged_end = 0;
    Inspection r = DeepCheck(skb, *rules, f, &judged_end);
    if (Decided(r)) {
      if (r.verdict == Verdict::Pass) MarkSettledFlow(*rules, f, skb, &r, judged_end);
      return Decide(*rules, f, skb, r);
    }
    MarkSettledFlow(*rules, f, skb, &r, judged_end);
  } else {
    MarkSettledFlow(*rules, f, skb);
  }
  return Decide(*rules, f, skb,
                Inspection{Verdict::Pass, f.content_passed ? PKT_CONTENT_NAMED : PKT_PASSED});
}

uint64_t MalformedPacketCount() { return g_MalformedPackets.load(std::memory_order_relaxed); }

int CheckIfCustomFtpProtocol(int protocol, const char* saddr_text, const char* daddr_text,
                             uint16_t sport, uint16_t dport) {
  return CheckCustomPort(protocol, saddr_text, daddr_text, sport, dport,
                         [](const TerminalInfo& t) { return t.ftp_port; });
}

int CheckIfCustomSFTProtocol(int protocol, const char* saddr_text, const char* daddr_text,
                             uint16_t sport, uint16_t dport) {
  return CheckCustomPort(protocol, saddr_text, daddr_text, sport, dport,
                         [](const TerminalInfo& t) { return t.sft_port; });
}

int CheckNetSegForbid(const unsigned char* saddr, const unsigned char* daddr) {
  if (saddr == nullptr || daddr == nullptr) return 1;
  RuleStoreReader rules;
  if (rules->compiled.locals_exact && CompiledRulesOn())
    return CompiledSegmentBanned(*rules, saddr, daddr) ? 0 : 1;
  int src = -1, dst = -1;
  for (int i = 0; i < rules->g_nLocalNetCnt && (src < 0 || dst < 0); ++i) {
    if (src < 0 && LocalSegmentHolds(*rules, i, saddr)) src = i;
    if (dst < 0 && LocalSegmentHolds(*rules, i, daddr)) dst = i;
  }
  if (src < 0 || dst < 0) return 1;
  for (int i = 0; i < rules->g_nNetSegForbidInfoCnt; ++i) {
    const NetSegForbidInfo& ban = rules->g_NetSegForbidInfos[i];
    int a = ban.netseg1 - 1, b = ban.netseg2 - 1;
    bool banned = a == b ? (src == a || dst == a)
                         : ((src == a && dst == b) || (src == b && dst == a));
    if (banned) return 0;
  }
  return 1;
}

int CheckIpMacBindMatch(const unsigned char* saddr, const unsigned char* mac) {
  if (saddr == nullptr) return 1;
  static const unsigned char kNoMac[6] = {};
  if (mac == nullptr) mac = kNoMac;
  RuleStoreReader rules;
  if (rules->compiled.terminals_exact && CompiledRulesOn()) return CompiledBindMatch(*rules, saddr, mac);
  for (int i = 0; i < rules->g_nTerminalCnt; ++i) {
    const bool bound = rules->g_TerminalInfos[i].ifbind != 0;
    if (TerminalIpIs(*rules, i, saddr)) {
      if (bound) return TerminalMacIs(*rules, i, mac) ? 0 : 1;
      continue;
    }
    // The bound MAC in use with another address.
    if (bound && TerminalMacIs(*rules, i, mac)) return 1;
  }
  return 0;
}

int CheckFirewallRules(const struct iphdr* ip, const struct tcphdr* tcp, const struct udphdr*,
                       const struct icmphdr* icmp, const unsigned char* saddr,
                       const unsigned char* daddr, uint16_t sport, uint16_t dport,
                       const char* protocol_name, const char* app_protocol_name) {
  if (ip == nullptr) return -1;
  switch (Bytes(ip)[9]) {
    case kProtoTCP:
      // Only the opening segment is judged; later ones (and headerless later
      // fragments) belong to a connection already judged.
      if (tcp == nullptr || (Bytes(tcp)[13] & kTcpSynAck) != kTcpSyn) return 0;
      return CheckTCPUDPRules(saddr, daddr, protocol_name, app_protocol_name, sport, dport);
    case kProtoUDP:
      return CheckTCPUDPRules(saddr, daddr, protocol_name, app_protocol_name, sport, dport);
    case kProtoICMP:
      if (icmp == nullptr || Bytes(icmp)[0] != kIcmpEcho) return 0;
      return CheckICMPRules(saddr, daddr, icmp);
    default:
      return CheckTCPUDPRules(saddr, daddr, protocol_name, app_protocol_name, 0, 0);
  }
}

int CheckTCPUDPRules(const unsigned char* saddr, const unsigned char* daddr,
                     const char* protocol_name, const char* app_protocol_name, uint16_t sport,
                     uint16_t dport) {
  if (saddr == nullptr || daddr == nullptr || protocol_name == nullptr ||
      app_protocol_name == nullptr)
    return -1;
  RuleStoreReader rules;
  // Working copies: the protocol test folds the packet's name in place.
  char proto[kProtocolNameMax + 1];
  char app[kAppProtocolNameMax + 1];
  std::snprintf(proto, sizeof(proto), "%s", protocol_name);
  std::snprintf(app, sizeof(app), "%s", app_protocol_name);
  const bool compiled = CompiledRulesOn();
  // The port lists compiled once per snapshot; the clock read once per walk.
  auto src_port_ok = [&](const FirewallRulesInfo& r) {
    return compiled ? rules->compiled.src_ports[&r - rules->g_FirewallRulesInfos].Holds(sport)
                    : IfPortMatch(r.srcports, r.srcports_cnt, sport) != 0;
  };
  auto dst_port_ok = [&](const FirewallRulesInfo& r) {
    return compiled ? rules->compiled.dst_ports[&r - rules->g_FirewallRulesInfos].Holds(dport)
                    : IfPortMatch(r.destports, r.destports_cnt, dport) != 0;
  };
  char clock[10] = {};
  auto time_ok = [&](const FirewallRulesInfo& r) {
    if (!compiled) return IfTimeSegMatch(r.timesegs) != 0;
    if (r.timesegs[0] == '\0') return true;
    if (clock[0] == '\0') FormatClockTime(clock);
    return IfTimeSegMatchAt(r.timesegs, clock) != 0;
  };
  return WalkFirewallRules(*rules, [&](const FirewallRulesInfo& r) {
    if (!RuleMatchesAddresses(r, saddr, daddr)) return false;
    const bool protocol_matches = IfProtocolMatch(r.protocol_type, proto) != 0;
    bool matches = protocol_matches && src_port_ok(r) && dst_port_ok(r);
    if (!matches && !protocol_matches) {
      // The application name path consults the source ports only.
      matches = app[0] != '\0' && r.protocol_type[0] != '\0' && IfProtocolMatch(r.protocol_type, app) &&
                src_port_ok(r);
    }
    return matches && time_ok(r);
  });
}

int CheckICMPRules(const unsigned char* saddr, const unsigned char* daddr,
                   const struct icmphdr* icmp) {
  if (saddr == nullptr || daddr == nullptr || icmp == nullptr) return -1;
  if (Bytes(icmp)[0] != kIcmpEcho) return 0;
  RuleStoreReader rules;
  return WalkFirewallRules(*rules, [&](const FirewallRulesInfo& r) {
    char proto[] = "ICMP";
    return RuleMatchesAddresses(r, saddr, daddr) && IfProtocolMatch(r.protocol_type, proto) &&
           IfTimeSegMatch(r.timesegs) != 0;
  });
}
