#include "rule_intake.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <cstring>

#include "rule_store.h"
#include "channel.h"
#include "event_log.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "unjudged_policy.h"

namespace {

// Records of size `record` that fit the body.
constexpr int BodyRoom(size_t record) { return static_cast<int>(kPayloadBodySize / record); }

// Texts from the daemon are terminated inside their fields and list counts
// kept within their slots, so no reader can run past a field.
template <size_t N>
void Terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}
int32_t ClampCount(int32_t n) { return n < 0 ? 0 : (n > kMaxPortTokens ? kMaxPortTokens : n); }

void Sanitize(FirewallRulesInfo& r) {
  Terminate(r.rulesid);
  Terminate(r.protocol_type);
  for (auto& slot : r.srcports) Terminate(slot);
  for (auto& slot : r.destports) Terminate(slot);
  r.srcports_cnt = ClampCount(r.srcports_cnt);
  r.destports_cnt = ClampCount(r.destports_cnt);
  Terminate(r.timesegs);
}
void Sanitize(FileRulesInfo& r) {
  Terminate(r.rulesid);
  Terminate(r.filetypes);
  Terminate(r.ftpcmds);
  Terminate(r.timesegs);
}
void Sanitize(TerminalInfo& t) {
  Terminate(t.id);
  Terminate(t.host_name);
  Terminate(t.ip);
  Terminate(t.mac);
}
void Sanitize(LocalNetInfo& n) {
  Terminate(n.name);
  Terminate(n.ip);
  Terminate(n.netmask);
  Terminate(n.gateway);
  Terminate(n.dns);
}
template <typename T>
void Sanitize(T&) {}

template <typename T>
T BodyRecord(const KernelMessage* msg, int index) {
  T out;
  std::memcpy(&out, msg->body + index * sizeof(T), sizeof(T));
  Sanitize(out);
  return out;
}

int32_t BodyWord(const KernelMessage* msg) { return BodyRecord<int32_t>(msg, 0); }

// Appending kinds carry one record; a full table ignores further records.
template <typename T, size_t N>
int AppendOne(const KernelMessage* msg, T (RuleStore::*table)[N], int32_t RuleStore::*count) {
  if (msg->count < 1) return -1;
  int result = 0;
  UpdateRuleStore([&](RuleStore& s) {
    if (s.*count < 0 || s.*count >= static_cast<int32_t>(N)) {
      result = -1;
      return;
    }
    (s.*table)[s.*count] = BodyRecord<T>(msg, 0);
    ++(s.*count);
  });
  return result;
}

}  // namespace

int receive_firewall_rules(const KernelMessage* msg) {
  return AppendOne(msg, &RuleStore::g_FirewallRulesInfos, &RuleStore::g_nFirewallRulesCnt);
}

int receive_file_rules(const KernelMessage* msg) {
  return AppendOne(msg, &RuleStore::g_FileRulesInfos, &RuleStore::g_nFileRulesCnt);
}

int receive_log_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  UpdateRuleStore([&](RuleStore& s) { s.g_LogParam = BodyRecord<LogParam>(msg, 0); });
  return 0;
}

int receive_othermonitor_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  UpdateRuleStore(
      [&](RuleStore& s) { s.g_OtherMonitorParam = BodyRecord<OtherMonitorParam>(msg, 0); });
  return 0;
}

namespace {

// The library's IsPauseMonitor reads this copy of the rules in force.
void FollowPause() { ::g_bPauseMonitor.store(RuleStoreReader()->g_bPauseMonitor); }

}  // namespace

int receive_pausemonitor_cmd(const KernelMessage* msg) {
  int32_t value = BodyWord(msg);
  UpdateRuleStore([&](RuleStore& s) { s.g_bPauseMonitor = value; });
  FollowPause();
  return 0;
}

int receive_resetconfig_cmd(const KernelMessage*) { return ResetAllRulesParam(); }

namespace {

// A hash list being received; the channel thread's own.
struct HashListIntake {
  std::vector<HashDigest> digests;
  uint32_t total = 0;
  bool open = false;
};
HashListIntake g_HashIntake[2];

void PublishHashList(int kind, std::vector<HashDigest> digests) {
  SortHashList(&digests);
  auto list = std::make_shared<const std::vector<HashDigest>>(std::move(digests));
  UpdateRuleStore([&](RuleStore& s) { s.hash_list[kind] = list; });
}

}  // namespace

int receive_hash_list(const KernelMessage* msg) {
  const auto head = BodyRecord<HashListHeader>(msg, 0);
  if (head.list != HASH_LIST_DENY && head.list != HASH_LIST_ALLOW) return -1;
  HashListIntake& in = g_HashIntake[head.list];
  const int carried = msg->count;
  if (head.total > static_cast<uint32_t>(kMaxHashRules) || carried < 0 ||
      carried > kHashDigestsPerMsg || head.first > head.total ||
      static_cast<uint32_t>(carried) > head.total - head.first) {
    in = HashListIntake{};
    return -1;
  }
  if (head.first == 0) {
    in = HashListIntake{};
    in.open = true;
    in.total = head.total;
    in.digests.reserve(head.total);
  } else if (!in.open || head.total != in.total || head.first != in.digests.size()) {
    in = HashListIntake{};
    return -1;
  }
  const unsigned char* at = msg->body + sizeof(HashListHeader);
  for (int i = 0; i < carried; ++i) {
    HashDigest d;
    std::memcpy(d.b, at + i * sizeof d, sizeof d);
    in.digests.push_back(d);
  }
  if (in.digests.size() == in.total) {
    std::vector<HashDigest> whole = std::move(in.digests);
    in = HashListIntake{};
    PublishHashList(head.list, std::move(whole));
  }
  return 0;
}

