/*
 * Fans log rows out to a syslog receiver and a JSON-lines file, each served by its own thread. The
 * intake hooks build ExportEvents on the stack and PushAll offers them to each Sink's bounded
 * queue; the Sink's thread pops batches, has its SinkWriter format them and flushes, counting what
 * was sent or dropped. g_Exporter holds the running sinks: pushing and rendering take g_ExportLock
 * shared, while starting and stopping take it exclusively to swap the pointer. A sink ends by
 * closing its queue and joining its thread.
 */
#include "export.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "daemon_counters.h"
#include "debuglog.h"
#include "export_format.h"
#include "json_file.h"
#include "prom_text.h"
#include "syslog_sender.h"

namespace {

// How long an idle sink waits before it looks at its queue again: the
// longest an event waits before it leaves while the queue is below half full.
constexpr auto kPopWait = std::chrono::milliseconds(50);
// Also bounds how long a stopping sink sleeps before it notices that its queue was closed.
constexpr auto kRetryWait = std::chrono::milliseconds(1000);
constexpr size_t kBatch = 64;  // events per write to a receiver

// Wall-clock time, since the value is stored in the event as its time of receipt.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HostName() {
  // gethostname may leave a cut name without a terminator; the zeroed buffer and the size less one
  // guarantee it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "-";
  return buf;
}

// How a sink delivers: Add formats one event into the pending batch, Flush
// delivers what is pending (false: not reachable; the rest stays pending).
class SinkWriter {
 public:
  virtual ~SinkWriter() = default;
  virtual void Add(const ExportEvent& e) = 0;
  virtual bool Flush() = 0;
  virtual size_t Pending() const = 0;
  virtual void Discard() = 0;
  // Whether a failed Flush is tried again (a receiver that may come back), or
  // its batch dropped at once (a file that cannot take it).
  virtual bool Retries() const { return true; }
  // Why the last Flush failed, for the debug log.
  virtual std::string Failure() const { return {}; }
};

// Keeps formatted messages until all are sent. done_ is handed to SendAll and survives a failed
// Flush, so a retry can go on behind the messages already counted there, and Pending leaves them
// out.
class SyslogWriter : public SinkWriter {
 public:
  SyslogWriter(std::unique_ptr<SyslogSender> sender, SyslogIdentity id)
      : sender_(std::move(sender)), id_(std::move(id)) {}
  void Add(const ExportEvent& e) override { messages_.push_back(FormatSyslogEvent(e, id_)); }
  bool Flush() override {
    bool ok = sender_->SendAll(messages_, &done_);
    if (ok) Discard();
    return ok;
  }
  size_t Pending() const override { return messages_.size() - done_; }
  void Discard() override {
    messages_.clear();
    done_ = 0;
  }

 private:
  std::unique_ptr<SyslogSender> sender_;
  SyslogIdentity id_;
  std::vector<std::string> messages_;
  size_t done_ = 0;
};

// Gathers a batch into one block of lines, written by a single WriteBlock call. The block counts
// as a whole: Pending stays at the full number of lines until a write succeeds or the batch is
// discarded.
class FileWriter : public SinkWriter {
 public:
  FileWriter(std::unique_ptr<JsonLinesFile> file, std::string host) : file_(std::move(file)), host_(std::move(host)) {}
  void Add(const ExportEvent& e) override {
    block_ += FormatJsonEvent(e, host_);
    block_ += '\n';
    ++lines_;
  }
  bool Flush() override {
    bool ok = file_->WriteBlock(block_);
    if (ok) Discard();
    return ok;
  }
  size_t Pending() const override { return lines_; }
  void Discard() override {
    block_.clear();
    lines_ = 0;
  }
  // A full disk or a missing folder: waiting would only fill the queue.
  bool Retries() const override { return false; }
  std::string Failure() const override {
    return "json file " + file_->Path() + " not written, errno=" + std::to_string(file_->LastErrno());
  }

 private:
  std::unique_ptr<JsonLinesFile> file_;
  std::string host_;
  std::string block_;
  size_t lines_ = 0;
};

