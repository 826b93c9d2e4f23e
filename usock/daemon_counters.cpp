/*
 * Counts what the daemon does in process-wide atomics and renders them as Prometheus metrics. The
 * counting functions turn an event into an array slot and add to it without a lock, so intake and
 * command threads can call them at the same time. Durations go through Observe into cumulative
 * histograms, and Render reads those in the opposite order to keep a scrape consistent.
 * RenderDaemonCounters loads the values one by one, so its output is not a snapshot of a single
 * moment across families.
 */
#include "daemon_counters.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "prom_text.h"
#include "zel_records.h"

namespace {

using Counter = std::atomic<uint64_t>;

// Slots 0 to 31 belong to the types themselves, and the array has one more slot, 32, for the rest.
constexpr int kFrameTypes = 32;     // channel types are small numbers; others share one slot
constexpr int kCommandTypes = 64;   // likewise the command server's request types
// Upper bounds in seconds, in ascending order; both Observe and Render rely on that order.
constexpr std::array<double, 12> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1,    2.5,   5};

// A latency histogram over kLatencyBuckets.
struct Histogram {
  // Buckets are cumulative: a value is counted in its own bucket and in each wider one. A value
  // above 5 s appears in count alone.
  Counter buckets[kLatencyBuckets.size()];
  Counter count;
  // Kept in whole microseconds so that the sum can be an integer atomic add.
  Counter sum_us;
};

// Outcomes of whole-file scans, in the order of zel::ScanOutcome.
constexpr int kScanOutcomes = 4;
// The position is the outcome number, so a change of order would relabel existing counts.
constexpr const char* kScanOutcomeNames[kScanOutcomes] = {"clean", "found", "unavailable", "too_large"};

// Two-element arrays are indexed by the enum value of the table or sink, and export_dropped by
// sink and then reason. The name functions below must follow the same order.
struct Counters {
  Counter frames[kFrameTypes + 1];
  Counter rows[2];
  Counter row_failures[2];
  Counter rows_spooled[2];
  Counter rows_dropped[2];
  Counter spool_records;
  Counter export_sent[2];
  Counter export_dropped[2][2];
  Counter commands[kCommandTypes + 1];
  Histogram verify_latency;
  Counter scans[kScanOutcomes];
  Histogram scan_latency;
};
Counters g_Counters;
// Taken once during static initialisation, and left alone by ResetDaemonCounters.
const double g_StartTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Relaxed order is enough because no other data is published through these counters; only the add
// itself must not be lost.
void Add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
uint64_t Get(const Counter& c) { return c.load(std::memory_order_relaxed); }

const char* TableName(int i) { return i == 0 ? "t_log_info" : "t_datapacketlog"; }
const char* SinkName(int i) { return i == 0 ? "syslog" : "file"; }
const char* DropName(int i) { return i == 0 ? "queue_full" : "send_failed"; }

}  // namespace

void CountFrameReceived(int type) {
  // Type 40 and type -1 both land in slot 32, so an unexpected type cannot index outside the
  // array.
  Add(g_Counters.frames[type >= 0 && type < kFrameTypes ? type : kFrameTypes]);
}
void CountRowsWritten(LogTable table, int rows) {
  // The guard also keeps a negative count out, which the cast to unsigned would turn into a huge
  // increment.
  if (rows > 0) Add(g_Counters.rows[static_cast<int>(table)], static_cast<uint64_t>(rows));
}
void CountRowWriteFailed(LogTable table) { Add(g_Counters.row_failures[static_cast<int>(table)]); }
void CountRowsSpooled(LogTable table, int rows) {
  if (rows > 0) Add(g_Counters.rows_spooled[static_cast<int>(table)], static_cast<uint64_t>(rows));
}
void CountRowsDropped(LogTable table, int rows) {
  if (rows > 0) Add(g_Counters.rows_dropped[static_cast<int>(table)], static_cast<uint64_t>(rows));
}
// A gauge: the current backlog replaces the old value, so it can fall as well as rise.
void SetSpoolRecords(uint64_t records) { g_Counters.spool_records.store(records, std::memory_order_relaxed); }
void CountExportSent(ExportSink sink, uint64_t events) {
  if (events) Add(g_Counters.export_sent[static_cast<int>(sink)], events);
}
void CountExportDropped(ExportSink sink, ExportDrop why, uint64_t events) {
  if (events) Add(g_Counters.export_dropped[static_cast<int>(sink)][static_cast<int>(why)], events);
}
uint64_t ExportDroppedCount(ExportSink sink) {
  const auto& d = g_Counters.export_dropped[static_cast<int>(sink)];
  // The two reasons are loaded separately, so a drop counted in between may be missed until the
  // next call.
  return Get(d[0]) + Get(d[1]);
}
// The type is unsigned, so only the upper limit needs a check.
void CountCommandRequest(uint32_t type) { Add(g_Counters.commands[type < kCommandTypes ? type : kCommandTypes]); }

