// Message path: arbitrary frames into the rule store, then packets judged
// against whatever the frames left there.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_config.h"
#include "kernel_to_usr.h"
#include "zel_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetFrameSink([](const ChannelFrame&) {});
  return 0;
}

// Input: frames, each a 2-byte length and up to that many bytes (short frames
// stay short, so length checks are exercised); then a fixed set of packets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetAllRulesParam();
  std::vector<unsigned char> frame;
  size_t pos = 0;
  for (int n = 0; n < 32 && pos + 2 <= size; ++n) {
    size_t len = data[pos] | data[pos + 1] << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    if (len > static_cast<size_t>(kFrameSize)) len = kFrameSize;
    frame.assign(data + pos, data + pos + len);
    pos += len;
    kernel_receive(frame.data(), frame.size());
  }
  static const unsigned char kPackets[] = {
      // UDP 192.168.0.10:1000 -> 192.168.1.20:1500
      28, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 0, 10, 192, 168, 1, 20,
      0x03, 0xe8, 0x05, 0xdc, 0, 8, 0, 0,
      // TCP SYN 192.168.0.10:40000 -> 192.168.1.20:21
      40, 0, 0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 192, 168, 0, 10, 192, 168, 1, 20,
      0x9c, 0x40, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0,
      // ICMP echo 192.168.0.10 -> 192.168.1.20
      28, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 192, 168, 0, 10, 192, 168, 1, 20,
      8, 0, 0, 0, 0, 0, 0, 0,
  };
  RunPackets(kPackets, sizeof(kPackets));
  return 0;
}
