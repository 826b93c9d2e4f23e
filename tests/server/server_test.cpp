// zel_server as a program: the serial console on a pseudo-terminal, the
// upgrade from the drop folder and the port 6061 requests, against a real
// database, with recording stand-ins for the host programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com.h"
#include "gateway_watch.h"
#include "main_server.h"
#include "test_db.h"
#include "free_port.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// One zel_server with its own database, folders and port.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<ztest::TestDb>();
    dir_ = db_->dir().path();
    for (auto d : {"drop", "bin"}) fs::create_directories(dir_ / d);
    port_ = ztest::FreePort();
    std::string rec = std::string(ZEL_SOURCE_DIR) + "/tests/server/record.sh " + (dir_ / "calls").string();
    extra_ = "upgrade_dir = " + (dir_ / "drop").string() + "\nbin_dir = " + (dir_ / "bin").string() +
             "\ninterfaces_file = " + (dir_ / "interfaces").string() +
             "\n[database]\nfactory_password = factory1\n[commands]\n";
    for (auto key : {"module_insert", "module_remove", "daemon_kill", "daemon_start", "networking_restart",
                     "shutdown", "reboot"})
      extra_ += std::string(key) + " = " + rec + " " + key + "\n";
    extra_ += "[network]\nsupervisor_port = " + std::to_string(port_) + "\n";
    // The watch is off unless a test turns it on: these start the gateway only on request.
    extra_ += "[supervisor]\nwatch = 0\n";
    // The schema at factory state, made the way the daemons make it.
    ASSERT_EQ(db_->Open(extra_), 0);
  }

  void TearDown() override {
    Stop();
    db_.reset();
  }

  void Start(const std::string& console_device, const std::string& more = "") {
    db_->WriteConf(extra_ + "[network]\nconsole_device = " + console_device + "\n" + more);
    pid_ = fork();
    if (pid_ == 0) {
      std::string bin = std::string(ZEL_BINARY_DIR) + "/server/zel_server";
      std::string conf = db_->conf_path();
      execl(bin.c_str(), bin.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return Log().find("Server Start Success,Running...") != std::string::npos; }))
        << Log();
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  template <class F>
  bool WaitFor(F f, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }

  std::string Log() { return ReadFile(dir_ / "log" / "zel_debug_log_0"); }
  // Children of the server that ended and were never collected.
  int Zombies() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string stat = ReadFile(e.path() / "stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_ && state == 'Z') ++n;
    }
    return n;
  }
  std::string Calls() { return ReadFile(dir_ / "calls"); }

  std::string Query(const std::string& sql) { return db_->admin().Value(sql); }
  void Exec(const std::string& sql) { db_->admin().Exec(sql); }

  // Sends one request; the reply bytes ("" when the server closed without one).
  std::string Request(int32_t type) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    unsigned char req[8] = {};
    std::memcpy(req, &type, 4);
    send(fd, req, sizeof req, 0);
    std::string reply;
    char buf[16];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
    close(fd);
    return reply;
  }

  std::unique_ptr<ztest::TestDb> db_;
  fs::path dir_;
  std::string extra_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The console end of a pseudo-terminal pair, without echo or output processing
// so that what the server writes arrives as written.
class Console {
 public:
  Console() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_name_ = ptsname(master_);
    // Holding the slave open keeps the line up while the server reopens it.
    slave_ = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(slave_, &t);
    t.c_lflag &= ~(ECHO | ECHONL);
    t.c_oflag &= ~OPOST;
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Console() {
    close(slave_);
    close(master_);
  }
  const std::string& Device() const { return slave_name_; }

  // Types a line and collects the reply up to (and including) the final prompt.
  std::string Say(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(master_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    std::string got;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) got.append(buf, n);
      }
      if (got.size() >= 4 && got.compare(got.size() - 4, 4, "zel:") == 0) break;
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string slave_name_;
};

