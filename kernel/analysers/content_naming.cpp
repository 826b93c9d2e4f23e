#include "content_naming.h"

#include <array>
#include <atomic>

#include "analyser.h"

namespace {

constexpr size_t kSlots = 8192;  // recent connections kept

// A slot is one word, read and written without a lock on the packet path:
// the connection's 56-bit tag (from a hash of its tuple, never 0) and what
// was found for it.
constexpr uint64_t kFree = 0, kUnnamed = 1, kFirstAnalyser = 2;
constexpr uint64_t kStateBits = 8, kStateMask = (1u << kStateBits) - 1;

struct Place {
  size_t slot;
  uint64_t tag;
};

// Either direction of a connection gives the same place.
Place PlaceOf(const Flow& f) {
  bool first = f.saddr < f.daddr || (f.saddr == f.daddr && f.sport <= f.dport);
  uint64_t a = first ? f.saddr : f.daddr, b = first ? f.daddr : f.saddr;
  uint64_t p = first ? (uint64_t{f.sport} << 16 | f.dport) : (uint64_t{f.dport} << 16 | f.sport);
  uint64_t h = (a << 32 | b) * 0x9E3779B97F4A7C15ull ^ (p + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  uint64_t tag = (h >> kStateBits) | (uint64_t{1} << 55);  // 56 bits, never 0
  return {static_cast<size_t>(h % kSlots), tag & ((uint64_t{1} << 56) - 1)};
}

std::array<std::atomic<uint64_t>, kSlots>& Slots() {
  static std::array<std::atomic<uint64_t>, kSlots> slots{};
  return slots;
}

uint64_t StateOf(Analyser* a) {
  if (a == nullptr) return kUnnamed;
  auto all = Analysers();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == a) return kFirstAnalyser + i;
  return kUnnamed;
}

Analyser* AnalyserOf(uint64_t state) {
  auto all = Analysers();
  return state >= kFirstAnalyser && state - kFirstAnalyser < all.size()
             ? all[state - kFirstAnalyser]
             : nullptr;
}

}  // namespace

Analyser* ProbeContent(const unsigned char* payload, uint32_t len) {
  if (payload == nullptr || len == 0) return nullptr;
  for (Analyser* a : Analysers())
    if (a->ProbesContent(payload, len)) return a;
  return nullptr;
}

bool ProbeWantsMore(const unsigned char* payload, uint32_t len) {
  for (Analyser* a : Analysers())
    if (a->ProbeWantsMore(payload, len)) return true;
  return false;
}

Analyser* NameByContent(const Flow& flow, const unsigned char* payload, uint32_t len, bool syn,
                        bool* unnamed) {
  bool ignored = false;
  if (unnamed == nullptr) unnamed = &ignored;
  *unnamed = false;
  Place at = PlaceOf(flow);
  std::atomic<uint64_t>& slot = Slots()[at.slot];
  uint64_t seen = slot.load(std::memory_order_relaxed);
  bool mine = (seen >> kStateBits) == at.tag;
  if (syn) {
    if (mine) slot.compare_exchange_strong(seen, kFree, std::memory_order_relaxed);
    return nullptr;
  }
  if (mine && (seen & kStateMask) != kFree) {
    *unnamed = (seen & kStateMask) == kUnnamed;
    return AnalyserOf(seen & kStateMask);
  }
  // Segments without payload (the handshake, bare acknowledgements) wait for
  // the first that carries some.
  if (payload == nullptr || len == 0) return nullptr;
  Analyser* found = ProbeContent(payload, len);
  if (found == nullptr && ProbeWantsMore(payload, len)) return nullptr;  // not probed for good
  // A connection found unnamed never takes the slot of one that was named:
  // else a flood of other connections could push a named one out, and its
  // next segment (the middle of a message) would leave it unnamed for good.
  // One pushed out by another named connection is probed again per segment
  // until a message starts in one.
  if (found == nullptr && (seen & kStateMask) >= kFirstAnalyser) return nullptr;
  // A lost race with another queue thread only costs a later probe.
  bool kept = slot.compare_exchange_strong(seen, at.tag << kStateBits | StateOf(found),
                                          std::memory_order_relaxed);
  *unnamed = kept && found == nullptr;
  return found;
}

void ResetContentNaming() {
  for (std::atomic<uint64_t>& slot : Slots()) slot.store(kFree, std::memory_order_relaxed);
}
