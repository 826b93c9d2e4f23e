// The sender's side of a replay: a capture holds no retransmissions, so a
// segment the pipeline held back (dropped for the sender to send again with
// what follows) is kept here and sent again as a sender's TCP would, joined
// with its direction's next segment when both fit one segment (as a
// retransmission collapses small segments), alone otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

// A packet made up by the replay: its IPv4 bytes and the capture records
// whose held bytes it carries (in order).
struct ResentPacket {
  std::vector<unsigned char> network;
  std::vector<unsigned long long> records;
  int resends = 0;  // times these bytes were sent alone again
};

class HeldSegments {
 public:
  // Times a held segment is sent alone again before the replay gives it up.
  static constexpr int kMaxResends = 3;

  // Learns the MSS each end announces in its SYN (the rest costs a glance
  // at the flags).
  void See(const unsigned char* ip, uint32_t len) {
    if (len < 40 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
    const uint32_t tcp = (ip[0] & 0x0fu) * 4;
    if (len >= tcp + 14 && (ip[tcp + 13] & 0x02) != 0) SeeSyn(ip, len);
  }
  // Whether a held segment waits for its sender.
  bool Holding() const { return !kept_.empty(); }
  // Keeps a held IPv4 TCP segment (`records`: whose bytes it carries).
  void Keep(const unsigned char* ip, uint32_t len, std::vector<unsigned long long> records,
            int resends);

  // What the sender sends for a capture packet: the held bytes of its
  // direction first alone (`alone`), or the packet joined after them
  // (`joined`, which replaces it). Neither: the packet as it is.
  struct Plan {
    std::optional<ResentPacket> alone;
    std::optional<ResentPacket> joined;
  };
  Plan Before(const unsigned char* ip, uint32_t len);
  // The held segments still kept (the capture ended), in the order kept.
  std::vector<ResentPacket> Remaining();

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint16_t, uint16_t>;  // saddr, daddr, sport, dport
  void SeeSyn(const unsigned char* ip, uint32_t len);
  // The most one segment of held bytes and the next may carry.
  uint32_t Limit(const Key& key, uint32_t held, uint32_t next) const;

  std::map<Key, uint32_t> mss_;  // announced by each direction's receiver in its SYN
  std::map<Key, ResentPacket> kept_;
  std::map<Key, unsigned long long> order_;  // when kept, for Remaining()
  unsigned long long kept_count_ = 0;
};

// The TCP facts of an IPv4 packet the held-segment model reads.
struct TcpSegmentView {
  uint32_t saddr = 0, daddr = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  uint32_t header_len = 0;  // IP and TCP headers
  uint32_t payload_len = 0;
};
// False when the bytes are not a whole, unfragmented IPv4 TCP segment.
bool ViewTcpSegment(const unsigned char* ip, uint32_t len, TcpSegmentView* out);
