/*
 * Runs CGatewayClient against a live TerminalServer on this machine, with rules from a test
 * database. The heartbeat must first report the gateway as reachable; then the pool is filled,
 * files are verified one by one, and the server's own log is read to see what the client sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "notices.h"
#include "svc_server.h"
#include "temp_dir.h"
#include "verify_fixture.h"

namespace hadlex {
namespace {

using namespace std::chrono_literals;

// Pass mxf by SMB, stop exe; anything else is refused by the default action.
constexpr const char* kRules = "('00000001', 'smb', 2, 0, 2, 'mxf'), ('00000004', 'stop', 2, 1, 2, 'exe')";

class RealServerTest : public ::testing::Test {
 protected:
  RealServerTest() : log(dir / "log", &logSink), client(settings, log, &mainWindow) {
    settings.gatewayAddress = "127.0.0.1";
    // A fixed adapter gives the same local address on every machine. It must be set before
    // InitLocalAddress uses it, and it turns up again in the logged row.
    client.SetAdapterSource([] { return std::vector<AdapterAddress>{{"eth0", "192.168.0.10", {192, 168, 0, 10}}}; });
    client.InitLocalAddress();
    client.SetGatewayPort(server.port());
  }

  // The name and the content are given separately, so a file can claim one type and hold another.
  int Verify(const std::string& name, const std::string& head, int& verdict) {
    test::WriteText(dir / name, head);
    VerifyRequest r;
    r.id = 4242;
    r.fileName = name;
    r.sourcePath = (dir / name).string();
    r.sourceHost = "localhost";
    r.destHost = "192.168.1.20";
    r.destFolder = "\\\\192.168.1.20\\media\\news";
    r.destUser = "editor";
    r.destPassword = "pw";
    r.fileSize = static_cast<int64_t>(head.size());
    int state = 9;
    return client.VerifyFile(r, state, verdict);
  }

  // Members are built in this order and destroyed in reverse, so the client goes before the log,
  // settings and sinks it was given.
  svc::VerifyDb db{kRules};
  svc::TerminalServer server;
  test::TempDir dir;
  RecordingNoticeSink logSink, mainWindow;
  ClientSettings settings;
  ActivityLog log;
  CGatewayClient client;
};

TEST_F(RealServerTest, HeartbeatThenVerdictsFromTheRules) {
  client.SetHeartbeatTiming(60s, 50ms);
  client.StartHeartbeat("127.0.0.1", server.port(), &mainWindow);
  // The notice comes from the running heartbeat, so this polls for about three seconds at most and
  // stops early once it arrives.
  for (int i = 0; i < 300 && !mainWindow.Count(kNoticeGatewayReachable); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(mainWindow.Count(kNoticeGatewayReachable), 0);
  client.FillPool();
  ASSERT_EQ(client.SlotStates(), (std::array<int, 3>{kSlotFree, kSlotFree, kSlotFree}));

  const std::string mxf = svc::Fixture("heads/sample.mxf");
  const std::string exe = svc::Fixture("exe/pe.head");
  // No expected verdict is -2, so a call that leaves it untouched fails the first check.
  int verdict = -2;
  EXPECT_EQ(Verify("news.mxf", mxf, verdict), 1);
  EXPECT_EQ(verdict, 0);
  // The name fits the mxf rule but the content is a program, which gives verdict 2. The same
  // content named tool.exe is refused by its type, with verdict 1.
  EXPECT_EQ(Verify("fake.mxf", exe, verdict), 0);
  EXPECT_EQ(verdict, 2) << "content signature";
  EXPECT_EQ(Verify("tool.exe", exe, verdict), 0);
  EXPECT_EQ(verdict, 1) << "file type";
  EXPECT_EQ(Verify("clip.avi", mxf, verdict), 0);
  EXPECT_EQ(verdict, 1) << "default action";
  client.Shutdown();

  // The gateway logs the refusal with the addresses the client presented.
  auto rows = db.FileLog();
  ASSERT_FALSE(rows.empty());
  // The first row is the first refusal, so the accepted news.mxf does not come before it.
  EXPECT_EQ(rows[0], "7|2|1|0|1|192.168.0.10|192.168.1.20|fake.mxf");
}

}  // namespace
}  // namespace hadlex