// One destination: its queue, its thread, and its writer.
class Sink {
 public:
  Sink(ExportSink which, size_t capacity, std::unique_ptr<SinkWriter> writer)
      : which_(which), queue_(capacity), writer_(std::move(writer)) {
    // Started in the body, when queue_ and writer_ are already built, because Run uses both at
    // once.
    thread_ = std::thread([this] { Run(); });
  }
  // Closing comes first: Run returns only when a pop brings nothing and the queue is closed, so a
  // join without it would never end.
  ~Sink() {
    queue_.Close();
    thread_.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Takes what fits and counts the rest as dropped: with 10 events and room for 7, 3 are counted
  // as kQueueFull.
  void Push(const ExportEvent* events, size_t n) {
    size_t taken = queue_.TryPushSome(events, n);
    CountExportDropped(which_, ExportDrop::kQueueFull, n - taken);
  }
  ExportSink Which() const { return which_; }
  size_t Length() const { return queue_.Size(); }
  size_t Capacity() const { return queue_.Capacity(); }

 private:
  void Run() {
    std::vector<ExportEvent> batch;
    bool given_up = false;  // stopping with a receiver that does not answer
    for (;;) {
      if (!queue_.PopSome(&batch, kBatch, kPopWait)) {
        // An empty pop is just a timeout while the queue is open, and the end of the work once it
        // is closed.
        if (queue_.Closed()) return;
        continue;
      }
      for (const ExportEvent& e : batch) writer_->Add(e);
      // Taken before the first Flush as the basis for the sent count. The writer is empty at the
      // start of each round, since every path below ends in a full delivery or a Discard, so this
      // covers just the current batch.
      const size_t pending = writer_->Pending();
      // Once given up, the remaining batches are not tried at all: they fall through to the drop
      // below, so stopping does not wait on a dead receiver for each of them.
      bool ok = !given_up && writer_->Flush();
      if (!ok && !given_up && !writer_->Retries()) {
        // Dropped whole, counted, and said once per spell of failures.
        CountExportDropped(which_, ExportDrop::kSendFailed, writer_->Pending());
        if (!failing_) Log("Export: " + writer_->Failure() + ", events dropped until it works again");
        failing_ = true;
        writer_->Discard();
        continue;
      }
      if (ok) failing_ = false;
      // Not reachable: keep the batch and try again, unless we are stopping.
      while (!ok && !queue_.Closed()) {
        std::this_thread::sleep_for(kRetryWait);
        ok = writer_->Flush();
      }
      const size_t left = writer_->Pending();
      // A partly delivered batch is split: with 64 pending and 14 left, 50 count as sent and, if
      // the sink is stopping, 14 as dropped.
      CountExportSent(which_, pending - left);
      if (!ok) {
        CountExportDropped(which_, ExportDrop::kSendFailed, left);
        writer_->Discard();
        given_up = true;
      }
    }
  }

  static void Log(const std::string& text) { WriteUserDebugLog(text.c_str()); }

  ExportSink which_;
  bool failing_ = false;
  BoundedQueue<ExportEvent> queue_;
  std::unique_ptr<SinkWriter> writer_;
  std::thread thread_;
};

struct Exporter {
  std::vector<std::unique_ptr<Sink>> sinks;
  bool packets = true;
};

// Guards the pointer, and through it the lifetime of the sinks: a holder of the shared lock can
// use them without their being destroyed meanwhile.
std::shared_mutex g_ExportLock;
std::unique_ptr<Exporter> g_Exporter;

void Log(const std::string& text) { WriteUserDebugLog(text.c_str()); }

// Null has two meanings: with *ok untouched syslog is switched off, with *ok false a setting was
// wrong and has been logged.
std::unique_ptr<Sink> MakeSyslogSink(const zel::Conf& conf, size_t capacity, bool* ok) {
  const std::string& mode = conf.Str("export", "syslog");
  if (mode == "off" || mode.empty()) return nullptr;
  SyslogSender::Transport transport;
  if (!ParseSyslogTransport(mode, &transport)) {
    Log("Export: [export] syslog must be off, udp, tcp or tls, not " + mode);
    *ok = false;
    return nullptr;
  }
  SyslogIdentity id;
  id.facility = SyslogFacility(conf.Str("export", "syslog_facility"));
  if (id.facility < 0) {
    Log("Export: unknown [export] syslog_facility " + conf.Str("export", "syslog_facility"));
    *ok = false;
    return nullptr;
  }
  long port = conf.Num("export", "syslog_port");
  if (port <= 0 || port > 65535) {
    Log("Export: bad [export] syslog_port " + std::to_string(port));
    *ok = false;
    return nullptr;
  }
  id.hostname = HostName();
  id.app_name = conf.Str("export", "app_name");
  id.procid = std::to_string(::getpid());
  SyslogTls tls;
  tls.ca_file = conf.Str("export", "syslog_tls_ca");
  tls.server_name = conf.Str("export", "syslog_tls_name");
  tls.cert_file = conf.Str("export", "syslog_tls_cert");
  tls.key_file = conf.Str("export", "syslog_tls_key");
  // Either both files are named or neither; one alone is refused here, whatever the transport.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    Log("Export: [export] syslog_tls_cert and syslog_tls_key go together");
    *ok = false;
    return nullptr;
  }
  auto sender = std::make_unique<SyslogSender>(conf.Str("export", "syslog_host"), static_cast<int>(port), transport,
                                               std::move(tls));
  return std::make_unique<Sink>(ExportSink::kSyslog, capacity,
                                std::make_unique<SyslogWriter>(std::move(sender), std::move(id)));
}

std::unique_ptr<Sink> MakeFileSink(const zel::Conf& conf, size_t capacity) {
  const std::string& path = conf.Str("export", "json_file");
  if (path.empty()) return nullptr;
  auto file = std::make_unique<JsonLinesFile>(path, conf.Num("export", "json_max_bytes"),
                                              static_cast<int>(conf.Num("export", "json_files")));
  return std::make_unique<Sink>(ExportSink::kFile, capacity, std::make_unique<FileWriter>(std::move(file), HostName()));
}