namespace {

void Observe(Histogram& h, double seconds) {
  // Written as a negation so that NaN is caught along with negative values; converting NaN to an
  // integer below would be undefined.
  if (!(seconds >= 0)) seconds = 0;
  // The count first and the buckets from the widest down (the render reads
  // them the other way), so a scrape never sees a bucket above a wider one.
  h.count.fetch_add(1);
  // Adding 0.5 rounds to the nearest microsecond: 0.0012346 s is 1234.6, stored as 1235.
  Add(h.sum_us, static_cast<uint64_t>(seconds * 1e6 + 0.5));
  // The decrement inside the condition lets an unsigned index run from 11 down to 0 without
  // wrapping. For 0.03 s the buckets from 5 down to 0.05 are raised, seven in all.
  for (size_t i = kLatencyBuckets.size(); i-- > 0;)
    if (seconds <= kLatencyBuckets[i]) h.buckets[i].fetch_add(1);
}

void Zero(Histogram& h) {
  for (auto& c : h.buckets) c.store(0, std::memory_order_relaxed);
  h.count.store(0);
  h.sum_us.store(0);
}

// Reads from the narrowest bucket up and the count last. An observation already visible in a
// narrow bucket has by then reached the wider ones and the count.
void Render(PromWriter& out, const std::string& name, const char* help, const Histogram& h) {
  out.Family(name, "histogram", help);
  char le[32];
  for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    std::snprintf(le, sizeof le, "%g", kLatencyBuckets[i]);
    out.Sample(name + "_bucket", {{"le", le}}, h.buckets[i].load());
  }
  // Loaded once and used for both +Inf and _count, which must be equal in a histogram.
  uint64_t count = h.count.load();
  out.Sample(name + "_bucket", {{"le", "+Inf"}}, count);
  out.Sample(name + "_sum", {}, static_cast<double>(Get(h.sum_us)) / 1e6);
  out.Sample(name + "_count", {}, count);
}

}  // namespace

void ObserveVerifyLatency(double seconds) { Observe(g_Counters.verify_latency, seconds); }

void CountScan(int outcome, double seconds) {
  // An outcome outside 0 to 3 is counted as "unavailable", slot 2.
  Add(g_Counters.scans[outcome >= 0 && outcome < kScanOutcomes ? outcome : 2]);
  // The duration is recorded whatever the outcome, so failed scans are part of the latency too.
  Observe(g_Counters.scan_latency, seconds);
}

// Clears slot by slot, not in one step, so events counted meanwhile can survive or be lost. A new
// counter has to be added here as well.
void ResetDaemonCounters() {
  auto zero = [](auto& arr) {
    for (auto& c : arr) c.store(0, std::memory_order_relaxed);
  };
  zero(g_Counters.frames);
  zero(g_Counters.rows);
  zero(g_Counters.row_failures);
  zero(g_Counters.rows_spooled);
  zero(g_Counters.rows_dropped);
  g_Counters.spool_records.store(0);
  zero(g_Counters.export_sent);
  // This array has two dimensions, so the helper is applied to each sink's row.
  for (auto& d : g_Counters.export_dropped) zero(d);
  zero(g_Counters.commands);
  Zero(g_Counters.verify_latency);
  zero(g_Counters.scans);
  Zero(g_Counters.scan_latency);
}

