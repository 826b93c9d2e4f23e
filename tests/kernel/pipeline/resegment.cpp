/*
 * Reads a capture, splits its whole IPv4 TCP segments into link, IP, TCP and payload parts, and
 * writes a new capture with the payloads cut at other places. Rewrite walks the packets in capture
 * order: a segment with payload goes through Join, if asked, and then EmitPieces, which has Build
 * make each frame; other packets are copied unchanged. One generator serves both joining and
 * cutting, so the same seed and capture give the same result. Each packet added to the output
 * capture gets its span at the same index.
 */
#include "resegment.h"

#include <arpa/inet.h>

#include <map>
#include <random>
#include <stdexcept>

#include "pcap_file.h"

namespace resegment {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04;

// One captured frame; an unfragmented IPv4 TCP segment also in its parts.
struct Packet {
  // The parts below stay empty, and the numbers 0, unless Parse sets tcp; raw is filled for every
  // packet.
  int64_t seconds = 0;
  std::string raw;
  bool tcp = false;
  std::string link, ip, header, payload;
  std::string stream, reverse;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
};

uint32_t Be32(const std::string& s, size_t off) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[off])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 2])) << 8 |
         static_cast<uint8_t>(s[off + 3]);
}
// Bits of v above `width` bytes are dropped: width 2 writes 0x12345 as 23 45. Lengths must
// therefore fit 16 bits before they get here.
void PutBe(std::string& s, size_t off, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s[off + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
}

// `sum` carries on from an earlier block, so a block of odd size may only come last: its final
// byte is padded with a zero low byte.
uint32_t Sum(const std::string& data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 8 | static_cast<uint8_t>(data[i + 1]);
  if (data.size() % 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(data.back())) << 8;
  return sum;
}
// Adds the carries back in, then complements: 0x1fffe becomes 0xffff, and the result is 0.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string Endpoint(const std::string& ip, size_t addr_off, const std::string& tcp, size_t port_off) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, ip.data() + addr_off, text, sizeof text);
  const unsigned port = static_cast<uint8_t>(tcp[port_off]) << 8 | static_cast<uint8_t>(tcp[port_off + 1]);
  return std::string(text) + ":" + std::to_string(port);
}

// Splits a frame into its parts when it is a whole IPv4 TCP segment (an IP
// fragment or a frame cut by the capture stays as it is).
void Parse(uint32_t link_type, Packet& p) {
  const auto* frame = reinterpret_cast<const unsigned char*>(p.raw.data());
  unsigned char mac[6];
  const int off = LocateNetworkHeader(link_type, frame, p.raw.size(), mac);
  if (off < 0 || (frame[off] >> 4) != 4) return;
  const unsigned char* ip = frame + off;
  const size_t caplen = p.raw.size() - static_cast<size_t>(off);
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  const size_t total = static_cast<size_t>(ip[2] << 8 | ip[3]);
  // The mask drops the reserved and don't-fragment bits, leaving more-fragments and the 13-bit
  // offset.
  const bool fragment = ((ip[6] & 0x3F) | ip[7]) != 0;
  if (ip[9] != 6 || fragment || ihl < 20 || total > caplen || total < ihl + 20) return;
  const size_t doff = (ip[ihl + 12] >> 4) * 4u;
  if (doff < 20 || total < ihl + doff) return;
  p.tcp = true;
  p.link = p.raw.substr(0, static_cast<size_t>(off));
  p.ip = p.raw.substr(static_cast<size_t>(off), ihl);
  p.header = p.raw.substr(static_cast<size_t>(off) + ihl, doff);
  // Sized by the IP total length, not the captured length, so link padding after the datagram
  // doesn't become payload.
  p.payload = p.raw.substr(static_cast<size_t>(off) + ihl + doff, total - ihl - doff);
  const std::string src = Endpoint(p.ip, 12, p.header, 0), dst = Endpoint(p.ip, 16, p.header, 2);
  p.stream = src + ">" + dst;
  p.reverse = dst + ">" + src;
  p.seq = Be32(p.header, 4);
  p.ack = Be32(p.header, 8);
  p.flags = static_cast<uint8_t>(p.header[13]);
}

