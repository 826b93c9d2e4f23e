// Several threads judging at once while the clock source changes under them,
// as packet threads do; ThreadSanitizer watches this test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fileformat_check.h"
#include "rules_check_uk.h"
#include "system_uk.h"

namespace {

// Four workers repeat the name, command, head, time and text checks on one shared rule view while
// a further thread swaps the clock source between two fixed times. Each worker keeps its text
// state and output buffer to itself and reports through an atomic counter, which is compared with
// zero once all threads are joined.
int64_t Noon() { return 12 * 3600; }
int64_t Night() { return 3 * 3600; }

TEST(Threads, ChecksAreIndependent) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<FileRulesInfo> rules(50);
  for (int i = 0; i < 50; ++i) {
    FileRulesInfo& r = rules[static_cast<size_t>(i)];
    r.rulestype = i % 2 == 0 ? RULES_SMB_FILE : RULES_FTP_CMD;
    r.control_dir = 2;
    // "avi" stands in all 25 SMB rules but only i = 48 has control_way 1, and the expected answer
    // is 1; "t2" stands only in rule 2, so 0.
    r.control_way = i == 48 ? 1 : 0;
    std::snprintf(r.filetypes, sizeof r.filetypes, "t%d;avi;", i);
    std::snprintf(r.ftpcmds, sizeof r.ftpcmds, "C%d;RETR", i);
  }
  OtherMonitorParam param{};
  param.ftpcheckfiletype = 1;
  param.default_ftpfiletype_action = 1;
  param.default_ftpcmd_action = 1;
  const FileRulesView view{rules.data(), 50, &param};
  const unsigned char src[4] = {10, 0, 0, 1};
  const unsigned char dst[4] = {10, 0, 1, 1};
  const unsigned char mpg[] = {0x00, 0x00, 0x01, 0xBA, 0x21};

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread clock_flipper([&] {
    for (int i = 0; i < 2000; ++i) SetClockSource(i % 2 ? Noon : Night);
    stop = true;
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      int rounds = 0;
      // At least 200 rounds run even if the flipper ends first.
      while (!stop || rounds < 200) {
        ++rounds;
        if (CheckFileExtName(view, "avi", src, dst, 0, RULES_SMB_FILE) != 1) ++wrong;
        if (CheckFileExtName(view, "t2", src, dst, 0, RULES_SMB_FILE) != 0) ++wrong;
        if (CheckFtpCmd(view, "RETR", src, dst) != 0) ++wrong;
        if (CheckFtpCmd(view, "DELE", src, dst) != -1) ++wrong;
        if (CheckFileHead("mpg", mpg, sizeof mpg) != 0) ++wrong;
        // The range holds both 03:00 and 12:00, so either source must give 1.
        const int seg = IfTimeSegMatch("00:00:00-23:59:59");
        if (seg != 1) ++wrong;
        TextCheckState st{};
        const unsigned char txt[] = {'a', 0xB0, 0xA1, static_cast<unsigned char>(0x81 + t)};
        if (CheckFileData(txt, sizeof txt, "txt", &st) != 0) ++wrong;
#if !ZEL_KERNEL_BUILD
        char out[16];
        if (g2utf8("\xD6\xD0", 2, out, sizeof out) != 0 || std::strcmp(out, "\xE4\xB8\xAD") != 0)
          ++wrong;
#endif
      }
    });
  }
  // Joining the flipper first guarantees that stop is set before the workers are waited for.
  clock_flipper.join();
  for (auto& w : workers) w.join();
  SetClockSource(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
