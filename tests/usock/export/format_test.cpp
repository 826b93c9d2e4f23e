// What a log row looks like outside: RFC 5424 messages, JSON objects, and the
// text conversions both need.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "export_format.h"
#include "system_uk.h"

namespace {

// "中文" in GBK and in UTF-8.
const std::string kGbk = "\xD6\xD0\xCE\xC4";
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Builds a file row for the formatters. The expected texts show how its numbers read: log_type 7
// is "file", ftp_up_or_down 0 is "upload", file_protocol_type 1 is "smb", and ftp_action is 1 for
// refused and 0 for passed. The name must fit into ftp_file_name, as nothing cuts it here.
ExportEvent FileEvent(const std::string& name, int code, int action, const char* reason) {
  ExportEvent e;
  e.kind = ExportEvent::Kind::kEvent;
  e.received_us = 1766246400123456;  // 2025-12-20T16:00:00.123456Z
  FileTransLog& l = e.event;
  l.log_type = 7;
  // The row's own time is eight hours ahead of received_us, so a formatter that mixed up "time"
  // and "ts" would fail the comparison.
  std::strcpy(l.log_datetime, "2025-12-21 00:00:00");
  std::strcpy(l.ftp_src_ip, "192.168.0.10");
  std::strcpy(l.ftp_dst_ip, "192.168.1.20");
  // Copied by length, since some names hold NUL bytes: strcpy would end "a\0b.exe" after the first
  // letter. file_name_len then carries the true size.
  std::memcpy(l.ftp_file_name, name.data(), name.size());
  l.file_name_len = static_cast<int32_t>(name.size());
  l.file_name_code_type = code;
  l.ftp_up_or_down = 0;
  l.ftp_action = action;
  l.file_protocol_type = 1;
  // The reason travels as text and is printed as a number: "1" gives reason 1, an empty string
  // gives reason 0.
  std::strcpy(l.log_content, reason);
  return e;
}

// The stored GBK column shown as UTF-8, as the console shows it.
std::string StoredRowAsUtf8(const std::string& name, int code) {
  char gbk[256];
  size_t n = FileNameToGbk(name.data(), name.size(), code, gbk, sizeof gbk);
  // Room for the conversion: a two-byte GBK character takes at most three bytes in UTF-8, so twice
  // the length is enough. The four bytes of kGbk become six in a buffer of twelve, and the spare
  // bytes stay zero.
  std::string out(n * 2 + 4, '\0');
  if (code_convert("GBK", "UTF-8", gbk, n, out.data(), out.size()) != 0) return "(not GBK)";
  // Going through c_str() drops the unused zero tail. A NUL in the name does not cut the result,
  // because the row already holds it as the text \x00.
  return out.c_str();
}

// One name reads alike in the database row, the JSON line and syslog: invalid
// bytes as \xHH, lone surrogates as \uXXXX; only a character GBK cannot hold
// differs, escaped in the row and kept in UTF-8.
TEST(TextConversion, FileNamesReadAlikeInEveryOutput) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    const char* what;
    // Names with zero bytes are built with an explicit length; from the bare literal the string
    // would end at the first NUL.
    std::string in;
    int code;
    std::string want;
    std::string row = {};  // where the row differs
  } cases[] = {
      {"GBK name", kGbk + ".mxf", NAME_CODE_GBK, kUtf8 + ".mxf"},
      {"GBK with a stray lead byte at the end", "a\xD6", NAME_CODE_GBK, "a\\xD6"},
      {"GBK with an invalid pair", "\xFF\x41z", NAME_CODE_GBK, "\\xFFAz"},
      {"UTF-8 without OPTS UTF8", kUtf8 + "1.exe", NAME_CODE_GBK, kUtf8 + "1.exe"},
      {"UTF-8 kept", kUtf8, NAME_CODE_UTF8, kUtf8},
      {"UTF-8 emoji", emoji + ".exe", NAME_CODE_UTF8, emoji + ".exe", "\\u1F600.exe"},
      {"UTF-8 with a broken sequence", "a\xE4\xB8" "b", NAME_CODE_UTF8, "a\\xE4\\xB8b"},
      {"UTF-8 overlong slash", "\xC0\xAF", NAME_CODE_UTF8, "\\xC0\\xAF"},
      {"embedded NUL", std::string("a\0b.exe", 7), NAME_CODE_GBK, "a\\x00b.exe"},
      {"control character", "a\nb", NAME_CODE_UTF8, "a\\x0Ab"},
      {"UTF-16LE", std::string("\x2D\x4E\x87\x65.\0a\0", 8), NAME_CODE_UTF16LE, kUtf8 + ".a"},
      {"UTF-16LE ASCII", std::string("u\0p\0.\0e\0x\0e\0", 12), NAME_CODE_UTF16LE, "up.exe"},
      {"UTF-16LE surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), NAME_CODE_UTF16LE, emoji, "\\u1F600"},
      {"UTF-16LE lone surrogate and odd byte", std::string("\x00\xDC" "x", 3), NAME_CODE_UTF16LE,
       "\\uDC00\\x78"},
  };
  SyslogIdentity id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileNameToUtf8(c.in.data(), c.in.size(), c.code), c.want);
    // An empty row field means the row reads the same as want, so a case fills it in just where
    // GBK lacks the character.
    EXPECT_EQ(StoredRowAsUtf8(c.in, c.code), c.row.empty() ? c.want : c.row);
    ExportEvent e = FileEvent(c.in, c.code, 1, "1");
    std::string json = FormatJsonEvent(e, "gw");
    // The escapes in want contain a backslash, which JSON doubles: a\xD6 stands in the object as
    // a\\xD6. So the expected name has to go through JsonEscape too.
    EXPECT_NE(json.find("\"file_name\":\"" + JsonEscape(c.want) + "\""), std::string::npos) << json;
    std::string sys = FormatSyslogEvent(e, id);
    // The search is for the free text at the end of the message, where the name stands between
    // quotes without further escaping. The structured data before it escapes backslashes and would
    // not match.
    EXPECT_NE(sys.find(" \"" + c.want + "\" reason 1"), std::string::npos) << sys;
  }
}

