#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>

#include "db/db_access.h"
#include "svc_server.h"
#include "system.h"

namespace {

using namespace svc;

// Counts the calls to RecordClock, which is installed as the clock setter so that the tests do not
// change the machine's time.
int g_clock_calls = 0;
int RecordClock(time_t) {
  ++g_clock_calls;
  return 0;
}

// The order of the members is the order of start-up: host, settings, channel, server. Destruction
// runs the other way, so the server goes before the channel and the directory it uses.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() = default;
  // The setter is global and would otherwise stay installed after the fixture is gone.
  ~ServerTest() override { SetClockSetter(nullptr); }

  // Waits until the engine has seen n frames.
  std::vector<std::pair<int, int32_t>> EngineFrames(size_t n) {
    // Waits at most about two seconds, 200 times 10 ms, and then returns whatever has arrived. A
    // shortage therefore shows up in the caller's comparison and not here.
    for (int i = 0; i < 200 && channel.engine().Frames().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return channel.engine().Frames();
  }
  std::string DebugLog() { return ReadFile(host.dir / "zel_debug_log_0"); }

  // The settings must be in place before the channel and the server start.
  bool Configure() {
    // The clock count, the routes and the pause flag are global to the process, so what an earlier
    // test left in them is reset here.
    g_clock_calls = 0;
    host.conf.Set("network", "command_port", "0");
    host.conf.Set("paths", "channel_socket", host.dir / "engine.sock");
    SetHostConf(host.conf);
    DbSettings db;
    db.socket = host.dir / "no-database.sock";  // refreshes fail; nothing reaches a real server
    SetDbSettings(db);
    SetDebugLogDir(host.dir.path());
    InitDebugParm();
    SetRouteInfoCnt(0);
    SetClockSetter(RecordClock);
    g_bPauseMonitor = 0;
    return true;
  }

  StubHost host;
  // This member exists for its initializer: members are built in the order of declaration, so
  // Configure runs after host exists and before channel and server read the settings. Moving it
  // would start them with the wrong ones.
  bool configured = Configure();
  KernelChannel channel{host.dir / "engine.sock"};
  TerminalServer server;
};

TEST_F(ServerTest, HeartbeatsAndFramesThatAreNotRequests) {
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");  // many requests on one connection

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"1035 bytes", Frame(CMD_TERMINAL_CON, 0).substr(0, 1035)},
      {"type 9", Frame(9, 0)},
      {"type 2", Frame(2, 0)},
      {"type 14", IntFrame(14, 1)},
      {"type 0xffffffff", Frame(0xffffffffu, -5)},
      {"one byte", "x"},
  };
  // Each on a connection of its own: a short piece waits for the rest of its frame.
  for (const auto& k : cases) {
    Client one(server.port());
    one.Send(k.bytes);
    EXPECT_EQ(Settled(one, server.port()), "") << k.what;
  }
  for (const auto& k : cases)
    if (k.bytes.size() == kTerminalFrameSize) c.Send(k.bytes);
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
}

// A frame may arrive in pieces and several frames in one piece; every frame
// is answered, in order.
TEST_F(ServerTest, FramesAreReadAsAByteStream) {
  const std::string hb = Frame(CMD_TERMINAL_CON, 0);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent 50 ms apart
    std::string replies;
  } cases[] = {
      {"500 + 536 bytes", {hb.substr(0, 500), hb.substr(500)}, "1"},
      {"1 + 1034 + 1 bytes", {hb.substr(0, 1), hb.substr(1, 1034), hb.substr(1035)}, "1"},
      {"three frames in one piece", {hb + hb + hb}, "111"},
      {"a frame and a half, then the other half", {hb + hb.substr(0, 700), hb.substr(700)}, "11"},
      {"an ignored type between two heartbeats", {hb + Frame(9, 0) + hb}, "11"},
      {"route list, its piece also begins the next", {Frame(CMD_ROUTE_LIST, 0) + hb.substr(0, 10), hb.substr(10)},
       "01"},
  };
  for (const auto& k : cases) {
    Client c(server.port());
    for (size_t i = 0; i < k.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(c.Send(k.pieces[i])) << k.what;
    }
    std::string got = c.Read(5000, 100);
    while (got.size() < k.replies.size()) {
      std::string more = c.Read(5000, 100);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_EQ(got, k.replies) << k.what;
  }
  // An administrative frame in the same piece as a heartbeat reaches the engine.
  Client c(server.port());
  c.Send(IntFrame(CMD_PAUSE, 1) + hb);
  EXPECT_EQ(c.Read(5000, 100), "11");
  auto frames = EngineFrames(1);
  EXPECT_NE(std::find(frames.begin(), frames.end(), std::make_pair(static_cast<int>(MSG_PAUSE), 1)), frames.end());
  EXPECT_EQ(g_bPauseMonitor.load(), 1);
}

