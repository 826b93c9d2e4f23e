// Counters of zel_usock itself, shown on the metrics endpoint as zel_daemon_*.
// Every hook is a relaxed atomic add: they sit on the intake and command paths.
#pragma once

#include <chrono>
#include <cstdint>

class PromWriter;

enum class LogTable { kEvents, kPackets };  // t_log_info, t_datapacketlog
enum class ExportSink { kSyslog, kFile };
enum class ExportDrop { kQueueFull, kSendFailed };

void CountFrameReceived(int type);
void CountRowsWritten(LogTable table, int rows);
void CountRowWriteFailed(LogTable table);
void CountExportSent(ExportSink sink, uint64_t events = 1);
void CountExportDropped(ExportSink sink, ExportDrop why, uint64_t events = 1);
uint64_t ExportDroppedCount(ExportSink sink);  // both reasons
void CountCommandRequest(uint32_t type);
void ObserveVerifyLatency(double seconds);

// Observes the time from its making to its end as one verification latency.
class VerifyLatencyTimer {
 public:
  VerifyLatencyTimer() : start_(std::chrono::steady_clock::now()) {}
  ~VerifyLatencyTimer() {
    ObserveVerifyLatency(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  VerifyLatencyTimer(const VerifyLatencyTimer&) = delete;
  VerifyLatencyTimer& operator=(const VerifyLatencyTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

void RenderDaemonCounters(PromWriter& out);
// For tests: every counter back to zero.
void ResetDaemonCounters();
