// Field checks, the metrics reader, the GBK boundary and stored passwords.
#include <gtest/gtest.h>

#include "field_check.h"
#include "gbk_text.h"
#include "metrics.h"
#include "password.h"

namespace {

using namespace web;

TEST(FieldCheck, ValuesTheEngineWouldReadDifferentlyAreRefused) {
  struct Case {
    FieldProblem (*check)(const std::string&);
    const char* text;
    const char* key;  // "" accepted
  } cases[] = {
      {CheckIpScope, "", ""},
      {CheckIpScope, "192.168.0.0-255", ""},
      {CheckIpScope, "10.1.2.3", ""},
      {CheckIpScope, "192.168.0.256", "bad_scope"},
      {CheckIpScope, "192.168.0", "bad_scope"},
      {CheckIpScope, "192.168.0.1-", "bad_scope"},
      {CheckIpScope, "192.168.0.1-300", "bad_scope"},
      {CheckIpScope, "192.168.0.10-9", "scope_reversed"},
      {CheckIpScope, "192.168.010.1", "bad_scope"},
      {CheckIpScope, " 192.168.0.1", "bad_scope"},
      {CheckIpAddress, "192.168.0.1", ""},
      {CheckIpAddress, "192.168.0.01", "bad_address"},
      {CheckIpAddress, "0x7f.0.0.1", "bad_address"},
      {CheckIpAddress, "", "required"},
      {CheckPortList, "21;1000-2000;", ""},
      {CheckPortList, "21;;22", ""},
      {CheckPortList, "65536", "bad_port"},
      {CheckPortList, "20-10", "bad_port"},
      {CheckPortList, "ftp", "bad_port"},
      {CheckPortList, "012345678901234567890", "bad_port"},
      {CheckPortList, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15", ""},
      {CheckPortList, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16", "too_many"},
      {CheckProtocol, "TCP", ""},
      {CheckProtocol, "NETBIOS_SMB/TCP", ""},
      {CheckProtocol, "tcp", "bad_protocol"},
      {CheckProtocol, "TCP;UDP", "bad_protocol"},
      {CheckFileTypes, "mxf;avi;MOV", ""},
      {CheckFileTypes, ".exe", "bad_filetype"},
      {CheckFileTypes, "mxf; avi", "bad_filetype"},
      {CheckFileTypes, "abcdefghijk", "bad_filetype"},
      {CheckFtpCmds, "STOR;dele", ""},
      {CheckFtpCmds, "STOR1", "bad_ftpcmd"},
      {CheckMac, "00-1a-2B-3c-4d-5e", ""},
      {CheckMac, "00:1a:2b:3c:4d:5e", "bad_mac"},
      {CheckMac, "00-1a-2b-3c-4d", "bad_mac"},
      {CheckClockTime, "08:00:00", ""},
      {CheckClockTime, "8:00:00", "bad_time"},
      {CheckClockTime, "24:00:00", "bad_time"},
  };
  // The text is printed because a failure would otherwise not say which row it was. An empty text
  // prints nothing; there the expected key tells CheckIpScope, which accepts it, from
  // CheckIpAddress, which wants "required".
  for (const Case& k : cases) EXPECT_EQ(k.check(k.text).key, k.key) << k.text;
  EXPECT_EQ(CheckTimeRange("08:00:00", "18:00:00").key, "");
  EXPECT_EQ(CheckTimeRange("18:00:00", "08:00:00").key, "time_reversed");
  EXPECT_EQ(CheckTimeSegIds("00000001;00000003", {"00000001", "00000003"}).key, "");
  // "0" passes even with no segments defined, so it is not looked up as the other ids are.
  EXPECT_EQ(CheckTimeSegIds("0", {}).key, "");
  // The first id is known, so arg has to name the second, the one that failed.
  EXPECT_EQ(CheckTimeSegIds("00000001;00000004", {"00000001"}).arg, "00000004");
  // What people type, in the loaders' form.
  struct Typed {
    std::string (*normalize)(const std::string&);
    const char *text, *kept;
  } typed[] = {{NormalizeMac, "00:1A:2b:3c:4d:5E", "00-1a-2b-3c-4d-5e"},
               {NormalizeMac, "00-1A-2B-3C-4D-5E", "00-1a-2b-3c-4d-5e"},
               {NormalizeMac, "00:1a-2b:3c:4d:5e", "00:1a-2b:3c:4d:5e"},  // mixed: left for the check to refuse
               {NormalizeMac, "001a2b3c4d5e", "001a2b3c4d5e"}};
  // A text the normalizer cannot bring into the kept form comes back unchanged, so a later check
  // still sees what was typed.
  for (const Typed& k : typed) EXPECT_EQ(k.normalize(k.text), k.kept) << k.text;
  // Order matters here: CheckMac refuses colons, as the table above shows, and passes this address
  // once it is normalized.
  EXPECT_EQ(CheckMac(NormalizeMac("00:1A:2b:3c:4d:5E")).key, "");
  std::vector<std::pair<std::string, std::string>> segs = {{"00000001", "day"}, {"00000012", "\xE5\xA4\x9C"}};  // 夜
  // Short numbers are padded with zeros to the eight digits of an id: 1 becomes 00000001.
  EXPECT_EQ(NormalizeTimeSegIds("1;12", segs), "00000001;00000012");
  // Names and ids may be mixed, and duplicates survive: "day" and 00000001 give the same id twice.
  EXPECT_EQ(NormalizeTimeSegIds("day;\xE5\xA4\x9C;00000001", segs), "00000001;00000012;00000001");
  // Neither part matches a segment, and the text returns whole; 3 is not padded to 00000003.
  EXPECT_EQ(NormalizeTimeSegIds("3;x", segs), "3;x");
  EXPECT_EQ(NormalizeTimeSegIds("0", segs), "0");
  // Both bounds, 0 and 8, belong to the range, and a trailing semicolon is allowed.
  EXPECT_EQ(CheckNumberList("0;1;7;8;", 0, 8, 20).key, "");
  EXPECT_EQ(CheckNumberList("1;x", 1, 16, 15).key, "bad_number_list");
  // 1 lies within 1 to 16, so it is the leading zero that is refused.
  EXPECT_EQ(CheckNumberList("01", 1, 16, 15).key, "bad_number_list");
  long v = 0;
  EXPECT_EQ(CheckInteger("-5", -10, 10, &v).key, "");
  EXPECT_EQ(v, -5);
  // Eleven digits give bad_number, not the out_of_range that 11 gets on the next line, so callers
  // can tell the two apart.
  EXPECT_EQ(CheckInteger("99999999999", 0, 10, &v).key, "bad_number");
  EXPECT_EQ(CheckInteger("11", 0, 10, &v).key, "out_of_range");
}

TEST(GbkText, ConvertsBothWaysAndRefusesWhatGbkLacks) {
  auto g = Utf8ToGbk("\xE4\xB8\xAD\xE6\x96\x87 ok");  // 中文
  // Stops the test here on failure, since the next lines dereference g.
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "\xD6\xD0\xCE\xC4 ok");
  EXPECT_EQ(GbkToUtf8(*g), "\xE4\xB8\xAD\xE6\x96\x87 ok");
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80"));  // an emoji
  EXPECT_FALSE(Utf8ToGbk("10 \xE2\x82\xAC"));      // the euro sign: one byte 0x80 outside the columns' GBK
  EXPECT_TRUE(Utf8ToGbk("\xE2\x80\x94\xC2\xB7"));  // an em dash and a middle dot are GBK
  // 0xC3 opens a two-byte sequence, but "(" is no continuation byte.
  EXPECT_FALSE(Utf8ToGbk("\xC3("));             // not UTF-8
  // A damaged stored byte shows as its escape, the rest intact.
  EXPECT_EQ(GbkToUtf8("a\xFF" "b"), "a\\xFFb");
  // Characters are counted, not bytes: three bytes plus one make 2. The literal is split because
  // "a" is a hex digit and would join the escape before it.
  EXPECT_EQ(Utf8Length("\xE4\xB8\xAD" "a"), 2u);
}

TEST(Metrics, TolerantPrometheusText) {
  std::string text =
      "# HELP zel_packets_total Packets judged.\n"
      "# TYPE zel_packets_total counter\n"
      "zel_packets_total 1234\n"
      "zel_drops_total{reason=\"firewall\"} 5 1700000000000\n"
      "zel_drops_total{reason=\"seg ban\",queue=\"0\"} 2\r\n"
      "zel_label_escape{v=\"a\\\"b\\\\c\"} 1\n"
      "\n"
      "broken{reason=\"x\" 3\n"
      "not_a_value abc\n"
      "  zel_up 1\n"
      "zel_nan NaN\n";
  std::vector<MetricSample> s = ParsePrometheusText(text);
  // Comments, the blank line, the unclosed label set and the value "abc" yield no sample and do
  // not stop the reading. The assertion guards the indexing below.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].name, "zel_packets_total");
  EXPECT_EQ(s[0].value, 1234);
  EXPECT_EQ(s[1].labels.at("reason"), "firewall");
  // The number after the value is a timestamp and must not be taken for it.
  EXPECT_EQ(s[1].value, 5);
  EXPECT_EQ(s[2].labels.at("reason"), "seg ban");
  EXPECT_EQ(s[2].labels.at("queue"), "0");
  EXPECT_EQ(s[3].labels.at("v"), "a\"b\\c");
  EXPECT_EQ(s[4].name, "zel_up");
  // The value is left out because NaN compares unequal even to itself.
  EXPECT_EQ(s[5].name, "zel_nan");
  std::string err;
  std::vector<MetricSample> none;
  EXPECT_FALSE(FetchMetrics("ftp://x", &none, &err));
}

TEST(Password, HashedForms) {
  std::string h = HashPassword("Gate-keeper-7");
  ASSERT_TRUE(IsPasswordHash(h));
  EXPECT_TRUE(VerifyPassword(h, "Gate-keeper-7"));
  EXPECT_FALSE(VerifyPassword(h, "gate-keeper-7"));
  EXPECT_NE(HashPassword("Gate-keeper-7"), h);  // salted
  // The plain factory form the resets write.
  EXPECT_FALSE(IsPasswordHash("sorbu"));
  // A stored value that is not in hashed form is compared as plain text, and in full: the prefix
  // "sorb" fails below.
  EXPECT_TRUE(VerifyPassword("sorbu", "sorbu"));
  EXPECT_FALSE(VerifyPassword("sorbu", "sorb"));
  // An empty stored password admits nobody, not even with an empty entry.
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_EQ(PasswordProblem("short1"), "password_short");
  // This has 13 characters, as many as the accepted password below, so it is refused for its lack
  // of variety and not its length.
  EXPECT_EQ(PasswordProblem("lowercaseonly"), "password_weak");
  EXPECT_EQ(PasswordProblem("Gate-keeper-7"), "");
  EXPECT_EQ(RandomHex(16).size(), 32u);
}

}  // namespace
