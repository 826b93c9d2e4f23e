// Packet path: decomposition, checks and every analyser under a full configuration.
#include <cstddef>
#include <cstdint>

#include "fuzz_config.h"
#include "kernel_to_usr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetFrameSink([](const ChannelFrame&) {});
  ApplyFullConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunPackets(data, size);
  return 0;
}
