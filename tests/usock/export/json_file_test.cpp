// The JSON-lines file: bounded rotation by size, and appends that survive a
// copytruncate by logrotate.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_file.h"

namespace fs = std::filesystem;

namespace {

// Each test works in its own folder under /tmp, so rotated files from one test cannot be counted
// in another.
class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zel-jsonfile.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file gives an empty list, so a comparison with expected lines fails plainly instead
  // of crashing.
  std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_;
};

TEST_F(JsonFile, RotatesBySizeAndKeepsABoundedNumberOfFiles) {
  std::string path = dir_ + "/events.json";
  JsonLinesFile f(path, 100, 2);
  // 10 lines of 40 bytes (with the newline): two fit in 100 bytes.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.Write(std::string(38, 'a') + std::to_string(i)));
  EXPECT_EQ(Lines(path), (std::vector<std::string>{std::string(38, 'a') + "8", std::string(38, 'a') + "9"}));
  EXPECT_EQ(Lines(path + ".1").back(), std::string(38, 'a') + "7");
  EXPECT_EQ(Lines(path + ".2").back(), std::string(38, 'a') + "5");
  EXPECT_FALSE(fs::exists(path + ".3"));
  for (const auto& p : {path, path + ".1", path + ".2"}) EXPECT_LE(fs::file_size(p), 100u) << p;
}

TEST_F(JsonFile, ALineLargerThanTheLimitStillGoesOut) {
  std::string path = dir_ + "/big.json";
  JsonLinesFile f(path, 10, 1);
  ASSERT_TRUE(f.Write("short"));
  // The size is checked before writing: 6 bytes present plus 51 exceed 10, so "short" moves to .1.
  // The long line then goes whole into an empty file, although it is over the limit itself.
  ASSERT_TRUE(f.Write(std::string(50, 'x')));
  EXPECT_EQ(Lines(path), std::vector<std::string>{std::string(50, 'x')});
  EXPECT_EQ(Lines(path + ".1"), std::vector<std::string>{"short"});
}

TEST_F(JsonFile, CopytruncateLeavesNoHoleAndLosesNothing) {
  std::string path = dir_ + "/lr.json";
  JsonLinesFile f(path, 0, 5);  // rotation left to logrotate
  ASSERT_TRUE(f.Write("one"));
  ASSERT_TRUE(f.Write("two"));
  fs::copy_file(path, path + ".1");
  // Copying and then truncating is what logrotate does with copytruncate. A writer that kept its
  // old offset of 8 would leave eight zero bytes before the next line.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(f.Write("three"));
  EXPECT_EQ(Lines(path), std::vector<std::string>{"three"});  // from offset 0, no zero bytes before it
  EXPECT_EQ(fs::file_size(path), 6u);
  EXPECT_EQ(Lines(path + ".1"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(JsonFile, AnUnwritableFolderFailsAndARetryWorksOnceItExists) {
  std::string path = dir_ + "/later/x.json";
  JsonLinesFile f(path, 0, 1);
  // A failed line is reported and not kept for later, which is why the file holds just "kept" at
  // the end.
  EXPECT_FALSE(f.Write("lost"));
  fs::create_directory(dir_ + "/later");
  EXPECT_TRUE(f.Write("kept"));
  EXPECT_EQ(Lines(path), std::vector<std::string>{"kept"});
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The owner may write, the group may read, and others get no access to the log.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write cut short (the disk full; here the file size limit) is taken back
// whole, so the next line begins a line of its own.
TEST_F(JsonFile, AWriteCutShortIsTakenBack) {
  std::string path = dir_ + "/x.json";
  JsonLinesFile f(path, 0, 1);
  ASSERT_TRUE(f.Write("one"));
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 10;  // 6 bytes fit behind "one\n"
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool cut = f.Write(std::string(50, 'x'));
  std::uintmax_t size_then = fs::file_size(path);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(cut);
  EXPECT_NE(f.LastErrno(), 0);
  EXPECT_EQ(size_then, 4u);
  EXPECT_TRUE(f.Write("two"));
  EXPECT_EQ(Lines(path), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