TEST_F(Server, ConsoleGreetingCommandsAndConfirmations) {
  Exec("DELETE FROM t_user_info");
  Exec("INSERT INTO t_user_info (user_id, user_name, pwd) VALUES ('00000001', 'admin', 'changed')");
  Console con;
  Start(con.Device());

  // The first line, whatever it is, gets the greeting and the help text.
  std::string greet = con.Say("ipconfig");
  EXPECT_EQ(greet.rfind("Welcome to ZEL!\r\nCommands:\r\n", 0), 0u) << greet;
  EXPECT_NE(greet.find("     pwdreset  Reset login password to [sorbu]\r\n"), std::string::npos);
  EXPECT_EQ(greet.substr(greet.size() - 8), "\r\n\r\nzel:");

  // Commands are case-sensitive: in capitals it is a shell command.
  std::string shell = con.Say("IPCONFIG");
  EXPECT_NE(shell.find("IPCONFIG"), std::string::npos) << shell;  // the shell's "not found"
  EXPECT_EQ(shell.substr(shell.size() - 6), "\r\nzel:");
  EXPECT_NE(Log().find("com:system cmd-IPCONFIG"), std::string::npos);
  EXPECT_EQ(con.Say("echo hello"), "hello\n\r\nzel:");

  // The two listings from the database.
  Exec("DELETE FROM t_terminal_man_list");
  Exec("INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('192.168.0.20'), ('192.168.0.21')");
  Exec("UPDATE t_sys_param SET enable_man_lans = '1;3'");
  EXPECT_EQ(con.Say("manip"), "Manageable terminal ip list:\r\n(1) 192.168.0.20\r\n(2) 192.168.0.21\r\n\r\nzel:");
  EXPECT_EQ(con.Say("manlans"), "Manageable LAN port:\r\n LAN1   LAN3  \r\nzel:");

  // pwdreset, answered "n": nothing changes.
  EXPECT_EQ(con.Say("pwdreset"),
            "Are you sure to reset password? Answer 'Y'to reset and 'N' to cancel.\r\nzel:");
  EXPECT_EQ(con.Say("n"), "zel:");
  EXPECT_EQ(Query("SELECT pwd FROM t_user_info WHERE user_name = 'admin'"), "changed");

  // ... answered "y": the admin password is the factory one.
  con.Say("pwdreset");
  EXPECT_EQ(con.Say("y"), "password reset successfully!\r\nzel:");
  EXPECT_EQ(Query("SELECT pwd FROM t_user_info WHERE user_name = 'admin'"), "factory1");
  EXPECT_NE(Log().find("com:password reset success!"), std::string::npos);

  // A confirmation is asked for the power commands too; anything but y cancels.
  EXPECT_NE(con.Say("reboot").find("Are you sure to restart system?"), std::string::npos);
  EXPECT_EQ(con.Say("yes"), "zel:");
  EXPECT_EQ(Calls().find("reboot"), std::string::npos);

  // A long reply arrives whole.
  std::string longer = con.Say("printf '%1294s' x");
  EXPECT_EQ(longer.size(), 1300u);
}

TEST(ConsoleWrite, LongReplyInPiecesOf512) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  std::string reply(1300, 'x');
  ASSERT_EQ(zel_server::WriteReply(sv[0], reply.data(), static_cast<long>(reply.size())), 0);
  char buf[2048];
  std::vector<ssize_t> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(recv(sv[1], buf, sizeof buf, 0));
  EXPECT_EQ(pieces, (std::vector<ssize_t>{512, 512, 276}));
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Server, UpgradeInstallsDroppedDaemonAndRestoresFlags) {
  Exec("DELETE FROM t_systemdebug");
  Exec("INSERT INTO t_systemdebug (if_debug, if_saveuserspace, if_savekernelspace, if_savelocal,"
       " ifsetup_watchdog, watchdog_back, upgrade_flag) VALUES (1, 1, 1, 1, 0, 1, 1)");
  std::ofstream(dir_ / "drop" / "zel_usock") << "new daemon";
  chmod((dir_ / "drop" / "zel_usock").c_str(), 0600);
  Start("/nonexistent/tty");

  EXPECT_FALSE(fs::exists(dir_ / "drop" / "zel_usock"));
  EXPECT_EQ(ReadFile(dir_ / "bin" / "zel_usock"), "new daemon");
  EXPECT_EQ(fs::status(dir_ / "bin" / "zel_usock").permissions(), fs::perms(0755));
  std::string log = Log();
  EXPECT_NE(log.find("start updatesoft..."), std::string::npos);
  EXPECT_NE(log.find("updatesoft,not found kernel module file !"), std::string::npos);
  EXPECT_NE(log.find("updatesoft,replace file zel_usock!"), std::string::npos);
  EXPECT_NE(log.find("Cancel upgrade flag suc!"), std::string::npos);
  EXPECT_EQ(Query("SELECT upgrade_flag FROM t_systemdebug"), "0");
  EXPECT_EQ(Query("SELECT ifsetup_watchdog FROM t_systemdebug"), "1");
  // Stopped, then started: daemon killed, engine removed, engine started, daemon started.
  EXPECT_TRUE(WaitFor([&] { return Calls().find("daemon_start") != std::string::npos; })) << Calls();
  EXPECT_EQ(Calls(), "daemon_kill\nmodule_remove\nmodule_insert\ndaemon_start\n");
}

