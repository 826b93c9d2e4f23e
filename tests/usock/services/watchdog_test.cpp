/*
 * Checks the port writes that arm and feed a hardware watchdog on two boards, then how the
 * daemon's start and the board script select between them. A recording writer stands in for real
 * port access, and what it took is compared write by write with the constant sequences. The
 * fixture installs the recorder and clears the stop request before each test, since a loop stopped
 * earlier would otherwise leave it set for the next. A running feed loop has its own thread, so
 * StopFeedDog has to come before the join.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "debuglog.h"
#include "feed_dog.h"
#include "main_u.h"
#include "port_writer.h"
#include "svc_fixture.h"
#include "watch_dog.h"

namespace {

using W = RecordingPortWriter::Write;

// "index r, data v" as two writes.
std::vector<W> Seq(std::initializer_list<std::pair<int, int>> steps) {
  std::vector<W> out;
  // The steps are plain ints; without the casts the braces would reject narrowing them to a 16-bit
  // port and an 8-bit value.
  for (auto [port, value] : steps) out.push_back({static_cast<uint16_t>(port), static_cast<uint8_t>(value)});
  return out;
}

const std::vector<W> kG41Arm = Seq({{0x2E, 0x87}, {0x2E, 0x01}, {0x2E, 0x55}, {0x2E, 0x55},
                                    {0x2E, 0x07}, {0x2F, 0x07}, {0x2E, 0x72}, {0x2F, 0xC0},
                                    {0x2E, 0x73}, {0x2F, 0x0A}, {0x2E, 0x02}, {0x2F, 0x02}});
// Same opening and closing writes as arming, but index 0x72 is left alone and 0x73 gets 0x06
// instead of 0x0A.
const std::vector<W> kG41Feed = Seq({{0x2E, 0x87}, {0x2E, 0x01}, {0x2E, 0x55}, {0x2E, 0x55},
                                     {0x2E, 0x07}, {0x2F, 0x07}, {0x2E, 0x73}, {0x2F, 0x06},
                                     {0x2E, 0x02}, {0x2F, 0x02}});
const std::vector<W> kQ67Arm = Seq({{0x2E, 0x87}, {0x2E, 0x87}, {0x2E, 0x2D}, {0x2F, 0x20},
                                    {0x2E, 0x07}, {0x2F, 0x08}, {0x2E, 0x30}, {0x2F, 0x01},
                                    {0x2E, 0xF5}, {0x2F, 0x06}, {0x2E, 0xF6}, {0x2F, 0x0A},
                                    {0x2E, 0xAA}});
const std::vector<W> kQ67Feed = Seq({{0x2E, 0x87}, {0x2E, 0x87}, {0x2E, 0x07}, {0x2F, 0x08},
                                     {0x2E, 0xF6}, {0x2F, 0x05}, {0x2E, 0xF7}, {0x2F, 0x00},
                                     {0x2E, 0xAA}});

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPortWriter(&rec);
    ResetFeedDogStop();
  }
  // The recorder is a member and dies with the fixture, so the pointer to it must be withdrawn
  // first.
  void TearDown() override { SetPortWriter(nullptr); }
  RecordingPortWriter rec;
};

TEST_F(WatchdogTest, ArmWritesTheVariantSequenceUnderRaisedPrivilege) {
  struct Case {
    int (*arm)();
    const std::vector<W>* bytes;
  } cases[] = {{watch_dog_func_g41, &kG41Arm}, {watch_dog_func_q67, &kQ67Arm}};
  for (const auto& c : cases) {
    rec.Clear();
    EXPECT_EQ(c.arm(), 0);
    EXPECT_EQ(rec.Writes(), *c.bytes);
    EXPECT_EQ(rec.IoplCalls(), (std::vector<int>{3, 0}));
  }
}

TEST_F(WatchdogTest, ArmWritesNothingWithoutPrivilege) {
  // Port output without the raised level would fault on real hardware, so a failed iopl has to
  // stop the sequence before its first write.
  rec.fail_iopl = 1;
  watch_dog_func_g41();
  watch_dog_func_q67();
  EXPECT_TRUE(rec.Writes().empty());
}

TEST_F(WatchdogTest, FeedLoopRepeatsTheFeedSequenceUntilStopped) {
  struct Case {
    int (*loop)();
    const std::vector<W>* feed;
  } cases[] = {{feed_dog_func_g41, &kG41Feed}, {feed_dog_func_q67, &kQ67Feed}};
  for (const auto& c : cases) {
    rec.Clear();
    ResetFeedDogStop();
    // Waiting for two full rounds, 20 writes for G41 and 18 for Q67, shows that the loop repeats.
    std::thread feeder(c.loop);
    while (rec.Writes().size() < 2 * c.feed->size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    StopFeedDog();
    feeder.join();
    std::vector<W> got = rec.Writes();
    // A stop request must not cut a round short, so the total is a whole multiple of the sequence.
    ASSERT_EQ(got.size() % c.feed->size(), 0u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (*c.feed)[i % c.feed->size()]) << i;
    EXPECT_EQ(rec.IoplCalls().front(), 3);
  }
}

TEST_F(WatchdogTest, FeedLoopEndsAtOnceWithoutPrivilege) {
  rec.fail_iopl = 1;
  // The loops run on the test's own thread here; one that ignored the failed iopl would hang the
  // test.
  EXPECT_EQ(feed_dog_func_g41(), 0);
  EXPECT_EQ(feed_dog_func_q67(), 0);
  EXPECT_TRUE(rec.Writes().empty());
}

// The daemon's start: armed and fed only for a known board with the switch on.
TEST_F(WatchdogTest, StartArmsAndFeedsOnlyAKnownBoardWithTheSwitchOn) {
  svc::StubHost host;
  SetDebugLogDir(host.dir.path());
  struct Case {
    int board;
    int32_t ifsetup;
    const std::vector<W>* arm;
    const std::vector<W>* feed;
  } cases[] = {{HW_UNKNOWN, 1, nullptr, nullptr},
               {HW_G41, 0, nullptr, nullptr},
               {HW_Q67, 0, nullptr, nullptr},
               {HW_G41, 1, &kG41Arm, &kG41Feed},
               {HW_Q67, 1, &kQ67Arm, &kQ67Feed}};
  for (const auto& c : cases) {
    rec.Clear();
    ResetFeedDogStop();
    SystemDebugParam dbg = GetDebugInfo();
    dbg.ifsetup_watchdog = c.ifsetup;
    SetDebugInfo(dbg);
    g_HardwareVersion = c.board;
    std::thread feeder;
    ASSERT_EQ(StartWatchdogThread(&feeder), 0);
    if (c.feed) {
      while (rec.Writes().size() < c.arm->size() + c.feed->size())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      StopFeedDog();
    }
    // With the switch on, a thread starts even for an unknown board; it writes nothing and ends
    // without StopFeedDog.
    EXPECT_EQ(feeder.joinable(), c.ifsetup != 0) << c.board;
    if (feeder.joinable()) feeder.join();
    std::vector<W> got = rec.Writes();
    if (!c.arm) {
      EXPECT_TRUE(got.empty()) << c.board << "/" << c.ifsetup;
      continue;
    }
    // Arming and the first feed run on two threads; each sequence stays whole.
    std::vector<W> arm_first(*c.arm), feed_first(*c.feed);
    arm_first.insert(arm_first.end(), c.feed->begin(), c.feed->end());
    feed_first.insert(feed_first.end(), c.arm->begin(), c.arm->end());
    // The loop may have fed again before the stop, so only the first 22 writes are compared.
    std::vector<W> head(got.begin(), got.begin() + static_cast<long>(arm_first.size()));
    EXPECT_TRUE(head == arm_first || head == feed_first) << c.board;
  }
  g_HardwareVersion = 0;
}

TEST(BoardTest, FamilyFromTheBoardScriptsFirstLine) {
  svc::StubHost host;
  std::string script = host.dir / "pf2.sh";
  host.conf.Set("paths", "board_script", script);
  SetHostConf(host.conf);
  struct Case {
    const char* output;
    int family;
    const char* info;
  } cases[] = {
      {"G41-V2 rev 3\nsecond line\n", HW_G41, "G41-V2 rev 3"},
      {"C206 industrial\n", HW_Q67, "C206 industrial"},
      {"h61m\n", HW_Q67, "h61m"},
      {"Q67\n", HW_UNKNOWN, "Q67"},
      {"", HW_UNKNOWN, ""},
      {"g41 with a rather long identification line\n", HW_G41, "g41 with a rather lo"},
  };
  for (const auto& c : cases) {
    svc::WriteFile(script, std::string("#!/bin/sh\nprintf '%s' '") + c.output + "'\n");
    chmod(script.c_str(), 0755);
    char info[21];
    // The buffer has one byte more than the limit passed: the long line is cut to 20 characters
    // plus the terminator.
    EXPECT_EQ(CheckHardwareVersion(info, 20), c.family) << c.output;
    EXPECT_STREQ(info, c.info);
  }
  std::filesystem::remove(script);
  char info[21];
  EXPECT_EQ(CheckHardwareVersion(info, 20), HW_UNKNOWN);
  EXPECT_STREQ(info, "");
}

}  // namespace
