// Log intake into t_log_info / t_datapacketlog and their retention.
#pragma once

#include "zel_records.h"

inline constexpr long kLogRowsLimit = 99999;
inline constexpr long kLogRowsKept = 98000;

// While the database is away, rows are kept in [database] spool_file and
// written, in order, ahead of the next rows once it is back; a row kept counts
// as written.
int WriteLog(FileTransLog* entry);                        // 0 / -1
int WriteDataPacketLogArray(const MonitorCase* cases, int count);  // 1 / -1
// Writes rows the spool holds, for a short slice, when the database is there.
void DrainSpooledRows();
int WriteZELlog(const char* msg, int result);             // WriteLog's result, -1 when off
int AutoCleanlog();                                       // 1 / -1

// For tests: forget the time of the last retention pass.
void ResetCleanlogTime();
