// Matching primitives and list splitters, in the build this executable links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "system_uk.h"
#include "test_clock.h"

namespace {

// Picks the expected value wherever the two builds differ: the number base of parsed text and the
// folding of Latin-1 letters.
constexpr bool kEngine = ZEL_KERNEL_BUILD != 0;

// Gives the splitter a caller-owned array of fixed slots and copies back only the n it reports, so
// a test can compare plain string vectors.
std::vector<std::string> Split(const char* text, char sep, int capacity, int keep_empty) {
  std::vector<TokenSlot> slots(static_cast<size_t>(capacity));
  // Slots are read as C strings below, so they start zeroed and a short token ends cleanly
  // whatever the splitter writes after it.
  std::memset(slots.data(), 0, slots.size() * sizeof(TokenSlot));
  const int n = ConvertCharArraytoCharArray(text, sep, slots.data(), capacity, keep_empty);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(slots[static_cast<size_t>(i)]);
  return out;
}

using Tokens = std::vector<std::string>;

// With keep_empty set, "a;;b;" yields four tokens, the last one empty after the final separator;
// an empty text still yields none. Splitting at '\r' also swallows a following '\n'. A token
// longer than 20 characters is cut there, and the next token still starts after the separator.
TEST(Splitters, TokensTable) {
  struct Case {
    const char* text;
    char sep;
    int capacity;
    int keep_empty;
    Tokens want;
  } cases[] = {
      {"a;;b;", ';', 15, 0, {"a", "b"}},
      {"a;;b;", ';', 15, 1, {"a", "", "b", ""}},
      {"x\r\ny", '\r', 15, 0, {"x", "y"}},
      {"x\ry", '\r', 15, 0, {"x", "y"}},
      {"", ';', 15, 0, {}},
      {";;;", ';', 15, 0, {}},
      {" a ; b", ';', 15, 0, {" a ", " b"}},                        // no trimming
      {"123456789012345678901234;z", ';', 15, 0, {"12345678901234567890", "z"}},
      {"1;2;3;4", ';', 2, 0, {"1", "2"}},                          // capacity drops the rest
  };
  for (const auto& c : cases)
    EXPECT_EQ(Split(c.text, c.sep, c.capacity, c.keep_empty), c.want) << '"' << c.text << '"';
  // A null text returns 0 without using the slots, which are null here too.
  EXPECT_EQ(ConvertCharArraytoCharArray(nullptr, ';', nullptr, 15, 0), 0);
}

TEST(Splitters, NumbersAndBytes) {
  int32_t nums[15] = {};
  EXPECT_EQ(ConvertCharArraytoLongArray("1000-2000", '-', nums), 2);
  EXPECT_EQ(nums[0], 1000);
  EXPECT_EQ(nums[1], 2000);
  EXPECT_EQ(ConvertCharArraytoLongArray("-", '-', nums), 0);
  EXPECT_EQ(ConvertCharArraytoLongArray("abc;7", ';', nums), 2);
  // A token that is not a number keeps its place as 0, so later numbers do not shift. A lone
  // separator, as in the call above, gives no entry at all.
  EXPECT_EQ(nums[0], 0);  // not a number
  EXPECT_EQ(nums[1], 7);
  std::string many;
  for (int i = 0; i < 20; ++i) many += std::to_string(i) + ";";
  int32_t guarded[16] = {};
  // The array has one element beyond the 15 the splitter may fill. Twenty numbers go in, 15 are
  // stored, and the 77 shows that the sixteenth was not written.
  guarded[15] = 77;
  EXPECT_EQ(ConvertCharArraytoLongArray(many.c_str(), ';', guarded), 15);
  EXPECT_EQ(guarded[15], 77);

  unsigned char ip[5] = {0, 0, 0, 0, 0xAA};
  // Five parts go in but only four bytes are written; the 0xAA behind them must stay.
  EXPECT_EQ(ConvertCharArraytoUintArray("192.168.1.10.99", '.', ip), 4);
  EXPECT_EQ(ip[0], 192);
  EXPECT_EQ(ip[3], 10);
  EXPECT_EQ(ip[4], 0xAA);
  unsigned char part[4] = {};
  EXPECT_EQ(ConvertCharArraytoUintArray("10.1", '.', part), 2);
  // Bytes for absent parts are left as they were, here zero, so a caller must look at the returned
  // count to tell "10.1" from a full address.
  EXPECT_EQ(part[2], 0);
  EXPECT_EQ(ConvertCharArraytoUintArray("300", '.', part), 1);
  // An octet above 255 is not refused but cut to its low byte: 300 - 256 = 44.
  EXPECT_EQ(part[0], 300 & 0xFF);
}

// The engine build reads prefixes, so "010" is octal 8 and "0x10" is 16. The other build reads
// decimal only: "010" is 10, and "0x10" stops at the x and gives 0. A rule written with leading
// zeros therefore means different addresses in the two builds.
TEST(Splitters, NumberBaseDiffersByBuild) {
  unsigned char ip[4] = {};
  ASSERT_EQ(IPConvert1("192.168.010.1", ip), 1);
  EXPECT_EQ(ip[2], kEngine ? 8 : 10);
  int32_t nums[15] = {};
  ConvertCharArraytoLongArray("0x10;010;9", ';', nums);
  EXPECT_EQ(nums[0], kEngine ? 16 : 0);
  EXPECT_EQ(nums[1], kEngine ? 8 : 10);
  EXPECT_EQ(nums[2], 9);
}

// The first three octets must equal those of start, and the last must lie between the two last
// octets, both included and in either order. An all-zero bound leaves the other as a single
// address. Two all-zero bounds, or a null start with an all-zero end, take every address, while
// two null bounds take none.
TEST(Addresses, InScopes) {
  const int32_t s10[4] = {192, 168, 0, 10};
  const int32_t e20[4] = {192, 168, 0, 20};
  const int32_t far20[4] = {10, 0, 0, 20};
  const int32_t none[4] = {0, 0, 0, 0};
  const int32_t one[4] = {10, 1, 1, 1};
  struct Case {
    const int32_t* start;
    const int32_t* end;
    unsigned char ip[4];
    int want;
  } cases[] = {
      {s10, e20, {192, 168, 0, 10}, 1},  {s10, e20, {192, 168, 0, 15}, 1},
      {s10, e20, {192, 168, 0, 20}, 1},  {s10, e20, {192, 168, 0, 21}, 0},
      {s10, e20, {192, 168, 1, 15}, 0},  {e20, s10, {192, 168, 0, 10}, 1},
      {e20, s10, {192, 168, 0, 15}, 1},  {e20, s10, {192, 168, 0, 21}, 0},
      {s10, far20, {192, 168, 0, 15}, 1},  // only the last octet of end counts
      {s10, far20, {10, 0, 0, 15}, 0},   {none, none, {1, 2, 3, 4}, 1},
      {nullptr, none, {1, 2, 3, 4}, 1},  {one, none, {10, 1, 1, 1}, 1},
      {one, none, {10, 1, 1, 2}, 0},     {none, one, {10, 1, 1, 1}, 1},
      {nullptr, one, {10, 1, 1, 2}, 0},  {nullptr, nullptr, {1, 2, 3, 4}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IfIPInScopes(c.start, c.end, c.ip), c.want)
        << int(c.ip[0]) << '.' << int(c.ip[1]) << '.' << int(c.ip[2]) << '.' << int(c.ip[3]);
  EXPECT_EQ(IfIPInScopes(s10, e20, nullptr), 0);
}

TEST(Addresses, MatchTests) {
  const unsigned char a[4] = {192, 168, 1, 10};
  const unsigned char b[4] = {192, 168, 1, 11};
  EXPECT_EQ(IfIPMatch(a, a), 1);
  EXPECT_EQ(IfIPMatch4(a, b), 0);
  EXPECT_EQ(IfIPMatch(a, nullptr), 0);
  EXPECT_EQ(IfIPMatch2("192.168.1.10", a), 1);
  // The text must give all four octets; three matching ones are not enough here.
  EXPECT_EQ(IfIPMatch2("192.168.1", a), 0);
  EXPECT_EQ(IfIPMatch3("10.0.0.1", "10.0.0.1"), 1);
  EXPECT_EQ(IfIPMatch3("10.0.0.1", "10.0.0.2"), 0);
  // Only the first three octets count for a segment: 200 against 10 in the last is a match, while
  // 2 against 1 in the third is not.
  EXPECT_EQ(IfIPSegMatch("192.168.1.200", a), 1);
  EXPECT_EQ(IfIPSegMatch("192.168.2.10", a), 0);
  EXPECT_EQ(IfIPSameNetSeg(a, b), 1);
  unsigned char out[4] = {};
  EXPECT_EQ(IPConvert1(nullptr, out), 0);
  // A null address counts as an empty one and gives 1, unlike the match functions here, which
  // answer 0 to null.
  EXPECT_EQ(IfIPArrayNull(nullptr), 1);

  const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const unsigned char other[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
  EXPECT_EQ(IfMacMatch(mac, mac), 1);
  EXPECT_EQ(IfMacMatch(mac, other), 0);
  // The text form is six pairs joined by dashes, in either letter case. Colons, a missing pair or
  // a trailing dash make it no match.
  EXPECT_EQ(IfMacMatch2("00-1A-2B-3C-4D-5E", mac), 1);
  EXPECT_EQ(IfMacMatch2("00-1a-2b-3c-4d-5e", mac), 1);
  EXPECT_EQ(IfMacMatch2("00:1a:2b:3c:4d:5e", mac), 0);
  EXPECT_EQ(IfMacMatch2("00-1a-2b-3c-4d-5e-", mac), 0);
  EXPECT_EQ(IfMacMatch2("00-1a-2b-3c-4d", mac), 0);
  EXPECT_EQ(IfMacMatch2(nullptr, mac), 0);
}

// Ranges include both ends and may be written backwards, so "2000-1000" takes 1500. No restriction
// means every port: that holds for a count of 0, for a null list whatever its count, and for a
// token that is empty or just "-", even when other tokens name ports.
TEST(Ports, MatchTable) {
  TokenSlot list[3] = {"21", "1000-2000", ""};
  TokenSlot reversed[1] = {"2000-1000"};
  TokenSlot empty_token[2] = {"80", "-"};
  struct Case {
    const TokenSlot* tokens;
    int count;
    int32_t port;
    int want;
  } cases[] = {
      {list, 2, 21, 1},       {list, 2, 1000, 1},  {list, 2, 1500, 1}, {list, 2, 2000, 1},
      {list, 2, 22, 0},       {list, 2, 2001, 0},  {reversed, 1, 1500, 1},
      {reversed, 1, 999, 0},  {list, 3, 22, 1},    // the empty token takes every port
      {empty_token, 2, 9, 1}, {list, 0, 22, 1},    {nullptr, 5, 22, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(IfPortMatch(c.tokens, c.count, c.port), c.want) << c.port;

  TokenSlot unterminated[1];
  // Every byte of the slot is '7', with no terminator, so its end can be found only from the
  // slot's size.
  std::memset(unterminated, '7', sizeof unterminated);
  EXPECT_EQ(IfPortMatch(unterminated, 1, 7), 0);  // reads the slot, never past it
}

TEST(Protocol, UpperCasesPacketName) {
  // The packet's name is upper-cased in place, so it has to be a writable buffer and not a
  // literal. The rule's own text is passed as a literal.
  char name[8] = "tcp";
  EXPECT_EQ(IfProtocolMatch("TCP", name), 1);
  EXPECT_STREQ(name, "TCP");
  char udp[8] = "udp";
  EXPECT_EQ(IfProtocolMatch("TCP", udp), 0);
  // An empty rule takes any protocol, but a null one takes none.
  EXPECT_EQ(IfProtocolMatch("", udp), 1);
  EXPECT_EQ(IfProtocolMatch(nullptr, udp), 0);
}

// The start second is inside a segment and the end second is outside: 17:29:59 matches and
// 17:30:00 does not. A segment ending before it starts does not wrap past midnight, so
// 22:00:00-06:00:00 matches neither 23:00 nor 03:00. Text without tokens, such as ";;", matches at
// any hour; a malformed token is passed over and later ones still count.
TEST(TimeSegments, Table) {
  testclock::Scope scope;
  struct Case {
    const char* text;
    int h, m, s;
    int want;
  } cases[] = {
      {"", 3, 0, 0, 1},
      {"08:00:00-17:30:00", 8, 0, 0, 1},
      {"08:00:00-17:30:00", 17, 29, 59, 1},
      {"08:00:00-17:30:00", 17, 30, 0, 0},
      {"08:00:00-17:30:00", 7, 59, 59, 0},
      {"22:00:00-06:00:00", 23, 0, 0, 0},
      {"22:00:00-06:00:00", 3, 0, 0, 0},
      {"08:00:00", 8, 0, 0, 0},
      {"08:00:00-09:00:00;13:00:00-14:00:00", 13, 15, 0, 1},
      {"08:00:00-09:00:00;13:00:00-14:00:00", 11, 0, 0, 0},
      {";;", 11, 0, 0, 1},
      {"bogus;13:00:00-14:00:00", 13, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // The clock must be set before the call, as IfTimeSegMatch takes no time argument and reads
    // the current one itself.
    testclock::Fix(2026, 4, 30, c.h, c.m, c.s);
    EXPECT_EQ(IfTimeSegMatch(c.text), c.want) << c.text << " at " << c.h << ':' << c.m << ':' << c.s;
  }
  EXPECT_EQ(IfTimeSegMatch(nullptr), 0);
}

// Both builds name an instant in the host's zone alike, across DST changes,
// and take a new zone when it is re-read.
TEST(Clock, HostLocalTimeInEveryZone) {
  testclock::Scope scope;
  struct Case {
    const char* tz;
    int64_t utc;
    const char* local;  // as the daemon's log rows name it
    const char* segment;
    int in_segment;
  } cases[] = {
      {"UTC", 1767232800, "2026-01-01 02:00:00", "09:00:00-18:00:00", 0},
      {"CST-8", 1767232800, "2026-01-01 10:00:00", "09:00:00-18:00:00", 1},
      {"Asia/Shanghai", 1767232800, "2026-01-01 10:00:00", "09:00:00-18:00:00", 1},
      {"Asia/Shanghai", 1767232800 - 7200, "2026-01-01 08:00:00", "09:00:00-18:00:00", 0},
      // New York's spring change: 01:59:59 EST is followed by 03:00:00 EDT.
      {"America/New_York", 1772953200 - 1, "2026-03-08 01:59:59", "01:00:00-02:00:00", 1},
      {"America/New_York", 1772953200, "2026-03-08 03:00:00", "01:00:00-02:00:00", 0},
      // ... and its autumn one: 01:59:59 EDT, then 01:00:00 EST.
      {"America/New_York", 1793512800 - 1, "2026-11-01 01:59:59", "01:00:00-02:00:00", 1},
      {"America/New_York", 1793512800, "2026-11-01 01:00:00", "01:00:00-02:00:00", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.local);
    // UTC and CST-8 need no zone file, so only the region names are looked up. In CST-8 the POSIX
    // sign is reversed: the zone is eight hours ahead of UTC.
    if (c.tz[0] != 'U' && c.tz[0] != 'C' &&
        access((std::string("/usr/share/zoneinfo/") + c.tz).c_str(), R_OK) != 0)
      continue;  // no zone data on this host
    setenv("TZ", c.tz, 1);
    // Must follow setenv: the offset is cached, and a changed TZ counts only once it is re-read.
    RefreshLocalZone();
    testclock::g_now.store(c.utc);
    SetClockSource(testclock::FixedNow);
    ClockDate d{};
    GetClockDate(&d);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day,
                  d.hour, d.minute, d.second);
    EXPECT_STREQ(text, c.local);
    // Segments are judged by local time of day. In autumn the hour from 01:00:00 comes twice and
    // both passes are inside; in spring local time jumps from 01:59:59 straight to 03:00:00, which
    // is outside.
    EXPECT_EQ(IfTimeSegMatch(c.segment), c.in_segment);
  }

  // The same second after the zone changed: the cached offset is dropped.
  testclock::g_now.store(1767232800);
  setenv("TZ", "UTC", 1);
  RefreshLocalZone();
  ClockDate d{};
  GetClockDate(&d);
  EXPECT_EQ(d.hour, 2);
  setenv("TZ", "CST-8", 1);
  RefreshLocalZone();
  GetClockDate(&d);
  EXPECT_EQ(d.hour, 10);
  // The offset is in seconds east of UTC: 8 * 3600 = 28800.
  EXPECT_EQ(LocalZoneOffset(1767232800), 28800);

  // The default source is the plain wall clock in both builds.
  SetClockSource(nullptr);
  const int64_t offset = DefaultClockSeconds() - static_cast<int64_t>(time(nullptr));
  // The two clocks are read one after the other and may fall on different seconds, hence a margin
  // of two.
  EXPECT_NEAR(static_cast<double>(offset), 0.0, 2.0);

  // Leap days and dates before 1970 break down correctly (the engine has its own calendar).
  setenv("TZ", "UTC", 1);
  RefreshLocalZone();
  // With the zone at UTC the date set here must come back unchanged, with no offset to hide a
  // calendar error.
  testclock::Fix(2024, 2, 29, 23, 59, 59);
  GetClockDate(&d);
  EXPECT_EQ(d.month * 100 + d.day, 229);
  testclock::Fix(1969, 12, 31, 1, 2, 3);
  GetClockDate(&d);
  // The date is packed into one decimal number. This instant is 82677 seconds before 1970, so a
  // division rounding towards zero would name the wrong day.
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 19691231);
  // 1 * 3600 + 2 * 60 + 3 = 3723.
  EXPECT_EQ(d.hour * 3600 + d.minute * 60 + d.second, 3723);
}

// Only the list is folded, to upper case for commands and to lower case for file types, so the
// caller must pass the value already in that case. The token "null" stands for a file without an
// extension. A null list takes everything for commands and keywords but nothing for file types.
TEST(Lists, CommandTypeKeyword) {
  struct Case {
    int (*fn)(const char*, const char*);
    const char* list;
    const char* value;
    int want;
  } cases[] = {
      {IfFtpCmdMatch, "dele;rmd", "DELE", 1},
      {IfFtpCmdMatch, "dele;rmd", "RETR", 0},
      {IfFtpCmdMatch, "dele;rmd", "dele", 0},  // the value is not folded
      {IfFtpCmdMatch, "", "RETR", 1},
      {IfFtpCmdMatch, ";", "RETR", 1},
      {IfFtpCmdMatch, nullptr, "RETR", 1},
      {IfFileTypeMatch, "mpg;MXF;avi", "mxf", 1},
      {IfFileTypeMatch, "mpg;null", "", 1},
      {IfFileTypeMatch, "mpg", "", 0},
      {IfFileTypeMatch, "", "exe", 1},
      {IfFileTypeMatch, ";;", "exe", 1},
      {IfFileTypeMatch, "mpg", "MPG", 0},
      {IfFileTypeMatch, "mpg", "mp", 0},
      {IfFileTypeMatch, "mpgx", "mpg", 0},
      {IfFileTypeMatch, nullptr, "mpg", 0},
      {IfFileTypeMatch, "mpg", nullptr, 0},
      {IfFileTypeMatch, "abcdefghij", "abcdefghijk", 1},  // the extension is cut to 10
      {IfKeywordMatch, "Secret;plan", "secret", 1},
      {IfKeywordMatch, "secret", "plan", 0},
      {IfKeywordMatch, "", "plan", 1},
      {IfKeywordMatch, nullptr, "plan", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fn(c.list, c.value), c.want)
        << (c.list ? c.list : "(null)") << " / " << (c.value ? c.value : "(null)");
}

TEST(Lists, CapacityOfTypeList) {
  // Only the first 100 tokens of a type list count.
  std::string list;
  // The tokens x0 to x99 fill all 100 places: x99 is still found, and "avi" behind it is the 101st
  // and ignored.
  for (int i = 0; i < 100; ++i) list += "x" + std::to_string(i) + ";";
  EXPECT_EQ(IfFileTypeMatch((list + "avi").c_str(), "avi"), 0);
  EXPECT_EQ(IfFileTypeMatch((list + "avi").c_str(), "x99"), 1);
  std::string cmds;
  // A command list holds 15 tokens, C0 to C14 here, so DELE as the sixteenth is ignored.
  for (int i = 0; i < 15; ++i) cmds += "C" + std::to_string(i) + ";";
  EXPECT_EQ(IfFtpCmdMatch((cmds + "DELE").c_str(), "DELE"), 0);
}

TEST(Lists, Latin1FoldingOnlyInEngine) {
  // "\xC9" (E acute) folds to "\xE9" only in the engine build.
  EXPECT_EQ(IfFileTypeMatch("caf\xC9", "caf\xE9"), kEngine ? 1 : 0);
  // Commands fold upwards, so here the list holds the small letter and the value the capital, the
  // reverse of the file type case.
  EXPECT_EQ(IfFtpCmdMatch("\xE9", "\xC9"), kEngine ? 1 : 0);
}

TEST(Other, SizeDirectionCompare) {
  // Splits each 64-bit size into the low and high 32-bit halves the function takes, low half
  // first. The values are made unsigned before the shift, so a negative limit is split by its bit
  // pattern.
  auto size = [](int64_t limit, int64_t bytes) {
    const auto l = static_cast<uint64_t>(limit);
    const auto b = static_cast<uint64_t>(bytes);
    return IfFileSizeMatch(static_cast<uint32_t>(l), static_cast<uint32_t>(l >> 32),
                           static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32));
  };
  EXPECT_EQ(size(0, 1LL << 40), 1);
  // A limit of zero or below means no limit, so even 1 << 40 bytes pass. The sign lives in the
  // high half.
  EXPECT_EQ(size(-5, 1LL << 40), 1);
  EXPECT_EQ(size(1024, 1024), 1);
  EXPECT_EQ(size(1024, 1025), 0);
  EXPECT_EQ(size(5LL << 32, (5LL << 32) + 1), 0);  // the high half counts
  EXPECT_EQ(size(5LL << 32, 4LL << 32), 1);

  // A rule direction of 2 takes both ways; 0 and 1 take only the same value.
  EXPECT_EQ(IfUporDownMatch(2, 0), 1);
  EXPECT_EQ(IfUporDownMatch(2, 1), 1);
  EXPECT_EQ(IfUporDownMatch(0, 0), 1);
  EXPECT_EQ(IfUporDownMatch(0, 1), 0);
  EXPECT_EQ(IfUporDownMatch(1, -1), 0);

  EXPECT_EQ(CompareByte("abc", "abd", 2), 0);
  // Only the given number of bytes is compared: the first two are equal, and the third, 'c'
  // against 'd', gives -1.
  EXPECT_EQ(CompareByte("abc", "abd", 3), -1);
  EXPECT_EQ(CompareByte(nullptr, "abd", 3), -1);
  // With a count of zero or less nothing is compared and the answer is 0, even for null pointers;
  // with bytes to compare, a null gives -1.
  EXPECT_EQ(CompareByte(nullptr, nullptr, 0), 0);
  EXPECT_EQ(CompareByte("a", "b", -4), 0);
}

}  // namespace
