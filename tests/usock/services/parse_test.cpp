/*
 * Checks how the text of a file transfer request becomes a FileTransRequest, and how its remote
 * path is split into share, directory and file name. The parsing tests feed key=value lines to
 * SplitFileTransData and look at the fields, the head bytes decoded from hex and the limits on
 * both; one test drives the line splitter directly. The path tests cover the change from
 * backslashes to slashes and from GBK to UTF-8. The tests share no state and need neither a server
 * nor a database.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "usr_to_terminal.h"

namespace {

// A negative len stands for the whole body; a given len cuts the body short, as in the case that
// ends inside headdata.
FileTransRequest Parse(const std::string& body, int len = -1) {
  FileTransRequest r;
  SplitFileTransData(body.c_str(), len < 0 ? static_cast<int>(body.size()) : len, &r);
  return r;
}

// Head bytes may be zero, so the string is built from the count and not up to a terminator.
std::string Head(const FileTransRequest& r) {
  return std::string(reinterpret_cast<const char*>(r.headdata), static_cast<size_t>(r.headdata_cnt));
}

TEST(FileTransParse, TheClientsBody) {
  FileTransRequest r = Parse(
      "id=42\nsrcip=192.168.0.10\ndstip=192.168.1.20\nusername=editor\npasswd=s3cr=t\n"
      "protocol=smb\nupordown=1\npathlen=20\npathname=\\media\\news\\clip.mxf\nfilesize=123456789012\n"
      "headlen=4\nheaddata=060e2b34\n");
  EXPECT_EQ(r.id, 42);
  EXPECT_STREQ(r.srcip, "192.168.0.10");
  EXPECT_STREQ(r.dstip, "192.168.1.20");
  EXPECT_STREQ(r.username, "editor");
  EXPECT_STREQ(r.passwd, "s3cr=t");  // only the key's '=' separates
  EXPECT_STREQ(r.protocol, "smb");
  EXPECT_EQ(r.upordown, 1);
  EXPECT_EQ(r.pathlen, 20);
  EXPECT_STREQ(r.pathname, "\\media\\news\\clip.mxf");
  // Larger than 32 bits can hold, so the size must be parsed as a 64-bit number.
  EXPECT_EQ(r.filesize, 123456789012LL);
  EXPECT_EQ(r.headlen, 4);
  EXPECT_EQ(Head(r), std::string("\x06\x0e\x2b\x34", 4));
}

TEST(FileTransParse, OddInputs) {
  // Two hex digits make one byte, and a single last digit makes one alone: "9" gives 0x09. Parsing
  // of a pair stops at the first bad character, so "1g" gives 1 while "g1" and "zz" give 0. With
  // len 19, 14 characters go to "id=7", its line end and "headdata=", which leaves "01020" and so
  // 01 02 00. A CR after "41" counts as a lone bad digit and adds a zero byte.
  struct Case {
    const char* what;
    std::string body;
    int len;
    int id;
    std::string head;
  } cases[] = {
      {"five digits give three bytes", "headdata=4d5a9", -1, 0, std::string("\x4d\x5a\x09", 3)},
      {"invalid pairs", "headdata=1gg1zz", -1, 0, std::string("\x01\x00\x00", 3)},
      {"len ends inside headdata", "id=7\nheaddata=0102030405", 19, 7, std::string("\x01\x02\x00", 3)},
      {"key order does not matter", "headdata=ff\nid=3", -1, 3, "\xff"},
      {"no digits", "id=abc\nheaddata=", -1, 0, ""},
      {"negative id", "id=-12x", -1, -12, ""},
      {"huge id saturates", "id=99999999999999999999999", -1, 2147483647, ""},
      {"CR LF lines keep the CR in values", "id=5\r\nheaddata=41\r\n", -1, 5, std::string("A\x00", 2)},
  };
  for (const auto& c : cases) {
    FileTransRequest r = Parse(c.body, c.len);
    EXPECT_EQ(r.id, c.id) << c.what;
    EXPECT_EQ(Head(r), c.head) << c.what;
  }
}

// A key line without '=' leaves its field empty (a fuzzer's find: the empty
// value once reached memcpy with a null source).
TEST(FileTransParse, KeyLinesWithoutEquals) {
  // The literal is split after \xe9 because the hex escape would otherwise take in the following
  // d.
  FileTransRequest r = Parse("\xe9" "d'\npathnamel\npathnamep\npathnamea\nsrcip\nusername\nprotocol\nheaddata\nid");
  EXPECT_STREQ(r.pathname, "");
  EXPECT_STREQ(r.srcip, "");
  EXPECT_STREQ(r.username, "");
  EXPECT_STREQ(r.protocol, "");
  EXPECT_EQ(r.headdata_cnt, 0);
  EXPECT_EQ(r.id, 0);
}

TEST(FileTransParse, LimitsOfLinesFieldsAndHead) {
  std::string body;
  for (int i = 0; i < 20; ++i) body += "filler" + std::to_string(i) + "\n";
  body += "id=9\n";  // the 21st line is not read
  EXPECT_EQ(Parse(body).id, 0);

  // 400 hex digits would make 200 bytes, more than the head buffer takes.
  FileTransRequest r = Parse("username=" + std::string(100, 'u') + "\npathname=" + std::string(600, 'p') +
                             "\nheaddata=" + std::string(400, 'a'));
  // Overlong values are cut, not refused: 100 characters become 30 and 600 become 255.
  EXPECT_EQ(std::strlen(r.username), 30u);
  EXPECT_EQ(std::strlen(r.pathname), 255u);
  EXPECT_EQ(r.headdata_cnt, kRemoteHeadSize);
  // The last slot is filled too, so the head is cut exactly at the buffer's end.
  EXPECT_EQ(r.headdata[kRemoteHeadSize - 1], 0xaa);

  FileTransRequest empty;
  // No data is a valid empty request and returns 0; only the missing result object below is an
  // error.
  EXPECT_EQ(SplitFileTransData(nullptr, 0, &empty), 0);
  EXPECT_EQ(empty.id, 0);
  EXPECT_EQ(SplitFileTransData("id=1", 4, nullptr), -1);
}

TEST(FileTransParse, LineSplitter) {
  char lines[4][kFileTransLineSize];
  // A run of separators counts as one, and the LF left over from a CR LF pair does not become part
  // of the line.
  EXPECT_EQ(MyConvertCharArraytoCharArray("a\r\nb\r\r\nc", '\r', lines, 4), 3);
  EXPECT_STREQ(lines[0], "a");
  EXPECT_STREQ(lines[1], "b");
  EXPECT_STREQ(lines[2], "c");
  // Blank lines take no slot, and of the five lines x, y, z, w and v the last is dropped because
  // the array holds four.
  EXPECT_EQ(MyConvertCharArraytoCharArray("\n\nx\n\ny\nz\nw\nv", '\n', lines, 4), 4);
  EXPECT_STREQ(lines[3], "w");
  std::string longline(2000, 'q');
  EXPECT_EQ(MyConvertCharArraytoCharArray(longline.c_str(), '\n', lines, 4), 1);
  // 511 characters and the terminator fill one line buffer; the rest is cut off and does not start
  // a second line.
  EXPECT_EQ(std::strlen(lines[0]), 511u);
}

TEST(RemotePath, Split) {
  // The last component is the file, the first of the others the share, and whatever lies between
  // is the directory. A share keeps its leading separator only if the path had one. The empty path
  // fails with -1 but must still set the three outputs to empty strings, since the buffers start
  // uninitialized.
  struct Case {
    const char *path, *share, *dir, *file;
    int result;
  } cases[] = {
      {"\\media\\news\\clip.mxf", "/media", "/news", "clip.mxf", 0},
      {"\\media\\a\\b\\clip.mxf", "/media", "/a/b", "clip.mxf", 0},
      {"\\media\\clip.mxf", "/media", "", "clip.mxf", 0},
      {"\\clip.mxf", "", "", "clip.mxf", 0},
      {"media\\news\\clip.mxf", "media", "/news", "clip.mxf", 0},
      {"\\media\\news\\", "/media", "/news", "", 0},
      {"", "", "", "", -1},
  };
  for (const auto& c : cases) {
    char share[kRemotePathSize], dir[kRemotePathSize], file[kRemotePathSize];
    EXPECT_EQ(SplitRemoteFilePath(c.path, static_cast<int>(std::strlen(c.path)), share, dir, file), c.result)
        << c.path;
    EXPECT_STREQ(share, c.share) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
  }
}

TEST(RemotePath, LongGbkPathIsConvertedWhole) {
  auto rep = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // 中 D6D0, 文 CEC4, 片 C6AC in GBK; each becomes three bytes of UTF-8.
  std::string gbk = "\\" + rep("\xD6\xD0", 40) + "\\" + rep("\xCE\xC4", 40) + "\\" + rep("\xC6\xAC", 19) + ".mxf";
  ASSERT_GE(gbk.size(), 200u);
  char share[kRemotePathSize], dir[kRemotePathSize], file[kRemotePathSize];
  ASSERT_EQ(SplitRemoteFilePath(gbk.c_str(), static_cast<int>(gbk.size()), share, dir, file), 0);
  EXPECT_EQ(std::string(share), "/" + rep("\xE4\xB8\xAD", 40));
  EXPECT_EQ(std::string(dir), "/" + rep("\xE6\x96\x87", 40));
  EXPECT_EQ(std::string(file), rep("\xE7\x89\x87", 19) + ".mxf");
}

}  // namespace
