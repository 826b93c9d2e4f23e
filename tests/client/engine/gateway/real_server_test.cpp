#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "notices.h"
#include "svc_server.h"
#include "task.h"
#include "sync_job.h"
#include "task_queue.h"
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

// The queue runs a task the gateway's rules refuse: one request, one [ERR]
// line, one row in the gateway's log, and the task ends at once.
TEST_F(RealServerTest, ARefusedTaskEndsAtItsFirstVerdict) {
  client.SetConnected(true);
  auto env = std::make_shared<TaskEnv>();
  env->log = &log;
  env->gateway = &client;
  test::WriteText(dir / "tool.exe", svc::Fixture("exe/pe.head"));
  FileItem f;
  f.name = "tool.exe";
  f.fullPath = (dir / "tool.exe").string();
  f.size = static_cast<int64_t>(std::filesystem::file_size(f.fullPath));
  SiteEndpoint here, share;
  here.siteName = here.host = "localhost";
  here.folder = dir.Path().string();
  share.host = "192.168.1.20";
  share.folder = "\\\\192.168.1.20\\media\\news";
  auto t = MakeTask(env, f, here, share, kDirectionUpload, true);
  {
    TaskQueue q(env, 1, dir / "rbt.cfg");
    q.Add(t);
    q.StartRunners();
    for (int i = 0; i < 1000 && t->state != kTaskError; ++i) std::this_thread::sleep_for(10ms);
    // Runner passes go on for a while: none may run the task again.
    std::this_thread::sleep_for(2500ms);
    q.StopRunners();
    EXPECT_TRUE(env->WaitForWorkers(10s));
  }
  EXPECT_EQ(t->state, kTaskError);
  EXPECT_EQ(t->verdict, 1);
  int errors = 0;
  for (const std::string& text : logSink.LogTexts()) errors += text.rfind("[ERR]", 0) == 0;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(db.FileLog().size(), 1u);
  client.Shutdown();
}

// A sync over a folder with a file the rules refuse: however many passes
// run, the gateway is asked once and logs one refusal, until the file changes.
// (The remote folder is on loopback, where no share answers: every local file
// is new to it.)
TEST_F(RealServerTest, SyncAsksAboutARefusedFileOnceUntilItChanges) {
  client.SetConnected(true);
  auto env = std::make_shared<TaskEnv>();
  env->log = &log;
  env->gateway = &client;
  std::filesystem::create_directories(dir / "out");
  test::WriteText(dir / "out" / "tool.exe", svc::Fixture("exe/pe.head"));
  TaskQueue q(env, 1, dir / "rbt.cfg");
  auto ctx = std::make_shared<SyncContext>();
  ctx->env = env;
  ctx->queue = &q;
  ctx->connectShare = [](auto&&...) { return 1; };
  ctx->beingWritten = [](const std::string&) { return false; };
  SyncJob job(ctx);
  job.localFolder = (dir / "out").string();
  job.remoteFolder = "\\\\127.0.0.1\\media";
  job.site.host = "127.0.0.1";
  q.StartRunners();
  EXPECT_EQ(job.Pass(), 1);
  auto refused = [&](size_t n) {
    for (int i = 0; i < 1000 && db.FileLog().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return db.FileLog().size() == n;
  };
  ASSERT_TRUE(refused(1));
  ASSERT_TRUE(env->WaitForWorkers(10s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(job.Pass(), 0);
  EXPECT_EQ(q.Size(), 1) << "the refused row, once";
  EXPECT_EQ(q.At(0)->state, kTaskError);
  EXPECT_EQ(q.At(0)->verdict, 1);

  // Another version of the file is a new question.
  test::WriteText(dir / "out" / "tool.exe", svc::Fixture("exe/pe.head") + "v2");
  EXPECT_EQ(job.Pass(), 1);
  ASSERT_TRUE(refused(2));
  q.StopRunners();
  EXPECT_TRUE(env->WaitForWorkers(10s));
  client.Shutdown();
}

}  // namespace
}  // namespace hadlex
