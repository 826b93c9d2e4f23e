// The pieces that need hosts of their own: this test process moves into a
// network namespace of its own (so the machine's interfaces stay untouched),
// with interfaces eth0 and eth1 whose far ends, and a private smbd, live in a
// second namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "db/db_access.h"
#include "smb_head.h"
#include "svc_server.h"
#include "system.h"
#include "verify_fixture.h"
#include "zel_proc.h"

namespace {

using namespace svc;

// The process id keeps the namespace name and the lab directory of two runs on one machine apart.
const std::string kPeerNs = "zelsvc" + std::to_string(getpid());
const std::string kLabDir = "/tmp/zelsvc_smb_" + std::to_string(getpid());
constexpr const char* kSmbHost = "10.213.77.2";  // the smbd, in the peer namespace
constexpr const char* kOwnAddr = "10.213.77.1";  // our end towards it
// Becomes true only at the very end of NetEnv::SetUp. Without root, without a new namespace or
// without a working lab script it stays false, and NEED_LAB then skips instead of failing.
bool g_ready = false;

// Runs a program quietly and returns its exit status, with 0 meaning success.
int Run(const std::vector<std::string>& argv) {
  zel::ProcOptions o;
  o.quiet = true;
  return zel::RunProgram(argv, o).status;
}

std::string LabScript() { return std::string(ZEL_SOURCE_DIR) + "/tests/client/engine/share/smbd_lab.sh"; }

class NetEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // unshare moves only the calling thread, but threads started later inherit its namespace.
    // Doing this before the first test therefore puts the servers that the tests start into the
    // new namespace too.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
    Run({"ip", "link", "set", "lo", "up"});
    // The script must run before the veth pairs are made, because "netns" below needs the peer
    // namespace to exist already.
    if (Run({"bash", LabScript(), "up", kPeerNs, kLabDir, "77"}) != 0) return;
    // Created in reverse order: the table must still list eth0 first.
    for (const char* n : {"eth1", "eth0"}) {
      // The far ends are called peth0 and peth1 and are created directly inside the peer
      // namespace.
      std::string peer = std::string("p") + n;
      Run({"ip", "link", "add", n, "type", "veth", "peer", "name", peer, "netns", kPeerNs});
      Run({"ip", "link", "set", n, "up"});
      Run({"ip", "-n", kPeerNs, "link", "set", peer, "up"});
    }
    Run({"ip", "addr", "add", "10.214.0.1/24", "dev", "eth0"});
    Run({"ip", "addr", "add", "10.214.1.1/24", "dev", "eth1"});
    Run({"ip", "-n", kPeerNs, "addr", "add", "10.214.1.2/24", "dev", "peth1"});
    std::filesystem::create_directories(kLabDir + "/priv/news");
    WriteFile(kLabDir + "/priv/news/clip.mxf", Fixture("heads/sample.mxf"));
    // An executable's head under an .mxf name: the type in the name passes the rule, so only
    // reading the content can expose it.
    WriteFile(kLabDir + "/priv/news/fake.mxf", Fixture("exe/pe.head") + std::string(200, 'x'));
    WriteFile(kLabDir + "/priv/news/clip.avi", Fixture("heads/sample.avi"));
    // The name on the share is UTF-8; E4 B8 AD is the character that the download test asks for as
    // GBK D6 D0.
    WriteFile(kLabDir + "/priv/news/\xE4\xB8\xAD 100%.mxf", Fixture("heads/sample.mxf"));
    g_ready = true;
  }
  // The script's "down" runs only after a complete SetUp. The directory is removed in either case,
  // and remove_all does not mind if it was never made.
  void TearDown() override {
    if (g_ready) Run({"bash", LabScript(), "down", kPeerNs, kLabDir});
    std::filesystem::remove_all(kLabDir);
  }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new NetEnv);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body or a
// SetUp, not in a helper that returns a value.
#define NEED_LAB() \
  if (!g_ready) GTEST_SKIP() << "needs root, network namespaces and smbd"

