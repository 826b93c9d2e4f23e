// The zel_usock program against a real database and a recording engine socket:
// start-up order, intake, shutdown on SIGTERM and the fatal start-up path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include "db/db_access.h"
#include "fake_engine.h"
#include "test_db.h"

using ztest::FakeEngine;
using ztest::FreePort;
using ztest::TestDb;
using ztest::WaitFor;

namespace {

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent www has to come before www/zel. The narrow mode 0700 lets a test see the daemon
    // widen it.
    for (const char* d : {"www", "www/zel", "bin"}) ::mkdir((t.dir() / d).c_str(), 0700);
    ztest::WriteFile(t.dir() / "bin/board.sh", "#!/bin/sh\necho test-board\n", 0755);
    // Appends a line for each run, so the record shows both whether the module removal ran and how
    // often.
    ztest::WriteFile(t.dir() / "bin/rmmod.sh", "#!/bin/sh\necho removed >> " + (t.dir() / "rmmod.rec") + "\n", 0755);
    ztest::WriteFile(t.dir() / "www/zel/php.ini", "new=1\n");
    ztest::WriteFile(t.dir() / "error.log", "old errors\n");
  }
  void TearDown() override {
    // Wait sets pid_ to -1 once the child is collected. Without this test, kill(-1) would signal
    // every process the user may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Each call picks a new free port, so two calls give different texts. A test that needs to know
  // the port must keep one text and use it throughout. The ntpdate entry is a command that just
  // fails, which keeps the tests off the network.
  std::string Extra() {
    return "[paths]\ninterfaces_file = " + (t.dir() / "interfaces") + "\nupgrade_dir = " + (t.dir() / "www/zel") +
           "\nweb_root = " + (t.dir() / "www") + "\nbin_dir = " + (t.dir() / "bin") + "\nboard_script = " +
           (t.dir() / "bin/board.sh") + "\nphp_ini = " + (t.dir() / "php.ini") + "\nweb_error_log = " +
           (t.dir() / "error.log") + "\n[network]\ncommand_port = " + std::to_string(FreePort()) +
           "\n[commands]\nmodule_remove = " + (t.dir() / "bin/rmmod.sh") + "\nntpdate = /bin/false\n";
  }

  void Start(const std::string& db_name = "") {
    t.WriteConf(Extra(), db_name);
    Launch();
  }

  // Runs zel_usock on whatever zel.conf the test folder holds.
  void Launch() {
    // The strings are built before the fork, so the child has little to do but redirect and exec.
    std::string prog = std::string(ZEL_BINARY_DIR) + "/usock/zel_usock";
    std::string conf = t.conf_path();
    std::string err = t.dir() / "stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The descriptor itself closes on exec, but its copy on number 2 does not, so the program
      // keeps standard error in the file. If the exec fails the child ends with 127, which Wait
      // returns like any other status.
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
      ::execl(prog.c_str(), prog.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Exit status, or -1 when the program is still running after timeout_ms.
  int Wait(int timeout_ms) {
    // Looks every 20 ms, so 10000 means 500 rounds.
    for (int i = 0; i < timeout_ms / 20; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported as 128 plus its number. A daemon killed by SIGTERM would
        // give 143 and cannot be mistaken for one that ended itself with 1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string DebugLog() { return ztest::ReadFile(t.dir() / "log/zel_debug_log_0"); }
  std::string Stderr() { return ztest::ReadFile(t.dir() / "stderr"); }

  TestDb t;
  pid_t pid_ = -1;
};

// The texts of the debug log lines, in order.
std::vector<std::string> Texts(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Takes what follows "]:" up to the end of the line, so "[zel user]:Starting..." gives
  // "Starting...". Going on from the line end keeps a second "]:" in the same text from starting
  // another entry.
  while ((pos = log.find("]:", pos)) != std::string::npos) {
    size_t end = log.find('\n', pos);
    out.push_back(log.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return out;
}

}  // namespace

TEST_F(Daemon, StartsInOrderPushesTheRulesTakesLogsAndStopsOnSigterm) {
  ASSERT_EQ(t.Open(Extra()), 0);  // the ladder, so that the rule tables exist
  CloseMysql();
  t.admin().Exec("INSERT INTO t_firewallrules (rulesid, rulesname) VALUES ('00000001', 'a')");
  t.admin().Exec("INSERT INTO t_systemdebug (seq, if_debug, if_saveuserspace, if_savelocal, ifsetup_watchdog)"
                 " VALUES (1, 1, 1, 1, 1)");
  FakeEngine engine(t.dir() / "engine.sock");
  Start();
  // The first frame is a pause too, so a pause at the end proves nothing by itself. More than
  // three frames are required before it counts as the closing one.
  ASSERT_TRUE(WaitFor([&] {
    auto f = engine.Frames();
    return !f.empty() && f.back().payload.type == MSG_PAUSE && f.size() > 3;
  })) << DebugLog();
  auto frames = engine.Frames();
  EXPECT_EQ(frames.front().payload.type, MSG_PAUSE);
  // The frames must carry the child's pid, not that of this test process.
  EXPECT_NE(frames.front().header.nlmsg_pid, static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(WaitFor([&] { return DebugLog().find("Start Success,Running...") != std::string::npos; }))
      << DebugLog();

  std::vector<std::string> want = {"Starting...", "open db ok! id =", "Hardware Version =0,info=test-board",
                                   "Unknow hardware version,start Watchdog fail!", "Start Success,Running..."};
  auto texts = Texts(DebugLog());
  // The search for each text starts where the one before was found, which checks the order while
  // allowing other lines between. Only the beginning is compared, because the database line goes
  // on with an id.
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < texts.size() && texts[at].rfind(w, 0) != 0) ++at;
    EXPECT_LT(at, texts.size()) << "missing or out of order: " << w << "\n" << DebugLog();
  }
  EXPECT_EQ(t.admin().Value("SELECT hardware_version FROM t_version"), "test-board");
  EXPECT_EQ(ztest::ReadFile(t.dir() / "php.ini"), "new=1\n");
  struct stat st;
  // The old error log must be gone, and the web folder opened from 0700 to 0755.
  EXPECT_NE(::stat((t.dir() / "error.log").c_str(), &st), 0);
  ASSERT_EQ(::stat((t.dir() / "www").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The engine's packet log reaches the database through the running program.
  MonitorCase c{};
  std::strcpy(c.srcip, "10.0.0.9");
  std::strcpy(c.time, "2026-12-20 10:00:00");
  // The daemon's own socket is the engine's path with .usock added.
  ASSERT_TRUE(engine.Send(t.dir() / "engine.sock.usock", ztest::Message(MSG_MONITOR_CASES, 1, &c, sizeof c)));
  EXPECT_TRUE(WaitFor([&] { return t.admin().Num("SELECT COUNT(*) FROM t_datapacketlog") == 1; }));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The program handles the signal and exits by itself with 1. By then it must have run the module
  // removal exactly once and deleted its socket file.
  EXPECT_EQ(Wait(10000), 1);
  EXPECT_EQ(ztest::ReadFile(t.dir() / "rmmod.rec"), "removed\n");
  EXPECT_NE(::stat((t.dir() / "engine.sock.usock").c_str(), &st), 0);
  EXPECT_EQ(DebugLog().find("sorbu"), std::string::npos);
}

TEST_F(Daemon, WatchdogSwitchOffStartsNoFeeder) {
  // The daemon has not run yet, so the table is made by hand. The insert below names no columns
  // and depends on this order: the last 0 is the watchdog switch.
  t.admin().Exec("CREATE TABLE IF NOT EXISTS t_systemdebug (seq INT AUTO_INCREMENT PRIMARY KEY, if_debug INT,"
                 " if_saveuserspace INT, if_savekernelspace INT, if_savelocal INT, if_sendnetwork INT,"
                 " network_ip VARCHAR(20), network_port INT, ifsetup_watchdog INT) ENGINE=MyISAM");
  t.admin().Exec("INSERT INTO t_systemdebug VALUES (1, 1, 1, 0, 1, 0, '', 0, 0)");
  FakeEngine engine(t.dir() / "engine.sock");
  Start();
  ASSERT_TRUE(WaitFor([&] { return DebugLog().find("Start Success,Running...") != std::string::npos; }))
      << DebugLog();
  EXPECT_EQ(DebugLog().find("Watchdog"), std::string::npos) << DebugLog();
  // The supervisor watches the daemon by its pid file.
  EXPECT_EQ(ztest::ReadFile(t.dir() / "zel_usock.pid"), std::to_string(pid_) + "\n");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(10000), 1);
}

// A daemon that cannot start says why on standard error and in its debug log
// and ends with a status that is not 0; the engine is left loaded.
TEST_F(Daemon, UnreachableDatabaseEndsWithItsReasonAndLeavesTheEngineLoaded) {
  Start("zt_missing_db");
  // The start fails with 69, a status apart from the 1 given for SIGTERM or a bad configuration
  // file.
  EXPECT_EQ(Wait(10000), 69);
  EXPECT_NE(DebugLog().find("[zel user]:open database fail,exit! db id="), std::string::npos);
  // 1049 is the MySQL error for an unknown database, so the server was reached and just the name
  // is wrong.
  EXPECT_NE(DebugLog().find(",error code=1049\n"), std::string::npos)
      << DebugLog();
  EXPECT_EQ(Stderr().rfind("zel_usock: open database fail,exit! db id=", 0), 0u) << Stderr();
  EXPECT_NE(Stderr().find(",error code=1049\n"), std::string::npos) << Stderr();
  struct stat st;
  // No record file means that the removal script was not run.
  EXPECT_NE(::stat((t.dir() / "rmmod.rec").c_str(), &st), 0);
}

TEST_F(Daemon, ATakenCommandPortEndsTheStartWithItsReason) {
  std::string extra = Extra();
  const std::string key = "command_port = ";
  // The port is read back from the text itself, as stoi stops at the end of the line.
  size_t at = extra.find(key) + key.size();
  int port = std::stoi(extra.substr(at));
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // With no address set the holder takes the port on all of them. It has to stay open until the
  // daemon has ended, or the bind would succeed.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The stored debug switches keep the user lines on.
  t.admin().Exec("CREATE TABLE IF NOT EXISTS t_systemdebug (seq INT AUTO_INCREMENT PRIMARY KEY, if_debug INT,"
                 " if_saveuserspace INT, if_savekernelspace INT, if_savelocal INT, if_sendnetwork INT,"
                 " network_ip VARCHAR(20), network_port INT, ifsetup_watchdog INT) ENGINE=MyISAM");
  t.admin().Exec("INSERT INTO t_systemdebug VALUES (1, 1, 1, 0, 1, 0, '', 0, 0)");
  FakeEngine engine(t.dir() / "engine.sock");
  // Writes the text kept above and calls Launch directly, because Start would build a new one with
  // another free port.
  t.WriteConf(extra);
  Launch();
  EXPECT_EQ(Wait(10000), 69);
  ::close(holder);
  // 98 is EADDRINUSE on Linux.
  EXPECT_NE(DebugLog().find("[zel user]:Socket bind error! errno=98\n"), std::string::npos) << DebugLog();
  EXPECT_EQ(DebugLog().find("Start Success"), std::string::npos) << DebugLog();
  EXPECT_EQ(Stderr(), "zel_usock: Socket bind error! errno=98\n");
}

TEST_F(Daemon, ABadConfigurationFileIsRefused) {
  // One unknown key is enough to refuse the file, so a misspelled setting ends the start instead
  // of being passed over.
  ztest::WriteFile(t.conf_path(), "[database]\nno_such_key = 1\n", 0600);
  Launch();
  EXPECT_EQ(Wait(10000), 1);
}