// Files another user could have written or swapped are not installed as root.
TEST_F(Server, UpgradeSkipsFilesOthersCouldWrite) {
  Exec("DELETE FROM t_systemdebug");
  Exec("INSERT INTO t_systemdebug (if_debug, if_saveuserspace, if_savekernelspace, if_savelocal,"
       " ifsetup_watchdog, watchdog_back, upgrade_flag) VALUES (1, 1, 1, 1, 0, 0, 1)");
  fs::permissions(dir_ / "drop", fs::perms(0777));
  std::ofstream(dir_ / "drop" / "zel_usock") << "planted daemon";
  chmod((dir_ / "drop" / "zel_usock").c_str(), 0646);
  std::ofstream(dir_ / "drop" / "zel_module") << "planted engine";
  ASSERT_EQ(chown((dir_ / "drop" / "zel_module").c_str(), 65534, 65534), 0);
  std::ofstream(dir_ / "elsewhere.sh") << "planted script";
  fs::create_symlink(dir_ / "elsewhere.sh", dir_ / "drop" / "pf2.sh");
  fs::create_directories(dir_ / "etc");
  std::ofstream(dir_ / "drop" / "zeldefault.sql") << "-- fine";
  chmod((dir_ / "drop" / "zeldefault.sql").c_str(), 0644);
  Start("/nonexistent/tty");

  for (auto name : {"zel_usock", "zel_module", "pf2.sh"}) {
    EXPECT_FALSE(fs::exists(dir_ / "bin" / name)) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "drop" / name))) << name;
  }
  EXPECT_EQ(ReadFile(dir_ / "etc" / "zeldefault.sql"), "-- fine");
  std::string log = Log();
  EXPECT_NE(log.find("updatesoft,skip file zel_usock: writable by others!"), std::string::npos) << log;
  EXPECT_NE(log.find("updatesoft,skip file zel_module: not owned by root!"), std::string::npos) << log;
  EXPECT_NE(log.find("updatesoft,skip file pf2.sh: not a regular file!"), std::string::npos) << log;
  EXPECT_EQ(log.find("updatesoft,replace"), std::string::npos) << log;
  EXPECT_EQ(fs::status(dir_ / "drop").permissions(), fs::perms(0755));
}

TEST_F(Server, NoUpgradePendingTouchesNothing) {
  std::ofstream(dir_ / "drop" / "zel_usock") << "new daemon";
  Start("/nonexistent/tty");
  EXPECT_TRUE(fs::exists(dir_ / "drop" / "zel_usock"));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "zel_usock"));
  EXPECT_EQ(Calls(), "");
}

TEST_F(Server, SupervisorPort) {
  Start("/nonexistent/tty");
  EXPECT_EQ(Request(9), "1");
  EXPECT_EQ(Request(5), "");  // no reply, connection closed
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(Request(10), "1");
  EXPECT_TRUE(WaitFor([&] { return Calls().find("daemon_start") != std::string::npos; }));
  EXPECT_EQ(Calls(), "daemon_kill\nmodule_remove\nmodule_insert\ndaemon_start\n");
  EXPECT_NE(Log().find("receive software restart command"), std::string::npos);
  // The started daemon is not left to the supervisor: once it ends, nothing lingers.
  EXPECT_TRUE(WaitFor([&] { return Zombies() == 0; }, 2s));

  // The type may arrive in pieces.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const unsigned char test[4] = {9, 0, 0, 0};
    send(fd, test, 2, 0);
    std::this_thread::sleep_for(50ms);
    send(fd, test + 2, 2, 0);
    char reply[4];
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 1);
    EXPECT_EQ(reply[0], '1');
    close(fd);
  }

  // Peers that connect and say nothing do not keep the port from others: with
  // ten of them waiting, a type 9 is still answered at once.
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);  // all ten accepted before the request
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(9), "1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // An idler is let go after its wait, with no reply.
  char byte;
  EXPECT_EQ(recv(idle[0], &byte, 1, 0), 0);
  for (int fd : idle) close(fd);
}

