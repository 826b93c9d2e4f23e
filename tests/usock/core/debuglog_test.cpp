// Debug log: line format, switches, cutting and rotation between the two files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "debuglog.h"
#include "system_uk.h"
#include "test_db.h"

namespace {

// Calls the debug log writers inside the test process and reads back the two files they alternate
// between. The clock is fixed, so timestamps can be computed in advance, and each DebugLog test
// gets its own temporary folder. Switches, folder and current file are state shared by the whole
// process, so SetUp sets them anew and some tests do so again midway. Large logs are imitated by
// extending empty files, which reaches the rotation limit without writing that much text.
int64_t FixedNow() { return 1766222096; }

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSource(FixedNow);
    SetDebugLogDir(dir.path());
    InitDebugParm();
  }
  void TearDown() override { SetClockSource(nullptr); }
  std::string File(int i) { return ztest::ReadFile(dir / ("zel_debug_log_" + std::to_string(i))); }
  // Makes a file of the given size that holds only zero bytes, since truncate extends it without
  // writing text. Tests that read the content afterwards have to allow for this padding.
  void Size(int i, long size) {
    std::string p = dir / ("zel_debug_log_" + std::to_string(i));
    ztest::WriteFile(p, "");
    ASSERT_EQ(truncate(p.c_str(), size), 0);
  }
  long SizeOf(int i) { return static_cast<long>(File(i).size()); }
  ztest::TempDir dir;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(DebugLog, TagsAndSwitches) {
  const std::string ts = LocalTimeText(FixedNow());
  struct Case {
    uint32_t user, kernel, local;
    std::string want;
  };
  // The user switch governs both U and S, the kernel switch governs K, and without the local
  // switch nothing is written at all.
  const Case cases[] = {
      {1, 1, 1, "U S K D "},
      {0, 1, 1, "K D "},   // a DB line needs only the local switch
      {1, 0, 1, "U S D "},
      {1, 1, 0, ""},
  };
  for (const Case& c : cases) {
    // Each case logs into its own folder, whose name ends in its switches, such as 011, so lines
    // of earlier cases cannot mix in.
    SetDebugLogDir((dir / "") + std::to_string(c.user) + std::to_string(c.kernel) + std::to_string(c.local));
    ::mkdir(GetCurrentDebugLogPath().substr(0, GetCurrentDebugLogPath().rfind('/')).c_str(), 0755);
    SystemDebugParam p{};
    p.if_debug = 1;
    p.if_saveuserspace = c.user;
    p.if_savekernelspace = c.kernel;
    p.if_savelocal = c.local;
    SetDebugInfo(p);
    WriteDebugLoginfo("U", 1);
    WriteDebugLoginfo("S", 2);
    WriteKernelDebugLog("K");
    WriteDebugLoginfo_db("D");
    std::string text = ztest::ReadFile(GetCurrentDebugLogPath()), got;
    // Joins the texts after the tags: lines ending in "]:K" and "]:D" become "K D ", and an empty
    // log gives an empty string.
    for (const std::string& l : Lines(text)) got += l.substr(l.find("]:") + 2) + " ";
    EXPECT_EQ(got, c.want) << c.user << c.kernel << c.local;
  }
  SetDebugLogDir(dir.path());
  // The last case left the local switch at 0, which silences all four writers, so the switches
  // must be reset before the full lines are compared.
  InitDebugParm();
  WriteUserDebugLog("Starting...");
  WriteServerDebugLog("b");
  WriteKernelDebugLog("c");
  WriteDebugLoginfo_db("d");
  EXPECT_EQ(File(0), ts + " [zel user]:Starting...\n" + ts + " [zel server]:b\n" + ts + " [zel Kernel]:c\n" + ts +
                         " [zel DB]:d\n");
  EXPECT_EQ(WriteUserDebugLog(nullptr), -1);
  EXPECT_EQ(SaveDebugLoginfo(nullptr), -1);
}

TEST_F(DebugLog, LongTextIsCutToTheLineLimitAndStillEndsTheLine) {
  std::string big(3000, 'x');
  WriteUserDebugLog(big.c_str());
  WriteDebugLoginfo_db(big.c_str());
  auto lines = Lines(File(0));
  ASSERT_EQ(lines.size(), 2u);
  // Lines drops the newline, hence the added 1. The limit covers the whole line with timestamp,
  // tag and newline: 255 bytes for a user line, 1023 for a database line.
  EXPECT_EQ(lines[0].size() + 1, 255u);
  EXPECT_EQ(lines[1].size() + 1, 1023u);
  EXPECT_EQ(File(0).back(), '\n');
}

