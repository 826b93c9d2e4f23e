// Content signatures: hand-made heads for the edge cases, and the first bytes
// of files made by real tools (tests/common/fixtures, see
// scripts/make_head_fixtures.sh).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "fileformat_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes int so that values above 0x7F and character literals can stand in one list without casts;
// each is then narrowed to a byte.
Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Literals keep their embedded zero bytes.
template <size_t N>
Bytes S(const char (&s)[N]) {
  // N counts the zero that ends the literal, so it is left off: "II*\0" gives four bytes. Going
  // through std::string instead would stop at the first zero and give three.
  return Bytes(s, s + N - 1);
}
// The first argument is a copy, so it can be extended and returned without changing the caller's
// vector.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

int Head(const char* ext, const Bytes& data) {
  return CheckFileHead(ext, data.data(), static_cast<int>(data.size()));
}

// A result of 0 lets the head pass and -1 refuses it. Extensions with no signature of their own,
// such as abc, pass with ordinary data, but the executable check still applies to names like txt.
// Several rows stand in pairs that differ by one byte or by length, to fix the exact border: dbf
// passes with 4 + 28 = 32 bytes and fails with 31. In the last mxf row the four signature bytes
// start at offset 97, so the fourth one lies at offset 100, just outside the 100 bytes that are
// searched.
TEST(FileHead, DispatchTable) {
  struct Case {
    const char* ext;
    Bytes data;
    int want;
  } cases[] = {
      {"txt", S("MZ\x90"), -1},              // executable under another name
      {"mp4", S("MZ\x90"), -1},
      {"exe", S("MZ\x90"), 0},
      {"dll", S("MZ"), 0},
      {"exe", S("ZM"), -1},
      {"txt", S("M"), 0},                    // one byte is no executable
      {"mpg", B({0x00, 0x00, 0x01, 0xBA}), 0},
      {"mpg", B({0x47, 0x40, 0x00, 0x10}), 0},
      {"mpg", B({0x47, 0x00}), -1},
      {"mpg", B({0x00, 0x00}), -1},          // shorter than the signature
      {"abc", S("anything"), 0},
      {"", S("[CLIPINFO]\r\nx"), 0},
      {"", S("[CLIPINF"), -1},
      {"", S("plain"), -1},
      {"mxf", Cat(Zeros(16), B({0x06, 0x0E, 0x2B, 0x34})), 0},
      {"mxf", Zeros(32), -1},
      {"mxf", B({0x06, 0x0E, 0x2B, 0x35}), -1},
      {"mxf", Cat(Zeros(97), B({0x06, 0x0E, 0x2B, 0x34})), -1},  // beyond the first 100 bytes
      {"mp4", B({0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70}), 0},
      {"mp4", B({0, 0, 0, 0x18, 0x6d, 0x6f, 0x6f, 0x76}), 0},
      {"mp4", B({0, 0, 0, 0x18, 0x66, 0x74, 0x79}), -1},
      {"mp4", B({0, 0, 0, 0x18, 0x6a, 0x75, 0x6e, 0x6b}), -1},  // junk is mov only
      {"mov", B({0, 0, 0, 0x18, 0x6a, 0x75, 0x6e, 0x6b}), 0},
      {"jpg", B({0xFF, 0xD8, 0xFF, 0xE0}), 0},
      {"jpeg", B({0xFF, 0xD8, 0xFF, 0xE0}), 0},
      {"jpg", B({0xFF, 0xDC, 0xFF, 0xE0}), -1},
      {"jpg", B({0xFF, 0xD8, 0xFF}), -1},
      {"tga", B({0, 0, 2, 0, 0, 0, 0, 0}), 0},
      {"tga", B({0, 0, 2, 1, 0, 0, 0, 0}), -1},
      {"tga", B({0, 1, 1, 5, 0, 0, 0, 0}), 0},
      {"tga", B({0, 2, 2, 0, 0, 0, 0, 0}), -1},
      {"tga", B({0, 0, 4, 0, 0, 0, 0, 0}), -1},
      {"avi", S("RIFF\x10\0\0\0AVI "), 0},
      {"avi", S("RIFF\x10\0\0\0WAVE"), -1},
      {"wav", S("RIFF\x10\0\0\0WAVE"), 0},
      {"wav", S("RIFF\x10\0\0\0WAV"), -1},
      {"fli", B({0, 0, 0, 0, 0x11, 0xAF}), 0},
      {"flc", B({0, 0, 0, 0, 0x12, 0xAF}), 0},
      {"flc", B({0, 0, 0, 0, 0x13, 0xAF}), -1},
      {"tif", S("II*\0\x08\0\0\0"), 0},
      {"tif", S("MM\0*\0\0\0\x08"), -1},
      {"tif", S("II*\0"), -1},
      {"mp3", B({0xFF, 0xFB, 0x90, 0x64}), 0},
      {"mp3", B({0xFF, 0xEA, 0x90, 0x64}), -1},  // reserved version
      {"mp3", B({0xFF, 0xF9, 0x90, 0x64}), -1},  // reserved layer
      {"mp3", B({0xFF, 0xFB, 0xF0, 0x64}), -1},  // bitrate 15
      {"mp3", B({0xFF, 0xFB, 0x9C, 0x64}), -1},  // reserved rate
      {"mp3", B({0xFF, 0xFB}), -1},
      {"mp3", S("ID3\x04\0\0\0\0\x10\x7f"), 0},
      {"mp3", S("ID3\x03\0\x10\0\0\0\0"), -1},   // undefined flag bits
      {"mp3", S("ID3\x03\0\0\0\x80\0\0"), -1},   // no synchsafe size
      {"mp3", S("ID3\x04\0\x10\0\0\0\0"), 0},    // v2.4 is not examined further
      {"mp3", S("ID3\x05\0\0\0\0\0\0"), -1},
      {"wma", B({0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa, 0x00,
                 0x62, 0xce, 0x6c}), 0},
      {"swf", S("CWS\x0a"), 0},
      {"swf", S("ZWS\x0a"), -1},
      {"ifo", S("DVDVIDEO-VTS"), 0},
      {"ifo", S("not a dvd"), -1},
      {"dbf", Cat(B({0x03, 0x7A, 0x0C, 0x1F}), Zeros(28)), 0},
      {"dbf", Cat(B({0x03, 0x7A, 0x0D, 0x1F}), Zeros(28)), -1},
      {"dbf", Cat(B({0x03, 0x7A, 0x0C, 0x1F}), Zeros(27)), -1},
      {"clp", B({0x18, 0, 0, 0, 1, 2}), 0},
      {"clp", S("<?xml version=\"1.0\"?><DyClip/>"), 0},
      {"clp", S("<?xml version=\"1.0\"?><other/>"), -1},
      {"txt", B({'a', 0xB0, 0xA1}), 0},
      {"txt", B({'a', 0x81, 0x7F}), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Head(c.ext, c.data), c.want) << "ext " << c.ext;
  const Bytes one = S("x");
  // With no extension pointer, no data or a length of 0 there is nothing to judge, and the result
  // is 0. This differs from an empty extension string, which has a rule of its own in the table
  // above.
  EXPECT_EQ(CheckFileHead(nullptr, one.data(), 1), 0);
  EXPECT_EQ(CheckFileHead("mpg", nullptr, 4), 0);
  EXPECT_EQ(CheckFileHead("mpg", one.data(), 0), 0);
  EXPECT_EQ(check_exe(nullptr, 0), 0);
}

// The forms are a byte order mark, leading white space, a declaration or a plain element. A
// declaration needs its version and must close within the first 100 bytes: in the row with 100
// letters the "?>" comes after that limit, so the head is refused.
TEST(FileHead, XmlForms) {
  struct Case {
    const char* what;
    Bytes data;
    int want;
  } cases[] = {
      {"mark, spaces, declaration",
       Cat(B({0xEF, 0xBB, 0xBF}), S("   <?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a/>")), 0},
      {"capitals without version", S("<?XML ENCODING=\"x\"?>"), -1},
      {"capitals with version", S("<?XML VERSION=\"1.0\"?>"), 0},
      {"declaration not closed in 100 bytes",
       S("<?xml version=\"1.0\" " + std::string(100, 'a') + "?>"), -1},
      {"element", S("<root>"), 0},
      {"line ends before the element", S("\r\n\r\n  <root>"), 0},
      {"letter", S("root"), -1},
      {"utf-16", Cat(B({0xFF, 0xFE}), S("x\0y\0")), 0},
      {"zero first byte", Cat(B({0}), S("<a>")), -1},
      {"only a mark", B({0xEF, 0xBB, 0xBF}), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_xml(c.data.data(), static_cast<int>(c.data.size())), c.want) << c.what;
    // The same bytes go through the smi extension as well, which shows that the dispatch by
    // extension reaches the same verdict as the direct call.
    EXPECT_EQ(Head("smi", c.data), c.want) << c.what;
  }
  // The tag is in capitals here. The same head passes one of the two checks and fails the other,
  // so they cannot be exchanged for each other.
  const Bytes dy = S("<?xml version=\"1.0\"?>\n<DYCLIP id=\"1\">");
  EXPECT_EQ(check_dyclp(dy.data(), static_cast<int>(dy.size())), 0);
  EXPECT_EQ(check_dyclp_custom(dy.data(), static_cast<int>(dy.size())), -1);
}

TEST(FileHead, HeadTextAndTables) {
  char text[kFileHeadTextSize];
  // 150 bytes are offered but 100 are turned into text, at two lower-case hex digits each, which
  // gives the returned length of 200. The ending zero is not counted.
  const Bytes data(150, 0xAB);
  EXPECT_EQ(BuildFileHeadText(data.data(), 150, text, sizeof text), 200);
  std::string want;
  for (int i = 0; i < 100; ++i) want += "ab";
  EXPECT_EQ(std::string(text), want);  // only the first 100 bytes
  char small[5];
  // Five characters of room hold two whole bytes as "abab" plus the ending zero, so the result is
  // 4.
  EXPECT_EQ(BuildFileHeadText(data.data(), 150, small, sizeof small), 4);
  // Rows of one extension stand together: the walk depends on it.
  for (int i = 0; i < g_nFileTypeCnt; ++i) {
    // Starts at i + 2 because neighbouring rows have nothing between them. For any later row with
    // the same extension, each row in between must carry it too; a walk that stops at the first
    // different extension would otherwise miss the later signatures.
    for (int j = i + 2; j < g_nFileTypeCnt; ++j) {
      if (std::strcmp(g_szFileTypeExt[i], g_szFileTypeExt[j]) != 0) continue;
      for (int k = i + 1; k < j; ++k) {
        EXPECT_STREQ(g_szFileTypeExt[k], g_szFileTypeExt[i]);
      }
    }
  }
}

// ---- Fixtures made by real tools ---------------------------------------------

const std::filesystem::path kFixtures = std::filesystem::path(ZEL_SOURCE_DIR) / "tests/common/fixtures";

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty vector and no error, so the callers check the size
  // before they use the bytes.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FileHead, RealFilesPassUnderTheirExtension) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "heads")) {
    // extension() includes the dot, which substr(1) drops. A fixture without an extension would
    // make substr throw, so each file in this directory needs one.
    const std::string ext = entry.path().extension().string().substr(1);
    const Bytes head = ReadFile(entry.path());
    ASSERT_FALSE(head.empty()) << entry.path();
    EXPECT_EQ(Head(ext.c_str(), head), 0) << entry.path().filename();
    ++seen;
  }
  // Without this count an empty directory would let the test pass with nothing checked.
  EXPECT_GT(seen, 0);
}

TEST(FileHead, ExecutableRenamedFails) {
  const Bytes exe = ReadFile(kFixtures / "exe/ls.head");
  // Needed because an empty head yields 0 from CheckFileHead. A lost fixture would then show up as
  // a wrong verdict for each extension and not as a missing file.
  ASSERT_GE(exe.size(), 2u);
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "heads")) {
    const std::string ext = entry.path().extension().string().substr(1);
    // The extensions come from the heads directory, so a new fixture there is also tested against
    // a renamed executable without a change here.
    EXPECT_EQ(Head(ext.c_str(), exe), -1) << ext;
  }
  // A Windows executable passes only under its own names.
  const Bytes pe = ReadFile(kFixtures / "exe/pe.head");
  // Here a lost fixture would be worse: the exe and dll expectations below would hold for an empty
  // head without testing anything.
  ASSERT_GE(pe.size(), 2u);
  EXPECT_EQ(Head("exe", pe), 0);
  EXPECT_EQ(Head("dll", pe), 0);
  EXPECT_EQ(Head("mxf", pe), -1);
}

}  // namespace