// Runs fn on a thread inside the peer namespace.
template <typename Fn>
void InPeerNs(Fn fn) {
  // setns changes the namespace of the calling thread only. A thread of its own lets the test's
  // main thread stay where it is, and the join below keeps captured references valid while fn
  // runs.
  std::thread t([&] {
    int fd = open(("/run/netns/" + kPeerNs).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed ASSERT leaves just this lambda: fn is not run and the failure is recorded, but the
    // calling test goes on after the join.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

TEST(NetHost, InterfaceTableIsSortedWithoutLoopback) {
  NEED_LAB();
  StubHost host;
  // The file gives eth0 no netmask and eth1 no address, yet both are expected below, so those come
  // from the system, while gateway and dns come from the file. The commented gateway must be
  // ignored and the upper-case DNS key accepted.
  WriteFile(host.dir / "interfaces",
            "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\naddress 10.214.0.1\n"
            "gateway 10.214.0.254\n# gateway 1.1.1.1\n\nauto eth1\nDNS 10.214.1.53\n");
  int count = 0;
  char names[512];
  ASSERT_EQ(GetLocalNetCntAndName(&count, names, sizeof names), 0);
  // rfind with position 0 tests for a prefix, so further interfaces may follow these two.
  EXPECT_EQ(std::string(names).rfind("eth0;eth1;", 0), 0u) << names;
  LocalNetInfo table[kMaxLocalNets];
  ASSERT_EQ(GetLocalHostIP(table), count);
  EXPECT_STREQ(table[0].name, "eth0");
  EXPECT_STREQ(table[0].ip, "10.214.0.1");
  EXPECT_STREQ(table[0].netmask, "255.255.255.0");
  EXPECT_STREQ(table[0].gateway, "10.214.0.254");
  EXPECT_STREQ(table[0].dns, "");
  EXPECT_STREQ(table[1].name, "eth1");
  EXPECT_STREQ(table[1].ip, "10.214.1.1");
  EXPECT_STREQ(table[1].gateway, "");
  EXPECT_STREQ(table[1].dns, "10.214.1.53");
}

TEST(NetHost, IpResetWritesFactoryAddressesAndDropsRoutes) {
  NEED_LAB();
  StubHost host;
  SetRouteInfoCnt(0);
  RouteInfo r{};
  std::strcpy(r.dst, "10.0.0.0");
  std::strcpy(r.netmask, "255.0.0.0");
  std::strcpy(r.gateway, "10.214.1.2");
  std::strcpy(r.device, "eth1");
  ASSERT_NE(AddOneRouteInfo(&r), 0);
  // Drops the "route add" recorded just above, so that the list compared below holds only what
  // IpReset ran.
  host.ClearCalls();
  ASSERT_EQ(IpReset(), 1);
  std::string file = host.Interfaces();
  // Again a prefix check, since blocks for other interfaces may follow the two factory ones.
  EXPECT_EQ(file.rfind("auto lo\niface lo inet loopback\n"
                       "\nauto eth0\niface eth0 inet static\naddress 192.168.0.98\nnetmask 255.255.255.0"
                       "\ngateway 192.168.0.1\n"
                       "\nauto eth1\niface eth1 inet static\naddress 192.168.1.98\nnetmask 255.255.255.0\n",
                       0),
            0u)
      << file;
  EXPECT_EQ(file.find("route"), std::string::npos);
  // The order matters as well: the route is deleted before networking is restarted.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{
                              "route del -net 10.0.0.0 netmask 255.0.0.0 gw 10.214.1.2",
                              "networking_restart "}));
  EXPECT_EQ(GetRouteInfoCnt(), 0);
  EXPECT_STREQ(GetLocalNetInfoObj()[0].ip, "10.214.0.1");  // refilled from the system
}

TEST(NetHost, ModifyOneInterfaceKeepsTheOthers) {
  NEED_LAB();
  StubHost host;
  SetRouteInfoCnt(0);
  // The old file knows only eth0's gateway. The rewritten block must combine it with the address
  // and netmask that the system reports for eth0.
  WriteFile(host.dir / "interfaces", "auto eth0\ngateway 10.214.0.254\n");
  LocalNetInfo n{};
  std::strcpy(n.name, "eth1");
  std::strcpy(n.ip, "10.5.5.5");
  std::strcpy(n.netmask, "255.255.0.0");
  std::strcpy(n.dns, "10.5.5.53");
  ASSERT_EQ(ModifiedLocalIpInfo(&n), 1);
  std::string file = host.Interfaces();
  EXPECT_NE(file.find("\nauto eth0\niface eth0 inet static\naddress 10.214.0.1\nnetmask 255.255.255.0"
                      "\ngateway 10.214.0.254\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\nauto eth1\niface eth1 inet static\naddress 10.5.5.5\nnetmask 255.255.0.0\ndns 10.5.5.53\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"networking_restart "}));

  // Refused in turn: no address, no name, an unknown interface, a line break that would add a line
  // to the interfaces file, a semicolon in the gateway and a blank in the name.
  struct Bad {
    const char *name, *ip, *gw;
  } bad[] = {{"eth1", "", ""}, {"", "10.1.1.1", ""}, {"eth9", "10.1.1.1", ""},
             {"eth1", "10.1.1.1\nup reboot", ""}, {"eth1", "10.1.1.1", "gw;reboot"}, {"eth1 x", "10.1.1.1", ""}};
  for (const auto& b : bad) {
    LocalNetInfo m{};
    std::strcpy(m.name, b.name);
    std::strcpy(m.ip, b.ip);
    std::strcpy(m.gateway, b.gw);
    EXPECT_EQ(ModifiedLocalIpInfo(&m), 0) << b.name << "/" << b.ip << "/" << b.gw;
  }
  // Still the one restart from the accepted change: none of the refused records ran anything.
  EXPECT_EQ(host.Calls().size(), 1u);
}

TEST(NetServer, AdministrativeRequestsFromAnotherHostAreRefused) {
  NEED_LAB();
  StubHost host;
  // Port 0 lets the system choose a free port, which server.port() then reports.
  host.conf.Set("network", "command_port", "0");
  SetHostConf(host.conf);
  DbSettings db;
  // Nothing listens at this path, so the test runs without a database.
  db.socket = host.dir / "no-database.sock";
  SetDbSettings(db);
  SetDebugLogDir(host.dir.path());
  SetRouteInfoCnt(0);
  TerminalServer server;
  const std::string add = TextFrame(CMD_ROUTE_ADD, "10.0.0.0|255.0.0.0|10.214.1.2|eth1");
  // A connection from here carries an address that does not belong to the server's host. The
  // heartbeat and the file check are answered; the route commands are not carried out.
  InPeerNs([&] {
    Client c(server.port(), kOwnAddr);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
    EXPECT_EQ(c.Ask(add), "0");
    // An empty route list is also answered with "0", so the proof of the refusal is the empty call
    // record and the route count checked below.
    EXPECT_EQ(c.Ask(TextFrame(CMD_ROUTE_LIST, "")), "0");
    EXPECT_EQ(c.Ask(TextFrame(CMD_FILE_TRANS, "id=3\nprotocol=nfs\n")), "id=3\nresult=0\nreason=0");
  });
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(GetRouteInfoCnt(), 0);
  // From one of this host's own addresses it is served.
  Client own(server.port(), "10.214.1.1");
  ASSERT_TRUE(own.connected());
  EXPECT_EQ(own.Ask(add), "1");
  EXPECT_EQ(host.Calls().size(), 1u);
}

TEST(NetSmb, HeadReadFromTheShare) {
  NEED_LAB();
  unsigned char buf[kRemoteHeadSize];
  // Success returns the number of bytes read. A missing file, a wrong password and a missing share
  // below give -1 alike.
  EXPECT_EQ(ReadSmbFileHead(kSmbHost, "/priv", "/news", "clip.mxf", "root", "secret1", buf, 128, 3000), 128);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), Fixture("heads/sample.mxf").substr(0, 16));
  EXPECT_EQ(ReadSmbFileHead(kSmbHost, "/priv", "/news", "nosuch.mxf", "root", "secret1", buf, 128, 3000), -1);
  EXPECT_EQ(ReadSmbFileHead(kSmbHost, "/priv", "/news", "clip.mxf", "root", "wrong", buf, 128, 3000), -1);
  EXPECT_EQ(ReadSmbFileHead(kSmbHost, "/nosuch", "", "clip.mxf", "root", "secret1", buf, 128, 3000), -1);
}

class NetVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns before v is filled, and GoogleTest then leaves out the test body, so the
    // tests may use v without a null check.
    NEED_LAB();
    v = std::make_unique<VerifyDb>("('00000001', 'smb', 2, 0, 2, 'mxf')");
  }
  std::unique_ptr<VerifyDb> v;
};