struct Input {
  uint32_t link_type = 0;
  std::vector<Packet> packets;
};

Input Read(const std::string& path) {
  PcapReader reader;
  std::string error;
  if (!reader.Open(path, &error)) throw std::runtime_error(path + ": " + error);
  Input in;
  in.link_type = reader.LinkType();
  PcapRecord rec;
  while (reader.Next(&rec)) {
    Packet p;
    p.seconds = rec.seconds;
    p.raw.assign(reinterpret_cast<const char*>(rec.data.data()), rec.data.size());
    Parse(in.link_type, p);
    in.packets.push_back(std::move(p));
  }
  // Next also ends the loop on a bad record, so without this check a truncated capture could pass
  // for a whole one.
  if (reader.Damaged()) throw std::runtime_error(path + ": damaged record");
  return in;
}

// The segment `p` would be with other sequence numbers, flags and payload.
std::string Build(const Packet& p, uint32_t seq, uint32_t ack, uint8_t flags,
                  const std::string& payload) {
  std::string ip = p.ip, tcp = p.header;
  // The length goes in before the IP checksum that covers it, and each checksum field is zeroed
  // before its own sum is taken.
  PutBe(ip, 2, static_cast<uint32_t>(ip.size() + tcp.size() + payload.size()), 2);
  PutBe(ip, 10, 0, 2);
  PutBe(ip, 10, Fold(Sum(ip)), 2);
  PutBe(tcp, 4, seq, 4);
  PutBe(tcp, 8, ack, 4);
  tcp[13] = static_cast<char>(flags);
  PutBe(tcp, 16, 0, 2);
  // Addresses, a zero byte, protocol 6, and two filler bytes that the TCP length overwrites on the
  // next line.
  std::string pseudo = ip.substr(12, 8) + std::string("\0\x06", 2) + "  ";
  PutBe(pseudo, 10, static_cast<uint32_t>(tcp.size() + payload.size()), 2);
  PutBe(tcp, 16, Fold(Sum(payload, Sum(tcp, Sum(pseudo)))), 2);
  return p.link + ip + tcp + payload;
}

// Offsets in each direction's stream from its first byte (after the SYN).
class Offsets {
 public:
  int64_t Of(const Packet& p) {
    // The first packet seen of a stream sets its base, so calls must follow capture order. A SYN
    // takes one sequence number: with SYN 1000 the base is 1001, and data at 1001 has offset 0.
    auto [it, fresh] = base_.try_emplace(p.stream, p.seq + ((p.flags & kSyn) ? 1u : 0u));
    // The signed 32-bit difference survives wraparound: base 0xfffffff0 and sequence 0x10 give 32.
    // A segment from before the base gets a negative offset.
    return static_cast<int32_t>(p.seq + ((p.flags & kSyn) ? 1u : 0u) - it->second);
  }

 private:
  std::map<std::string, uint32_t> base_;
};

// A segment and the ones joined to it.
struct Joined {
  std::string payload;
  uint32_t ack;
  uint8_t flags;
};

// The packet between two segments of a direction that may be stepped over:
// a bare acknowledgement of the other direction moves no byte of either.
bool BareAckBack(const Packet& q, const Packet& p) {
  return q.tcp && q.stream == p.reverse && q.payload.empty() && !(q.flags & (kSyn | kFin | kRst));
}

