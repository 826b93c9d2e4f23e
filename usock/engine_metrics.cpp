/*
 * Turns the engine's shared counter page and the kernel's queue statistics into Prometheus
 * samples. The path version of RenderEngineCounters maps the page, checks its magic, version and
 * owning process, and passes it to the version that writes the samples; a missing page or a dead
 * engine leaves just zel_engine_up at 0. RenderNfqueueStats is independent of the page and works
 * on text its caller has already read. Nothing is kept between calls: each rendering by path opens
 * and unmaps the page anew.
 */
#include "engine_metrics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "prom_text.h"
#include "zel_records.h"

namespace {

// Relaxed loads suffice because each counter stands alone. The engine may go on counting during a
// rendering, so the samples are no snapshot of one moment: judged need not equal accepted plus
// dropped exactly.
uint64_t Get(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); }

// Packet reason codes by name; codes without a name are not produced.
const char* PacketReasonName(int code) {
  // The codes have gaps (3, 4, 9 and 15 to 19, for example). A code added to the engine shows up
  // in the metrics only once it has a name here, since the renderer skips a null name.
  switch (code) {
    case 0: return "unnamed";
    case 1: return "segment_ban";
    case 2: return "ipmac_binding";
    case 5: return "firewall";
    case 6: return "ftp_command";
    case 7: return "file_type";
    case 8: return "content_signature";
    case 10: return "illegal_text";
    case 11: return "file_name_date";
    case 12: return "tracking_table_full";
    case 13: return "already_refused";
    case 14: return "engine_not_configured";
    case 20: return "sealed_smb";
    case 21: return "ftp_tls";
    case 22: return "resumed_transfer";
    case 23: return "ipv6_forward";
    case 24: return "content_named";
    case 25: return "stream_gap";
    case 26: return "stream_changed";
    case 27: return "tcp_fragment";
    case 28: return "stream_limit";
    case 29: return "head_unseen";
    case 30: return "hash_denied";
    case 31: return "virus_found";
    case 32: return "scanner_unavailable";
    case 33: return "scan_too_large";
    default: return nullptr;
  }
}

// File reason codes by name; codes without a name are not produced.
const char* FileReasonName(int code) {
  // Indexed by the reason code itself, so the order is fixed: 0 must stay "passed" and 9
  // "hash_denied". New names go at the end.
  static const char* const kNames[] = {
      "passed", "file_type", "content_signature", "illegal_text", "command",
      "file_size", "keyword", "file_name_date", "concurrency_limit", "hash_denied",
      "virus_found", "scanner_unavailable", "scan_too_large"};
  constexpr int n = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  // Keeps the names within the counter array: a name beyond its last slot would never be reached
  // by the rendering loop.
  static_assert(n <= kCounterFileReasons);
  return code >= 0 && code < n ? kNames[code] : nullptr;
}

// Has no range check, so p must be below kCounterFileProtocols, as the loop over the protocols
// ensures. The order must match the first index of file_decisions.
const char* ProtocolName(int p) {
  static const char* const kNames[kCounterFileProtocols] = {"ftp", "smb", "sft"};
  return kNames[p];
}

// A read-only mapping of the page; closed with the object.
class PageMap {
 public:
  explicit PageMap(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    // A file shorter than the struct is refused, because touching mapped pages that lie wholly
    // behind the end of a file raises SIGBUS.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(EngineCounters))) {
      // MAP_SHARED lets the engine's later updates show through, and the mapping outlives the
      // close of the descriptor below.
      void* p = ::mmap(nullptr, sizeof(EngineCounters), PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) page_ = static_cast<const EngineCounters*>(p);
    }
    ::close(fd);
  }
  ~PageMap() {
    if (page_) ::munmap(const_cast<EngineCounters*>(page_), sizeof(EngineCounters));
  }
  PageMap(const PageMap&) = delete;
  PageMap& operator=(const PageMap&) = delete;
  // Null when the file could not be mapped or does not carry the expected magic and version. The
  // magic is loaded first, with acquire order, so that what a writer stored before releasing the
  // magic is visible when the version and the counters are read.
  const EngineCounters* get() const {
    if (!page_ || page_->magic.load(std::memory_order_acquire) != kEngineCountersMagic ||
        page_->version != kEngineCountersVersion)
      return nullptr;
    return page_;
  }

 private:
  const EngineCounters* page_ = nullptr;
};

