/*
 * Turns the rule tables of a RuleStore into lookup structures held in the same store. CompileRules
 * takes parsed addresses from s.derived, so that must be filled first, and rebuilds s.compiled
 * from nothing on each call. Address keys map to table indexes, banned segment pairs become a
 * matrix, and port tokens become numeric ranges. The g_Compiled switch is only stored and reported
 * here; CompileRules builds either way.
 */
#include "compiled_rules.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "rule_store.h"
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
      // One such token opens the whole set, so later tokens are not read.
      set.any = true;
      return set;
    }
    int32_t lo = nums[0], hi = n == 1 ? nums[0] : nums[1];
    // A reversed range such as 90-80 is stored as 80 to 90.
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
    // Bans number segments from 1, src and dst from 0. A ban of 2 with 2 covers each pair with
    // index 1 on either side; 1 with 3 covers (0,2) and (2,0).
    int a = ban.netseg1 - 1, b = ban.netseg2 - 1;
    if (a == b ? (src == a || dst == a) : ((src == a && dst == b) || (src == b && dst == a)))
      return true;
  }
  return false;
}

}  // namespace

void SetCompiledRules(bool on) { g_Compiled.store(on); }
bool CompiledRulesOn() { return g_Compiled.load(std::memory_order_relaxed); }

void CompileRules(RuleStore& s) {
  CompiledRules& c = s.compiled;
  c = CompiledRules{};
  const auto& d = s.derived;
  c.terminals_exact = true;
  for (int i = 0; i < s.g_nTerminalCnt && i < kMaxTerminals; ++i) {
    // One inexact address clears the flag for the whole table; an empty table leaves it true.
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
    c.src_ports[i] = CompilePorts(r.srcports, r.srcports_cnt);
    c.dst_ports[i] = CompilePorts(r.destports, r.destports_cnt);
  }
}
