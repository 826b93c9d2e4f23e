// Transfers, resume, stop, retries, sync and verification against a real
// smbd in a private network namespace.
#include <sys/stat.h>

#include <cstring>

#include "../tasks/task_fixture.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "platform/smb_share.h"
#include "smb_lab.h"
#include "sync_job.h"
#include "task_queue.h"

namespace hadlex::testing {
namespace {

// Runs real transfers between a local folder and a share, and compares the bytes, states, notices
// and log texts that result. main() enters the lab's network namespace and stores its address here
// before the tests run; each test then starts its own smbd in that namespace, connects to it and
// builds tasks with Upload() or Download(). A task is run directly through RunToEnd() or by a
// TaskQueue where repeats or several tasks matter. The stopping sink records the notices and can
// stop or pause a task in mid-copy.
LabNamespace* g_lab = nullptr;

class SmbTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // The sink is swapped in all three places: task notices, the log's copies and the texts
    // Logged() searches must end in the same object.
    env->sink = &stopper;
    log->SetNoticeSink(&stopper);
    logSink = &stopper;
    ASSERT_TRUE(smbd.Start(dir / "smbd", g_lab->Name()));
    ASSERT_EQ(ConnectShare(std::string("\\\\") + kSmbHost, kSmbUser, kSmbPassword), 1)
        << ShareErrorText(LastShareError());
    env->connectShare = [](const std::string& s, const std::string& u, const std::string& p) {
      return ConnectShare(s, u, p);
    };
    local = dir / "local";
    std::filesystem::create_directories(local);
    // The sink stops a task at its first chunk by default; this keeps transfers running until a
    // test lowers the limit.
    stopper.after = INT64_MAX;
  }
  void TearDown() override {
    // Workers are awaited while the server still answers. The base also drops the log here, which
    // has to happen while the sink it reports to still exists, as members of this class are
    // destroyed before those of the base.
    TaskTest::TearDown();
    smbd.Stop();
  }
  SiteEndpoint Remote() const { return SmbServer::Site("tsk"); }
  SiteEndpoint Local() const {
    SiteEndpoint s;
    s.siteName = kLocalHost;
    s.host = kLocalHost;
    s.folder = local.string();
    return s;
  }
  std::shared_ptr<CTask> Upload(const std::string& name, const std::string& bytes) {
    WriteBytes(local / name, bytes);
    FileItem f;
    f.name = name;
    f.fullPath = (local / name).string();
    f.size = static_cast<int64_t>(bytes.size());
    return MakeTask(env, f, Local(), Remote(), kDirectionUpload, true);
  }
  std::shared_ptr<CTask> Download(const std::string& name, int64_t size) {
    FileItem f;
    f.name = name;
    f.fullPath = SmbServer::Unc() + "\\" + name;
    f.size = size;
    return MakeTask(env, f, Remote(), Local(), kDirectionDownload, true);
  }
  // Runs the task's worker once and waits for it to end.
  static void RunToEnd(const std::shared_ptr<CTask>& t) {
    // 1 means a new worker was started. A failed assertion leaves only this helper, and the
    // calling test goes on with its own checks.
    ASSERT_EQ(t->Start(), 1);
    ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }, 60000));
  }

  StoppingSink stopper;
  SmbServer smbd;
  std::filesystem::path local;
};

TEST_F(SmbTest, UploadAndDownloadAreByteExact) {
  const std::string data = RandomBytes(2 * kChunkSize + 12345);
  auto up = Upload("big.mxf", data);
  RunToEnd(up);
  EXPECT_EQ(up->state, kTaskDone);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "big.mxf"), data);
  EXPECT_EQ(up->bytesDone, static_cast<int64_t>(data.size()));
  EXPECT_EQ(up->file.fullPath, SmbServer::Unc() + "\\big.mxf");  // points at the delivery
  EXPECT_EQ(stopper.Count(kNoticeTaskDone), 1);
  EXPECT_EQ(stopper.Count(kNoticeCompletedAdd), 1);

  auto down = Download("big.mxf", static_cast<int64_t>(data.size()));
  down->file.name = "big.mxf";
  // Without the local original the download has to create the file, and the comparison cannot pass
  // on leftover bytes.
  std::filesystem::remove(local / "big.mxf");
  RunToEnd(down);
  EXPECT_EQ(down->state, kTaskDone);
  EXPECT_EQ(ReadBytes(local / "big.mxf"), data);
}

