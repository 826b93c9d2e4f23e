// How one log event looks outside the gateway: an RFC 5424 syslog message and
// a JSON object (one line), both UTF-8. Field names are stable; docs/export.md lists
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zel_records.h"

// One row as the intake wrote it, with the daemon's time of receipt.
struct ExportEvent {
  enum class Kind : uint8_t { kEvent, kPacket };
  Kind kind = Kind::kEvent;
  int64_t received_us = 0;  // microseconds since the epoch, UTC
  FileTransLog event{};     // kind kEvent (t_log_info)
  MonitorCase packet{};     // kind kPacket (t_datapacketlog)
};

struct SyslogIdentity {
  int facility = 16;         // local0
  std::string hostname = "-";
  std::string app_name = "zel";
  std::string procid = "-";
};

// Text to UTF-8. GBK (the database's code) and UTF-16LE are converted; bytes
// that are not valid in their code become U+FFFD, so the result is always
// valid UTF-8.
std::string GbkToUtf8(std::string_view gbk);
// A file name by its code type (FileNameCode: 2 UTF-16LE, 3 UTF-8, else GBK).
std::string FileNameToUtf8(const char* bytes, size_t len, int code_type);
// Bytes as lower-case hex digits (a file's SHA-256 as logged and stored).
std::string HexText(const unsigned char* p, size_t n);
// A JSON string body: quote, backslash and control characters escaped.
std::string JsonEscape(std::string_view utf8);

// The object without a line end.
std::string FormatJsonEvent(const ExportEvent& e, std::string_view host);
// "<PRI>1 TIMESTAMP HOST APP PROCID MSGID [zel@32473 ...] text".
std::string FormatSyslogEvent(const ExportEvent& e, const SyslogIdentity& id);
// A facility by name (kern .. local7) or number 0..23; -1 unknown.
int SyslogFacility(std::string_view text);
// Printable ASCII without blanks, at most `max` characters ("-" when empty).
std::string SyslogHeaderField(std::string_view text, size_t max);

// "2026-01-02T03:04:05.678901Z".
std::string Rfc3339Utc(int64_t us);
