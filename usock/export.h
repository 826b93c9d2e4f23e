// Event export: every row the log intake writes also goes, in the same
// content, to a syslog receiver and/or a JSON-lines file ([export] in
// zel.conf, off by default). Each sink has its own bounded queue and thread:
// the intake only copies the row into the queue and never waits; a full
// queue drops the row and counts it (zel_daemon_export_dropped_total). A sink
// that cannot deliver keeps its current row and retries every second, so a
// short outage of the receiver costs nothing while the queue has room.
#pragma once

#include <chrono>

#include "zel_conf.h"
#include "zel_records.h"

class PromWriter;

// Starts the sinks the configuration names. 0, or -1 when a setting is wrong
// (a debug log line says which; that sink stays off).
int StartExport(const zel::Conf& conf);
// Stops the sinks after they delivered what is queued, or at once for a sink
// that cannot deliver.
void StopExport();
// Waits up to `limit` for the queues to empty (at process exit).
void FlushExport(std::chrono::milliseconds limit);

// Intake hooks: one t_log_info row, and a batch of t_datapacketlog rows.
void ExportLogEvent(const FileTransLog& entry);
void ExportPacketEvents(const MonitorCase* cases, int count);

// zel_daemon_export_queue_length and _capacity per running sink.
void RenderExportQueues(PromWriter& out);
