#include "export.h"

#include <unistd.h>

#include <atomic>
#include <functional>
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

constexpr auto kPopWait = std::chrono::milliseconds(200);
constexpr auto kRetryWait = std::chrono::milliseconds(1000);

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "-";
  return buf;
}

// One destination: its queue, its thread, and how it delivers one event.
class Sink {
 public:
  using Deliver = std::function<bool(const ExportEvent&)>;
  Sink(ExportSink which, size_t capacity, Deliver deliver)
      : which_(which), queue_(capacity), deliver_(std::move(deliver)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    queue_.Close();
    thread_.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Push(const ExportEvent& e) {
    if (!queue_.TryPush(e)) CountExportDropped(which_, ExportDrop::kQueueFull);
  }
  ExportSink Which() const { return which_; }
  size_t Length() const { return queue_.Size(); }
  size_t Capacity() const { return queue_.Capacity(); }

 private:
  void Run() {
    bool given_up = false;  // stopping with a receiver that does not answer
    for (;;) {
      std::optional<ExportEvent> e = queue_.Pop(kPopWait);
      if (!e) {
        if (queue_.Closed()) return;
        continue;
      }
      bool sent = !given_up && deliver_(*e);
      // Not reachable: keep this event and try again, unless we are stopping.
      while (!sent && !queue_.Closed()) {
        std::this_thread::sleep_for(kRetryWait);
        sent = deliver_(*e);
      }
      if (sent) {
        CountExportSent(which_);
      } else {
        CountExportDropped(which_, ExportDrop::kSendFailed);
        given_up = true;
      }
    }
  }

  ExportSink which_;
  BoundedQueue<ExportEvent> queue_;
  Deliver deliver_;
  std::thread thread_;
};

struct Exporter {
  std::vector<std::unique_ptr<Sink>> sinks;
  bool packets = true;
};

std::shared_mutex g_ExportLock;
std::unique_ptr<Exporter> g_Exporter;

void Log(const std::string& text) { WriteUserDebugLog(text.c_str()); }

std::unique_ptr<Sink> MakeSyslogSink(const zel::Conf& conf, size_t capacity, bool* ok) {
  const std::string& mode = conf.Str("export", "syslog");
  if (mode == "off" || mode.empty()) return nullptr;
  SyslogSender::Transport transport;
  if (!ParseSyslogTransport(mode, &transport)) {
    Log("Export: [export] syslog must be off, udp or tcp, not " + mode);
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
  auto sender = std::make_shared<SyslogSender>(conf.Str("export", "syslog_host"), static_cast<int>(port), transport);
  return std::make_unique<Sink>(ExportSink::kSyslog, capacity, [sender, id](const ExportEvent& e) {
    return sender->Send(FormatSyslogEvent(e, id));
  });
}

std::unique_ptr<Sink> MakeFileSink(const zel::Conf& conf, size_t capacity) {
  const std::string& path = conf.Str("export", "json_file");
  if (path.empty()) return nullptr;
  auto file = std::make_shared<JsonLinesFile>(path, conf.Num("export", "json_max_bytes"),
                                              static_cast<int>(conf.Num("export", "json_files")));
  std::string host = HostName();
  return std::make_unique<Sink>(ExportSink::kFile, capacity, [file, host](const ExportEvent& e) {
    return file->Write(FormatJsonEvent(e, host));
  });
}

template <class Fill>
void PushAll(Fill fill, bool is_packet) {
  std::shared_lock<std::shared_mutex> lock(g_ExportLock);
  if (!g_Exporter || g_Exporter->sinks.empty() || (is_packet && !g_Exporter->packets)) return;
  ExportEvent e;
  e.received_us = NowUs();
  fill(e);
  for (auto& s : g_Exporter->sinks) s->Push(e);
}

}  // namespace

int StartExport(const zel::Conf& conf) {
  StopExport();
  long capacity = conf.Num("export", "queue_size");
  bool ok = true;
  if (capacity <= 0) {
    Log("Export: [export] queue_size must be above 0");
    capacity = 4096;
    ok = false;
  }
  auto ex = std::make_unique<Exporter>();
  ex->packets = conf.Num("export", "packets") != 0;
  if (auto s = MakeSyslogSink(conf, static_cast<size_t>(capacity), &ok)) ex->sinks.push_back(std::move(s));
  if (auto s = MakeFileSink(conf, static_cast<size_t>(capacity))) ex->sinks.push_back(std::move(s));
  std::unique_lock<std::shared_mutex> lock(g_ExportLock);
  g_Exporter = std::move(ex);
  return ok ? 0 : -1;
}

void StopExport() {
  std::unique_ptr<Exporter> old;
  {
    std::unique_lock<std::shared_mutex> lock(g_ExportLock);
    old = std::move(g_Exporter);
  }
  // Destroying the sinks closes their queues and joins their threads.
}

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
  PushAll(
      [&](ExportEvent& e) {
        e.kind = ExportEvent::Kind::kEvent;
        e.event = entry;
      },
      false);
}

void ExportPacketEvents(const MonitorCase* cases, int count) {
  if (!cases) return;
  for (int i = 0; i < count; ++i)
    PushAll(
        [&](ExportEvent& e) {
          e.kind = ExportEvent::Kind::kPacket;
          e.packet = cases[i];
        },
        true);
}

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
