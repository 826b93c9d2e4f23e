// The rules compiled once per snapshot for the packet path: addresses as
// numbers in small hash tables (answering the first record in table order,
// as the walks over the texts do), the segment bans as a matrix, port lists
// as ranges, each firewall rule's address scopes, protocol names and time
// segments as numbers. Where a text does not parse to exactly what the matching
// primitives read, the packet path keeps using the primitives on the texts.
#pragma once

#include <cstdint>

#include "system_uk.h"
#include "zel_records.h"

// Keys to the indices of the records holding them, in record order; fixed
// size, no allocation (a snapshot is copied by value).
template <int N>
class KeyIndex {
 public:
  void Add(uint64_t key, int index) {
    Slot& s = Find(key);
    next_[index] = -1;
    if (!s.used) {
      s = Slot{key, static_cast<int16_t>(index), static_cast<int16_t>(index), true};
    } else {
      next_[s.last] = static_cast<int16_t>(index);
      s.last = static_cast<int16_t>(index);
    }
  }
  // First record holding `key`, or -1; then Next() until -1.
  int First(uint64_t key) const {
    const Slot& s = const_cast<KeyIndex*>(this)->Find(key);
    return s.used ? s.first : -1;
  }
  int Next(int index) const { return next_[index]; }

 private:
  static constexpr int kBits = [] {
    int bits = 6;
    while ((1 << bits) < 4 * N) ++bits;
    return bits;
  }();
  static constexpr int kSlots = 1 << kBits;
  static_assert(kSlots >= 2 * N);
  struct Slot {
    uint64_t key;
    int16_t first, last;
    bool used;
  };
  Slot& Find(uint64_t key) {
    // The top bits of the product mix every key bit: neighbouring addresses
    // spread instead of clustering.
    uint32_t h = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    while (slots_[h].used && slots_[h].key != key) h = (h + 1) & (kSlots - 1);
    return slots_[h];
  }
  Slot slots_[kSlots] = {};
  int16_t next_[N] = {};
};

// Any value, or one of up to 15 ranges lo..hi.
struct RangeSet {
  static constexpr int kCapacity = 15;
  bool any;
  int32_t count;
  int32_t lo[kCapacity], hi[kCapacity];
  bool Holds(int32_t v) const {
    if (any) return true;
    for (int i = 0; i < count; ++i)
      if (v >= lo[i] && v <= hi[i]) return true;
    return false;
  }
};
static_assert(RangeSet::kCapacity >= kMaxPortTokens && RangeSet::kCapacity >= kTimeSegCapacity);

// A port list as IfPortMatch reads it: any port, or one of the ranges.
using PortSet = RangeSet;

// An address scope as IfIPInScopes reads it: host-order addresses lo..hi
// (empty when lo > hi).
struct AddressRange {
  uint32_t lo, hi;
  bool Holds(uint32_t ip) const { return ip >= lo && ip <= hi; }
};

// The clock as the time segment texts are compared with it ("HH:MM:SS\n"),
// as a number that orders like the text; a leap second has its own key.
inline constexpr int32_t kClockKeys = 24 * 60 * 61;
inline int32_t ClockKey(int hour, int minute, int second) {
  return (hour * 60 + minute) * 61 + second;
}
// The time of day read now as a key; -1 when the clock gives no key.
int32_t CurrentClockKey();

// A rule's time segments as IfTimeSegMatchAt reads them: ranges of keys.
using TimeRanges = RangeSet;

// One firewall record compiled: what its walk tests, without texts, in one
// cache line (its time segments, read only for a rule that matched, apart).
struct alignas(64) FirewallMatch {
  bool active;                // enabled (rules_forbid 0)
  bool stop;                  // control_way non-zero
  bool icmp;                  // the protocol name admits ICMP echo
  AddressRange src, dst;
  uint64_t protocols[4];      // bit p: the protocol name admits IP protocol p
  uint64_t apps;              // bit i: the name admits application AppProtocolNames()[i]
};
static_assert(sizeof(FirewallMatch) == 64);

struct CompiledRules {
  bool terminals_exact;                  // every terminal's address and MAC compiled
  KeyIndex<kMaxTerminals> terminal_ip;   // every terminal, by address
  KeyIndex<kMaxTerminals> bound_mac;     // bound terminals, by MAC
  bool locals_exact;                     // every interface address compiled
  KeyIndex<kMaxLocalNets> local_ip;      // by address
  KeyIndex<kMaxLocalNets> local_segment; // by the first three octets
  bool banned[kMaxLocalNets][kMaxLocalNets];  // [source segment][destination segment]
  PortSet src_ports[kMaxFirewallRecords], dst_ports[kMaxFirewallRecords];
  FirewallMatch firewall[kMaxFirewallRecords];
  TimeRanges firewall_times[kMaxFirewallRecords];
  // The enabled records that can match at all, by source: those whose source
  // scope lies in one /24, by its first three octets; the others in a list.
  // A walk's answer does not depend on its order (any stop rule refuses, else
  // any pass rule passes), so a packet walks only its own /24 and the list.
  KeyIndex<kMaxFirewallRecords> by_source_segment;
  int16_t wide_source[kMaxFirewallRecords];
  int32_t wide_source_count;
};

// Address bytes (network order, as in the header) and MAC bytes as keys.
inline uint64_t AddressKey(const unsigned char* ip) {
  return static_cast<uint64_t>(ip[0]) << 24 | ip[1] << 16 | ip[2] << 8 | ip[3];
}
inline uint64_t SegmentKey(const unsigned char* ip) {
  return static_cast<uint64_t>(ip[0]) << 16 | ip[1] << 8 | ip[2];
}
inline uint64_t MacKey(const unsigned char* mac) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = k << 8 | mac[i];
  return k;
}

struct RuleStore;
// Builds `s.compiled` from the snapshot's records and derived forms. A
// firewall record equal to the same record of `copied_from` (the snapshot
// `s` was made from; null: none) takes its forms from there. Entries past
// the record count are left as they are, never read.
void CompileRules(RuleStore& s, const RuleStore* copied_from = nullptr);

// Whether the packet path uses the compiled forms (on) or the texts; tests
// and replay --text-rules compare the two.
void SetCompiledRules(bool on);
bool CompiledRulesOn();
