#include "content_naming.h"

#include <array>
#include <mutex>

#include "analyser.h"

namespace {

constexpr size_t kSlots = 8192;  // recent connections kept
constexpr size_t kStripes = 64;  // locks, each over every 64th slot

// What a slot knows of its connection.
constexpr uint8_t kFree = 0, kUnnamed = 1, kFirstAnalyser = 2;

struct Key {
  uint32_t addr_lo = 0, addr_hi = 0;
  uint16_t port_lo = 0, port_hi = 0;
  bool operator==(const Key&) const = default;
};

struct Slot {
  Key key;
  uint8_t state = kFree;
};

// Either direction of a connection gives the same key.
Key KeyOf(const Flow& f) {
  bool first = f.saddr < f.daddr || (f.saddr == f.daddr && f.sport <= f.dport);
  Key k;
  k.addr_lo = first ? f.saddr : f.daddr;
  k.addr_hi = first ? f.daddr : f.saddr;
  k.port_lo = first ? f.sport : f.dport;
  k.port_hi = first ? f.dport : f.sport;
  return k;
}

size_t SlotOf(const Key& k) {
  uint64_t h = (static_cast<uint64_t>(k.addr_lo) * 0x9E3779B1u) ^
               (static_cast<uint64_t>(k.addr_hi) * 0x85EBCA77u) ^
               ((static_cast<uint64_t>(k.port_lo) << 16 | k.port_hi) * 0xC2B2AE3Du);
  return static_cast<size_t>((h ^ (h >> 29)) % kSlots);
}

struct Table {
  std::array<Slot, kSlots> slots;
  std::array<std::mutex, kStripes> locks;
};

Table& Connections() {
  static Table t;
  return t;
}

uint8_t StateOf(Analyser* a) {
  if (a == nullptr) return kUnnamed;
  auto all = Analysers();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == a) return static_cast<uint8_t>(kFirstAnalyser + i);
  return kUnnamed;
}

Analyser* AnalyserOf(uint8_t state) {
  auto all = Analysers();
  size_t i = static_cast<size_t>(state - kFirstAnalyser);
  return state >= kFirstAnalyser && i < all.size() ? all[i] : nullptr;
}

}  // namespace

Analyser* ProbeContent(const unsigned char* payload, uint32_t len) {
  if (payload == nullptr || len == 0) return nullptr;
  for (Analyser* a : Analysers())
    if (a->ProbesContent(payload, len)) return a;
  return nullptr;
}

Analyser* NameByContent(const Flow& flow, const unsigned char* payload, uint32_t len, bool syn) {
  Key key = KeyOf(flow);
  size_t i = SlotOf(key);
  Table& t = Connections();
  std::lock_guard<std::mutex> guard(t.locks[i % kStripes]);
  Slot& slot = t.slots[i];
  if (syn) {
    if (slot.key == key) slot.state = kFree;
    return nullptr;
  }
  if (slot.state != kFree && slot.key == key) return AnalyserOf(slot.state);
  // Segments without payload (the handshake, bare acknowledgements) wait for
  // the first that carries some.
  if (payload == nullptr || len == 0) return nullptr;
  Analyser* found = ProbeContent(payload, len);
  // A connection found unnamed never takes the slot of one that was named:
  // else a flood of other connections could push a named one out, and its
  // next segment (the middle of a message) would leave it unnamed for good.
  // One pushed out by another named connection is probed again per segment
  // until a message starts in one.
  if (found == nullptr && slot.state >= kFirstAnalyser) return nullptr;
  slot.key = key;
  slot.state = StateOf(found);
  return found;
}

void ResetContentNaming() {
  Table& t = Connections();
  for (size_t i = 0; i < kSlots; ++i) {
    std::lock_guard<std::mutex> guard(t.locks[i % kStripes]);
    t.slots[i] = Slot{};
  }
}
