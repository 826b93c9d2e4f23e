// The event log (t_log_info) and the packet log (t_datapacketlog): filters,
// pages newest first by seq (a page never counts the whole table), CSV.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rule_tables.h"

namespace web {

enum class LogKind { kEvent, kPacket };

struct LogFilter {
  std::string from, to;        // "YYYY-MM-DD HH:MM:SS", inclusive
  std::string src, dst, ip;    // addresses; ip: either end
  std::string protocol;        // packet: packet_type text; event: 0 FTP, 1 SMB, 2 SFT
  std::string action;          // 0 passed, 1 refused
  std::string reason;          // packet: stopreason; event: the reason in log_content
  std::string file;            // event: part of the file name
  std::string sha256;          // event: a file's SHA-256, 64 hex digits (stored lower case)
  std::string log_type;        // event
  long long before = 0;        // seq of the last row of the previous page; 0: the newest
  int limit = 50;
};

// Reads the filter from query parameters (UTF-8); false with errors naming the fields.
bool ParseLogFilter(LogKind kind, const std::map<std::string, std::string>& params, LogFilter* f,
                    std::vector<RowError>* errors);

struct LogPage {
  nlohmann::json rows = nlohmann::json::array();
  long long next_before = 0;   // 0: no further page
};
bool QueryLogPage(LogKind kind, const LogFilter& f, LogPage* page);

// Rows as CSV, header first, in chunks handed to sink; at most max_rows rows.
bool ExportLogCsv(LogKind kind, LogFilter f, size_t max_rows, const std::function<void(const std::string&)>& sink);

}  // namespace web