void RenderDaemonCounters(PromWriter& out) {
  const Counters& c = g_Counters;
  out.Family("zel_daemon_start_time_seconds", "gauge", "When zel_usock started, in seconds since the epoch.");
  out.Sample("zel_daemon_start_time_seconds", {}, g_StartTime);

  out.Family("zel_daemon_frames_received_total", "counter", "Channel frames received from the engine, by message type.");
  // These types get a label of their own. The condition in the loop for "other" must name the same
  // ones, or a type would be counted twice or not at all.
  for (int t : {static_cast<int>(MSG_MONITOR_CASES), static_cast<int>(MSG_FILE_LOG), static_cast<int>(MSG_DEBUG_TEXT),
                static_cast<int>(MSG_ENGINE_STATE)})
    out.Sample("zel_daemon_frames_received_total", {{"type", std::to_string(t)}}, Get(c.frames[t]));
  // Starts from the shared slot and adds the small types without a label, so the samples of this
  // family add up to the frames counted.
  uint64_t other = Get(c.frames[kFrameTypes]);
  for (int t = 0; t < kFrameTypes; ++t)
    if (t != MSG_MONITOR_CASES && t != MSG_FILE_LOG && t != MSG_DEBUG_TEXT && t != MSG_ENGINE_STATE)
      other += Get(c.frames[t]);
  out.Sample("zel_daemon_frames_received_total", {{"type", "other"}}, other);

  out.Family("zel_daemon_rows_written_total", "counter", "Log rows inserted, by table.");
  // Zero values are written too, so the series exists before the first row.
  for (int i = 0; i < 2; ++i) out.Sample("zel_daemon_rows_written_total", {{"table", TableName(i)}}, Get(c.rows[i]));
  out.Family("zel_daemon_row_write_failures_total", "counter",
             "Log inserts that failed (their rows are spooled or, failing that, dropped), by table.");
  for (int i = 0; i < 2; ++i)
    out.Sample("zel_daemon_row_write_failures_total", {{"table", TableName(i)}}, Get(c.row_failures[i]));
  out.Family("zel_daemon_rows_spooled_total", "counter",
             "Log rows kept on disk while the database was away (written later, in order), by table.");
  for (int i = 0; i < 2; ++i)
    out.Sample("zel_daemon_rows_spooled_total", {{"table", TableName(i)}}, Get(c.rows_spooled[i]));
  out.Family("zel_daemon_rows_dropped_total", "counter",
             "Log rows lost: the database was away and the spool full or off, by table.");
  for (int i = 0; i < 2; ++i)
    out.Sample("zel_daemon_rows_dropped_total", {{"table", TableName(i)}}, Get(c.rows_dropped[i]));
  out.Family("zel_daemon_spool_records", "gauge", "Spooled log records waiting for the database.");
  out.Sample("zel_daemon_spool_records", {}, Get(c.spool_records));

  out.Family("zel_daemon_export_events_total", "counter", "Log events handed to an export sink, by sink.");
  for (int i = 0; i < 2; ++i) out.Sample("zel_daemon_export_events_total", {{"sink", SinkName(i)}}, Get(c.export_sent[i]));
  out.Family("zel_daemon_export_dropped_total", "counter", "Log events an export sink lost, by sink and reason.");
  for (int i = 0; i < 2; ++i)
    for (int r = 0; r < 2; ++r)
      out.Sample("zel_daemon_export_dropped_total", {{"sink", SinkName(i)}, {"reason", DropName(r)}},
                 Get(c.export_dropped[i][r]));

  out.Family("zel_daemon_command_requests_total", "counter", "Requests on the command port, by request type.");
  // Only types that were requested get a sample, which avoids up to 64 lines of zeros; "other" is
  // written regardless.
  for (int t = 0; t < kCommandTypes; ++t)
    if (uint64_t n = Get(c.commands[t]); n != 0)
      out.Sample("zel_daemon_command_requests_total", {{"type", std::to_string(t)}}, n);
  out.Sample("zel_daemon_command_requests_total", {{"type", "other"}}, Get(c.commands[kCommandTypes]));

  Render(out, "zel_daemon_verify_duration_seconds", "Time to answer a file verification request.", c.verify_latency);

  out.Family("zel_daemon_scans_total", "counter",
             "Whole-file virus scans of the file verification, by outcome (found: the scanner named a signature).");
  for (int i = 0; i < kScanOutcomes; ++i)
    out.Sample("zel_daemon_scans_total", {{"outcome", kScanOutcomeNames[i]}}, Get(c.scans[i]));
  Render(out, "zel_daemon_scan_duration_seconds", "Time of one whole-file virus scan, the share read included.",
         c.scan_latency);
}
