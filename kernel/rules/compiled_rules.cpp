#include "compiled_rules.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "rule_store.h"
#include "system_k.h"
#include "system_uk.h"

namespace {

std::atomic<bool> g_Compiled{true};

// As IfPortMatch reads the tokens: an unterminated slot is cut at its size,
// a token without a number matches every port, two numbers are a range.
PortSet CompilePorts(const char (*tokens)[kTokenSlot], int count) {
  PortSet set{};
  if (count <= 0) {
    set.any = true;
    return set;
  }
  for (int i = 0; i < count && i < kMaxPortTokens; ++i) {
    char tok[kTokenSlot];
    std::memcpy(tok, tokens[i], kTokenSlot - 1);
    tok[kTokenSlot - 1] = '\0';
    int32_t nums[15];
    const int n = ConvertCharArraytoLongArray(tok, '-', nums, 15);
    if (n == 0) {
      set.any = true;
      return set;
    }
    int32_t lo = nums[0], hi = n == 1 ? nums[0] : nums[1];
    if (lo > hi) std::swap(lo, hi);
    set.lo[set.count] = lo;
    set.hi[set.count] = hi;
    ++set.count;
  }
  return set;
}

bool Banned(const RuleStore& s, int src, int dst) {
  for (int i = 0; i < s.g_nNetSegForbidInfoCnt && i < kMaxNetSegForbid; ++i) {
    const NetSegForbidInfo& ban = s.g_NetSegForbidInfos[i];
    int a = ban.netseg1 - 1, b = ban.netseg2 - 1;
    if (a == b ? (src == a || dst == a) : ((src == a && dst == b) || (src == b && dst == a)))
      return true;
  }
  return false;
}

constexpr AddressRange kNoAddress{1, 0};

// As IfIPInScopes reads a scope: no bound admits every address, one bound
// that address, both the last octet's range within the start's /24. Octets
// outside 0..255 equal no address byte.
AddressRange CompileScope(const int32_t* start, const int32_t* end) {
  const bool has_start = IfIPArrayNull(start) == 0, has_end = IfIPArrayNull(end) == 0;
  if (!has_start && !has_end) return AddressRange{0, 0xffffffffu};
  auto octets = [](const int32_t* b, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (b[i] < 0 || b[i] > 255) return false;
      v = v << 8 | static_cast<uint32_t>(b[i]);
    }
    *out = v;
    return true;
  };
  uint32_t v = 0;
  if (!has_start || !has_end) {
    if (!octets(has_start ? start : end, 4, &v)) return kNoAddress;
    return AddressRange{v, v};
  }
  if (!octets(start, 3, &v)) return kNoAddress;
  int32_t lo = start[3] < end[3] ? start[3] : end[3];
  int32_t hi = start[3] < end[3] ? end[3] : start[3];
  if (lo < 0) lo = 0;
  if (hi > 255) hi = 255;
  if (lo > hi) return kNoAddress;
  return AddressRange{v << 8 | static_cast<uint32_t>(lo), v << 8 | static_cast<uint32_t>(hi)};
}

// The clock text FormatClockTime gives for a key.
void ClockText(int32_t key, char (&out)[10]) {
  const int parts[3] = {key / 3660, key / 61 % 60, key % 61};
  for (int i = 0; i < 3; ++i) {
    out[i * 3] = static_cast<char>('0' + parts[i] / 10);
    out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    out[i * 3 + 2] = i < 2 ? ':' : '\n';
  }
  out[9] = '\0';
}

// The first key whose clock text `holds(text)` accepts, for a test that once
// true stays true as the clock text grows (kClockKeys: none).
template <typename Holds>
int32_t FirstKey(Holds holds) {
  int32_t lo = 0, hi = kClockKeys;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    char text[10];
    ClockText(mid, text);
    if (holds(text))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The key of a bound written exactly as a clock text without its line feed
// ("HH:MM:SS"), or -1. Such a bound is passed by its own key's clock text, so
// both searches below end on that key.
int32_t CanonicalKey(const char* t) {
  auto digits = [t](int i) {
    return t[i] >= '0' && t[i] <= '9' && t[i + 1] >= '0' && t[i + 1] <= '9'
               ? (t[i] - '0') * 10 + (t[i + 1] - '0')
               : -1;
  };
  if (std::strlen(t) != 8 || t[2] != ':' || t[5] != ':') return -1;
  int h = digits(0), m = digits(3), sec = digits(6);
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60) return -1;
  return ClockKey(h, m, sec);
}

