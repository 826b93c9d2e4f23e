// Counters of zel_usock itself, shown on the metrics endpoint as zel_daemon_*.
// Every hook is a relaxed atomic add: they sit on the intake and command paths.
#pragma once

#include <cstdint>

class PromWriter;

enum class LogTable { kEvents, kPackets };  // t_log_info, t_datapacketlog
enum class ExportSink { kSyslog, kFile };
enum class ExportDrop { kQueueFull, kSendFailed };

void CountFrameReceived(int type);
void CountRowsWritten(LogTable table, int rows);
void CountRowWriteFailed(LogTable table);
// Rows kept on disk while the database is away, and rows neither written nor kept.
void CountRowsSpooled(LogTable table, int rows);
void CountRowsDropped(LogTable table, int rows);
void SetSpoolRecords(uint64_t records);
void CountExportSent(ExportSink sink, uint64_t events = 1);
void CountExportDropped(ExportSink sink, ExportDrop why, uint64_t events = 1);
uint64_t ExportDroppedCount(ExportSink sink);  // both reasons
void CountCommandRequest(uint32_t type);
void ObserveVerifyLatency(double seconds);
// One whole-file scan: its outcome (zel::ScanOutcome as a number) and time.
void CountScan(int outcome, double seconds);


void RenderDaemonCounters(PromWriter& out);
// For tests: every counter back to zero.
void ResetDaemonCounters();