TEST(TextConversion, JsonEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(JsonEscape("a\"b\\c\n\t\x01\x7f" + kUtf8), "a\\\"b\\\\c\\n\\t\\u0001\\u007f" + kUtf8);
}

TEST(JsonFormat, FileDecisionHasTheDocumentedFields) {
  // The whole object is compared, so the order of the fields counts as well as their values, and a
  // field added to the format has to be added here. The name mixes GBK with quotes to run
  // conversion and escaping together.
  ExportEvent e = FileEvent(kGbk + "\"x\".exe", NAME_CODE_GBK, 1, "1");
  EXPECT_EQ(FormatJsonEvent(e, "gw1"),
            "{\"ts\":\"2025-12-20T16:00:00.123456Z\",\"host\":\"gw1\",\"kind\":\"file\",\"log_type\":7,"
            "\"time\":\"2025-12-21 00:00:00\",\"protocol\":\"smb\",\"direction\":\"upload\",\"action\":\"refused\","
            "\"reason\":1,\"src_ip\":\"192.168.0.10\",\"dst_ip\":\"192.168.1.20\",\"file_name\":\"" +
                kUtf8 + "\\\"x\\\".exe\",\"oper_ip\":\"\",\"entry\":\"decision\",\"sha256\":\"\",\"size\":0,"
                "\"whole\":false,\"signature\":\"\"}");
}

