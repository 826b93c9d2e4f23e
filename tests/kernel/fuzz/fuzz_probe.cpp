// Content probes: every analyser's probe, and naming by content over a
// connection table that the input's first bytes spread over a few tuples.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analyser.h"
#include "content_naming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint32_t len = static_cast<uint32_t>(size);
  for (const Analyser* a : Analysers()) (void)a->ProbesContent(p, len);
  (void)ProbeContent(p, len);
  // Input: [tuple selector][flags] payload...
  if (size < 2) return 0;
  Flow flow;
  flow.saddr = 0x0a000001u + (data[0] & 3);
  flow.daddr = 0x0a000101u;
  flow.sport = static_cast<uint16_t>(40000 + (data[0] >> 2));
  flow.dport = 8445;
  if (data[0] & 0x80) {
    std::swap(flow.saddr, flow.daddr);
    std::swap(flow.sport, flow.dport);
  }
  (void)NameByContent(flow, p + 2, len - 2, (data[1] & 1) != 0);
  return 0;
}