TEST_F(ServerTest, PauseAndResetGoToTheEngine) {
  Client c(server.port());
  // The third argument declares 3 bytes of data where a whole integer needs 4, so the command is
  // refused and must not reach the engine.
  EXPECT_EQ(c.Ask(IntFrame(CMD_PAUSE, 1, 3)), "0");
  EXPECT_EQ(c.Ask(IntFrame(CMD_RESET_RULES, 1, 3)), "0");
  // Other frames may already have arrived, so only a pause frame at the end would count against
  // the refusal.
  EXPECT_TRUE(channel.engine().Frames().empty() ||
              channel.engine().Frames().back().first != MSG_PAUSE);
  channel.engine().Clear();

  EXPECT_EQ(c.Ask(IntFrame(CMD_PAUSE, 1)), "1");
  EXPECT_EQ(g_bPauseMonitor.load(), 1);
  EXPECT_EQ(c.Ask(IntFrame(CMD_RESET_RULES, 7)), "1");
  EXPECT_EQ(c.Ask(IntFrame(CMD_PAUSE, 0)), "1");
  EXPECT_EQ(g_bPauseMonitor.load(), 0);
  // The order and the values must both survive the way to the engine, including the 7 of the
  // reset.
  EXPECT_EQ(EngineFrames(3), (std::vector<std::pair<int, int32_t>>{
                                 {MSG_PAUSE, 1}, {MSG_RESET, 7}, {MSG_PAUSE, 0}}));
  std::string log = DebugLog();
  EXPECT_NE(log.find("Send pause(1) command to kernel success! "), std::string::npos);
  EXPECT_NE(log.find("send reset command  to kernel success!"), std::string::npos);
}

TEST_F(ServerTest, RoutesAddListDelete) {
  Client c(server.port());
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_LIST, "")), "0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_ADD, "10.0.0.0|255.0.0.0|192.168.1.1|eth1")), "1");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_ADD, "11.0.0.0|255.0.0.0|192.168.1.2|eth0")), "1");
  // Three fields without a device are not a route at all and get no reply, for adding and for
  // deleting alike. The add with "eth1;reboot" below has its four fields and is answered, but with
  // "0".
  c.Send(TextFrame(CMD_ROUTE_ADD, "12.0.0.0|255.0.0.0|192.168.1.1"));
  EXPECT_EQ(Settled(c, server.port()), "");
  c.Send(TextFrame(CMD_ROUTE_DEL, "10.0.0.0|255.0.0.0|192.168.1.1"));
  EXPECT_EQ(Settled(c, server.port()), "");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_ADD, "13.0.0.0|255.0.0.0|192.168.1.1|eth1;reboot")), "0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_LIST, "")),
            "10.0.0.0|255.0.0.0|192.168.1.1|eth1;11.0.0.0|255.0.0.0|192.168.1.2|eth0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_DEL, "10.0.0.0|255.0.0.0|192.168.1.1|eth1")), "1");
  EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_LIST, "")), "11.0.0.0|255.0.0.0|192.168.1.2|eth0");
  // Only the two accepted adds and the accepted delete ran a command; the refused texts left no
  // trace.
  EXPECT_EQ(host.Calls(),
            (std::vector<std::string>{"route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1",
                                      "route add -net 11.0.0.0 netmask 255.0.0.0 gw 192.168.1.2",
                                      "route del -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1"}));
  std::string log = DebugLog();
  EXPECT_NE(log.find("add one route success!"), std::string::npos);
  EXPECT_NE(log.find("add one route fail!"), std::string::npos);
  EXPECT_NE(log.find("delete one route success!"), std::string::npos);
}

