// The zel_usock program itself: its command server on loopback with the
// database, the engine socket and the host programs real or recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "db/db_access.h"
#include "fake_engine.h"
#include "svc_server.h"
#include "test_db.h"
#include "verify_fixture.h"

namespace {

using namespace svc;
using ztest::FreePort;
using ztest::WaitFor;

TEST(Daemon, CommandServerOfTheRunningProgram) {
  ztest::TestDb t;
  ASSERT_EQ(t.Open(), 0);  // the ladder, so that the rule tables exist
  // The test's own connection was needed only to create the tables. From here on it reads and
  // writes the database through t.admin(), while the program under test opens its own.
  CloseMysql();
  // The rule lists mxf alone, which is why the mxf head passes below and the executable head is
  // refused with result 1 and reason 2.
  t.admin().Exec("INSERT INTO t_ftprules (rulesid, rulesname, control_dir, control_way, rulestype, filetypes)"
                 " VALUES ('00000001', 'smb', 2, 0, 2, 'mxf')");
  t.admin().Exec("INSERT INTO t_systemdebug (seq, if_debug, if_saveuserspace, if_savelocal, ifsetup_watchdog)"
                 " VALUES (1, 1, 1, 1, 0)");
  for (const char* d : {"www", "bin"}) ::mkdir((t.dir() / d).c_str(), 0700);
  ztest::WriteFile(t.dir() / "bin/board.sh", "#!/bin/sh\necho test-board\n", 0755);
  std::string rec = t.dir() / "stub";
  int port = FreePort();
  t.WriteConf("[paths]\ninterfaces_file = " + (t.dir() / "interfaces") + "\nupgrade_dir = " + (t.dir() / "www") +
              "\nweb_root = " + (t.dir() / "www") + "\nbin_dir = " + (t.dir() / "bin") + "\nboard_script = " +
              (t.dir() / "bin/board.sh") + "\nphp_ini = " + (t.dir() / "php.ini") + "\nweb_error_log = " +
              (t.dir() / "error.log") + "\n[network]\ncommand_port = " + std::to_string(port) + "\n" +
              StubCommandsConf(rec));
  // The engine socket exists before the fork, so the frames the program sends at start-up find a
  // listener.
  ztest::FakeEngine engine(t.dir() / "engine.sock");
  std::string prog = std::string(ZEL_BINARY_DIR) + "/usock/zel_usock";
  std::string conf = t.conf_path();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(prog.c_str(), prog.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Another process writes the log, so every call reads the file afresh.
  auto log = [&] { return ReadFile(t.dir() / "log/zel_debug_log_0"); };
  ASSERT_TRUE(WaitFor([&] { return log().find("Start Success,Running...") != std::string::npos; })) << log();
  // The start-up refresh ends with the stored pause value.
  ASSERT_TRUE(WaitFor([&] {
    // The size test also keeps back() away from an empty list. Waiting for the end of the refresh
    // matters further down, where a late start-up frame would be taken for the effect of
    // CMD_PAUSE.
    auto f = engine.Frames();
    return f.size() > 3 && f.back().payload.type == MSG_PAUSE;
  }));

  Client c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  std::string mxf = Fixture("heads/sample.mxf"), exe = Fixture("exe/pe.head");
  EXPECT_EQ(c.Ask(TextFrame(CMD_FILE_TRANS, Body().Id(3).HeadData(mxf).Text())), "id=3\nresult=0\nreason=0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_FILE_TRANS, Body().Id(4).HeadData(exe).Text())), "id=4\nresult=1\nreason=2");
  // The log row may reach the database after the reply has reached the client, so it is polled
  // for.
  EXPECT_TRUE(WaitFor([&] {
    return t.admin().Value("SELECT log_content FROM t_log_info WHERE log_type = '7'") == "2";
  }));

  // Counted before the request, so that WaitFrames waits for a frame caused by it and not for one
  // of the start-up frames.
  size_t before = engine.Frames().size();
  EXPECT_EQ(c.Ask(IntFrame(CMD_PAUSE, 1)), "1");
  ASSERT_TRUE(engine.WaitFrames(before + 1));
  EXPECT_EQ(engine.Frames().back().payload.type, MSG_PAUSE);
  // Paused: every file passes.
  EXPECT_EQ(c.Ask(TextFrame(CMD_FILE_TRANS, Body().Id(5).HeadData(exe).Text())), "id=5\nresult=0\nreason=0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_ADD, "10.0.0.0|255.0.0.0|192.168.1.1|eth1")), "1");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_LIST, "")), "10.0.0.0|255.0.0.0|192.168.1.1|eth1");
  EXPECT_EQ(c.Ask(Frame(CMD_REFRESH_RULES, 0)), "1");
  // Command 9 gets no reply, and the connection stays usable: the same client is answered again
  // below.
  c.Send(Frame(9, 0));
  EXPECT_EQ(Settled(c, port), "");
  // A peer that sends garbage and goes away mid-request leaves the server running.
  {
    Client g(port);
    g.Send(std::string(700, '\xff'));
  }
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");

  // Exactly one command was recorded, so listing the routes and refreshing the rules ran none. The
  // device eth1 is kept in the list but is not passed to route.
  EXPECT_EQ(ReadFile(rec + ".record"), "route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1\n");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // WIFEXITED tells an orderly exit from death by the signal itself; status 1 is the program's
  // normal end on SIGTERM.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  // Read after the program has ended, so the check covers its whole log, shutdown included.
  EXPECT_EQ(log().find("passwd"), std::string::npos);
}

}  // namespace