// Joins to packets[i] the later segments of its direction that continue it
// (each with chance 3/4), marking them taken.
Joined Join(const std::vector<Packet>& packets, size_t i, std::vector<bool>& taken,
            std::mt19937& rng) {
  const Packet& p = packets[i];
  Joined j{p.payload, p.ack, p.flags};
  // The IP total length has 16 bits: with two 20-byte headers, at most 65495 payload bytes can be
  // joined.
  const size_t room = 65535 - p.ip.size() - p.header.size();
  for (size_t k = i + 1; k < packets.size(); ++k) {
    const Packet& q = packets[k];
    // Stepped over but not marked taken, so Rewrite still writes it, now after the joined data.
    if (BareAckBack(q, p)) continue;
    // With p at 1000 and 100 bytes joined, only sequence 1100 continues. A retransmission or a gap
    // ends the joining, as does a FIN or RST already taken in.
    const bool continues = q.tcp && q.stream == p.stream && !(q.flags & kSyn) &&
                           !(j.flags & (kFin | kRst)) && !q.payload.empty() &&
                           q.seq == p.seq + static_cast<uint32_t>(j.payload.size()) &&
                           j.payload.size() + q.payload.size() <= room;
    if (!continues || rng() % 4 == 0) break;
    j.payload += q.payload;
    j.ack = q.ack;
    j.flags = static_cast<uint8_t>((j.flags & ~(kFin | kRst)) | q.flags);
    taken[k] = true;
  }
  return j;
}

// The joined payload in pieces of 1..max bytes; FIN and RST on the last only.
void EmitPieces(const Packet& p, const Joined& j, size_t record, int64_t begin, uint32_t max,
                std::mt19937& rng, Rewritten& out) {
  // With max 4, ten bytes may go out as 3, 4 and 3. An empty payload would emit nothing, so
  // Rewrite copies such packets itself.
  for (size_t off = 0; off < j.payload.size();) {
    const size_t n = std::min<size_t>(1 + rng() % max, j.payload.size() - off);
    const bool last = off + n == j.payload.size();
    const uint8_t flags = last ? j.flags : static_cast<uint8_t>(j.flags & ~(kFin | kRst));
    out.capture.AddRaw(p.seconds, Build(p, p.seq + static_cast<uint32_t>(off), j.ack, flags,
                                        j.payload.substr(off, n)));
    // `record` is the first joined segment's index, even for pieces whose bytes came from later
    // ones.
    out.spans.push_back({record, p.stream, begin + static_cast<int64_t>(off),
                         begin + static_cast<int64_t>(off + n)});
    off += n;
  }
}

Rewritten Rewrite(const std::string& path, const Cutting* cutting) {
  Input in = Read(path);
  Rewritten out{zeltest::Capture(in.link_type), {}};
  std::mt19937 rng(cutting ? cutting->seed : 0);
  std::vector<bool> taken(in.packets.size(), false);
  Offsets offsets;
  for (size_t i = 0; i < in.packets.size(); ++i) {
    // Its bytes already went out with an earlier segment; writing it again would duplicate them.
    if (taken[i]) continue;
    const Packet& p = in.packets[i];
    const int64_t begin = p.tcp ? offsets.Of(p) : 0;
    // A null `cutting` copies everything, which is how Original gets spans for an unchanged
    // capture. A SYN is never cut, even with payload.
    if (!cutting || !p.tcp || p.payload.empty() || (p.flags & kSyn)) {
      out.capture.AddRaw(p.seconds, p.raw);
      out.spans.push_back({i, p.stream, begin, begin + static_cast<int64_t>(p.payload.size())});
      continue;
    }
    Joined j = cutting->coalesce ? Join(in.packets, i, taken, rng) : Joined{p.payload, p.ack, p.flags};
    EmitPieces(p, j, i, begin, cutting->max_piece, rng, out);
  }
  return out;
}

}  // namespace

Rewritten Original(const std::string& pcap_path) { return Rewrite(pcap_path, nullptr); }

Rewritten Cut(const std::string& pcap_path, const Cutting& cutting) {
  // EmitPieces takes a remainder by max_piece, so zero has to be refused before any cutting.
  if (cutting.max_piece == 0) throw std::invalid_argument("max_piece 0");
  return Rewrite(pcap_path, &cutting);
}

}  // namespace resegment