TEST_F(SmbTest, EmptyFileEndsDone) {
  auto t = Upload("empty.mxf", "");
  RunToEnd(t);
  EXPECT_EQ(t->state, kTaskDone);
  EXPECT_EQ(t->bytesDone, 0);
  EXPECT_EQ(t->percent, 0);
  EXPECT_TRUE(std::filesystem::exists(smbd.ShareDir() / "empty.mxf"));
}

TEST_F(SmbTest, StopRemovesThePartialFileUnlessResumable) {
  const std::string data = RandomBytes(6 * kChunkSize);
  for (int resume : {0, 1}) {
    stopper.fired = false;
    stopper.after = kChunkSize;
    auto t = Upload("stop.mxf", data);
    t->resume = resume;
    RunToEnd(t);
    EXPECT_EQ(t->state, kTaskStopped) << resume;
    // The round without resume comes first and must leave nothing behind; with resume the part
    // file stays on the share, shorter than the source.
    EXPECT_EQ(std::filesystem::exists(smbd.ShareDir() / "stop.mxf"), resume == 1) << resume;
    if (resume) {
      EXPECT_LT(std::filesystem::file_size(smbd.ShareDir() / "stop.mxf"), data.size());
    }
  }
}

TEST_F(SmbTest, PauseHoldsTheWorkerAtAChunkBoundary) {
  const std::string data = RandomBytes(4 * kChunkSize + 5);
  stopper.after = kChunkSize;
  stopper.pause = true;
  auto t = Upload("pause.mxf", data);
  ASSERT_EQ(t->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return t->state == kTaskPaused; }));
  // The chunk under way is finished; then the worker waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t held = t->bytesDone;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t->bytesDone, held) << "a paused worker goes on copying";
  // The source is 4 chunks and 5 bytes long, so a multiple of the chunk size shows a halt between
  // chunks and not the end of the file.
  EXPECT_EQ(held % kChunkSize, 0);
  EXPECT_LT(held, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(t->HasWorker());
  // The sink's pause has fired already and does not fire again, so the transfer now runs to its
  // end.
  t->Queue();
  EXPECT_EQ(t->Start(), -1);  // the held worker resumes
  ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }, 30000));
  EXPECT_EQ(t->state, kTaskDone);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "pause.mxf"), data);
  EXPECT_TRUE(Logged("]挂起!"));
  EXPECT_TRUE(Logged("]恢复!"));
}

// A transfer stopped for a restart, recorded in the resume file and loaded
// back, continues from the destination's real size when it grew a little and
// is refused when it shrank.
TEST_F(SmbTest, ResumeAfterRestart) {
  const std::string data = RandomBytes(3 * kChunkSize + 777);
  for (int64_t change : {10, -10}) {
    stopper.fired = false;
    stopper.after = kChunkSize;
    std::filesystem::remove(smbd.ShareDir() / "resume.mxf");
    auto t = Upload("resume.mxf", data);
    t->resume = 1;
    RunToEnd(t);
    ASSERT_EQ(t->state, kTaskStopped);
    int64_t recorded = t->bytesDone;
    // RunToEnd() left the task stopped; the record is to describe a paused one, so the state is
    // set by hand.
    t->state = kTaskPaused;
    auto share = smbd.ShareDir() / "resume.mxf";
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(share)), recorded);
    {
      std::ofstream out(dir / "rbt.cfg", std::ios::trunc);
      t->WriteResumeRecord(out);
    }
    // The last chunks before an exit land after the record, in a later
    // second: the creation time the record holds must still match (the
    // library's own stat gives the change time, which moves).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The ten added bytes are the ones that follow in the source, so a transfer that continues at
    // the real size, recorded + 10, ends identical to it. Cutting ten bytes puts the file below
    // the recorded size.
    if (change > 0)
      std::ofstream(share, std::ios::app | std::ios::binary) << data.substr(recorded, change);
    else
      std::filesystem::resize_file(share, recorded + change);

    stopper.after = INT64_MAX;
    TaskQueue q(env, 1, dir / "rbt.cfg");
    ASSERT_EQ(q.LoadResumeFile(), 1);
    auto r = q.At(0);
    EXPECT_NE(r->resumeCreated, kNoFileCreated);
    r->Queue();
    RunToEnd(r);
    if (change > 0) {
      EXPECT_EQ(r->state, kTaskDone);
      EXPECT_EQ(ReadBytes(share), data);
    } else {
      EXPECT_EQ(r->state, kTaskRetry);  // the first failure of three
      EXPECT_FALSE(std::filesystem::exists(share));
      EXPECT_TRUE(Logged("大小匹配不正确！"));
      auto qs = stopper.Questions();
      ASSERT_FALSE(qs.empty());
      EXPECT_EQ(qs.back().text, kMsgResumeBroken);
    }
  }
}