// A supervisor whose port is taken says why on standard error and in its
// debug log, and ends with a status that is not 0.
TEST_F(Server, ATakenPortEndsTheStartWithItsReason) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  db_->WriteConf(extra_ + "[network]\nconsole_device = /nonexistent/tty\n");
  std::string err = (dir_ / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
    std::string bin = std::string(ZEL_BINARY_DIR) + "/server/zel_server";
    std::string conf = db_->conf_path();
    execl(bin.c_str(), bin.c_str(), "--config", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(holder);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 69);
  EXPECT_EQ(ReadFile(err), "zel_server: bind port error! port=" + std::to_string(port_) + ",errno=98\n");
  EXPECT_NE(Log().find("[zel server]:bind port error!\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Server Start Success"), std::string::npos) << Log();
}

// The watch: zel_server starts the engine and zel_usock (stand-ins that run
// until killed) and starts either again once it ends, at once the first time
// and then later each time it keeps ending; a requested restart is no death.
class Watch : public Server {
 protected:
  // daemon_start: the daemon's start command, a stand-in unless given; more: further settings;
  // engine_start: how the engine's stand-in starts (watched.sh).
  void StartWatched(std::string daemon_start = "", const std::string& more = "",
                    const char* engine_start = "start") {
    std::string w = std::string(ZEL_SOURCE_DIR) + "/tests/server/watched.sh";
    std::string calls = (dir_ / "watched").string();
    auto cmd = [&](const char* what, const fs::path& pid, const char* name) {
      return w + " " + what + " " + pid.string() + " " + calls + " " + name;
    };
    if (daemon_start.empty()) daemon_start = cmd("start", daemon_pid(), "daemon");
    Start("/nonexistent/tty",
          "[supervisor]\nwatch = 1\n[paths]\nengine_pid_file = " + engine_pid().string() +
              "\ndaemon_pid_file = " + daemon_pid().string() + "\n[commands]\nmodule_insert = " +
              cmd(engine_start, engine_pid(), "engine") + "\nmodule_remove = " + cmd("stop", engine_pid(), "engine") +
              "\ndaemon_start = " + daemon_start + "\ndaemon_kill = " + cmd("stop", daemon_pid(), "daemon") +
              "\n" + more);
  }
  void TearDown() override {
    Stop();
    // The stand-ins are this test's processes.
    for (const fs::path& p : {engine_pid(), daemon_pid()})
      if (int pid = Pid(p); pid > 0) kill(pid, SIGKILL);
    Server::TearDown();
  }
  fs::path engine_pid() { return dir_ / "engine.pid"; }
  fs::path daemon_pid() { return dir_ / "daemon.pid"; }
  int Pid(const fs::path& p) {
    std::string text = ReadFile(p);
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  // Kills the process the pid file names; the time until another one runs, in ms (-1: none within 5 s).
  double KillAndTimeRestart(const fs::path& pid_file) {
    int old = Pid(pid_file);
    EXPECT_GT(old, 0);
    auto t0 = std::chrono::steady_clock::now();
    kill(old, SIGKILL);
    waitpid(old, nullptr, WNOHANG);
    bool back = WaitFor([&] { return zel_server::LivePid(pid_file.string()) > 0 && Pid(pid_file) != old; }, 5s);
    return back ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1;
  }
  size_t Count(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(Watch, EngineAndDaemonAreStartedAndStartedAgainWhenTheyEnd) {
  StartWatched();
  ASSERT_TRUE(WaitFor([&] {
    return zel_server::LivePid(engine_pid().string()) > 0 && zel_server::LivePid(daemon_pid().string()) > 0;
  })) << Log();
  EXPECT_NE(Log().find("[zel server]:watch: starting zel_module\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("[zel server]:watch: starting zel_usock\n"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(dir_ / "watched"), "engine start\ndaemon start\n");

  // Each dies once: started again within 2 s, one log row each.
  double daemon_ms = KillAndTimeRestart(daemon_pid());
  double engine_ms = KillAndTimeRestart(engine_pid());
  EXPECT_GE(daemon_ms, 0);
  EXPECT_LT(daemon_ms, 2000);
  EXPECT_GE(engine_ms, 0);
  EXPECT_LT(engine_ms, 2000);
  EXPECT_TRUE(WaitFor([&] { return Count(" ended, started again (restart ") == 2; })) << Log();
  EXPECT_NE(Log().find("watch: zel_usock (pid "), std::string::npos) << Log();
  EXPECT_NE(Log().find(", started again (restart 1, 1 in a row, after 0 ms)"), std::string::npos) << Log();

  // The daemon keeps dying: each start again waits longer (1 s, then 2 s).
  double second = KillAndTimeRestart(daemon_pid());
  double third = KillAndTimeRestart(daemon_pid());
  EXPECT_GE(second, 1000);
  EXPECT_GE(third, 2000);
  EXPECT_NE(Log().find("watch: zel_usock"), std::string::npos);
  EXPECT_NE(Log().find("(restart 3, 3 in a row, after "), std::string::npos) << Log();
  std::printf("started again after %.0f ms (daemon), %.0f ms (engine); in a row: %.0f ms, %.0f ms\n", daemon_ms,
              engine_ms, second, third);

  // A requested restart stops and starts both without a death being counted.
  size_t restarts = Count(" ended, started again (restart ");
  EXPECT_EQ(Request(10), "1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count(" ended, started again (restart "), restarts) << Log();
  EXPECT_GT(zel_server::LivePid(engine_pid().string()), 0);
  EXPECT_GT(zel_server::LivePid(daemon_pid().string()), 0);
  std::string calls = ReadFile(dir_ / "watched");
  EXPECT_TRUE(calls.ends_with("daemon stop\nengine stop\nengine start\ndaemon start\n")) << calls;
}

// An engine whose start fails (the killed one still holding its queue, say)
// is tried again after the back-off, not after the wait for its pid file.
TEST_F(Watch, AFailedStartIsTriedAgainAtOnce) {
  StartWatched("", "", "start-fails-once");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return zel_server::LivePid(engine_pid().string()) > 0; }, 5s)) << Log();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(Log().find("watch: zel_module did not start\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("did not come up"), std::string::npos) << Log();
  std::printf("engine running %.0f ms after a failed start\n", ms);
}

// The real zel_usock under the watch: killed, it is started again and
// answers on its port, its pid file written by itself.
TEST_F(Watch, AKilledDaemonIsStartedAgainAndAnswersOnItsPort) {
  int port = ztest::FreePort();
  StartWatched(std::string(ZEL_BINARY_DIR) + "/usock/zel_usock --config " + db_->conf_path(),
               "[network]\ncommand_port = " + std::to_string(port) + "\n");
  auto heartbeat = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    char frame[1036] = {1};  // type 1, len 0
    char reply = 0;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame) &&
              recv(fd, &reply, 1, 0) == 1 && reply == '1';
    close(fd);
    return ok;
  };
  ASSERT_TRUE(WaitFor(heartbeat)) << Log();
  int first = Pid(daemon_pid());
  double restarted = KillAndTimeRestart(daemon_pid());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_GE(restarted, 0);
  EXPECT_LT(restarted, 2000);
  EXPECT_TRUE(WaitFor(heartbeat)) << Log();
  double answering = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(Pid(daemon_pid()), first);
  EXPECT_NE(Log().find("watch: zel_usock (pid " + std::to_string(first) + ") ended, started again (restart 1"),
            std::string::npos)
      << Log();
  std::printf("zel_usock killed: started again after %.0f ms, answering %.0f ms later\n", restarted, answering);
}

TEST(SupervisorRequest, RestartOnlyFromTheGatewayHost) {
  unsigned char req[4];
  int32_t type = 10;
  std::memcpy(req, &type, 4);
  // 203.0.113.5 is no address of this host: the request is refused and nothing runs.
  EXPECT_EQ(zel_server::HandleSupervisorRequest(req, 4, inet_addr("203.0.113.5")), '0');
  type = 9;
  std::memcpy(req, &type, 4);
  EXPECT_EQ(zel_server::HandleSupervisorRequest(req, 4, inet_addr("203.0.113.5")), '1');
  EXPECT_EQ(zel_server::HandleSupervisorRequest(req, 3, inet_addr("127.0.0.1")), 0);
}

}  // namespace