// Signal 0 delivers nothing and just tests whether the process exists. EPERM also means alive: the
// process is there but belongs to another user.
bool ProcessAlive(uint64_t pid) {
  // The range check comes before the cast: kill takes 0 as the caller's own process group, and a
  // value above 0x7fffffff could turn into a negative pid, which addresses a group as well.
  if (pid == 0 || pid > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void RenderEngineCounters(PromWriter& out, const std::string& page_path) {
  PageMap map(page_path);
  // page points into map, so map has to live until the rendering below is done.
  const EngineCounters* page = map.get();
  RenderEngineCounters(out, page, page && ProcessAlive(Get(page->pid)));
}

// Each Family call stands directly before its samples, because the Prometheus text format wants a
// metric's type line first and its lines in one group. Keep that order when adding a counter.
void RenderEngineCounters(PromWriter& out, const EngineCounters* page, bool alive) {
  out.Family("zel_engine_up", "gauge", "1 when the engine runs and publishes its counters.");
  out.Sample("zel_engine_up", {}, uint64_t{alive ? 1u : 0u});
  // A page left behind by a dead engine still holds its last numbers; stopping here keeps them
  // from being shown as current.
  if (!page || !alive) return;
  const EngineCounters& c = *page;
  out.Family("zel_engine_start_time_seconds", "gauge", "When the engine started, in seconds since the epoch.");
  out.Sample("zel_engine_start_time_seconds", Get(c.start_time));

  out.Family("zel_engine_packets_judged_total", "counter", "Forwarded packets the engine gave a verdict.");
  out.Sample("zel_engine_packets_judged_total", Get(c.packets_judged));
  out.Family("zel_engine_packets_accepted_total", "counter", "Forwarded packets accepted.");
  out.Sample("zel_engine_packets_accepted_total", Get(c.packets_accepted));
  out.Family("zel_engine_packets_dropped_total", "counter", "Forwarded packets dropped, by packet reason code.");
  for (int code = 0; code < kCounterPacketReasons; ++code)
    if (const char* name = PacketReasonName(code))
      out.Sample("zel_engine_packets_dropped_total", {{"code", std::to_string(code)}, {"reason", name}},
                 Get(c.dropped_by_reason[code]));
  // Malformed packets have a counter of their own outside dropped_by_reason, so the code label
  // carries a word instead of a number.
  out.Sample("zel_engine_packets_dropped_total", {{"code", "malformed"}, {"reason", "malformed"}},
             Get(c.dropped_malformed));

  out.Family("zel_engine_file_decisions_total", "counter",
             "File verdicts of the analysers (before repeat suppression), by protocol, action and file reason code.");
  for (int p = 0; p < kCounterFileProtocols; ++p)
    for (int r = 0; r < kCounterFileReasons; ++r)
      if (const char* name = FileReasonName(r))
        out.Sample("zel_engine_file_decisions_total",
                   {{"protocol", ProtocolName(p)}, {"action", r == 0 ? "passed" : "refused"},
                    {"code", std::to_string(r)}, {"reason", name}},
                   Get(c.file_decisions[p][r]));

  out.Family("zel_engine_queue_overruns_total", "counter",
             "Times a queue's receive buffer overflowed in the engine (packets lost before judging).");
  out.Sample("zel_engine_queue_overruns_total", Get(c.queue_overruns));
  out.Family("zel_engine_malformed_packets_total", "counter", "Packets or messages that did not parse, by analyser.");
  // The SMB analyser keeps no such count: its slots stay out rather than show a 0 that means nothing.
  for (int s : {kSlotPipeline, kSlotFtp, kSlotSft})
    out.Sample("zel_engine_malformed_packets_total", {{"analyser", kEngineAnalyserNames[s]}}, Get(c.malformed[s]));
  out.Family("zel_engine_transfers_tracked", "gauge", "Records in an analyser's tracking table now.");
  // Starts at kSlotFtp, so slots below it, which belong to no tracking table, get no sample.
  for (int s = kSlotFtp; s < kSlotCount; ++s)
    out.Sample("zel_engine_transfers_tracked", {{"analyser", kEngineAnalyserNames[s]}}, Get(c.transfers_tracked[s]));
  out.Family("zel_engine_rule_store_generation", "gauge", "Configuration snapshots published since the engine started.");
  out.Sample("zel_engine_rule_store_generation", Get(c.rule_store_generation));
  out.Family("zel_engine_streams_followed", "gauge", "TCP connections of analysed protocols read as byte streams now.");
  out.Sample("zel_engine_streams_followed", Get(c.streams_followed));
  out.Family("zel_engine_stream_buffered_bytes", "gauge", "Bytes the streams' framing holds (cut headers, names, lines; judged bytes kept).");
  out.Sample("zel_engine_stream_buffered_bytes", Get(c.stream_buffered_bytes));
  out.Family("zel_engine_stream_limit_refusals_total", "counter", "Segments refused because a stream's memory limits were reached.");
  out.Sample("zel_engine_stream_limit_refusals_total", Get(c.stream_limit_refusals));
  out.Family("zel_engine_log_frames_held", "gauge", "Log frames the engine holds while the daemon does not take them.");
  out.Sample("zel_engine_log_frames_held", Get(c.log_frames_held));
  out.Family("zel_engine_log_frames_dropped_total", "counter", "Log frames lost beyond the engine's held_log_frames while the daemon was away.");
  out.Sample("zel_engine_log_frames_dropped_total", Get(c.log_frames_dropped));
  out.Family("zel_engine_log_frames_delivered_late_total", "counter", "Log frames sent to the daemon after being held.");
  out.Sample("zel_engine_log_frames_delivered_late_total", Get(c.log_frames_delivered_late));
  out.Family("zel_engine_hash_list_entries", "gauge", "Entries of the hash lists the engine holds now.");
  out.Sample("zel_engine_hash_list_entries", {{"list", "deny"}}, Get(c.hash_list_entries[HASH_LIST_DENY]));
  out.Sample("zel_engine_hash_list_entries", {{"list", "allow"}}, Get(c.hash_list_entries[HASH_LIST_ALLOW]));
}

void RenderNfqueueStats(PromWriter& out, std::string_view proc_text, int first, int count) {
  out.Family("zel_engine_nfqueue_dropped_total", "counter",
             "Packets the kernel dropped on a queue: queue full, or not deliverable to the engine.");
  std::istringstream in{std::string(proc_text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long queue = -1;
    unsigned long long portid, total, mode, range, queue_dropped, user_dropped;
    // Takes the first seven columns and ignores the rest. The line "0 1234 5 2 65535 3 1 57 1"
    // gives queue 0, queue_dropped 3 and user_dropped 1. A line that does not start with seven
    // numbers is skipped.
    if (!(f >> queue >> portid >> total >> mode >> range >> queue_dropped >> user_dropped)) continue;
    // With first 10 and count 4, queues 10 to 13 pass and 14 does not; a count of 0 or less lets
    // every queue through.
    if (count > 0 && (queue < first || queue >= first + count)) continue;
    std::string q = std::to_string(queue);
    out.Sample("zel_engine_nfqueue_dropped_total", {{"queue", q}, {"cause", "queue_full"}},
               static_cast<uint64_t>(queue_dropped));
    out.Sample("zel_engine_nfqueue_dropped_total", {{"queue", q}, {"cause", "netlink"}},
               static_cast<uint64_t>(user_dropped));
  }
}
