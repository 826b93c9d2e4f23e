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

// GBK text (the database's code) to UTF-8; a byte that is not GBK becomes
// \xHH, as in file names (FileNameToUtf8, system_uk.h), so the result is
// valid UTF-8 and still tells what the bytes were.
std::string GbkToUtf8(std::string_view gbk);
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
