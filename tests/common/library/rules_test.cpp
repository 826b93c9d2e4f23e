// File rule checks over small rule tables.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rules_check_uk.h"
#include "test_clock.h"

namespace {

// Wraps the four address bytes so that case tables can hold an address by value. p() points into
// the object itself, so the Ip must outlive the call that reads it.
struct Ip {
  unsigned char b[4];
  const unsigned char* p() const { return b; }
};

// A rule in the form the loader makes: "a.b.c.d-e" scopes, lists as text.
FileRulesInfo Rule(int kind, int way, int dir, const char* types, const char* src = "",
                   const char* dst = "") {
  // Zeroing the record gives every field not set below its empty value: no time segments,
  // rules_forbid 0, no size limit. It also leaves the last byte of filetypes as a terminator,
  // because strncpy copies one byte less than the field holds.
  FileRulesInfo r{};
  r.rulestype = kind;
  r.control_way = way;
  r.control_dir = dir;
  std::strncpy(r.filetypes, types, sizeof r.filetypes - 1);
  auto scope = [](const char* text, int32_t* start, int32_t* end) {
    int a, b, c, d, e;
    const int n = std::sscanf(text, "%d.%d.%d.%d-%d", &a, &b, &c, &d, &e);
    if (n >= 4) start[0] = a, start[1] = b, start[2] = c, start[3] = d;
    if (n == 5) end[0] = a, end[1] = b, end[2] = c, end[3] = e;
  };
  scope(src, r.src_ip_start, r.src_ip_end);
  scope(dst, r.dst_ip_start, r.dst_ip_end);
  return r;
}

// Builds on Rule with an empty type list and empty scopes, so the command list is what tells one
// command rule from another.
FileRulesInfo CmdRule(int way, const char* cmds) {
  FileRulesInfo r = Rule(RULES_FTP_CMD, way, 2, "");
  std::strncpy(r.ftpcmds, cmds, sizeof r.ftpcmds - 1);
  return r;
}

// Owns the rules and settings that a check reads through a view.
struct Table {
  std::vector<FileRulesInfo> rules;
  OtherMonitorParam param{};
  // The view borrows the vector's storage and the address of param. Adding a rule can move that
  // storage, so the tests take a new view for each check instead of keeping one.
  FileRulesView view() const {
    return FileRulesView{rules.data(), static_cast<int>(rules.size()), &param};
  }
};

// Two pass rules, one for FTP and one for SMB, with the same types and scopes. The type check is
// on and the default action is 1, so whatever no rule passes comes back as -1.
Table Factory() {
  Table t;
  const char* types = "mpg;mpeg;mxf;avi;wav;tga;";
  t.rules.push_back(Rule(RULES_FTP_FILE, 0, 2, types, "192.168.0.0-255", "192.168.1.0-255"));
  t.rules.push_back(Rule(RULES_SMB_FILE, 0, 2, types, "192.168.0.0-255", "192.168.1.0-255"));
  t.param.default_ftpfiletype_action = 1;
  t.param.ftpcheckfiletype = 1;
  return t;
}

const Ip kClient{{192, 168, 0, 5}};
const Ip kServer{{192, 168, 1, 9}};
const Ip kStranger{{10, 0, 0, 5}};

// Starts from a rule that matches and then changes one condition at a time, so each -1 can be
// traced to a single cause. The clock stands at 12:00:00 for the time segments.
TEST(RuleMatch, Steps) {
  testclock::Scope clock;
  testclock::Fix(2026, 4, 30, 12, 0, 0);
  FileRulesInfo r = Rule(RULES_SMB_FILE, 0, 0, "avi;", "192.168.0.0-255", "192.168.1.0-255");
  // Captures r by reference, so the edits to the rule further down take effect in the later calls.
  auto match = [&](const char* ext, int dir, int kind, const Ip& src = kClient) {
    return CheckFileRulesMatch(&r, ext, "", src.p(), kServer.p(), dir, kind);
  };
  EXPECT_EQ(match("avi", 0, RULES_SMB_FILE), 0);
  EXPECT_EQ(match("avi", 1, RULES_SMB_FILE), -1);   // direction
  EXPECT_EQ(match("avi", 0, RULES_FTP_FILE), -1);   // kind
  EXPECT_EQ(match("exe", 0, RULES_SMB_FILE), -1);   // type
  EXPECT_EQ(match("avi", 0, RULES_SMB_FILE, kStranger), -1);
  std::strcpy(r.timesegs, "13:00:00-14:00:00");
  EXPECT_EQ(match("avi", 0, RULES_SMB_FILE), -1);   // outside its time
  // Noon lies between 11:00 and 14:00, so the rule matches again. This shows that the refusal
  // before came from the time segment alone.
  std::strcpy(r.timesegs, "11:00:00-14:00:00");
  EXPECT_EQ(match("avi", 0, RULES_SMB_FILE), 0);
  // All other conditions still hold here, so the -1 shows that a rule with rules_forbid set is
  // taken out of use.
  r.rules_forbid = 1;
  EXPECT_EQ(match("avi", 0, RULES_SMB_FILE), -1);
  EXPECT_EQ(CheckFileRulesMatch(nullptr, "avi", "", kClient.p(), kServer.p(), 0, 2), -1);

  // Unterminated list fields of a record from outside are read within the field.
  FileRulesInfo wild = Rule(RULES_SMB_FILE, 0, 2, "");
  // Overwrites the terminator that Rule left. With no zero byte anywhere in the field, the reader
  // has to stop at the field's size.
  std::memset(wild.filetypes, 'a', sizeof wild.filetypes);
  std::memset(wild.timesegs, '0', sizeof wild.timesegs);
  EXPECT_EQ(CheckFileRulesMatch(&wild, "avi", "", kClient.p(), kServer.p(), 0, 2), -1);
}

TEST(FileExtName, FactoryRules) {
  const Table t = Factory();
  struct Case {
    const char* ext;
    Ip src;
    int dir;
    int kind;
    // 0 lets the file through; -1 means that no rule passed it and the default action refused it.
    // The factory table has no stop rule, so 1 cannot occur here.
    int want;
  } cases[] = {
      {"avi", kClient, 0, RULES_SMB_FILE, 0},
      {"avi", kClient, 1, RULES_FTP_FILE, 0},
      {"exe", kClient, 0, RULES_SMB_FILE, -1},
      {"avi", kStranger, 0, RULES_SMB_FILE, -1},  // no rule applies
      {"avi", kClient, 0, RULES_SFT_FILE, -1},
      {"", kClient, 0, RULES_SMB_FILE, -1},       // judged as "null"
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckFileExtName(t.view(), c.ext, c.src.p(), kServer.p(), c.dir, c.kind), c.want)
        << c.ext << " kind " << c.kind;
  // A null extension passes, while the empty one in the last case is judged and refused. Callers
  // must keep the two apart.
  EXPECT_EQ(CheckFileExtName(t.view(), nullptr, kClient.p(), kServer.p(), 0, 2), 0);
}

// The table ends up as an FTP rule, an SMB pass rule for exe and an SMB stop rule for exe and avi.
// The SMB rules have empty scopes, so addresses play no part in the outcome.
TEST(FileExtName, StopWinsAndSwitches) {
  Table t = Factory();
  t.rules.push_back(Rule(RULES_SMB_FILE, 1, 2, "exe;avi"));
  t.rules[1] = Rule(RULES_SMB_FILE, 0, 2, "exe;");
  // The stop rule after a pass rule listing exe still refuses.
  EXPECT_EQ(CheckFileExtName(t.view(), "exe", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 1);
  // With the stop rule out of use, the pass rule before it decides, and the result changes from 1
  // to 0.
  t.rules.back().rules_forbid = 1;
  EXPECT_EQ(CheckFileExtName(t.view(), "exe", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);

  // The stop rule is put back into force, so the 0 comes from the type check being switched off
  // and not from the rules.
  t.param.ftpcheckfiletype = 0;
  t.rules.back().rules_forbid = 0;
  EXPECT_EQ(CheckFileExtName(t.view(), "exe", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);

  // No extension: passes only where a rule lists null, has an empty list, or the default passes.
  Table n;
  n.param.ftpcheckfiletype = 1;
  n.param.default_ftpfiletype_action = 1;
  // The list names neither null nor an empty extension, so the rule does not pass the file, and
  // default action 1 turns that into -1.
  n.rules.push_back(Rule(RULES_SMB_FILE, 0, 2, "mpg;"));
  EXPECT_EQ(CheckFileExtName(n.view(), "", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), -1);
  n.rules[0] = Rule(RULES_SMB_FILE, 0, 2, "mpg;null;");
  EXPECT_EQ(CheckFileExtName(n.view(), "", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);
  n.rules[0] = Rule(RULES_SMB_FILE, 0, 2, "");
  EXPECT_EQ(CheckFileExtName(n.view(), "", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);
  // With no rules left the default action alone decides: 1 gives -1, and 0 gives 0 below.
  n.rules.clear();
  EXPECT_EQ(CheckFileExtName(n.view(), "", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), -1);
  n.param.default_ftpfiletype_action = 0;
  EXPECT_EQ(CheckFileExtName(n.view(), "", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);
}

// Runs the overloads that take no view and read the global table, count and settings instead. The
// rules are copied in as raw bytes, so FileRulesInfo has to stay trivially copyable.
TEST(FileExtName, GlobalsAndCountClamp) {
  Table t = Factory();
  g_nFileRulesCnt = 2;
  std::memcpy(g_FileRulesInfos, t.rules.data(), 2 * sizeof(FileRulesInfo));
  g_OtherMonitorParam = t.param;
  EXPECT_EQ(CheckFileExtName("avi", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), 0);
  EXPECT_EQ(CheckFileExtName("exe", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), -1);
  g_nFileRulesCnt = 1000;  // a count beyond the table never reads past it
  EXPECT_EQ(CheckFileExtName("exe", kClient.p(), kServer.p(), 0, RULES_SMB_FILE), -1);
  // The globals outlive this test, so they are put back for whatever runs later in the same
  // process. A zero count is enough to hide the two records still in the array.
  g_nFileRulesCnt = 0;
  g_OtherMonitorParam = {};
  g_bPauseMonitor = 1;
  EXPECT_EQ(IsPauseMonitor(), 1);
  g_bPauseMonitor = 0;
  EXPECT_EQ(IsPauseMonitor(), 0);
}

// Rule 0 passes retr and stor, rule 1 stops dele and rmd, and the default settles the rest: MKD
// gives 0 with default 0 and -1 with default 1. An empty or null command passes even with default
// 1.
TEST(FtpCmd, Table) {
  Table t;
  t.rules.push_back(CmdRule(0, "retr;stor"));
  t.rules.push_back(CmdRule(1, "dele;rmd"));
  t.rules.push_back(Rule(RULES_FTP_FILE, 1, 2, ""));  // a file rule never judges commands
  struct Case {
    const char* cmd;
    int default_action;
    int want;
  } cases[] = {
      {"RETR", 1, 0}, {"DELE", 0, 1}, {"RMD", 1, 1}, {"MKD", 0, 0},
      {"MKD", 1, -1}, {"", 1, 0},     {nullptr, 1, 0},
      // Commands in any case (RFC 959).
      {"dele", 0, 1}, {"Rmd", 1, 1},  {"retr", 1, 0}, {"mkd", 1, -1},
  };
  for (const auto& c : cases) {
    // The cases share one table, so the default has to be set before each check.
    t.param.default_ftpcmd_action = c.default_action;
    EXPECT_EQ(CheckFtpCmd(t.view(), c.cmd, kClient.p(), kServer.p()), c.want)
        << (c.cmd ? c.cmd : "(null)");
  }
  // The last case left the default at 1, which refused mkd. The 0 below therefore comes from the
  // new rule and not from the default.
  t.rules.push_back(CmdRule(0, ""));  // an empty command list takes every command
  EXPECT_EQ(CheckFtpCmd(t.view(), "MKD", kClient.p(), kServer.p()), 0);
}

// A limit of 10 KB is 10 * 1024 = 10240 bytes: a file of exactly that size passes and 10241 gives
// 1. A limit of 0 means none and leaves limited at 0; a negative limit refuses nothing but still
// sets limited to 1.
TEST(FileSize, LimitsInKilobytes) {
  Table t;
  t.rules.push_back(Rule(RULES_SMB_FILE, 0, 2, "avi;"));
  t.rules[0].file_max_size = 10;
  struct Case {
    int64_t kb;
    int64_t size;
    int want;
    int limited;
  } cases[] = {
      {10, 10240, 0, 1}, {10, 10241, 1, 1}, {0, 1LL << 40, 0, 0},
      {-3, 1LL << 40, 0, 1}, {INT64_MAX / 512, INT64_MAX, 0, 1},  // no overflow
      {INT64_MIN, 1LL << 40, 0, 1},
      {1LL << 32, (1LL << 42) + 1, 1, 1},
  };
  for (const auto& c : cases) {
    t.rules[0].file_max_size = c.kb;
    int limited = 0;
    // The check takes the size as two 32-bit halves. 2^42 + 1 splits into low 1 and high 1024, so
    // comparing the low half alone would miss that it exceeds the limit of 2^32 KB.
    const auto s = static_cast<uint64_t>(c.size);
    EXPECT_EQ(CheckFileSize(t.view(), "avi", static_cast<uint32_t>(s),
                            static_cast<uint32_t>(s >> 32), kClient.p(), kServer.p(), 0,
                            RULES_SMB_FILE, &limited),
              c.want)
        << c.kb << " KB, " << c.size;
    EXPECT_EQ(limited, c.limited) << c.kb;
  }
  // 5000 bytes exceed 1 KB, but the limit applies to avi files. A type the rule does not list and
  // an empty extension both pass; the avi call shows that the limit is in force. The null last
  // argument shows that limited is optional.
  t.rules[0].file_max_size = 1;
  EXPECT_EQ(CheckFileSize(t.view(), "mpg", 5000, 0, kClient.p(), kServer.p(), 0, 2, nullptr), 0);
  EXPECT_EQ(CheckFileSize(t.view(), "", 5000, 0, kClient.p(), kServer.p(), 0, 2, nullptr), 0);
  EXPECT_EQ(CheckFileSize(t.view(), "avi", 5000, 0, kClient.p(), kServer.p(), 0, 2, nullptr), 1);
}

// The first four characters are read as month and day, and the distance from today must be at
// least 0 and less than filename_days. With 2 days from 30 April, 0430 (0) and 0501 (1) pass,
// while 0502 (2) and 0429 (-1) are refused. Malformed or impossible dates are refused too, but an
// empty or null name passes.
TEST(NameDays, AprilThirtieth) {
  testclock::Scope clock;
  testclock::Fix(2026, 4, 30);
  Table t;
  t.rules.push_back(Rule(RULES_SMB_FILE, 0, 2, ""));
  t.rules[0].filename_days = 2;
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"0430clip.mxf", 0}, {"0501clip.mxf", 0}, {"0502clip.mxf", -1}, {"0429clip.mxf", -1},
      {"1301.mxf", -1},    {"0431.mxf", -1},    {"043a.mxf", -1},     {"043", -1},
      {"0000.mxf", -1},    {"", 0},             {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckFileNameDays(t.view(), "mxf", c.name, kClient.p(), kServer.p(), 0, 2), c.want)
        << (c.name ? c.name : "(null)");
  // Zero days switches the date rule off, so even names without a readable date pass.
  t.rules[0].filename_days = 0;
  for (const char* name : {"0502clip.mxf", "1301.mxf", "043a.mxf"})
    EXPECT_EQ(CheckFileNameDays(t.view(), "mxf", name, kClient.p(), kServer.p(), 0, 2), 0) << name;
}

// 0502 is two days ahead, which fits the 5-day rule but not the 1-day rule. The second rule covers
// direction 0 only, so direction 1 passes and direction 0 is refused, although the first rule
// still holds.
TEST(NameDays, EveryConsideredRuleMustHold) {
  testclock::Scope clock;
  testclock::Fix(2026, 4, 30);
  Table t;
  t.rules.push_back(Rule(RULES_SMB_FILE, 0, 2, ""));
  t.rules.push_back(Rule(RULES_SMB_FILE, 0, 0, ""));
  t.rules[0].filename_days = 5;
  t.rules[1].filename_days = 1;
  EXPECT_EQ(CheckFileNameDays(t.view(), "mxf", "0502a", kClient.p(), kServer.p(), 1, 2), 0);
  EXPECT_EQ(CheckFileNameDays(t.view(), "mxf", "0502a", kClient.p(), kServer.p(), 0, 2), -1);
}

TEST(Dates, DiffAndMonthDays) {
  testclock::Scope clock;
  // GetMonthDays takes no year, so February counts 29 days here. Months outside 1 to 12 give 0.
  const int days[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
  for (int m = 0; m <= 13; ++m) EXPECT_EQ(GetMonthDays(m), days[m]) << m;
  EXPECT_EQ(GetMonthDays(-1), 0);

  // Dates are taken in the current year: one already past gives -1 and does not roll over, so 1
  // January seen from 31 December is -1. From 15 January to 1 March is 16 days left in January, 28
  // or 29 in February and 1 more. An impossible date also gives -1, including 29 February in 2026.
  struct Case {
    int y, mo, d;  // today
    int month, day;
    int want;
  } cases[] = {
      {2026, 4, 30, 4, 30, 0},   {2026, 4, 30, 5, 1, 1},   {2026, 4, 30, 4, 29, -1},
      {2026, 4, 30, 3, 31, -1},  {2026, 12, 31, 1, 1, -1}, {2026, 1, 15, 3, 1, 16 + 28 + 1},
      {2028, 1, 15, 3, 1, 16 + 29 + 1},  // leap year
      {2026, 2, 28, 3, 1, 1},    {2026, 2, 28, 2, 29, -1},  // no 29 February in 2026
      {2028, 2, 28, 2, 29, 1},   {2026, 4, 30, 13, 1, -1}, {2026, 4, 30, 5, 32, -1},
      {2026, 4, 30, 5, -1, -1},  {2026, 1, 1, 12, 31, 364},
  };
  for (const auto& c : cases) {
    testclock::Fix(c.y, c.mo, c.d);
    EXPECT_EQ(CalcuteDateDiff(c.month, c.day), c.want)
        << c.y << '-' << c.mo << '-' << c.d << " to " << c.month << '/' << c.day;
  }
}

// Each int is converted to one byte, so values must lie within 0 to 255. A temporary result lives
// until the end of the full expression, which is why its data() can be passed straight to a check.
std::vector<unsigned char> Bytes(std::initializer_list<int> v) {
  return std::vector<unsigned char>(v.begin(), v.end());
}

// Feeds chunks in order; returns the result of the last one.
int Feed(TextCheckState* st, const std::vector<std::vector<unsigned char>>& chunks) {
  int rc = 0;
  for (const auto& c : chunks) rc = CheckTXTData(st, c.data(), static_cast<int>(c.size()));
  return rc;
}

// A pair is refused for a first byte of 80 or FF, or a second byte below 40 or equal to 7F. A
// first byte that ends a chunk is held in the state: B0 then A1 is legal, 81 then 7F is not, and a
// byte still held at the end is no error. A byte order mark exempts the first chunk only.
TEST(Text, GbkScanTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<unsigned char>> chunks;
    int want;
  } cases[] = {
      {"legal pair", {Bytes({'a', 0xB0, 0xA1, 'b'})}, 0},
      {"81 7F", {Bytes({0x81, 0x7F})}, -1},
      {"FF 40", {Bytes({0xFF, 0x40})}, -1},
      {"80 then any", {Bytes({0x80, 0xA1})}, -1},
      {"second byte below 40", {Bytes({0xB0, 0x39})}, -1},
      {"pair split over chunks", {Bytes({'x', 0xB0}), Bytes({0xA1, 'y'})}, 0},
      {"illegal pair split", {Bytes({'x', 0x81}), Bytes({0x7F})}, -1},
      {"held byte at the very end", {Bytes({'x', 0xB0})}, 0},
      {"utf-8 mark skips first chunk", {Bytes({0xEF, 0xBB, 0xBF, 0x80, 0x20})}, 0},
      {"second chunk scanned", {Bytes({0xEF, 0xBB, 0xBF, 'a'}), Bytes({0x80, 0x20})}, -1},
      {"utf-16 mark skips first chunk", {Bytes({0xFF, 0xFE, 0xFF, 0x40})}, 0},
      {"refused stays refused", {Bytes({0x81, 0x7F}), Bytes({'a'})}, -1},
  };
  for (const auto& c : cases) {
    // Each case needs a new state, because a refusal stays in it and would fail the following
    // cases.
    TextCheckState st{};
    EXPECT_EQ(Feed(&st, c.chunks), c.want) << c.what;
    EXPECT_EQ(st.illegal, c.want != 0 ? 1 : 0) << c.what;
  }
  // Null data, a null state and a zero length are all ignored. classified stays 0, so such a call
  // does not use up the first-chunk look for a mark.
  TextCheckState st{};
  EXPECT_EQ(CheckTXTData(&st, nullptr, 4), 0);
  EXPECT_EQ(CheckTXTData(nullptr, Bytes({0x81}).data(), 1), 0);
  EXPECT_EQ(CheckTXTData(&st, Bytes({0x81}).data(), 0), 0);
  EXPECT_EQ(st.classified, 0);
}

// A full UTF-8 mark gives 3, FF FE gives 2, and everything else tried here gives 1, including a
// mark cut short.
TEST(Text, CodeTypeAndFileData) {
  EXPECT_EQ(CheckTxtCodeType(Bytes({0xEF, 0xBB, 0xBF}).data(), 3), 3);
  EXPECT_EQ(CheckTxtCodeType(Bytes({0xEF, 0xBB}).data(), 2), 1);
  EXPECT_EQ(CheckTxtCodeType(Bytes({0xFF, 0xFE}).data(), 2), 2);
  EXPECT_EQ(CheckTxtCodeType(Bytes({0xFF}).data(), 1), 1);
  EXPECT_EQ(IfNeedCheckContent("txt"), 1);
  EXPECT_EQ(IfNeedCheckContent("doc"), 0);
  EXPECT_EQ(IfNeedCheckContent(nullptr), 0);

  const auto bad = Bytes({0x81, 0x7F});
  TextCheckState st{};
  EXPECT_EQ(CheckFileData(bad.data(), 2, "doc", &st), 0);
  EXPECT_EQ(CheckFileData(bad.data(), 2, "TXT", &st), -1);  // the extension is folded
  // The TXT call left its refusal in st, so it is cleared before the calls that expect 0.
  st = {};
  EXPECT_EQ(CheckFileData(bad.data(), 2, "", &st), 0);
  EXPECT_EQ(CheckFileData(bad.data(), 0, "txt", &st), 0);
  EXPECT_EQ(CheckFileData(nullptr, 2, "txt", &st), 0);
  EXPECT_EQ(CheckFileData(bad.data(), 2, "txt", nullptr), 0);
}

}  // namespace
