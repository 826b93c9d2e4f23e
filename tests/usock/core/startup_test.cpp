// Start-up pieces of the daemon: time synchronisation rhythm, file housekeeping
// and the watchdog starter, with recording stand-ins for host programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "db/db_rules.h"
#include "debuglog.h"
#include "main_u.h"
#include "test_db.h"

using ztest::TestDb;

namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = t.dir() / "ntpdate.rec";
    ztest::WriteFile(t.dir() / "ntpdate.sh", "#!/bin/sh\necho \"$*\" >> " + rec + "\necho adjust time server $1\n",
                     0755);
    // mkdir does not create parents, so the list goes from outer to inner folder. Mode 0700
    // differs from the 0755 expected later, so the permission test can see a change.
    for (const char* d : {"www", "www/zel", "www/zel/im_export", "bin"}) ::mkdir((t.dir() / d).c_str(), 0700);
    ASSERT_EQ(t.Open("[commands]\nntpdate = " + (t.dir() / "ntpdate.sh") + "\n[paths]\nupgrade_dir = " +
                     (t.dir() / "www/zel") + "\nweb_root = " + (t.dir() / "www") + "\nbin_dir = " + (t.dir() / "bin") +
                     "\nboard_script = " + (t.dir() / "bin/pf2.sh") + "\nphp_ini = " + (t.dir() / "php.ini") +
                     "\nweb_error_log = " + (t.dir() / "error.log") + "\ninterfaces_file = " +
                     (t.dir() / "interfaces") + "\n"),
              0);
    // The last run time lives outside the fixture and would carry over from an earlier test in the
    // same process.
    ResetLastNtpTime();
  }
  int Runs() {
    // ReadFile gives an empty string while the record file does not exist, so zero runs needs no
    // special case.
    std::string r = ztest::ReadFile(rec);
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }
  TestDb t;
  std::string rec;
};

}  // namespace

TEST_F(Startup, TimeSyncRunsAtStartInTheFirstPassAndThenPerInterval) {
  t.admin().Exec("UPDATE t_sys_param SET ntpdate = 1, ntpdateip = '10.1.1.1', intervaltime = 60");
  EXPECT_EQ(AutoNTPDateTime(), 0);
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(ztest::ReadFile(rec), "10.1.1.1\n");
  const long t0 = 1766200000;
  ConnectCheckOnce(t0);  // the last run time is still 0
  EXPECT_EQ(Runs(), 2);
  ConnectCheckOnce(t0 + 15);
  // The interval is stored in minutes: 60 * 60 = 3600 seconds after t0. One second less must not
  // start a run, and exactly 3600 must.
  ConnectCheckOnce(t0 + 3599);
  EXPECT_EQ(Runs(), 2);
  ConnectCheckOnce(t0 + 3600);
  EXPECT_EQ(Runs(), 3);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel user]:NTP Datetime:res=0,content=adjust time server 10.1.1.1"), std::string::npos);
}

TEST_F(Startup, DisabledOrServerlessTimeSyncNeverRuns) {
  EXPECT_EQ(AutoNTPDateTime(), -1);
  // Five days in steps of 15 minutes make 480 passes. The table is left as the base script filled
  // it, so these passes cover the default setting.
  for (long now = 1766200000; now < 1766200000 + 5 * 86400; now += 15 * 60) ConnectCheckOnce(now);
  EXPECT_EQ(NTPDateTimetoServer(""), -1);
  EXPECT_EQ(NTPDateTimetoServer(nullptr), -1);
  EXPECT_EQ(Runs(), 0);
  // The server text goes to the program as one argument, never through a shell.
  EXPECT_EQ(NTPDateTimetoServer("1.2.3.4; touch x"), 0);
  EXPECT_EQ(ztest::ReadFile(rec), "1.2.3.4; touch x\n");
}

