// Text helpers and character set conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "system_uk.h"

namespace {

constexpr bool kEngine = ZEL_KERNEL_BUILD != 0;

using TrimFn = void (*)(char*, int);

TEST(Trim, Table) {
  struct Case {
    TrimFn fn;
    const char* in;
    int len;  // -1: the text's own length
    const char* want;
  } cases[] = {
      {MyTrimLeft, "  ab ", -1, "ab "},
      {MyTrimLeft, "   ", -1, ""},
      {MyTrimLeft, "\tab", -1, "\tab"},  // only spaces
      {MyTrimRight, "  ab ", -1, "  ab"},
      {MyTrimRight, "  ab ", 32, "  ab "},  // a buffer size trims nothing
      {MyTrimRight, "   ", -1, ""},
      {MyTrimRight, "ab\n", -1, "ab\n"},
      {MyTrim, " a b ", -1, "ab"},
      {MyTrim, "", -1, ""},
      {MyTrimLeft, "  ab", 1, " ab"},  // only the first len characters are looked at
  };
  for (const auto& c : cases) {
    char buf[32] = {};
    std::strcpy(buf, c.in);
    c.fn(buf, c.len < 0 ? static_cast<int>(std::strlen(c.in)) : c.len);
    EXPECT_STREQ(buf, c.want) << '"' << c.in << '"';
  }
  char dashes[] = "1-2-3";
  MyTrimChar(dashes, 5, '-');
  EXPECT_STREQ(dashes, "123");
  MyTrimLeft(nullptr, 4);
  MyTrimRight(nullptr, 4);
  MyTrim(nullptr, 4);
}

TEST(Trim, EraseHeadAndReplace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"0012", "12"}, {"000", ""}, {"08", "8"}, {"00", ""}, {"120", "120"}, {"", ""}};
  for (const auto& c : cases) {
    char buf[8] = {};
    std::strcpy(buf, c.in);
    EraseTextHeadChar(buf, '0');
    EXPECT_STREQ(buf, c.want) << c.in;
  }
  char path[] = "a/b/c";
  EXPECT_EQ(ReplaceChar(path, '/', '\\'), 0);
  EXPECT_STREQ(path, "a\\b\\c");
  EXPECT_EQ(ReplaceChar(nullptr, 'a', 'b'), -1);
}

TEST(Strrpl, ReplacesAndBounds) {
  char out[16];
  EXPECT_EQ(strrpl(out, "a\r\nb\rc", "\r\n", "", sizeof out), 0);
  EXPECT_STREQ(out, "ab\rc");  // a lone CR stays
  EXPECT_EQ(strrpl(out, "x.y.z", ".", "--", sizeof out), 0);
  EXPECT_STREQ(out, "x--y--z");
  EXPECT_EQ(strrpl(out, "none", "q", "r", sizeof out), 0);
  EXPECT_STREQ(out, "none");
  // A result too long for the destination is cut, terminated and reported.
  char small[6];
  EXPECT_EQ(strrpl(small, "aaaa", "a", "bb", sizeof small), -1);
  EXPECT_STREQ(small, "bbbbb");
  EXPECT_EQ(strrpl(out, "abc", "", "x", sizeof out), -1);
  EXPECT_EQ(strrpl(out, nullptr, "a", "x", sizeof out), -1);
  EXPECT_STREQ(out, "");
}

TEST(Folding, DiffersByBuild) {
  char ascii[] = "Ab.Z9z";
  EXPECT_EQ(Upper(ascii), 6);
  EXPECT_STREQ(ascii, "AB.Z9Z");
  EXPECT_EQ(Lowwer(ascii), 6);
  EXPECT_STREQ(ascii, "ab.z9z");
  // E acute, multiplication sign, sharp s, division sign, y diaeresis.
  char latin[] = "\xC9\xD7\xDF\xF7\xFF";
  Lowwer(latin);
  EXPECT_STREQ(latin, kEngine ? "\xE9\xD7\xDF\xF7\xFF" : "\xC9\xD7\xDF\xF7\xFF");
  char up[] = "\xE9\xD7\xDF\xF7\xFF";
  Upper(up);
  EXPECT_STREQ(up, kEngine ? "\xC9\xD7\xBF\xF7\xDF" : "\xE9\xD7\xDF\xF7\xFF");
  EXPECT_EQ(Upper(nullptr), 0);
}

TEST(UnicodetoMultiChar, DropsZeroBytes) {
  const unsigned char name[] = {'a', 0, 'b', 0, '.', 0, 't', 0, 'x', 0, 't', 0};
  char out[32];
  int out_count = 0;
  ASSERT_EQ(UnicodetoMultiChar(name, 12, out, sizeof out, &out_count), 0);
  EXPECT_STREQ(out, "ab.txt");
  EXPECT_EQ(out_count, 7);
  // Too small a destination is cut, terminated and reported.
  char small[4];
  EXPECT_EQ(UnicodetoMultiChar(name, 12, small, sizeof small, &out_count), -1);
  EXPECT_STREQ(small, "ab.");
  EXPECT_EQ(UnicodetoMultiChar(nullptr, 12, out, sizeof out, &out_count), -1);
  EXPECT_EQ(UnicodetoMultiChar(name, 12, out, sizeof out, nullptr), -1);
}

#if !ZEL_KERNEL_BUILD
TEST(Convert, FixedPairs) {
  // "中文" in GB2312 and UTF-8; little-endian UTF-16 without mark for "unicode".
  const char gb[] = "\xD6\xD0\xCE\xC4";
  const char utf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
  const char u16[] = "\x2D\x4E\x87\x65";
  char out[32];
  ASSERT_EQ(g2utf8(gb, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, utf8);
  ASSERT_EQ(g2u(gb, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, utf8);
  ASSERT_EQ(utf82g(utf8, 6, out, sizeof out), 0);
  EXPECT_STREQ(out, gb);
  ASSERT_EQ(u2g(u16, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, gb);
  ASSERT_EQ(u2utf8(u16, 4, out, sizeof out), 0);
  EXPECT_STREQ(out, utf8);
  ASSERT_EQ(utf82u("ab", 2, out, sizeof out), 0);
  EXPECT_EQ(std::string(out, 6), std::string("\xFF\xFE" "a\0b\0", 6));
}

TEST(Convert, Failures) {
  char out[16];
  std::memset(out, 'x', sizeof out);
  // "a" then an unpaired surrogate: the output keeps "a", the rest is zero.
  const char bad[] = "a\0\x00\xD8z\0";
  EXPECT_EQ(u2g(bad, 6, out, sizeof out), -1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(out[sizeof out - 1], 0);
  // Output too small: fails, never writes past its end, stays terminated.
  char tiny[3];
  EXPECT_EQ(g2utf8("\xD6\xD0\xCE\xC4", 4, tiny, sizeof tiny), -1);
  EXPECT_EQ(tiny[2], 0);
  EXPECT_EQ(code_convert("no-such-set", "utf-8", "a", 1, out, sizeof out), -1);
  EXPECT_EQ(code_convert("utf-8", "gb2312", nullptr, 1, out, sizeof out), -1);
  // Invalid UTF-8.
  EXPECT_EQ(utf82g("\xC3(", 2, out, sizeof out), -1);
  // The cached converter is reset after a failure.
  ASSERT_EQ(utf82g("ok", 2, out, sizeof out), 0);
  EXPECT_STREQ(out, "ok");
}
#endif

}  // namespace