// Hands the events to every sink; the caller fills them with the rows.
template <class Fill>
void PushAll(size_t n, bool is_packet, Fill fill) {
  std::shared_lock<std::shared_mutex> lock(g_ExportLock);
  if (!g_Exporter || g_Exporter->sinks.empty() || (is_packet && !g_Exporter->packets)) return;
  // A fixed array on the stack, so n is cut to its size below; callers with more rows must split
  // them, as ExportPacketEvents does.
  ExportEvent events[kMaxMonitorCasesPerMsg];
  n = std::min(n, std::size(events));
  // Read once, so all rows of a batch carry the same time of receipt.
  const int64_t now = NowUs();
  for (size_t i = 0; i < n; ++i) {
    events[i].received_us = now;
    fill(events[i], i);
  }
  // Still under the shared lock, which keeps StopExport from taking the sinks away during the
  // push.
  for (auto& s : g_Exporter->sinks) s->Push(events, n);
}

}  // namespace

int StartExport(const zel::Conf& conf) {
  // The old sinks finish and join before new ones are built, so two sinks of this process do not
  // write the same JSON file at once.
  StopExport();
  long capacity = conf.Num("export", "queue_size");
  bool ok = true;
  if (capacity <= 0) {
    Log("Export: [export] queue_size must be above 0");
    // A bad size is reported through the return value, yet the sinks still start, with room for
    // 4096 events each.
    capacity = 4096;
    ok = false;
  }
  auto ex = std::make_unique<Exporter>();
  ex->packets = conf.Num("export", "packets") != 0;
  if (auto s = MakeSyslogSink(conf, static_cast<size_t>(capacity), &ok)) ex->sinks.push_back(std::move(s));
  if (auto s = MakeFileSink(conf, static_cast<size_t>(capacity))) ex->sinks.push_back(std::move(s));
  std::unique_lock<std::shared_mutex> lock(g_ExportLock);
  g_Exporter = std::move(ex);
  // -1 does not mean that nothing runs: a wrong syslog setting leaves the file sink working.
  return ok ? 0 : -1;
}

void StopExport() {
  // Declared outside the locked block so that the sinks are destroyed after the lock is released.
  // Joining can take a retry wait or longer, and under the lock it would hold up the intake.
  std::unique_ptr<Exporter> old;
  {
    std::unique_lock<std::shared_mutex> lock(g_ExportLock);
    old = std::move(g_Exporter);
  }
  // Destroying the sinks closes their queues and joins their threads.
}

// Polls every 20 ms and takes the lock anew each time, so pushes go on meanwhile. It looks at
// queue lengths alone; a batch a sink has already popped is waited for by the join in StopExport.
void FlushExport(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t left = 0;
    {
      std::shared_lock<std::shared_mutex> lock(g_ExportLock);
      if (!g_Exporter) return;
      for (auto& s : g_Exporter->sinks) left += s->Length();
    }
    if (left == 0 || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ExportLogEvent(const FileTransLog& entry) {
  PushAll(1, false, [&](ExportEvent& e, size_t) {
    e.kind = ExportEvent::Kind::kEvent;
    e.event = entry;
  });
}

// With 25 rows, first runs through 0, 10 and 20 and the pushes hold 10, 10 and 5 rows. A count of
// 0 or less pushes nothing.
void ExportPacketEvents(const MonitorCase* cases, int count) {
  if (!cases) return;
  // Batches are at most ten rows long; a longer run goes ten at a time.
  for (int first = 0; first < count; first += kMaxMonitorCasesPerMsg)
    PushAll(static_cast<size_t>(std::min(count - first, kMaxMonitorCasesPerMsg)), true, [&](ExportEvent& e, size_t i) {
      e.kind = ExportEvent::Kind::kPacket;
      e.packet = cases[first + i];
    });
}

// Without a running exporter both families are still announced, just without samples.
void RenderExportQueues(PromWriter& out) {
  std::shared_lock<std::shared_mutex> lock(g_ExportLock);
  out.Family("zel_daemon_export_queue_length", "gauge", "Events waiting in an export sink's queue.");
  if (g_Exporter)
    for (auto& s : g_Exporter->sinks)
      out.Sample("zel_daemon_export_queue_length", {{"sink", s->Which() == ExportSink::kSyslog ? "syslog" : "file"}},
                 static_cast<uint64_t>(s->Length()));
  out.Family("zel_daemon_export_queue_capacity", "gauge", "Size of an export sink's queue.");
  if (g_Exporter)
    for (auto& s : g_Exporter->sinks)
      out.Sample("zel_daemon_export_queue_capacity", {{"sink", s->Which() == ExportSink::kSyslog ? "syslog" : "file"}},
                 static_cast<uint64_t>(s->Capacity()));
}
