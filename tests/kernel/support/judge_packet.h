// One whole IPv4 packet through the engine's pipeline, for tests that link
// the engine (header only: the frame helpers themselves do not).
#pragma once

#include <cstdint>
#include <string>

#include "rules_check.h"

namespace zeltest {

inline int JudgePacket(const std::string& packet) {
  ZelPacket skb;
  skb.network = reinterpret_cast<const unsigned char*>(packet.data());
  skb.length = static_cast<uint32_t>(packet.size());
  skb.buffer_size = static_cast<int32_t>(packet.size());
  return RulesMatch(&skb, 0);
}

}  // namespace zeltest