TEST_F(ServerTest, RouteListKeepsWithin1023Characters) {
  // The table is filled directly, so only the list command goes through the server.
  for (int i = 0; i < kMaxRoutes; ++i) {
    RouteInfo r{};
    std::snprintf(r.dst, sizeof r.dst, "10.%d.0.0", i);
    std::strcpy(r.netmask, "255.255.0.0");
    std::strcpy(r.gateway, "192.168.100.100");
    std::strcpy(r.device, "eth1");
    ASSERT_NE(AddOneRouteInfo(&r), 0);
  }
  Client c(server.port());
  std::string list = c.Ask(TextFrame(CMD_ROUTE_LIST, ""));
  EXPECT_LE(list.size(), 1023u);
  EXPECT_GT(list.size(), 900u);
  EXPECT_EQ(list.rfind("10.0.0.0|", 0), 0u);
  EXPECT_NE(list.back(), ';');
}

TEST_F(ServerTest, ClockAndTimeServer) {
  Client c(server.port());
  g_clock_calls = 0;
  EXPECT_EQ(c.Ask(TextFrame(CMD_SET_TIME, "2026-12-20 03:04:05")), "1");
  // One accepted command calls the setter twice. The refused ones below, without seconds or
  // without any text, leave the count at 2.
  EXPECT_EQ(g_clock_calls, 2);
  EXPECT_EQ(c.Ask(TextFrame(CMD_SET_TIME, "2026-12-20 03:04")), "0");
  EXPECT_EQ(c.Ask(Frame(CMD_SET_TIME, 0)), "0");
  EXPECT_EQ(g_clock_calls, 2);

  // Success is judged by what ntpdate prints, so the same request fails while its output is empty
  // and succeeds once the .out file gives it a line to print.
  EXPECT_EQ(c.Ask(TextFrame(CMD_NTP_TIME, "192.168.1.1")), "0");  // ntpdate printed nothing
  WriteFile(host.rec + ".out", "adjust time server 192.168.1.1\n");
  EXPECT_EQ(c.Ask(TextFrame(CMD_NTP_TIME, "192.168.1.1")), "1");
  EXPECT_EQ(c.Ask(TextFrame(CMD_NTP_TIME, "-q")), "0");
  EXPECT_EQ(c.Ask(Frame(CMD_NTP_TIME, 0)), "0");
  // Just two ntpdate runs: "-q" would be read as an option and is refused before the program
  // starts, as is the empty request.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"hwclock ", "ntpdate 192.168.1.1",
                                                    "ntpdate 192.168.1.1"}));
}

TEST_F(ServerTest, HandlersThatNeedTheDatabaseAnswerZeroWithoutIt) {
  Client c(server.port());
  EXPECT_EQ(c.Ask(Frame(CMD_REFRESH_RULES, 0)), "0");
  EXPECT_EQ(c.Ask(Frame(CMD_RESET_FACTORY, 0)), "0");
  EXPECT_EQ(c.Ask(IntFrame(CMD_IMPORT_CFG, 1, 3)), "0");
  // Without a database the factory reset stops before it touches the network, and the import with
  // a 3-byte value is refused outright.
  EXPECT_TRUE(host.Calls().empty());
  // The value 1 asks for a network restart, which happens although the rules cannot be refreshed
  // afterwards; that failure makes the reply "0".
  EXPECT_EQ(c.Ask(IntFrame(CMD_IMPORT_CFG, 1)), "0");
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"networking_restart "}));
  EXPECT_EQ(c.Ask(TextFrame(CMD_REPAIR_DB, "t_log_info")), "0");
  EXPECT_EQ(c.Ask(TextFrame(CMD_REPAIR_DB, "t_other")), "1");  // only t_log_info is acted on
  // Without a table name there is no reply at all, unlike the unknown name above.
  c.Send(Frame(CMD_REPAIR_DB, 0));
  EXPECT_EQ(Settled(c, server.port()), "");
  std::string log = DebugLog();
  EXPECT_NE(log.find("refresh fail! db id="), std::string::npos);
  EXPECT_NE(log.find("Receive Import Configure Command!"), std::string::npos);
  EXPECT_NE(log.find("Import config,restart network!"), std::string::npos);
}

