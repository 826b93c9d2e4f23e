// libFuzzer entry of the cut-transfer target (stream_fuzz.h): a broken property
// aborts, so the input is kept.
#include <cstdio>
#include <cstdlib>

#include "stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = streamfuzz::JudgeCutTransfer(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