// As IfTimeSegMatchAt compares: "start-end" holds the clock when start <= clock
// <= end as texts; the clock texts grow with their keys, so each segment is
// one range of keys.
TimeRanges CompileTimes(const char* text) {
  TimeRanges t{};
  if (text[0] == '\0') {
    t.any = true;
    return t;
  }
  TokenSlot segs[kTimeSegCapacity] = {};
  const int n = ConvertCharArraytoCharArray(text, ';', segs, kTimeSegCapacity, 0);
  t.any = n == 0;
  for (int i = 0; i < n; ++i) {
    TokenSlot halves[2] = {};
    if (ConvertCharArraytoCharArray(segs[i], '-', halves, 2, 0) != 2) continue;
    int32_t from = CanonicalKey(halves[0]), past = CanonicalKey(halves[1]);
    if (from < 0)
      from = FirstKey([&](const char* clock) { return std::strncmp(halves[0], clock, 20) <= 0; });
    if (past < 0)
      past = FirstKey([&](const char* clock) { return std::strncmp(halves[1], clock, 20) < 0; });
    if (from >= past) continue;
    t.lo[t.count] = from;
    t.hi[t.count] = past - 1;
    ++t.count;
  }
  return t;
}

// A name as IfProtocolMatch compares it: folded to upper case (it folds the
// packet's name in place; given itself as the rule, it folds and matches).
struct FoldedName {
  char text[kAppProtocolNameMax + 1];
  explicit FoldedName(const char* name) {
    std::snprintf(text, sizeof(text), "%s", name);
    IfProtocolMatch(text, text);
  }
};

// IfProtocolMatch(rule_proto, name) for a name already folded.
bool ProtocolMatches(const char* rule_proto, const FoldedName& name) {
  return rule_proto[0] == '\0' || std::strcmp(rule_proto, name.text) == 0;
}

// The IP protocol numbers by the name the pipeline gives them (many have none).
struct NamedProtocols {
  char name[kProtocolNameMax + 1];
  FoldedName folded;
  uint64_t numbers[4];
};

const std::vector<NamedProtocols>& ProtocolsByName() {
  static const std::vector<NamedProtocols> table = [] {
    std::vector<NamedProtocols> out;
    for (int p = 0; p < 256; ++p) {
      char name[kProtocolNameMax + 1];
      GetProtocolNameByType(p, name);
      size_t i = 0;
      while (i < out.size() && std::strcmp(out[i].name, name) != 0) ++i;
      if (i == out.size()) {
        out.push_back(NamedProtocols{{}, FoldedName(name), {}});
        std::memcpy(out[i].name, name, sizeof(name));
      }
      out[i].numbers[p >> 6] |= uint64_t{1} << (p & 63);
    }
    return out;
  }();
  return table;
}

const std::vector<FoldedName>& FoldedAppNames() {
  static const std::vector<FoldedName> names = [] {
    std::vector<FoldedName> out;
    for (const char* n : AppProtocolNames()) out.emplace_back(n);
    return out;
  }();
  return names;
}

FirewallMatch CompileFirewallRule(const FirewallRulesInfo& r) {
  FirewallMatch m{};
  m.active = r.rules_forbid == 0;
  m.stop = r.control_way != 0;
  m.src = CompileScope(r.src_ip_start, r.src_ip_end);
  m.dst = CompileScope(r.dst_ip_start, r.dst_ip_end);
  static const FoldedName kIcmp("ICMP");
  m.icmp = ProtocolMatches(r.protocol_type, kIcmp);
  for (const NamedProtocols& p : ProtocolsByName())
    if (ProtocolMatches(r.protocol_type, p.folded))
      for (int w = 0; w < 4; ++w) m.protocols[w] |= p.numbers[w];
  const std::vector<FoldedName>& apps = FoldedAppNames();
  if (r.protocol_type[0] != '\0')
    for (size_t i = 0; i < apps.size() && i < 64; ++i)
      if (ProtocolMatches(r.protocol_type, apps[i])) m.apps |= uint64_t{1} << i;
  return m;
}