TEST_F(ServerTest, ModifyNetNeedsAWholeRecordOfAKnownInterface) {
  Client c(server.port());
  LocalNetInfo info{};
  std::strcpy(info.name, "zz_no_such_if");
  std::strcpy(info.ip, "10.1.1.1");
  // A declared length of 145 is not a whole record. The next frame has the full length and fails
  // because the interface does not exist. Neither may create the interfaces file.
  EXPECT_EQ(c.Ask(Frame(CMD_MODIFY_NET, 145, &info, sizeof info)), "0");
  EXPECT_EQ(c.Ask(Frame(CMD_MODIFY_NET, sizeof info, &info, sizeof info)), "0");
  EXPECT_FALSE(std::filesystem::exists(host.dir / "interfaces"));
  EXPECT_NE(DebugLog().find("modify net configure fail!"), std::string::npos);
}

// Administrative types from a peer that is not this host: "0" and no effect.
TEST_F(ServerTest, AdministrativeTypesOnlyFromThisHost) {
  // The dispatcher is called directly with an address of the test's choice, because the fixture's
  // ordinary clients connect from this host. The reply appears at the other end of the pair.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uint32_t remote;
  inet_pton(AF_INET, "203.0.113.9", &remote);
  auto ask = [&](const std::string& frame) {
    ProcessOneSocketMsg(frame.data(), static_cast<int>(frame.size()), sv[0], remote);
    char buf[256];
    // The reply is written before ProcessOneSocketMsg returns, so there is no need to wait, and an
    // empty string means that none was sent.
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 12u, 13u, 15u, 17u, 18u, 19u, 20u}) {
    // Type 6 gets a valid time and type 7 a declared length of 146, so that the "0" does not
    // merely come from a malformed payload.
    std::string f = TextFrame(type, type == 6 ? "2026-12-20 03:04:05" : "10.0.0.0|255.0.0.0|1.1.1.1|eth1");
    if (type == 7) f = Frame(type, 146);
    EXPECT_EQ(ask(f), "0") << type;
  }
  // The heartbeat and the file check remain open to other hosts; an unknown type gets no reply
  // from anywhere.
  EXPECT_EQ(ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  EXPECT_EQ(ask(TextFrame(CMD_FILE_TRANS, "id=4\nprotocol=nfs\n")), "id=4\nresult=0\nreason=0");
  EXPECT_EQ(ask(Frame(9, 0)), "");
  uint32_t local;
  inet_pton(AF_INET, "127.0.0.1", &local);
  std::string list = TextFrame(CMD_ROUTE_LIST, "");
  ProcessOneSocketMsg(list.data(), static_cast<int>(list.size()), sv[0], local);
  char buf[16];
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 1);  // "0": no routes, but served
  close(sv[0]);
  close(sv[1]);
  // A "0" alone would not prove the refusal, so the commands, routes, engine frames and clock are
  // checked for effects as well.
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(GetRouteInfoCnt(), 0);
  EXPECT_TRUE(channel.engine().Frames().empty() ||
              channel.engine().Frames().back().first != MSG_PAUSE);
  EXPECT_EQ(g_clock_calls, 0);
}

