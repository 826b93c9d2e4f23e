// One configuration record to the engine in a frame of its own. Header-only,
// so that the fuzz targets, built without the replay library, can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel_to_usr.h"
#include "zel_records.h"

namespace zeltest {

inline void SendConfig(int32_t type, const void* body, size_t len) {
  ChannelFrame f{};
  f.header.nlmsg_len = sizeof f;
  f.payload.type = type;
  f.payload.count = 1;
  std::memcpy(f.payload.body, body, len);
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
}

}  // namespace zeltest
