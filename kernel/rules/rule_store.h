// The rule store: the engine's configuration as published snapshots.
//
// The configuration is one immutable RuleStore snapshot. The channel thread
// never edits a published snapshot: every configuration message builds a new
// one from the current, publishes it with one atomic store, and frees the old
// one only after every packet thread that could still see it has left its
// read section. Packet threads therefore read without locks and never see a
// half-written record.
//
// How an analyser reads it for one packet:
//
//     RuleStoreReader rules;                       // enter; cheap, no lock
//     for (int i = 0; i < rules->g_nFileRulesCnt; ++i)
//       ... rules->g_FileRulesInfos[i] ...
//     // leaving the scope ends the read section
//
// Readers nest: inside the pipeline (RulesMatch holds one for the whole
// packet) a RuleStoreReader taken by an analyser returns the very snapshot the
// pipeline is using, so one packet is judged against one configuration. Keep
// a reader only for the duration of one packet: never store the reference and
// never block while holding it (the channel thread waits for it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "compiled_rules.h"
#include "hash_list.h"
#include "unjudged_policy.h"
#include "zel_codes.h"
#include "zel_records.h"

struct RuleStore {
  FirewallRulesInfo g_FirewallRulesInfos[kMaxFirewallRecords];
  int32_t g_nFirewallRulesCnt;
  FileRulesInfo g_FileRulesInfos[kMaxFileRules];
  int32_t g_nFileRulesCnt;
  LocalNetInfo g_LocalNetInfo[kMaxLocalNets];
  int32_t g_nLocalNetCnt;
  TerminalInfo g_TerminalInfos[kMaxTerminals];
  int32_t g_nTerminalCnt;
  NetSegForbidInfo g_NetSegForbidInfos[kMaxNetSegForbid];
  int32_t g_nNetSegForbidInfoCnt;
  OtherMonitorParam g_OtherMonitorParam;
  LogParam g_LogParam;
  int32_t g_bPauseMonitor;  // non-zero: every packet passes unchecked and unlogged
  int32_t g_bNetWorkDebug;
  // Non-zero from an attached engine's start until the first whole refresh:
  // file transfers are refused meanwhile (empty tables would pass them).
  int32_t g_bAwaitingConfig;
  // From zel.conf, not the daemon: a reset keeps it.
  UnjudgedPolicy unjudged;
  // The hash lists by HashListKind, sorted and without repeats. A list is
  // replaced whole, so snapshots share it instead of copying it.
  std::shared_ptr<const std::vector<HashDigest>> hash_list[2];

  // Derived when the snapshot is built, so the packet path need not parse
  // texts per packet. `exact`: the address text parses to `ip` exactly as
  // the matching primitives read it; otherwise use the primitives on the text.
  struct ParsedAddress {
    unsigned char ip[4];
    bool exact;
  };
  struct Derived {
    ParsedAddress local_ip[kMaxLocalNets];
    ParsedAddress terminal_ip[kMaxTerminals];
    unsigned char terminal_mac[kMaxTerminals][6];
    bool terminal_mac_valid[kMaxTerminals];  // false: the text matches no MAC at all
  } derived;
  CompiledRules compiled;
  HashLists hashes;  // views of hash_list, derived
  uint64_t version;  // counts publications: a verdict is tied to the snapshot it came from
};

// Parses an address text the way the snapshot's derived forms are built.
RuleStore::ParsedAddress ParseRuleAddress(const char* text);

// A read section on the current snapshot (see above). Not copyable.
class RuleStoreReader {
 public:
  RuleStoreReader();
  ~RuleStoreReader();
  RuleStoreReader(const RuleStoreReader&) = delete;
  RuleStoreReader& operator=(const RuleStoreReader&) = delete;

  const RuleStore& operator*() const { return *store_; }
  const RuleStore* operator->() const { return store_; }
  const RuleStore* get() const { return store_; }

 private:
  const RuleStore* store_;
  bool outer_;
};

// Builds the next snapshot: applies `change` to a copy of the current one,
// publishes it and frees the old one once no reader can hold it. Called by the
// rule intake on the channel thread; never inside a read section (it aborts).
// While changes are staged, `change` goes to the staged copy instead.
void UpdateRuleStore(const std::function<void(RuleStore&)>& change);

// A whole refresh comes into force at once: from BeginStagedRules the
// changes gather in a copy of the current snapshot, which keeps judging,
// until PublishStagedRules publishes them as one snapshot. A refresh that
// never ends leaves the current rules in force; the next begin starts over.
void BeginStagedRules();
void PublishStagedRules();
bool RulesStaged();
// Called on the writer's thread just before each new snapshot is published
// (the final-flow marks are withdrawn there). Set once at start; null: none.
void SetBeforePublish(void (*hook)());