TEST_F(ServerTest, GarbageHalfFramesAndDisconnectsNeverStopTheServer) {
  // The fixed seed produces the same garbage and the same cut points on every run.
  std::mt19937 rng(7);
  std::vector<Client> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Served(server.port()));
    ASSERT_TRUE(clients.back().connected()) << i;
  }
  std::string garbage(2048, '\0');
  for (char& ch : garbage) ch = static_cast<char>(rng());
  for (int round = 0; round < 3; ++round) {
    // Client 17 sends more than a whole frame of noise in each round while the other 199 expect
    // their normal answer. The requests go out first and the replies are read afterwards, so many
    // are pending at once.
    clients[17].Send(garbage);
    for (size_t i = 0; i < clients.size(); ++i)
      if (i != 17) clients[i].Send(Frame(CMD_TERMINAL_CON, 0));
    for (size_t i = 0; i < clients.size(); ++i) {
      if (i == 17) continue;
      EXPECT_EQ(clients[i].Read(5000, 0), "1") << round << " " << i;
    }
  }
  // Half frames, then the peer leaves.
  for (int i = 0; i < 20; ++i) {
    Client half(server.port());
    // Cuts the frame to between 1 and 1035 bytes, never the whole of it. The client closes its
    // connection at the end of the loop body.
    half.Send(Frame(CMD_PAUSE, 4).substr(0, 1 + static_cast<size_t>(rng() % 1035)));
  }
  // A peer that resets the connection before its reply is sent.
  for (int i = 0; i < 20; ++i) {
    Client gone(server.port());
    gone.Send(TextFrame(CMD_ROUTE_ADD, "10.0.0.0|255.0.0.0|192.168.1.1|eth1"));
    // Lingering with a timeout of zero makes close send a reset instead of an orderly end, so the
    // server may find the connection gone when it writes its reply.
    linger lg{1, 0};
    setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  clients.clear();
  Client c(server.port());
  EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
}

// A newcomer the server cannot accept (no descriptor left) keeps the listening
// socket readable; the peers already connected are still answered.
TEST_F(ServerTest, PeersAreServedWhileAcceptFails) {
  // This connection and the newcomer's socket must exist before the limit drops, since neither
  // could be opened afterwards.
  Client c = Served(server.port());
  int newcomer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // connected below
  ASSERT_GE(newcomer, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number. With the limit set to it, nothing more can be opened: if
  // it is 12, only 0 to 11 are allowed, and those are taken.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);  // no new descriptor for anyone
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection through the listen queue, so connect succeeds although the
  // server cannot accept it.
  bool connected = connect(newcomer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string got = c.Ask(Frame(CMD_TERMINAL_CON, 0));
  // The limit applies to the whole process, so it is restored before the results are checked.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(connected);
  EXPECT_EQ(got, "1");
  // Accepted once descriptors are back.
  std::string hb = Frame(CMD_TERMINAL_CON, 0);
  ASSERT_EQ(send(newcomer, hb.data(), hb.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hb.size()));
  pollfd p{newcomer, POLLIN, 0};
  char reply = 0;
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(newcomer, &reply, 1, 0), 1);
  EXPECT_EQ(reply, '1');
  close(newcomer);
}

TEST_F(ServerTest, AFullClientTableTurnsNewcomersAwayAndServesOn) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Client and server ends live in the same process, so one connection costs two descriptors; 64
  // are kept for the rest.
  if (rl.rlim_max < 2 * kMaxTerminalClients + 64) GTEST_SKIP() << "descriptor limit too low";
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<Client> clients;
  for (int i = 0; i < kMaxTerminalClients; ++i) clients.push_back(Served(server.port()));
  // Every entry is taken once the last of them is answered.
  EXPECT_EQ(clients.back().Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  EXPECT_EQ(clients.front().Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  // The one too many is closed without an answer; the server does not end.
  {
    Client one_more(server.port());
    EXPECT_EQ(one_more.Ask(Frame(CMD_TERMINAL_CON, 0)), "");
  }
  EXPECT_FALSE(server.Ended());
  EXPECT_EQ(clients[512].Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  // A freed entry is taken by the next peer.
  clients.pop_back();
  // The server learns of the closed connection only after a while, and a peer that comes too early
  // is turned away. Hence up to 50 attempts, 20 ms apart.
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    Client later(server.port());
    answered = later.Ask(Frame(CMD_TERMINAL_CON, 0)) == "1";
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(server.Ended());
}

}  // namespace