TEST_F(Startup, WebConfigurationHandOverAndPermissions) {
  ztest::WriteFile(t.dir() / "php.ini", "old\n");
  ztest::WriteFile(t.dir() / "error.log", "errors\n");
  UpdateConfigureFile();  // nothing dropped: the configuration stays
  EXPECT_EQ(ztest::ReadFile(t.dir() / "php.ini"), "old\n");
  struct stat st;
  // The error log is removed on every call shown here, even when there is no new configuration to
  // install.
  EXPECT_NE(::stat((t.dir() / "error.log").c_str(), &st), 0);

  ztest::WriteFile(t.dir() / "www/zel/php.ini", "new\n");
  UpdateConfigureFile();
  EXPECT_EQ(ztest::ReadFile(t.dir() / "php.ini"), "new\n");
  // The dropped file is gone after the hand-over, so a later call has nothing left to install
  // again.
  EXPECT_NE(::stat((t.dir() / "www/zel/php.ini").c_str(), &st), 0);

  // Both files start at 0600, so the 0755 and 0644 expected below can come only from
  // ChangeFileRight.
  ztest::WriteFile(t.dir() / "bin/pf2.sh", "", 0600);
  ztest::WriteFile(t.dir() / "interfaces", "", 0600);
  ChangeFileRight();
  const std::pair<const char*, unsigned> modes[] = {
      {"www", 0755}, {"www/zel", 0755}, {"www/zel/im_export", 0755}, {"bin", 0755}, {"bin/pf2.sh", 0755},
      {"interfaces", 0644}};
  for (const auto& [path, mode] : modes) {
    ASSERT_EQ(::stat((t.dir() / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST_F(Startup, WatchdogStarter) {
  std::thread handle;
  EXPECT_EQ(StartWatchdogThread(nullptr), -1);
  SystemDebugParam p = GetDebugInfo();
  // With the switch off the starter reports success but leaves the handle without a thread, so a
  // caller must test joinable() before joining.
  p.ifsetup_watchdog = 0;
  SetDebugInfo(p);
  EXPECT_EQ(StartWatchdogThread(&handle), 0);
  EXPECT_FALSE(handle.joinable());

  // An unknown board: the feeder ends at once and nothing is armed.
  p.ifsetup_watchdog = 1;
  SetDebugInfo(p);
  g_HardwareVersion = 0;
  EXPECT_EQ(StartWatchdogThread(&handle), 0);
  // This has to be an ASSERT, because join() on a handle without a thread throws. Joining also
  // makes sure the feeder has written its log line before the file is read.
  ASSERT_TRUE(handle.joinable());
  handle.join();
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel user]:Unknow hardware version,start Watchdog fail!"), std::string::npos);
  EXPECT_EQ(debug.find("Start Watchdog Suc!"), std::string::npos);
}

TEST_F(Startup, CommandOutputIsCollectedInWholePiecesThatFit) {
  std::string prog = t.dir() / "print.sh";
  // The 300 x characters have no newline, so they are cut by piece length instead of by line.
  ztest::WriteFile(prog, "#!/bin/sh\nprintf 'abc\\ndefgh\\nij\\n'\nhead -c 300 /dev/zero | tr '\\0' x\n", 0755);
  struct Case {
    size_t out_len;
    size_t want_len;
  };
  // Pieces: "abc\n" (4), "defgh\n" (6), "ij\n" (3), then 127 + 127 + 46 of x.
  const Case cases[] = {{4, 0}, {5, 4}, {10, 4}, {11, 10}, {14, 13}, {141, 140}, {1000, 313}};
  for (const Case& c : cases) {
    // The '?' filling proves that the function writes the terminator itself, even when no piece
    // fits, as with 4 bytes.
    std::vector<char> out(c.out_len, '?');
    ASSERT_EQ(ProcessSystemCommand({prog}, out.data(), c.out_len), 0);
    // A piece is taken whole or not at all, and one byte stays reserved for the terminator. With
    // 10 bytes, 4 + 6 leaves no room for it, so the result stays at 4; with 11 it becomes 10.
    // Likewise 13 + 127 = 140 needs 141 bytes.
    EXPECT_EQ(std::strlen(out.data()), c.want_len) << c.out_len;
  }
  char out[16];
  EXPECT_EQ(ProcessSystemCommand({t.dir() / "missing"}, out, sizeof out), -1);
  EXPECT_EQ(ProcessSystemCommand({prog}, nullptr, 10), -1);
}

TEST_F(Startup, TimeSyncThatOnlyReportsAnErrorFails) {
  // This overwrites the script at the path already configured, so the open configuration need not
  // be loaded again.
  ztest::WriteFile(t.dir() / "ntpdate.sh", "#!/bin/sh\necho \"no server suitable\" >&2\nexit 1\n", 0755);
  EXPECT_EQ(NTPDateTimetoServer("10.1.1.1"), -1);
}
