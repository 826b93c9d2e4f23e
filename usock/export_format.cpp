/*
 * Turns one stored log row into one line of text, either a JSON object or a syslog message. Both
 * formatters first have EventFields pick the packet or event half of the row by its kind and list
 * its values as UTF-8 text in output order; they differ only in how they wrap and escape that
 * list. Conversion has to come before escaping, because the escapers work byte by byte and let
 * bytes from 0x80 up through unchanged. The syslog path also derives a severity and a readable
 * summary, the latter from the same list so that both parts of the message agree. No state is kept
 * here between calls.
 */
#include "export_format.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "system_uk.h"
#include "zel_codes.h"

namespace {

// The SD-ID carries the documentation enterprise number of RFC 5612: this
// system has no number of its own.
constexpr const char* kSdId = "zel@32473";

// A byte invalid in its code, written as the database's file names write it,
// so a reader can tell what it was.
void PutInvalidByte(std::string& out, unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", c);
  out += text;
}

// The record arrays may be filled to the last byte without a terminator, so the length is bounded
// by the array size. The view points into the record and is valid only as long as the record is.
template <size_t N>
std::string_view Field(const char (&f)[N]) {
  return std::string_view(f, strnlen(f, N));
}

// Length of the valid UTF-8 sequence at s (0 when not valid).
size_t Utf8SequenceLength(const unsigned char* s, size_t left) {
  // The lead byte gives the length and the first bits, and each continuation byte adds six more:
  // C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, length 2.
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // Checked before the loop, so a sequence cut off at the end of the text is never read past it.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3F);
  }
  // Smallest code point for each length, indexed by n. It rejects overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, so it is not valid. Surrogates and values above 0x10FFFF are refused as
  // well.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string ValidUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size();) {
    size_t n = Utf8SequenceLength(s + i, in.size() - i);
    if (n == 0) {
      PutInvalidByte(out, s[i]);
      // Only the one bad byte is skipped, so a good character right after it survives: C3 41
      // becomes \xC3 followed by A.
      ++i;
    } else {
      out.append(in.data() + i, n);
      i += n;
    }
  }
  return out;
}

// One GBK character (one or two bytes) through iconv; false when not valid.
bool GbkChar(const char* p, size_t n, std::string& out) {
  char buf[8];
  // An empty result counts as a failure too, so the caller writes the byte as \xHH instead of
  // silently losing it.
  if (code_convert("GBK", "UTF-8", p, n, buf, sizeof buf) != 0 || buf[0] == '\0') return false;
  out += buf;
  return true;
}

// The fields of one event, in order, shared by both formats.
struct Fields {
  struct Item {
    // Kept as a pointer and written out without escaping, so keys must be string literals that
    // need no escaping.
    const char* key;
    std::string value;
    // True when JSON writes the value bare, which covers booleans as well as numbers. Syslog
    // quotes both sorts.
    bool number;
  };
  std::vector<Item> items;
  void Text(const char* k, std::string v) { items.push_back({k, std::move(v), false}); }
  void Number(const char* k, long long v) { items.push_back({k, std::to_string(v), true}); }
  void Bool(const char* k, bool v) { items.push_back({k, v ? "true" : "false", true}); }
};

const char* FileProtocolName(int p) {
  switch (p) {
    case FILE_PROTO_FTP: return "ftp";
    case FILE_PROTO_SMB: return "smb";
    case FILE_PROTO_SFT: return "sft";
    default: return "other";
  }
}

// Reads digits up to the first other character; an empty text gives 0, which is how an entry
// without a reason comes out.
long long LeadingNumber(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Stops a long run of digits before it can overflow: "12345678" gives 1234567.
    if (v > 1000000) break;
  }
  return v;
}

// The data the engine followed: no hash is an empty text (size 0 unless the
// engine counted it with its hashing off).
void FileHashFields(const FileTransLog& l, Fields& f) {
  // Either state has a digest to show; "whole" below tells the reader whether it covers the entire
  // file. Without one the key is still written, with an empty text, so the set of keys stays the
  // same.
  const bool hashed = l.hash_state == HASH_PARTIAL || l.hash_state == HASH_WHOLE;
  f.Text("entry", l.entry_kind == FILE_ENTRY_END ? "end" : "decision");
  f.Text("sha256", hashed ? HexText(l.sha256, sizeof l.sha256) : std::string());
  f.Number("size", hashed || l.hash_state == HASH_NONE ? l.file_size : 0);
  f.Bool("whole", l.hash_state == HASH_WHOLE);
  f.Text("signature", ValidUtf8(Field(l.signature)));
}

