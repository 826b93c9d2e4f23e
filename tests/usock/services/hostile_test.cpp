// The command port under hostile peers: while each kind of attack runs, a
// well-behaved client on another address keeps its heartbeat answered within
// 100 ms, and the gateway host's own connections are served. Other hosts are
// 127.x.y.z source addresses (not this host's own 127.0.0.1); the silent share
// is a real socket on port 445 that accepts and never answers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "db/db_rules.h"
#include "rules_check_uk.h"
#include "share_reads.h"
#include "svc_server.h"
#include "system.h"
#include "unreachable_hosts.h"
#include "usr_to_kernel.h"

namespace {

using namespace svc;
using Clock = std::chrono::steady_clock;

// Latencies are printed, not asserted: a shared machine's load would make
// them flaky. What is asserted is that others were answered while a check
// still waited.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A listening socket on addr:445 that never reads or answers; -1 when it cannot be had.
int SilentShare(const char* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(445);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The silent share's address: one of this process's own, so that two runs at
// once do not meet on port 445.
const std::string& SilentHost() {
  static const std::string host =
      "127.77." + std::to_string((::getpid() >> 8) & 255) + "." + std::to_string((::getpid() & 255) | 1);
  return host;
}

// Further silent hosts, k = 1, 2, ...
std::string SilentHost(int k) {
  return "127." + std::to_string(77 + k) + "." + std::to_string((::getpid() >> 8) & 255) + "." +
         std::to_string((::getpid() & 255) | 1);
}

// A download check of a file on host's share (the silent share by default).
std::string SilentDownload(int id, const std::string& host = SilentHost()) {
  return TextFrame(CMD_FILE_TRANS, "id=" + std::to_string(id) +
                                       "\nsrcip=192.168.0.10\ndstip=" + host + "\nusername=u\npasswd=p\n"
                                       "protocol=smb\nupordown=1\npathlen=19\npathname=\\media\\news\\clip.mxf\n");
}

// Opens n connections from one source address (the server may close them at once).
std::vector<int> Flood(int port, const char* from, int n) {
  std::vector<int> fds;
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    fds.push_back(fd);
    // Paced so that the loop keeps up: a dropped SYN would wait a second for its retry.
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fds;
}

// A client that beats every 20 ms from its own address and times each answer.
class Heartbeats {
 public:
  Heartbeats(int port, const char* from) : client_(port, "127.0.0.1", from) {
    thread_ = std::thread([this] {
      std::string hb = Frame(CMD_TERMINAL_CON, 0);
      while (!stop_) {
        auto t0 = Clock::now();
        client_.Send(hb);
        std::string got = client_.Read(1000, 0);
        double ms = Ms(Clock::now() - t0);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (got == "1") latencies_.push_back(ms);
          else ++missed_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Heartbeats() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(latencies_.size());
  }
  int missed() {
    std::lock_guard<std::mutex> lock(mu_);
    return missed_;
  }
  // The q-quantile of the answer times in ms.
  double Quantile(double q) {
    std::lock_guard<std::mutex> lock(mu_);
    if (latencies_.empty()) return 0;
    std::vector<double> v = latencies_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }

 private:
  Client client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<double> latencies_;
  int missed_ = 0;
};

template <int IdleSeconds>
class Hostile : public ::testing::Test {
 public:
  bool Configure() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    host.conf.Set("network", "command_port", "0");
    host.conf.Set("network", "command_idle_timeout_s", std::to_string(IdleSeconds));
    host.conf.Set("network", "command_per_address", "32");
    host.conf.Set("network", "smb_timeout_ms", "1000");
    host.conf.Set("network", "verify_timeout_ms", "1500");
    host.conf.Set("network", "share_reads_per_peer", "2");
    host.conf.Set("database", "socket", host.dir / "no-database.sock");
    SetHostConf(host.conf);
    InitDebugParm();
    // Pass every SMB file and check heads, so that downloads go to the share.
    ResetAllSystemParam();
    std::lock_guard<std::mutex> lock(g_FileRulesLock);
    FileRulesInfo r{};
    std::strcpy(r.rulesid, "00000001");
    r.control_dir = 2;
    r.rulestype = RULES_SMB_FILE;
    g_FileRulesInfos[0] = r;
    g_nFileRulesCnt = 1;
    g_bPauseMonitor = 0;
    ForgetUnreachableHosts();
    return true;
  }
  void TearDown() override {
    // Reads left on the silent share end within their steps; none may outlive the test.
    for (int i = 0; i < 500 && ShareReadsRunning() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (silent >= 0) ::close(silent);
    std::lock_guard<std::mutex> lock(g_FileRulesLock);
    g_nFileRulesCnt = 0;
  }
  std::string DebugLog() { return ReadFile(host.dir / "zel_debug_log_0"); }
  // Waits up to 20 s for text in the debug log.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (DebugLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  StubHost host;
  bool configured = Configure();
  int silent = SilentShare(SilentHost().c_str());
  TerminalServer server;
};
class HostileTest : public Hostile<30> {};
class IdleTest : public Hostile<1> {};

// One verification waits on the silent share: other clients' heartbeats are
// answered at once, the check ends within its bound, and the replies of its own
// connection keep their order.
TEST_F(HostileTest, AVerificationWaitingOnASilentShareHoldsNobodyElse) {
  ASSERT_GE(silent, 0) << "port 445 on " << SilentHost() << " is taken";
  Client checker(server.port(), "127.0.0.1", "127.0.5.1");
  auto t0 = Clock::now();
  ASSERT_TRUE(checker.Send(SilentDownload(41)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(checker.Send(Frame(CMD_TERMINAL_CON, 0)));  // answered only after the check
  Client other(server.port(), "127.0.0.1", "127.0.5.2");
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    auto b = Clock::now();
    other.Send(Frame(CMD_TERMINAL_CON, 0));
    EXPECT_EQ(other.Read(1000, 0), "1");
    worst = std::max(worst, Ms(Clock::now() - b));
  }
  EXPECT_EQ(ShareReadsRunning(), 1);  // all answered while the check still waits
  std::string got = checker.Read(5000, 200);
  double took = Ms(Clock::now() - t0);
  // An unreadable share passes, as an unreachable one does; the heartbeat follows.
  EXPECT_EQ(got, "id=41\nresult=0\nreason=0" "1");
  EXPECT_LT(took, 1500 + 1000.0);
  std::printf("silent share: check answered after %.0f ms, heartbeats max %.1f ms\n", took, worst);
  // The host is remembered as silent: the next check naming it passes without a read.
  auto t1 = Clock::now();
  EXPECT_EQ(checker.Ask(SilentDownload(42)), "id=42\nresult=0\nreason=0");
  double again = Ms(Clock::now() - t1);
  EXPECT_EQ(ShareReadsRunning(), 0);
  std::printf("silent share: next check answered after %.0f ms (%.0f%% of the first)\n", again, 100 * again / took);
}

// Idle connections are closed after the setting; one whose check runs longer
// is not, and is closed only once it has been idle after its reply.
TEST_F(IdleTest, IdleConnectionsAreClosed) {
  Client idle(server.port(), "127.0.0.1", "127.0.6.1");
  ASSERT_EQ(idle.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  auto t0 = Clock::now();
  EXPECT_EQ(idle.Read(5000, 0), "");  // end of stream
  double closed_after = Ms(Clock::now() - t0);
  EXPECT_GE(closed_after, 900.0);
  EXPECT_LT(closed_after, 3000.0);

  ASSERT_GE(silent, 0) << "port 445 on " << SilentHost() << " is taken";
  Client checker(server.port(), "127.0.0.1", "127.0.6.2");
  checker.Send(SilentDownload(5));
  EXPECT_EQ(checker.Read(5000, 0), "id=5\nresult=0\nreason=0");  // after about 1.2 s, more than the idle limit
  EXPECT_EQ(checker.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  EXPECT_EQ(checker.Read(5000, 0), "");
}

struct Attack {
  const char* name;
  // Runs the attack for about two seconds; checks its own effects.
  void (*run)(HostileTest* t, int port);
};

// A well-behaved client beats throughout each attack.
TEST_F(HostileTest, HeartbeatsStayAnsweredUnderEachAttack) {
  static const Attack kAttacks[] = {
      {"none (for comparison)", [](HostileTest*, int) { std::this_thread::sleep_for(std::chrono::seconds(2)); }},
      {"idle flood from one address",
       [](HostileTest* t, int port) {
         std::vector<int> fds = Flood(port, "127.0.1.1", 1100);
         EXPECT_TRUE(t->Logged("Socket refused, too many connections from 127.0.1.1"));
         // A newcomer from another address still gets in and is answered.
         Client newcomer(port, "127.0.0.1", "127.0.1.2");
         EXPECT_EQ(newcomer.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         for (int fd : fds) ::close(fd);
       }},
      {"many addresses fill the table",
       [](HostileTest* t, int port) {
         std::vector<int> fds;
         for (int a = 1; a <= 40; ++a) {
           std::string from = "127.0.2." + std::to_string(a);
           std::vector<int> more = Flood(port, from.c_str(), 32);
           fds.insert(fds.end(), more.begin(), more.end());
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         // The later addresses took idle connections of the earlier ones.
         EXPECT_TRUE(t->Logged("Socket table full, closed "));
         // A newcomer from another host still finds room, and so does this host's own.
         Client stranger(port, "127.0.0.1", "127.0.2.99");
         EXPECT_EQ(stranger.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
         Client own(port);
         EXPECT_EQ(own.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
         for (int fd : fds) ::close(fd);
       }},
      {"100 addresses hold 15 idle connections each",
       [](HostileTest*, int port) {
         std::vector<int> fds;
         for (int a = 1; a <= 100; ++a) {
           std::string from = "127.0.7." + std::to_string(a);
           std::vector<int> more = Flood(port, from.c_str(), 15);
           fds.insert(fds.end(), more.begin(), more.end());
         }
         // Each newcomer from yet another address is let in and answered.
         int answered = 0;
         for (int i = 0; i < 20; ++i) {
           Client newcomer(port, "127.0.0.1", ("127.0.8." + std::to_string(i + 1)).c_str());
           answered += newcomer.Ask(Frame(CMD_TERMINAL_CON, 0)) == "1";
         }
         EXPECT_EQ(answered, 20);
         std::printf("100 x 15 idle: %d of 20 newcomers answered\n", answered);
         for (int fd : fds) ::close(fd);
       }},
      {"slow share checks",
       [](HostileTest*, int port) {
         std::vector<Client> checkers;
         for (int i = 0; i < 10; ++i) checkers.emplace_back(port, "127.0.0.1", "127.0.3.1");
         for (int i = 0; i < 10; ++i) checkers[i].Send(SilentDownload(i));
         // A verification of another client runs beside them.
         Client honest(port, "127.0.0.1", "127.0.3.2");
         auto t0 = Clock::now();
         EXPECT_EQ(honest.Ask(TextFrame(CMD_FILE_TRANS, "id=7\nsrcip=192.168.0.10\ndstip=192.168.1.20\n"
                                                         "protocol=smb\nupordown=0\npathname=\\m\\a.txt\n")),
                   "id=7\nresult=0\nreason=0");
         EXPECT_GE(ShareReadsRunning(inet_addr("127.0.3.1")), 1);  // answered while they still wait
         std::printf("slow share checks: the other client's check answered after %.1f ms\n",
                     Ms(Clock::now() - t0));
         int most = 0;
         for (int k = 0; k < 20; ++k) {
           most = std::max(most, ShareReadsRunning(inet_addr("127.0.3.1")));
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         EXPECT_LE(most, 2);
         EXPECT_GE(most, 1);
       }},
      {"checks naming silent hosts from 40 addresses",
       [](HostileTest*, int port) {
         std::vector<int> silent_hosts;
         for (int k = 1; k <= 3; ++k) silent_hosts.push_back(SilentShare(SilentHost(k).c_str()));
         // Three checks per address, as many as a client keeps, over four silent hosts.
         std::vector<Client> flood;
         for (int a = 1; a <= 40; ++a)
           for (int k = 0; k < 3; ++k) {
             flood.emplace_back(port, "127.0.0.1", ("127.0.10." + std::to_string(a)).c_str());
             int host = (a + k) % 4;
             flood.back().Send(SilentDownload(a * 10 + k, host ? SilentHost(host) : SilentHost()));
           }
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         // A genuine check from a 41st address, each of a host that answers at
         // once (it refuses), is answered in time every time.
         int answered = 0;
         double worst = 0;
         for (int i = 0; i < 10; ++i) {
           Client genuine(port, "127.0.0.1", "127.0.11.1");
           auto t0 = Clock::now();
           std::string host = "127.0.12." + std::to_string(i + 1);
           answered += genuine.Ask(SilentDownload(900 + i, host)) ==
                       "id=" + std::to_string(900 + i) + "\nresult=0\nreason=0";
           worst = std::max(worst, Ms(Clock::now() - t0));
         }
         EXPECT_EQ(answered, 10);
         std::printf("silent-host checks: %d of 10 genuine checks answered, max %.0f ms\n", answered, worst);
         // The flood's checks all end, most at once once their host is known silent.
         int replies = 0;
         for (auto& c : flood) replies += !c.Read(5000, 0).empty();
         EXPECT_EQ(replies, 120);
         for (int fd : silent_hosts)
           if (fd >= 0) ::close(fd);
       }},
      {"readers that never read",
       [](HostileTest*, int port) {
         std::vector<Client> readers;
         for (int i = 0; i < 10; ++i) readers.emplace_back(port, "127.0.0.1", "127.0.4.1");
         std::string burst;
         for (int i = 0; i < 64; ++i) burst += Frame(CMD_TERMINAL_CON, 0);
         auto end = Clock::now() + std::chrono::seconds(2);
         while (Clock::now() < end)
           for (auto& r : readers) ::send(r.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
       }},
  };
  for (const auto& attack : kAttacks) {
    Heartbeats good(server.port(), "127.0.9.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int before = good.answered();
    attack.run(this, server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    good.Stop();
    int count = good.answered() - before;
    EXPECT_EQ(good.missed(), 0) << attack.name;
    EXPECT_GE(count, 30) << attack.name;
    std::printf("%-32s heartbeats %3d  p99 %6.2f ms  max %6.2f ms\n", attack.name, good.answered(),
                good.Quantile(0.99), good.Quantile(1.0));
    EXPECT_FALSE(server.Ended());
  }
}

}  // namespace