// The hash of the data the engine followed, in both formats: none, the bytes
// seen by a refusal, and a passed file's end entry.
TEST(ExportFormat, FileHashFields) {
  // The hex form of a digest whose bytes are all 0xaa, as set below: 32 bytes give 64 letters.
  const std::string ab(64, 'a');
  struct Case {
    const char* what;
    int32_t kind;
    int32_t state;
    int action;
    // With Test."X] the three places differ: JSON escapes the quote, the structured data escapes
    // the quote and the bracket, and the free text keeps both as they are.
    const char* signature;
    std::string json;    // the object's end
    std::string syslog;  // the message's end
  } cases[] = {
      {"no hash", FILE_ENTRY_DECISION, HASH_NONE, 0, "",
       "\"entry\":\"decision\",\"sha256\":\"\",\"size\":0,\"whole\":false,\"signature\":\"\"}",
       "entry=\"decision\" sha256=\"\" size=\"0\" whole=\"false\" signature=\"\"] file passed smb upload "
       "192.168.0.10 -> 192.168.1.20 \"f.mxf\" reason 0"},
      {"refused, the bytes seen", FILE_ENTRY_DECISION, HASH_PARTIAL, 1, "",
       "\"entry\":\"decision\",\"sha256\":\"" + ab + "\",\"size\":4096,\"whole\":false,\"signature\":\"\"}",
       "entry=\"decision\" sha256=\"" + ab + "\" size=\"4096\" whole=\"false\" signature=\"\"] file refused smb "
       "upload 192.168.0.10 -> 192.168.1.20 \"f.mxf\" reason 3"},
      {"a passed file's end", FILE_ENTRY_END, HASH_WHOLE, 0, "",
       "\"entry\":\"end\",\"sha256\":\"" + ab + "\",\"size\":4096,\"whole\":true,\"signature\":\"\"}",
       "entry=\"end\" sha256=\"" + ab + "\" size=\"4096\" whole=\"true\" signature=\"\"] file end smb upload "
       "192.168.0.10 -> 192.168.1.20 \"f.mxf\" size 4096 whole sha256 " + ab},
      // The scanner's name is the scanner's text: quoted in both formats.
      {"refused by the scanner", FILE_ENTRY_DECISION, HASH_WHOLE, 1, "Test.\"X]",
       "\"whole\":true,\"signature\":\"Test.\\\"X]\"}",
       "whole=\"true\" signature=\"Test.\\\"X\\]\"] file refused smb upload 192.168.0.10 -> 192.168.1.20 "
       "\"f.mxf\" reason 3 signature Test.\"X]"},
  };
  SyslogIdentity id;
  for (const Case& c : cases) {
    // A refused case carries reason 3. A passed one has an empty reason, which comes out as 0 in a
    // decision; the end entry prints size and hash in its place.
    ExportEvent e = FileEvent("f.mxf", NAME_CODE_UTF8, c.action, c.action ? "3" : "");
    e.event.entry_kind = c.kind;
    e.event.hash_state = c.state;
    std::snprintf(e.event.signature, sizeof e.event.signature, "%s", c.signature);
    // Without a hash the digest and the size keep their defaults, and the output must show an
    // empty sha256 and size 0.
    if (c.state != HASH_NONE) {
      std::memset(e.event.sha256, 0xaa, sizeof e.event.sha256);
      e.event.file_size = 4096;
    }
    std::string j = FormatJsonEvent(e, "gw"), l = FormatSyslogEvent(e, id);
    // Compares the tail alone. The min keeps the start from wrapping below zero when the output is
    // shorter than the expected end, so such a case fails the comparison and substr does not
    // throw.
    EXPECT_EQ(j.substr(j.size() - std::min(j.size(), c.json.size())), c.json) << c.what;
    EXPECT_EQ(l.substr(l.size() - std::min(l.size(), c.syslog.size())), c.syslog) << c.what;
  }
}

TEST(JsonFormat, PacketAndSystemEvents) {
  ExportEvent p;
  p.kind = ExportEvent::Kind::kPacket;
  // Time zero must still print a full timestamp with six decimals.
  p.received_us = 0;
  std::strcpy(p.packet.srcip, "10.0.0.1");
  std::strcpy(p.packet.dstip, "10.0.0.2");
  std::strcpy(p.packet.packet_type, "TCP");
  p.packet.srcport = 40000;
  p.packet.dstport = 21;
  p.packet.packet_size = 60;
  // For a packet, action 1 reads "dropped", where for a file it reads "refused".
  p.packet.action = 1;
  p.packet.stopreason = 5;
  std::strcpy(p.packet.time, "2025-12-21 00:00:00");
  EXPECT_EQ(FormatJsonEvent(p, "gw"),
            "{\"ts\":\"1970-01-01T00:00:00.000000Z\",\"host\":\"gw\",\"kind\":\"packet\",\"time\":\"2025-12-21 "
            "00:00:00\",\"protocol\":\"TCP\",\"src_ip\":\"10.0.0.1\",\"src_port\":40000,\"dst_ip\":\"10.0.0.2\","
            "\"dst_port\":21,\"size\":60,\"action\":\"dropped\",\"reason\":5}");

  ExportEvent s;
  // The kind field stays at its default. Here log_type decides the printed kind: 1 gives "event",
  // where the 7 set by FileEvent gives "file".
  s.event.log_type = 1;
  std::strcpy(s.event.log_content, (kGbk + " ok").c_str());
  s.event.oper_result = 1;
  std::string j = FormatJsonEvent(s, "gw");
  EXPECT_NE(j.find("\"kind\":\"event\",\"log_type\":1"), std::string::npos) << j;
  EXPECT_NE(j.find("\"content\":\"" + kUtf8 + " ok\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"result\":1}"), std::string::npos) << j;
}