void IndexFirewallRules(RuleStore& s) {
  CompiledRules& c = s.compiled;
  c.by_source_segment = {};
  c.wide_source_count = 0;
  for (int i = 0; i < s.g_nFirewallRulesCnt && i < kMaxFirewallRecords; ++i) {
    const FirewallMatch& m = c.firewall[i];
    if (!m.active || m.src.lo > m.src.hi || m.dst.lo > m.dst.hi) continue;  // matches nothing
    if (m.src.lo >> 8 == m.src.hi >> 8)
      c.by_source_segment.Add(m.src.lo >> 8, i);
    else
      c.wide_source[c.wide_source_count++] = static_cast<int16_t>(i);
  }
}

}  // namespace

int32_t CurrentClockKey() {
  ClockDate now{};
  GetClockDate(&now);
  if (now.hour < 0 || now.hour > 23 || now.minute < 0 || now.minute > 59 || now.second < 0 ||
      now.second > 60)
    return -1;
  return ClockKey(now.hour, now.minute, now.second);
}

void SetCompiledRules(bool on) { g_Compiled.store(on); }
bool CompiledRulesOn() { return g_Compiled.load(std::memory_order_relaxed); }

void CompileRules(RuleStore& s, const RuleStore* copied_from) {
  CompiledRules& c = s.compiled;
  // A firewall record the change left as it was keeps its forms from the
  // snapshot before; the rest is rebuilt.
  c.terminal_ip = {};
  c.bound_mac = {};
  c.local_ip = {};
  c.local_segment = {};
  std::memset(c.banned, 0, sizeof(c.banned));
  const auto& d = s.derived;
  c.terminals_exact = true;
  for (int i = 0; i < s.g_nTerminalCnt && i < kMaxTerminals; ++i) {
    c.terminals_exact = c.terminals_exact && d.terminal_ip[i].exact;
    c.terminal_ip.Add(AddressKey(d.terminal_ip[i].ip), i);
    if (s.g_TerminalInfos[i].ifbind != 0 && d.terminal_mac_valid[i])
      c.bound_mac.Add(MacKey(d.terminal_mac[i]), i);
  }
  c.locals_exact = true;
  const int locals = s.g_nLocalNetCnt < kMaxLocalNets ? s.g_nLocalNetCnt : kMaxLocalNets;
  for (int i = 0; i < locals; ++i) {
    c.locals_exact = c.locals_exact && d.local_ip[i].exact;
    c.local_ip.Add(AddressKey(d.local_ip[i].ip), i);
    c.local_segment.Add(SegmentKey(d.local_ip[i].ip), i);
  }
  for (int a = 0; a < locals; ++a)
    for (int b = 0; b < locals; ++b) c.banned[a][b] = Banned(s, a, b);
  for (int i = 0; i < s.g_nFirewallRulesCnt && i < kMaxFirewallRecords; ++i) {
    const FirewallRulesInfo& r = s.g_FirewallRulesInfos[i];
    if (copied_from != nullptr && i < copied_from->g_nFirewallRulesCnt &&
        std::memcmp(&r, &copied_from->g_FirewallRulesInfos[i], sizeof(r)) == 0) {
      const CompiledRules& old = copied_from->compiled;
      c.src_ports[i] = old.src_ports[i];
      c.dst_ports[i] = old.dst_ports[i];
      c.firewall[i] = old.firewall[i];
      c.firewall_times[i] = old.firewall_times[i];
      continue;
    }
    c.src_ports[i] = CompilePorts(r.srcports, r.srcports_cnt);
    c.dst_ports[i] = CompilePorts(r.destports, r.destports_cnt);
    c.firewall[i] = CompileFirewallRule(r);
    c.firewall_times[i] = CompileTimes(r.timesegs);
  }
  IndexFirewallRules(s);
}
