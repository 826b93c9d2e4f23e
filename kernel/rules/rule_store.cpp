#include "rule_store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "counters.h"
#include "system_uk.h"

// ============================================================================
// Rule store: published snapshots with reader sections.
//
// Each reader thread owns one slot whose counter is odd while it is inside a
// read section. After publishing a new snapshot the writer waits, per slot,
// until an odd counter has moved on; then no reader can still hold the old
// snapshot and it is freed. Readers only touch their own cache line.
// ============================================================================
namespace {

constexpr int kReaderSlots = 512;

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> claimed{false};
};

ReaderSlot g_ReaderSlots[kReaderSlots];
// Threads beyond kReaderSlots share this counter of active readers.
alignas(64) std::atomic<uint64_t> g_OverflowReaders{0};

const RuleStore g_EmptyStore{};
std::atomic<const RuleStore*> g_CurrentStore{&g_EmptyStore};
std::unique_ptr<RuleStore> g_OwnedStore;  // what g_CurrentStore points to, unless empty
std::mutex g_StoreWriteLock;

struct ThreadReader {
  ReaderSlot* slot = nullptr;
  bool overflow = false;
  int depth = 0;
  const RuleStore* store = nullptr;

  ThreadReader() {
    for (auto& s : g_ReaderSlots) {
      bool expected = false;
      if (!s.claimed.load(std::memory_order_relaxed) &&
          s.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        slot = &s;
        return;
      }
    }
    overflow = true;
  }
  ~ThreadReader() {
    if (slot != nullptr) slot->claimed.store(false, std::memory_order_release);
  }
};

ThreadReader& ThisReader() {
  thread_local ThreadReader reader;
  return reader;
}

// Waits until no reader can still see a snapshot published before now.
void WaitForReaders() {
  for (auto& s : g_ReaderSlots) {
    uint64_t v = s.seq.load(std::memory_order_seq_cst);
    if ((v & 1) == 0) continue;
    while (s.seq.load(std::memory_order_acquire) == v) std::this_thread::yield();
  }
  while (g_OverflowReaders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xx-xx-xx-xx-xx-xx" in either case, nothing after: the only texts that can
// equal a formatted MAC.
bool ParseMac(const char* text, unsigned char (&mac)[6]) {
  for (int i = 0; i < 6; ++i) {
    int hi = HexDigit(text[i * 3]), lo = hi < 0 ? -1 : HexDigit(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<unsigned char>(hi << 4 | lo);
    if (text[i * 3 + 2] != (i < 5 ? '-' : '\0')) return false;
  }
  return true;
}

void Derive(RuleStore& s, const RuleStore* copied_from) {
  s.derived = RuleStore::Derived{};
  for (int i = 0; i < s.g_nLocalNetCnt && i < kMaxLocalNets; ++i)
    s.derived.local_ip[i] = ParseRuleAddress(s.g_LocalNetInfo[i].ip);
  for (int i = 0; i < s.g_nTerminalCnt && i < kMaxTerminals; ++i) {
    s.derived.terminal_ip[i] = ParseRuleAddress(s.g_TerminalInfos[i].ip);
    s.derived.terminal_mac_valid[i] =
        ParseMac(s.g_TerminalInfos[i].mac, s.derived.terminal_mac[i]);
  }
  CompileRules(s, copied_from);
  const auto view = [](const auto& list) { return list ? ViewOf(*list) : HashListView{}; };
  s.hashes.deny = view(s.hash_list[HASH_LIST_DENY]);
  s.hashes.allow = view(s.hash_list[HASH_LIST_ALLOW]);
}

// The judge's lists are those of the snapshot the calling packet is read
// against: inside the pipeline's read section this nested one returns it.
HashLists SnapshotHashLists() {
  RuleStoreReader rules;
  return rules->hashes;
}
[[maybe_unused]] const bool g_HashListSourceSet = (SetHashListSource(SnapshotHashLists), true);

}  // namespace

RuleStore::ParsedAddress ParseRuleAddress(const char* text) {
  RuleStore::ParsedAddress a{};
  unsigned vals[4];
  char tail;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &vals[0], &vals[1], &vals[2], &vals[3], &tail) == 4 &&
      vals[0] < 256 && vals[1] < 256 && vals[2] < 256 && vals[3] < 256) {
    for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<unsigned char>(vals[i]);
    // Trusted only where the primitive agrees byte for byte.
    a.exact = IfIPMatch2(text, a.ip) == 1;
  }
  return a;
}

RuleStoreReader::RuleStoreReader() {
  ThreadReader& r = ThisReader();
  outer_ = r.depth++ == 0;
  if (outer_) {
    if (r.slot != nullptr)
      r.slot->seq.fetch_add(1, std::memory_order_seq_cst);
    else
      g_OverflowReaders.fetch_add(1, std::memory_order_seq_cst);
    r.store = g_CurrentStore.load(std::memory_order_seq_cst);
  }
  store_ = r.store;
}

RuleStoreReader::~RuleStoreReader() {
  ThreadReader& r = ThisReader();
  --r.depth;
  if (outer_) {
    r.store = nullptr;
    if (r.slot != nullptr)
      r.slot->seq.fetch_add(1, std::memory_order_release);
    else
      g_OverflowReaders.fetch_sub(1, std::memory_order_release);
  }
}

namespace {
std::atomic<void (*)()> g_BeforePublish{nullptr};
uint64_t g_Publications = 0;  // under the write lock; a reset snapshot must not reuse a number
std::unique_ptr<RuleStore> g_Staged;  // under the write lock: a refresh's changes so far

void RefuseInsideReadSection() {
  if (ThisReader().depth > 0) {
    // Waiting for readers would wait for this very thread.
    std::fprintf(stderr, "zel_module: configuration changed inside a read section\n");
    std::abort();
  }
}

// Under the write lock: `next` becomes the current snapshot.
void Publish(std::unique_ptr<RuleStore> next) {
  const RuleStore* current = g_CurrentStore.load(std::memory_order_relaxed);
  Derive(*next, current);
  next->version = ++g_Publications;
  if (auto hook = g_BeforePublish.load()) hook();
  g_CurrentStore.store(next.get(), std::memory_order_seq_cst);
  CountRuleStorePublished();
  std::unique_ptr<RuleStore> old = std::move(g_OwnedStore);
  g_OwnedStore = std::move(next);
  WaitForReaders();
  // `old` is freed here, after every reader that could hold it has left.
}

}  // namespace

void SetBeforePublish(void (*hook)()) { g_BeforePublish.store(hook); }

void UpdateRuleStore(const std::function<void(RuleStore&)>& change) {
  RefuseInsideReadSection();
  std::lock_guard<std::mutex> lock(g_StoreWriteLock);
  if (g_Staged) {
    change(*g_Staged);
    return;
  }
  auto next = std::make_unique<RuleStore>(*g_CurrentStore.load(std::memory_order_relaxed));
  change(*next);
  Publish(std::move(next));
}

void BeginStagedRules() {
  std::lock_guard<std::mutex> lock(g_StoreWriteLock);
  g_Staged = std::make_unique<RuleStore>(*g_CurrentStore.load(std::memory_order_relaxed));
}

void PublishStagedRules() {
  RefuseInsideReadSection();
  std::lock_guard<std::mutex> lock(g_StoreWriteLock);
  if (g_Staged) Publish(std::move(g_Staged));
}

bool RulesStaged() {
  std::lock_guard<std::mutex> lock(g_StoreWriteLock);
  return g_Staged != nullptr;
}