TEST(SyslogFormat, Rfc5424HeaderStructuredDataAndText) {
  SyslogIdentity id;
  id.facility = SyslogFacility("local3");
  id.hostname = "gw 1";  // a blank is not allowed in the header
  id.app_name = "zel";
  id.procid = "42";
  // The name holds the three characters that RFC 5424 wants escaped inside a parameter value: the
  // closing bracket, the backslash and the quote.
  ExportEvent refused = FileEvent("a]b\\c\".exe", NAME_CODE_UTF8, 1, "1");
  // The priority is facility times eight plus severity: local3 is 19, a refusal has severity 4,
  // and 19*8+4 is 156. The name is escaped in the structured data and plain in the text after it.
  EXPECT_EQ(FormatSyslogEvent(refused, id),
            "<156>1 2025-12-20T16:00:00.123456Z gw_1 zel 42 file [zel@32473 log_type=\"7\" "
            "time=\"2025-12-21 00:00:00\" protocol=\"smb\" direction=\"upload\" action=\"refused\" reason=\"1\" "
            "src_ip=\"192.168.0.10\" dst_ip=\"192.168.1.20\" file_name=\"a\\]b\\\\c\\\".exe\" oper_ip=\"\" "
            "entry=\"decision\" sha256=\"\" size=\"0\" whole=\"false\" signature=\"\"] "
            "file refused smb upload 192.168.0.10 -> 192.168.1.20 \"a]b\\c\".exe\" reason 1");
  // Passed: informational (19*8+6 for local3).
  ExportEvent passed = FileEvent("n.mxf", NAME_CODE_UTF8, 0, "");
  // rfind with position 0 matches at the start of the string alone, so this is a prefix test.
  EXPECT_EQ(FormatSyslogEvent(passed, id).rfind("<158>1 ", 0), 0u);
  // A newline in the free text would split the message for line-based receivers.
  ExportEvent nl = FileEvent("a\nb", NAME_CODE_UTF8, 0, "");
  EXPECT_EQ(FormatSyslogEvent(nl, id).find('\n'), std::string::npos);
}

TEST(SyslogFormat, FacilityAndHeaderFields) {
  EXPECT_EQ(SyslogFacility("kern"), 0);
  EXPECT_EQ(SyslogFacility("local7"), 23);
  EXPECT_EQ(SyslogFacility("17"), 17);
  // Facilities run from 0 to 23, so 24 is the first number refused.
  EXPECT_EQ(SyslogFacility("24"), -1);
  // Starts like local0 to local7 but has no digit there, so matching the prefix is not enough.
  EXPECT_EQ(SyslogFacility("locale"), -1);
  // An empty name must give the error value, not 0, which would mean kern.
  EXPECT_EQ(SyslogFacility(""), -1);
  // A header field may not be empty, as blanks separate the fields; RFC 5424 writes a missing
  // value as a dash.
  EXPECT_EQ(SyslogHeaderField("", 48), "-");
  EXPECT_EQ(SyslogHeaderField(std::string(60, 'a'), 48), std::string(48, 'a'));
  // A byte outside printable ASCII is replaced by one underscore, as the blank in "gw 1" is.
  EXPECT_EQ(SyslogHeaderField("z\xE4l", 48), "z_l");
}

}  // namespace
