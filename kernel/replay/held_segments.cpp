#include "held_segments.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04;
// What a sender assumes when the receiver announced no MSS.
constexpr uint32_t kDefaultMss = 536;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A made-up packet carries sound checksums, as the sender's would.
void FillChecksums(std::vector<unsigned char>& p) {
  const uint32_t ihl = (p[0] & 0x0fu) * 4;
  Put16(&p[10], 0);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < ihl; i += 2) sum += Be16(&p[i]);
  Put16(&p[10], Fold(sum));
  const uint32_t tcp_len = static_cast<uint32_t>(p.size()) - ihl;
  unsigned char* tcp = &p[ihl];
  Put16(tcp + 16, 0);
  sum = 6 + tcp_len;
  for (int i = 12; i < 20; i += 2) sum += Be16(&p[static_cast<size_t>(i)]);
  for (uint32_t i = 0; i + 1 < tcp_len; i += 2) sum += Be16(tcp + i);
  if (tcp_len & 1) sum += static_cast<uint32_t>(tcp[tcp_len - 1]) << 8;
  Put16(tcp + 16, Fold(sum));
}

// The MSS option of a SYN; 0 when it has none.
uint32_t SynMss(const unsigned char* ip, const TcpSegmentView& s) {
  const uint32_t ihl = (ip[0] & 0x0fu) * 4;
  const unsigned char* o = ip + ihl + 20;
  const unsigned char* end = ip + s.header_len;
  while (o < end) {
    if (o[0] == 0) break;
    if (o[0] == 1) {
      ++o;
      continue;
    }
    if (end - o < 2 || o[1] < 2 || o[1] > end - o) break;
    if (o[0] == 2 && o[1] == 4) return Be16(o + 2);
    o += o[1];
  }
  return 0;
}

}  // namespace

bool ViewTcpSegment(const unsigned char* ip, uint32_t len, TcpSegmentView* out) {
  if (ip == nullptr || len < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return false;
  const uint32_t ihl = (ip[0] & 0x0fu) * 4;
  const uint32_t total = Be16(ip + 2);
  if (ihl < 20 || total > len || total < ihl + 20) return false;
  if ((Be16(ip + 6) & 0x3fff) != 0) return false;  // a fragment
  const unsigned char* tcp = ip + ihl;
  const uint32_t doff = (tcp[12] >> 4) * 4u;
  if (doff < 20 || ihl + doff > total) return false;
  out->saddr = Be32(ip + 12);
  out->daddr = Be32(ip + 16);
  out->sport = Be16(tcp);
  out->dport = Be16(tcp + 2);
  out->seq = Be32(tcp + 4);
  out->flags = tcp[13];
  out->header_len = ihl + doff;
  out->payload_len = total - ihl - doff;
  return true;
}

void HeldSegments::SeeSyn(const unsigned char* ip, uint32_t len) {
  TcpSegmentView s;
  if (!ViewTcpSegment(ip, len, &s)) return;
  // The MSS a SYN announces bounds what the other end sends to it.
  if (uint32_t mss = SynMss(ip, s); mss != 0) mss_[Key{s.daddr, s.saddr, s.dport, s.sport}] = mss;
}

void HeldSegments::Keep(const unsigned char* ip, uint32_t len,
                        std::vector<unsigned long long> records, int resends) {
  TcpSegmentView s;
  if (!ViewTcpSegment(ip, len, &s)) return;
  const Key key{s.saddr, s.daddr, s.sport, s.dport};
  ResentPacket p;
  p.network.assign(ip, ip + s.header_len + s.payload_len);
  p.records = std::move(records);
  p.resends = resends;
  kept_[key] = std::move(p);
  order_[key] = ++kept_count_;
}

uint32_t HeldSegments::Limit(const Key& key, uint32_t held, uint32_t next) const {
  auto it = mss_.find(key);
  const uint32_t mss = it != mss_.end() ? it->second : kDefaultMss;
  // A capture taken with offloads shows segments beyond the MSS: one as
  // large as the sender sent is one it sends.
  return std::max({mss, held, next});
}

HeldSegments::Plan HeldSegments::Before(const unsigned char* ip, uint32_t len) {
  Plan plan;
  TcpSegmentView s;
  if (kept_.empty() || !ViewTcpSegment(ip, len, &s)) return plan;
  const Key key{s.saddr, s.daddr, s.sport, s.dport};
  auto it = kept_.find(key);
  if (it == kept_.end()) return plan;
  // A bare ACK sends nothing the held bytes could go with.
  if (s.payload_len == 0 && (s.flags & (kFin | kRst | kSyn)) == 0) return plan;
  ResentPacket held = std::move(it->second);
  kept_.erase(it);
  order_.erase(key);
  // A reset gives the unsent bytes up.
  if (s.flags & (kRst | kSyn)) return plan;
  TcpSegmentView h;
  ViewTcpSegment(held.network.data(), static_cast<uint32_t>(held.network.size()), &h);
  // The capture holds the sender's own retransmission: it goes as it is.
  if (s.seq == h.seq && s.payload_len >= h.payload_len) return plan;
  const bool next = s.seq == h.seq + h.payload_len;
  if (s.payload_len > 0 && next && h.payload_len + s.payload_len <= Limit(key, h.payload_len, s.payload_len)) {
    // One packet: the next segment's headers (its flags, its ack) from the
    // held bytes' sequence number on, the held bytes before its own.
    ResentPacket joined;
    joined.records = std::move(held.records);
    joined.network.assign(ip, ip + s.header_len);
    joined.network.insert(joined.network.end(), held.network.begin() + h.header_len,
                          held.network.end());
    joined.network.insert(joined.network.end(), ip + s.header_len,
                          ip + s.header_len + s.payload_len);
    const uint32_t ihl = (ip[0] & 0x0fu) * 4;
    Put16(&joined.network[2], static_cast<uint32_t>(joined.network.size()));
    Put32(&joined.network[ihl + 4], h.seq);
    FillChecksums(joined.network);
    plan.joined = std::move(joined);
    return plan;
  }
  plan.alone = std::move(held);
  return plan;
}

std::vector<ResentPacket> HeldSegments::Remaining() {
  std::vector<std::pair<unsigned long long, Key>> keys;
  for (const auto& [key, when] : order_) keys.emplace_back(when, key);
  std::sort(keys.begin(), keys.end());
  std::vector<ResentPacket> out;
  for (const auto& k : keys) out.push_back(std::move(kept_[k.second]));
  kept_.clear();
  order_.clear();
  return out;
}