TEST_F(SmbTest, RestoredTaskWhoseBufferFileIsGoneStartsOver) {
  const std::string data = RandomBytes(kChunkSize + 3);
  auto t = Upload("gone.mxf", data);
  t->resume = 1;
  t->bytesDone = kChunkSize;  // recorded, but the destination no longer exists
  t->resumeCreated = "2026-01-01 00:00:00";
  RunToEnd(t);
  EXPECT_EQ(t->state, kTaskDone);
  // Had the worker believed the recorded chunk, the file would lack its first part; equality shows
  // it began at byte 0.
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "gone.mxf"), data);
}

TEST_F(SmbTest, ThreeFailuresEndInError) {
  auto t = Upload("f.mxf", "data");
  t->destFolderText = SmbServer::Unc() + "\\missing";  // the folder does not exist
  TaskQueue q(env, 1, dir / "rbt.cfg");
  q.Add(t);
  // The runners take the task through its repeats. A single run would end in kTaskRetry, as the
  // resume test shows.
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return stopper.Count(kNoticeTaskFailed) == 1; }, 20000));
  q.StopRunners();
  EXPECT_EQ(t->state, kTaskError);
  EXPECT_EQ(beeps, 1);
  EXPECT_TRUE(Logged("拷贝[f.mxf]发生错误,Error"));
  int retriesSeen = 0;
  for (auto& rec : stopper.Records())
    if (rec.code == kNoticeTaskChanged && rec.task == t && t->state == kTaskError) ++retriesSeen;
  EXPECT_GT(retriesSeen, 0);
}

TEST_F(SmbTest, OverwriteQuestionRenamesOrOverwrites) {
  env->smartOverwrite = [] { return false; };
  WriteBytes(smbd.ShareDir() / "o.mxf", "old");
  WriteBytes(smbd.ShareDir() / "taken.mxf", "old");
  stopper.Script({Answer::Rename, "taken.mxf"});  // also exists: asked again
  stopper.Script({Answer::Rename, "..\\escape.mxf"});  // not a name: asked again
  stopper.Script({Answer::Rename, "fresh.mxf"});
  auto t = Upload("o.mxf", "new");
  RunToEnd(t);
  EXPECT_EQ(t->state, kTaskDone);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "fresh.mxf"), "new");
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "o.mxf"), "old");
  EXPECT_EQ(stopper.Questions().size(), 3u);

  // Nobody answers: the default overwrites.
  auto u = Upload("o.mxf", "newer");
  RunToEnd(u);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "o.mxf"), "newer");
  EXPECT_EQ(u->file.destExisted, 1);
  EXPECT_EQ(stopper.Questions().back().timeout, std::chrono::milliseconds(10000));
}