const char* KindName(const ExportEvent& e) {
  if (e.kind == ExportEvent::Kind::kPacket) return "packet";
  // 7 is the log type that WriteOneFileTransLog gives file transfer entries.
  return e.event.log_type == 7 ? "file" : "event";
}

// The order of the calls here is the order of the output in both formats. Texts stored in GBK go
// through GbkToUtf8, the others through ValidUtf8, so a new text field needs the one that fits its
// code.
Fields EventFields(const ExportEvent& e) {
  Fields f;
  if (e.kind == ExportEvent::Kind::kPacket) {
    const MonitorCase& c = e.packet;
    f.Text("time", ValidUtf8(Field(c.time)));
    f.Text("protocol", ValidUtf8(Field(c.packet_type)));
    f.Text("src_ip", ValidUtf8(Field(c.srcip)));
    f.Number("src_port", c.srcport);
    f.Text("dst_ip", ValidUtf8(Field(c.dstip)));
    f.Number("dst_port", c.dstport);
    f.Number("size", c.packet_size);
    f.Text("action", c.action == 0 ? "passed" : "dropped");
    f.Number("reason", c.stopreason);
    return f;
  }
  const FileTransLog& l = e.event;
  f.Number("log_type", l.log_type);
  f.Text("time", GbkToUtf8(Field(l.log_datetime)));
  if (l.log_type == 7) {
    // The stored length is not relied on: zero or a negative value gives an empty name, and one
    // beyond the array is cut to the array's size.
    size_t len = l.file_name_len <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(l.file_name_len), sizeof l.ftp_file_name);
    f.Text("protocol", FileProtocolName(l.file_protocol_type));
    f.Text("direction", l.ftp_up_or_down == 0 ? "upload" : "download");
    f.Text("action", l.ftp_action == 0 ? "passed" : "refused");
    // A passed entry carries a reason only where it passed by a setting (logged why).
    f.Number("reason", LeadingNumber(Field(l.log_content)));
    f.Text("src_ip", ValidUtf8(Field(l.ftp_src_ip)));
    f.Text("dst_ip", ValidUtf8(Field(l.ftp_dst_ip)));
    f.Text("file_name", FileNameToUtf8(l.ftp_file_name, len, l.file_name_code_type));
    f.Text("oper_ip", ValidUtf8(Field(l.oper_ip)));
    FileHashFields(l, f);
  } else {
    f.Text("content", GbkToUtf8(Field(l.log_content)));
    f.Text("oper_ip", ValidUtf8(Field(l.oper_ip)));
    f.Text("oper_user", GbkToUtf8(Field(l.oper_user_name)));
    f.Number("oper_type", l.oper_type);
    f.Number("result", l.oper_result);
  }
  return f;
}

// Returns a reference into f, so f must outlive its use. An unknown key gives an empty text, not
// an error; a key renamed in EventFields must therefore be renamed in Summary too.
const std::string& Value(const Fields& f, const char* key) {
  static const std::string kEmpty;
  for (const auto& i : f.items)
    if (std::strcmp(i.key, key) == 0) return i.value;
  return kEmpty;
}

// The free text after the structured data, for people reading the log.
std::string Summary(const ExportEvent& e, const Fields& f) {
  if (e.kind == ExportEvent::Kind::kPacket)
    return "packet " + Value(f, "action") + " " + Value(f, "protocol") + " " + Value(f, "src_ip") + ":" +
           Value(f, "src_port") + " -> " + Value(f, "dst_ip") + ":" + Value(f, "dst_port") + " reason " +
           Value(f, "reason");
  // Must be tested before the general file case below, which would also match an end entry.
  if (e.event.log_type == 7 && e.event.entry_kind == FILE_ENTRY_END)
    return "file end " + Value(f, "protocol") + " " + Value(f, "direction") + " " + Value(f, "src_ip") +
           " -> " + Value(f, "dst_ip") + " \"" + Value(f, "file_name") + "\" size " + Value(f, "size") +
           (Value(f, "whole") == "true" ? " whole" : " partial") + " sha256 " + Value(f, "sha256");
  if (e.event.log_type == 7)
    return "file " + Value(f, "action") + " " + Value(f, "protocol") + " " + Value(f, "direction") + " " +
           Value(f, "src_ip") + " -> " + Value(f, "dst_ip") + " \"" + Value(f, "file_name") + "\" reason " +
           Value(f, "reason") + (Value(f, "signature").empty() ? "" : " signature " + Value(f, "signature"));
  return "event " + Value(f, "log_type") + ": " + Value(f, "content");
}