TEST_F(DebugLog, RotatesAtTheLimitEmptyingAFullOtherFile) {
  // Below the limit the file is continued.
  Size(0, kDebugLogLimit - 1);
  WriteUserDebugLog("a");
  // The size is checked before writing, so a file one byte below the limit still takes a whole
  // line and ends up above it.
  EXPECT_GT(SizeOf(0), kDebugLogLimit - 1);
  EXPECT_EQ(SizeOf(1), 0);

  // Past it, the other file is continued while it is below the limit ...
  SetDebugLogDir(dir.path());
  Size(0, kDebugLogLimit);
  ztest::WriteFile(dir / "zel_debug_log_1", "old\n");
  WriteUserDebugLog("b");
  // A file of exactly the limit already counts as full and must stay untouched.
  EXPECT_EQ(SizeOf(0), kDebugLogLimit);
  EXPECT_EQ(Lines(File(1)).size(), 2u);
  EXPECT_EQ(File(1).substr(0, 4), "old\n");

  // ... and emptied first when it is full too.
  SetDebugLogDir(dir.path());
  // The preceding SetDebugLogDir call puts the writer back on _0; the expected move to _1 depends
  // on that start.
  Size(0, kDebugLogLimit);
  Size(1, kDebugLogLimit + 5);
  WriteUserDebugLog("c");
  auto lines = Lines(File(1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[zel user]:c"), std::string::npos);
  EXPECT_EQ(GetCurrentDebugLogPath(), dir / "zel_debug_log_1");

  // The next switch goes back to _0, which is full and therefore emptied.
  Size(1, kDebugLogLimit);
  WriteUserDebugLog("d");
  EXPECT_EQ(Lines(File(0)).size(), 1u);
  EXPECT_EQ(GetCurrentDebugLogPath(), dir / "zel_debug_log_0");
}

TEST_F(DebugLog, TwoThreadsAcrossARotationWriteWholeLines) {
  // Leaves room for 2000 bytes, while the two threads write 800 lines of more than 40 bytes each,
  // so the switch of files falls in the middle of their work.
  Size(0, kDebugLogLimit - 2000);
  constexpr int kPerThread = 400;
  auto writer = [](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string text(40, tag);
      text += std::to_string(i);
      WriteUserDebugLog(text.c_str());
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  // Skips the zero bytes that Size put in front of the first real line.
  std::string all = File(0).substr(kDebugLogLimit - 2000) + File(1);
  int count[2] = {0, 0};
  for (const std::string& l : Lines(all)) {
    size_t p = l.find("]:");
    ASSERT_NE(p, std::string::npos) << l;
    std::string text = l.substr(p + 2);
    // 40 tag letters and at least one digit of the counter.
    ASSERT_GE(text.size(), 41u) << l;
    ASSERT_TRUE(text[0] == 'a' || text[0] == 'b') << l;
    EXPECT_EQ(text.substr(0, 40), std::string(40, text[0])) << l;
    ++count[text[0] - 'a'];
  }
  EXPECT_EQ(count[0], kPerThread);
  EXPECT_EQ(count[1], kPerThread);
  EXPECT_GT(SizeOf(1), 0);
}

TEST(DebugParamRule, ForcesTheSwitchesConsistent) {
  struct Case {
    uint32_t in[5], out[5];  // if_debug, user, kernel, local, network
  };
  // In row order: debug off clears everything; no source (user or kernel) turns debug off but
  // keeps the targets; no target (local or network) turns it off but keeps the sources; a
  // consistent set is unchanged.
  const Case cases[] = {
      {{0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
      {{1, 0, 0, 1, 1}, {0, 0, 0, 1, 1}},
      {{1, 1, 1, 0, 0}, {0, 1, 1, 0, 0}},
      {{1, 1, 0, 1, 0}, {1, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SystemDebugParam p{};
    p.if_debug = c.in[0];
    p.if_saveuserspace = c.in[1];
    p.if_savekernelspace = c.in[2];
    p.if_savelocal = c.in[3];
    p.if_sendnetwork = c.in[4];
    ApplyDebugParamRule(&p);
    uint32_t got[5] = {p.if_debug, p.if_saveuserspace, p.if_savekernelspace, p.if_savelocal, p.if_sendnetwork};
    EXPECT_EQ(std::vector<uint32_t>(got, got + 5), std::vector<uint32_t>(c.out, c.out + 5));
  }
}
