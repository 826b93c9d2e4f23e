#include "counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <thread>

#include "channel.h"
#include "ftp_check.h"
#include "nfqueue.h"
#include "rule_store.h"
#include "rules_check.h"
#include "sft_check.h"
#include "smb_check.h"
#include "tcp_stream.h"

namespace {

constexpr auto kPublishEvery = std::chrono::milliseconds(500);

// Before a page is mapped (tests, replay, a failed map) the counters live here.
EngineCounters g_Local{};
std::atomic<EngineCounters*> g_Page{&g_Local};

std::mutex g_PublisherLock;
std::condition_variable g_PublisherWake;
bool g_bStopPublisher = false;
std::thread g_Publisher;
std::string g_PagePath;

EngineCounters& Page() { return *g_Page.load(std::memory_order_relaxed); }

void Add(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
void Set(std::atomic<uint64_t>& c, uint64_t v) { c.store(v, std::memory_order_relaxed); }


}  // namespace

void CountPacketDrop(int reason) {
  EngineCounters& p = Page();
  Add(p.dropped_by_reason[reason >= 0 && reason < kCounterPacketReasons ? reason : 0]);
}

void CountFileDecision(int protocol, int reason) {
  if (protocol < 0 || protocol >= kCounterFileProtocols) return;
  if (reason < 0 || reason >= kCounterFileReasons) reason = 0;
  Add(Page().file_decisions[protocol][reason]);
}

void CountRuleStorePublished() { Add(Page().rule_store_generation); }

const EngineCounters& EngineCounterValues() { return Page(); }

void PublishSampledCounters() {
  EngineCounters& p = Page();
  QueueCounters q = GetQueueCounters();
  Set(p.packets_judged, q.packets);
  Set(p.packets_accepted, q.packets >= q.dropped ? q.packets - q.dropped : 0);
  Set(p.packets_dropped, q.dropped);
  Set(p.queue_overruns, q.overruns);
  Set(p.dropped_malformed, MalformedPacketCount());
  Set(p.malformed[kSlotPipeline], MalformedPacketCount());
  Set(p.malformed[kSlotFtp], FtpAnalyser().MalformedCount());
  Set(p.malformed[kSlotSft], SftAnalyser().MalformedCount());
  Set(p.transfers_tracked[kSlotFtp], static_cast<uint64_t>(FtpAnalyser().TrackedTransfers()));
  Set(p.transfers_tracked[kSlotSft], static_cast<uint64_t>(SftAnalyser().TrackedTransfers()));
  Set(p.transfers_tracked[kSlotSmb1], static_cast<uint64_t>(Smb::TrackedTransfers(1)));
  Set(p.transfers_tracked[kSlotSmb2], static_cast<uint64_t>(Smb::TrackedTransfers(2)));
  Set(p.streams_followed, StreamConnectionCount());
  Set(p.stream_buffered_bytes, StreamBufferedBytes());
  Set(p.stream_limit_refusals, StreamLimitRefusals());
  const HeldFrameCounts held = HeldFrames();
  Set(p.log_frames_held, held.held);
  Set(p.log_frames_dropped, held.dropped);
  Set(p.log_frames_delivered_late, held.delivered);
  RuleStoreReader rules;
  Set(p.hash_list_entries[HASH_LIST_DENY], rules->hashes.deny.count);
  Set(p.hash_list_entries[HASH_LIST_ALLOW], rules->hashes.allow.count);
}

int StartCounterPage(const std::string& path) {
  StopCounterPage();
  ::unlink(path.c_str());  // a reader still holding the old page keeps it
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0 || ::ftruncate(fd, sizeof(EngineCounters)) != 0) {
    std::fprintf(stderr, "zel_module: cannot create the counter page %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  void* m = ::mmap(nullptr, sizeof(EngineCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) {
    std::fprintf(stderr, "zel_module: cannot map the counter page %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(path.c_str());
    return -1;
  }
  auto* page = new (m) EngineCounters{};
  // What was counted before the page existed carries over.
  const EngineCounters& from = Page();
  for (int i = 0; i < kCounterPacketReasons; ++i) Set(page->dropped_by_reason[i], from.dropped_by_reason[i].load());
  for (int p = 0; p < kCounterFileProtocols; ++p)
    for (int r = 0; r < kCounterFileReasons; ++r) Set(page->file_decisions[p][r], from.file_decisions[p][r].load());
  Set(page->rule_store_generation, from.rule_store_generation.load());
  page->version = kEngineCountersVersion;
  Set(page->pid, static_cast<uint64_t>(::getpid()));
  Set(page->start_time, static_cast<uint64_t>(std::time(nullptr)));
  // The mapping is never unmapped: a hook may still hold the pointer.
  g_Page.store(page, std::memory_order_release);
  PublishSampledCounters();
  page->magic.store(kEngineCountersMagic, std::memory_order_release);

  std::lock_guard<std::mutex> lock(g_PublisherLock);
  g_PagePath = path;
  g_bStopPublisher = false;
  g_Publisher = std::thread([] {
    std::unique_lock<std::mutex> l(g_PublisherLock);
    while (!g_PublisherWake.wait_for(l, kPublishEvery, [] { return g_bStopPublisher; })) {
      l.unlock();
      PublishSampledCounters();
      l.lock();
    }
  });
  return 0;
}

void StopCounterPage() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_PublisherLock);
    if (!g_Publisher.joinable()) return;
    g_bStopPublisher = true;
    t = std::move(g_Publisher);
  }
  g_PublisherWake.notify_all();
  t.join();
  PublishSampledCounters();
  std::lock_guard<std::mutex> lock(g_PublisherLock);
  ::unlink(g_PagePath.c_str());
  g_PagePath.clear();
}
