// Log intake into t_log_info / t_datapacketlog and their retention.
#pragma once

#include "zel_records.h"

inline constexpr long kLogRowsLimit = 99999;
inline constexpr long kLogRowsKept = 98000;

int WriteLog(FileTransLog* entry);                        // 0 / -1
int WriteDataPacketLogArray(const MonitorCase* cases, int count);  // 1 / -1
int WriteZELlog(const char* msg, int result);             // WriteLog's result, -1 when off
int AutoCleanlog();                                       // 1 / -1

// For tests: forget the time of the last retention pass.
void ResetCleanlogTime();
