// A capture rewritten with its TCP payloads cut at other places, as other
// senders and offloads cut the same byte streams: each segment split into
// pieces of random sizes and, when asked, consecutive segments of one
// direction joined first. Sequence numbers, lengths and checksums follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zel_test_frames.h"

namespace resegment {

struct Cutting {
  uint32_t seed;
  uint32_t max_piece;  // pieces of 1..max_piece payload bytes
  bool coalesce;       // join a direction's consecutive segments before cutting
};

// Where one output packet's payload lies in its direction's byte stream.
struct Span {
  size_t record;       // the packet's place in its capture, from 0
  std::string stream;  // "a.b.c.d:p>e.f.g.h:q"; empty for packets that are not TCP
  int64_t begin = 0;   // offsets from the direction's first byte
  int64_t end = 0;     // begin == end: no payload
};

struct Rewritten {
  zeltest::Capture capture;
  std::vector<Span> spans;  // one per packet of `capture`
};

// The capture as it is (its spans), or cut as `cutting` says.
Rewritten Original(const std::string& pcap_path);
Rewritten Cut(const std::string& pcap_path, const Cutting& cutting);

}  // namespace resegment