int Severity(const ExportEvent& e) {
  constexpr int kWarning = 4, kNotice = 5, kInfo = 6;
  if (e.kind == ExportEvent::Kind::kPacket) return e.packet.action == 0 ? kInfo : kWarning;
  if (e.event.log_type == 7) return e.event.ftp_action == 0 ? kInfo : kWarning;
  return kNotice;
}

// These three characters would otherwise end the value or the element early: a"b] becomes a\"b\].
// The backslash of a \xHH from an invalid byte is doubled too, so a receiver that unescapes gets
// it back as written.
std::string SdEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    // Control characters (a newline in a file name) would split the message
    // for receivers that read lines.
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  // Two GBK bytes often become three in UTF-8. This is only a first guess; the string grows if it
  // needs more.
  out.reserve(gbk.size() * 3 / 2 + 1);
  const auto* s = reinterpret_cast<const unsigned char*>(gbk.data());
  for (size_t i = 0; i < gbk.size();) {
    // ASCII is copied, and a possible lead byte is tried together with the next one. A lead byte
    // at the very end has no partner and is written as \xHH. A failed pair uses up one byte only,
    // so the second is judged on its own.
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size() && GbkChar(gbk.data() + i, 2, out)) {
      i += 2;
    } else {
      PutInvalidByte(out, c);
      ++i;
    }
  }
  return out;
}

std::string HexText(const unsigned char* p, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string JsonEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  for (char ch : utf8) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test below,
    // breaking up UTF-8 characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string Rfc3339Utc(int64_t us) {
  time_t sec = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For us = -1,
  // sec 0 and frac -1 become -1 and 999999, which prints as 23:59:59.999999 on 1969-12-31.
  if (frac < 0) frac += 1000000, --sec;
  tm t{};
  gmtime_r(&sec, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, frac);
  return buf;
}

std::string FormatJsonEvent(const ExportEvent& e, std::string_view host) {
  Fields f = EventFields(e);
  // "ts" is the daemon's time of receipt; the row's own time follows as the field "time".
  std::string out = "{\"ts\":\"" + Rfc3339Utc(e.received_us) + "\",\"host\":\"" + JsonEscape(ValidUtf8(host)) +
                    "\",\"kind\":\"" + KindName(e) + "\"";
  for (const auto& i : f.items) {
    out += ",\"";
    out += i.key;
    out += "\":";
    if (i.number) {
      out += i.value;
    } else {
      out += '"';
      out += JsonEscape(i.value);
      out += '"';
    }
  }
  out += '}';
  return out;
}

std::string SyslogHeaderField(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    auto u = static_cast<unsigned char>(c);
    // Header fields are separated by blanks, so a blank inside one would shift those after it. The
    // replacement goes byte by byte: a two-byte UTF-8 character becomes two underscores.
    out += u > 32 && u < 127 ? c : '_';
  }
  return out.empty() ? "-" : out;
}

int SyslogFacility(std::string_view text) {
  // The index is the facility code, so the order must not change: "local0" stands at 16. Names
  // match in lower case only.
  static const char* const kNames[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                       "uucp", "cron", "authpriv", "ftp", "ntp", "security", "console", "clock",
                                       "local0", "local1", "local2", "local3", "local4", "local5", "local6",
                                       "local7"};
  for (int i = 0; i < 24; ++i)
    if (text == kNames[i]) return i;
  // At most two digits, so v cannot overflow: "07" gives 7, while "007" and "24" give -1.
  if (text.empty() || text.size() > 2) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 23 ? v : -1;
}

std::string FormatSyslogEvent(const ExportEvent& e, const SyslogIdentity& id) {
  Fields f = EventFields(e);
  // The priority is facility * 8 + severity: with local0 a passed file gives 16 * 8 + 6 = 134, a
  // refused one 132. The facility is not checked here, so a -1 from SyslogFacility must be dealt
  // with before this call.
  std::string out = "<" + std::to_string(id.facility * 8 + Severity(e)) + ">1 " + Rfc3339Utc(e.received_us) + " " +
                    SyslogHeaderField(id.hostname, 255) + " " + SyslogHeaderField(id.app_name, 48) + " " +
                    SyslogHeaderField(id.procid, 128) + " " + KindName(e) + " [" + kSdId;
  for (const auto& i : f.items) {
    out += ' ';
    out += i.key;
    out += "=\"";
    out += SdEscape(i.value);
    out += '"';
  }
  out += "] ";
  // The free text must not break line-based receivers.
  for (char c : Summary(e, f)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}