TEST_F(SmbTest, SyncUploadsNewerFilesAndSkipsBusyOnes) {
  TaskQueue q(env, 3, dir / "rbt.cfg");
  auto ctx = std::make_shared<SyncContext>();
  ctx->env = env;
  ctx->queue = &q;
  ctx->connectShare = env->connectShare;
  SyncJob job(ctx);
  job.localFolder = local.string();
  job.remoteFolder = SmbServer::Unc();
  job.site = Remote();
  job.autoDelete = 1;
  job.deleteDays = 0;

  WriteBytes(local / "new.mxf", "new");
  WriteBytes(local / "same.mxf", "same");
  WriteBytes(smbd.ShareDir() / "same.mxf", "same");
  // Equal modification times (to the second) are not uploaded again.
  struct stat st{};
  ASSERT_EQ(stat((local / "same.mxf").c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (smbd.ShareDir() / "same.mxf").c_str(), times, 0), 0);
  // A file still being written by another process waits for a later pass.
  WriteBytes(local / "busy.mxf", "busy");
  OpenWriter writer(local / "busy.mxf", O_WRONLY | O_APPEND);
  ASSERT_NE(writer.state(), 0) << "no writer process";

  // Only new.mxf qualifies: same.mxf has equal times and busy.mxf is held open by the writer.
  EXPECT_EQ(job.Pass(), 1);
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return q.Size() == 0; }, 20000));
  q.StopRunners();
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "new.mxf"), "new");
  EXPECT_FALSE(std::filesystem::exists(local / "new.mxf")) << "deleteDays 0 deletes after upload";
  EXPECT_TRUE(std::filesystem::exists(local / "same.mxf"));
  EXPECT_FALSE(std::filesystem::exists(smbd.ShareDir() / "busy.mxf"));

  writer.Stop();
  EXPECT_EQ(job.Pass(), 1);  // busy.mxf, now closed
}

// A gateway that refuses every ".exe" by type.
class RefusingGateway {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname can report only after bind. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  RefusingGateway() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down wakes the blocked accept(). The accepting thread is joined first
  // because it appends to clients_. A client thread ends when its peer closes the connection, so
  // the gateway client has to be shut down or gone by then.
  ~RefusingGateway() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : clients_) t.join();
  }
  int port = 0;
  std::atomic<int> requests{0};

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.emplace_back([this, c] { Client(c); });
    }
  }
  void Client(int c) {
    TerminalFrame f;
    for (;;) {
      size_t got = 0;
      auto* p = reinterpret_cast<char*>(&f);
      while (got < sizeof f) {
        ssize_t n = recv(c, p + got, sizeof f - got, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        got += n;
      }
      ++requests;
      std::string body(f.data, strnlen(f.data, sizeof f.data));
      int id = atoi(body.c_str() + 3);
      bool exe = body.find(".exe\n") != std::string::npos;
      std::string reply = "id=" + std::to_string(id) + (exe ? "\nresult=1\nreason=1" : "\nresult=0\nreason=0");
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

// The client's link to a gateway on loopback, presenting this lab's one adapter.
struct LabGatewayLink {
  LabGatewayLink(ActivityLog& log, int port) : client(settings, log) {
    settings.gatewayAddress = "127.0.0.1";
    client.SetGatewayPort(port);
    client.SetAdapterSource([] {
      AdapterAddress a;
      a.description = "tsk";
      a.address = "192.168.0.10";
      a.octets = {192, 168, 0, 10};
      return std::vector<AdapterAddress>{a};
    });
    client.InitLocalAddress();
    client.SetConnected(true);
  }
  ~LabGatewayLink() { client.Shutdown(); }
  ClientSettings settings;
  CGatewayClient client;
};

int CountLogged(const RecordingNoticeSink& sink, const std::string& fragment) {
  int n = 0;
  for (const std::string& t : sink.LogTexts()) n += t.find(fragment) != std::string::npos;
  return n;
}

// A refusal is the gateway's policy: asking again gives the same answer, so
// the task ends at its first one. Only a failed exchange is tried again.
TEST_F(SmbTest, GatewayRefusalEndsAtOnceAndOnlyAFailedExchangeIsRetried) {
  RefusingGateway gw;
  LabGatewayLink link(*log, gw.port);
  env->gateway = &link.client;

  auto ok = Upload("clip.mxf", "media");
  auto bad = Upload("tool.exe", "MZ");
  TaskQueue q(env, 1, dir / "rbt.cfg");
  q.Add(ok);
  q.Add(bad);
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return stopper.Count(kNoticeTaskFailed) == 1 && q.Size() == 1; }, 30000));
  q.StopRunners();
  EXPECT_EQ(bad->state, kTaskError);
  EXPECT_EQ(bad->verdict, 1);
  EXPECT_FALSE(std::filesystem::exists(smbd.ShareDir() / "tool.exe"));
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "clip.mxf"), "media");
  EXPECT_EQ(gw.requests, 1 + 1);
  EXPECT_EQ(CountLogged(stopper, "[ERR]"), 1);
  EXPECT_TRUE(Logged("[ERR][tool.exe] ZEL文件策略:文件类型阻止"));
  EXPECT_EQ(CountLogged(stopper, "执行将文件 [tool.exe]"), 1);
  EXPECT_EQ(beeps, 1);

  // No gateway behind the port: the exchange fails, and the task is run
  // again (by then contact is known lost, so the file goes unverified).
  int dead;
  {
    RefusingGateway gone;
    dead = gone.port;
  }
  LabGatewayLink lost(*log, dead);
  env->gateway = &lost.client;
  auto net = Upload("net.mxf", "media");
  TaskQueue q2(env, 1, dir / "rbt2.cfg");
  q2.Add(net);
  q2.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return q2.Size() == 0; }, 60000));
  q2.StopRunners();
  EXPECT_EQ(CountLogged(stopper, "[net.mxf] 文件策略验证失败"), 1);
  EXPECT_EQ(CountLogged(stopper, "执行将文件 [net.mxf]"), 2);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "net.mxf"), "media");
}