TEST_F(NetVerify, DownloadChecksReadTheRemoteHead) {
  auto down = [](const char* path) {
    return Body().Src("10.214.0.10").Dst(kSmbHost).User("root", "secret1").Down().Path(path);
  };
  // Reason 1 is a type that the rule does not take, and reason 2 a head that contradicts the name.
  // A head that cannot be read lets the request pass. The cases with a wrong share, password or
  // host ask for fake.mxf on purpose: had its head been read, the reply would have been result 1.
  struct Case {
    const char* what;
    Body body;
    const char* reply;
  } cases[] = {
      {"allowed mxf", down("\\priv\\news\\clip.mxf").Id(1), "id=1\nresult=0\nreason=0"},
      {"executable named mxf", down("\\priv\\news\\fake.mxf").Id(2), "id=2\nresult=1\nreason=2"},
      {"refused by type", down("\\priv\\news\\clip.avi").Id(3), "id=3\nresult=1\nreason=1"},
      {"missing file", down("\\priv\\news\\gone.mxf").Id(4), "id=4\nresult=0\nreason=0"},
      {"missing share", down("\\nosuch\\news\\fake.mxf").Id(5), "id=5\nresult=0\nreason=0"},
      {"wrong password", down("\\priv\\news\\fake.mxf").User("root", "bad").Id(6), "id=6\nresult=0\nreason=0"},
      {"unreachable host", down("\\priv\\news\\fake.mxf").Dst("10.99.0.1").Id(7), "id=7\nresult=0\nreason=0"},
      {"GBK name with blank and percent", down("\\priv\\news\\\xD6\xD0 100%.mxf").Id(8), "id=8\nresult=0\nreason=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(v->Ask(c.body), c.reply) << c.what;
  auto log = v->FileLog();
  // Of the eight requests only the two refusals leave a row. Row 0 belongs to fake.mxf, which was
  // asked for before clip.avi.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "7|2|1|1|1|10.214.0.10|10.213.77.2|fake.mxf");
}

// The commands that need the database, through the server, with the database and the
// engine socket real and the host programs recorded.
TEST(NetDatabase, RefreshRepairImportFactoryResetAndSystemEvents) {
  NEED_LAB();
  TempDir stubs;
  // The recorded commands end up in this path with ".record" appended.
  std::string rec = stubs / "stub";
  VerifyDb v("('00000001', 'smb', 2, 0, 2, 'mxf')", "[network]\ncommand_port = 0\n" + StubCommandsConf(rec));
  auto calls = [&] { return ReadFile(rec + ".record"); };
  TerminalServer server;
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  // The engine may have received frames before this point, so the refresh is measured as two more
  // than the count taken here.
  size_t frames = v.engine->Frames().size();
  EXPECT_EQ(c.Ask(Frame(CMD_REFRESH_RULES, 0)), "1");
  EXPECT_TRUE(v.engine->WaitFrames(frames + 2));
  EXPECT_EQ(c.Ask(TextFrame(CMD_REPAIR_DB, "t_log_info")), "1");
  EXPECT_EQ(c.Ask(IntFrame(CMD_IMPORT_CFG, 0)), "1");
  // Neither the refresh, the repair nor an import with value 0 runs a host program.
  EXPECT_EQ(calls(), "");

  LocalNetInfo n{};
  std::strcpy(n.name, "eth9");
  std::strcpy(n.ip, "10.1.1.1");
  // The record is complete but eth9 does not exist, so the reply is "0" and the reason goes to the
  // event table. Sorting by seq descending puts that newest event first.
  EXPECT_EQ(c.Ask(Frame(CMD_MODIFY_NET, sizeof n, &n, sizeof n)), "0");
  EXPECT_EQ(v.t.admin().Value("SELECT log_content FROM t_log_info WHERE log_type = '1' ORDER BY seq DESC"),
            "modify net configure fail! not found this eth!");

  EXPECT_EQ(c.Ask(Frame(CMD_RESET_FACTORY, 0)), "1");
  std::string file = ReadFile(v.t.dir() / "interfaces");
  EXPECT_NE(file.find("\nauto eth0\niface eth0 inet static\naddress 192.168.0.98\n"), std::string::npos) << file;
  EXPECT_NE(calls().find("networking_restart"), std::string::npos);
  // The debug log gathers the messages of the whole test, so one read at the end covers the
  // commands sent above.
  std::string log = ReadFile(v.t.dir() / "log/zel_debug_log_0");
  for (const char* line : {"refresh success!", "Receive Import Configure Command!",
                           "Import config ,refresh rules success!", "reset factory configure success!",
                           "modify net configure fail!"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