int ResetAllRulesParam() {
  for (HashListIntake& in : g_HashIntake) in = HashListIntake{};
  UpdateRuleStore([](RuleStore& s) {
    int32_t pause = s.g_bPauseMonitor;
    int32_t debug = s.g_bNetWorkDebug;
    int32_t awaiting = s.g_bAwaitingConfig;
    UnjudgedPolicy unjudged = s.unjudged;
    s = RuleStore{};
    s.g_bPauseMonitor = pause;
    s.g_bNetWorkDebug = debug;
    s.g_bAwaitingConfig = awaiting;
    s.unjudged = unjudged;
  });
  return 1;
}

int receive_network_info(const KernelMessage* msg) {
  if (msg->count < 1) {
    UpdateRuleStore([](RuleStore& s) { s.g_nLocalNetCnt = 0; });
    return -1;
  }
  return AppendOne(msg, &RuleStore::g_LocalNetInfo, &RuleStore::g_nLocalNetCnt);
}

// The body holds 10 terminals, the table 30: the reserved word gives the table
// index of the first record carried. 0 replaces the table; a message
// continuing at the current count appends to it.
int receive_terminal_info(const KernelMessage* msg) {
  int32_t first = msg->reserved;
  int result = 0;
  UpdateRuleStore([&](RuleStore& s) {
    if (first != 0 && first != s.g_nTerminalCnt) {
      result = -1;  // out of sequence: keep the table as it is
      return;
    }
    if (msg->count < 1) {
      if (first == 0) s.g_nTerminalCnt = 0;
      return;
    }
    int n = std::min({static_cast<int>(msg->count), BodyRoom(sizeof(TerminalInfo)),
                      kMaxTerminals - first});
    std::memset(&s.g_TerminalInfos[first], 0, n * sizeof(TerminalInfo));
    for (int i = 0; i < n; ++i) s.g_TerminalInfos[first + i] = BodyRecord<TerminalInfo>(msg, i);
    s.g_nTerminalCnt = first + n;
  });
  return result;
}

int receive_netsegfrobid_info(const KernelMessage* msg) {
  UpdateRuleStore([&](RuleStore& s) {
    if (msg->count < 1) {
      s.g_nNetSegForbidInfoCnt = 0;
      return;
    }
    int n = std::min({static_cast<int>(msg->count), BodyRoom(sizeof(NetSegForbidInfo)),
                      kMaxNetSegForbid});
    std::memset(s.g_NetSegForbidInfos, 0, n * sizeof(NetSegForbidInfo));
    for (int i = 0; i < n; ++i) s.g_NetSegForbidInfos[i] = BodyRecord<NetSegForbidInfo>(msg, i);
    s.g_nNetSegForbidInfoCnt = n;
  });
  return 0;
}

int receive_netdebug_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  int32_t value = BodyWord(msg);
  UpdateRuleStore([&](RuleStore& s) { s.g_bNetWorkDebug = value; });
  return 0;
}


namespace {

// Written by the channel thread only; read by probes (same thread) and tests.
std::atomic<uint32_t> g_PendingGeneration{0};
std::atomic<uint32_t> g_ConfigGeneration{0};

// A fresh number at every start, so the daemon tells a restarted engine from
// one that merely answered late.
const uint32_t* StartId() {
  static const auto id = [] {
    std::array<uint32_t, 2> v{};
    if (getrandom(v.data(), sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v[0] = static_cast<uint32_t>(time(nullptr));
      v[1] = static_cast<uint32_t>(getpid());
    }
    return v;
  }();
  return id.data();
}

}  // namespace

void AwaitConfiguration() {
  g_PendingGeneration = 0;
  g_ConfigGeneration = 0;
  UpdateRuleStore([](RuleStore& s) { s.g_bAwaitingConfig = 1; });
}

int receive_config_begin(const KernelMessage* msg) {
  g_PendingGeneration = static_cast<uint32_t>(BodyWord(msg));
  // A changed host time zone applies from the refresh on.
  FollowHostZone();
  // The refresh gathers in a copy while the rules in force go on judging:
  // its reset, its pause and its records come into force together with
  // this policy, at its end.
  BeginStagedRules();
  ReloadUnjudgedPolicy();
  FlushNotConfiguredLog();
  return 0;
}

int receive_config_done(const KernelMessage* msg) {
  uint32_t generation = static_cast<uint32_t>(BodyWord(msg));
  if (generation == 0 || generation != g_PendingGeneration.exchange(0)) {
    PublishStagedRules();  // its records still count, as they always did
    FollowPause();
    return -1;
  }
  g_ConfigGeneration = generation;
  UpdateRuleStore([](RuleStore& s) { s.g_bAwaitingConfig = 0; });
  PublishStagedRules();
  FollowPause();
  return 0;
}

EngineState CurrentEngineState() {
  EngineState st{};
  std::memcpy(st.start_id, StartId(), sizeof st.start_id);
  RuleStoreReader rules;
  st.configured = rules->g_bAwaitingConfig == 0 ? 1 : 0;
  st.generation = g_ConfigGeneration.load();
  return st;
}

int receive_engine_probe(const KernelMessage* msg) {
  FlushNotConfiguredLog();
  EngineState st = CurrentEngineState();
  st.probe = static_cast<uint32_t>(BodyWord(msg));
  KernelMessage reply{};
  reply.type = MSG_ENGINE_STATE;
  reply.count = 1;
  std::memcpy(reply.body, &st, sizeof st);
  return send_data_to_user(&reply, sizeof reply);
}