// A sync over a folder holding a refused file: one task, one request, one
// [ERR] line however many passes run, until the file changes.
TEST_F(SmbTest, SyncDoesNotQueueARefusedFileAgainUntilItChanges) {
  RefusingGateway gw;
  LabGatewayLink link(*log, gw.port);
  env->gateway = &link.client;
  TaskQueue q(env, 1, dir / "rbt.cfg");
  auto ctx = std::make_shared<SyncContext>();
  ctx->env = env;
  ctx->queue = &q;
  ctx->connectShare = env->connectShare;
  SyncJob job(ctx);
  job.localFolder = local.string();
  job.remoteFolder = SmbServer::Unc();
  job.site = Remote();
  WriteBytes(local / "a.exe", "MZ");
  WriteBytes(local / "b.mxf", "media");

  q.StartRunners();
  EXPECT_EQ(job.Pass(), 2);
  ASSERT_TRUE(WaitFor([&] { return stopper.Count(kNoticeTaskFailed) == 1 && q.Size() == 1; }, 30000));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(job.Pass(), 0);
  // The user deletes the refused row: the refusal is still remembered.
  ASSERT_EQ(q.Remove(0), 0);
  EXPECT_EQ(job.Pass(), 0);
  EXPECT_EQ(gw.requests, 2);
  EXPECT_EQ(CountLogged(stopper, "[ERR]"), 1);

  // A new version of the file is asked about again.
  WriteBytes(local / "a.exe", "MZ..");
  EXPECT_EQ(job.Pass(), 1);
  EXPECT_TRUE(WaitFor([&] { return stopper.Count(kNoticeTaskFailed) == 2; }, 30000));
  EXPECT_EQ(job.Pass(), 0);
  q.StopRunners();
  EXPECT_EQ(gw.requests, 3);
  EXPECT_EQ(ReadBytes(smbd.ShareDir() / "b.mxf"), "media");
}

}  // namespace
}  // namespace hadlex::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespace, smbd)\n");
    return 1;
  }
  // setns moves only the calling thread, and threads made later inherit its namespace, so this
  // comes before the tests start any. The destructor ends leftover processes and deletes the
  // namespace when main returns.
  hadlex::testing::LabNamespace lab;
  if (!lab.Enter()) {
    std::fprintf(stderr, "cannot enter a network namespace\n");
    return 1;
  }
  hadlex::testing::g_lab = &lab;
  return RUN_ALL_TESTS();
}
