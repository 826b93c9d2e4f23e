// The copy worker between local folders, so that its threads run under the
// sanitizers: pause, resume and stop from other threads while chunks move,
// and several workers under the runner at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "task_fixture.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "task_queue.h"

namespace hadlex::testing {
namespace {

class CopyLocalTest : public TaskTest {
 protected:
  std::shared_ptr<CTask> Copy(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir / "src");
    std::filesystem::create_directories(dir / "dst");
    WriteBytes(dir / "src" / name, bytes);
    FileItem f;
    f.name = name;
    f.fullPath = (dir / "src" / name).string();
    f.size = static_cast<int64_t>(bytes.size());
    SiteEndpoint here;
    here.host = kLocalHost;
    here.folder = (dir / "src").string();
    SiteEndpoint there = here;
    there.folder = (dir / "dst").string();
    return MakeTask(env, f, here, there, kDirectionDownload, true);
  }
};

TEST_F(CopyLocalTest, PauseResumeAndStopFromAnotherThread) {
  const std::string data = RandomBytes(6 * kChunkSize + 1);
  auto t = Copy("a.bin", data);
  ASSERT_EQ(t->Start(), 1);
  EXPECT_EQ(t->Start(), -1);  // never started twice
  t->Pause();
  t->Queue();
  t->Start();
  ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }));
  EXPECT_EQ(t->state, kTaskDone);
  EXPECT_EQ(ReadBytes(dir / "dst" / "a.bin"), data);

  auto u = Copy("b.bin", data);
  ASSERT_EQ(u->Start(), 1);
  u->Pause();
  u->Stop();  // releases the held worker, which ends at its boundary
  ASSERT_TRUE(WaitFor([&] { return !u->HasWorker(); }));
  EXPECT_EQ(u->state, kTaskStopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "dst" / "b.bin"));
}

TEST_F(CopyLocalTest, RunnerWithThreeWorkers) {
  TaskQueue q(env, 3, dir / "rbt.cfg");
  std::vector<std::string> data;
  for (int i = 0; i < 6; ++i) {
    data.push_back(RandomBytes(kChunkSize + 100 * i, i));
    q.Add(Copy("f" + std::to_string(i), data.back()));
  }
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return q.Size() == 0; }, 30000));
  q.StopRunners();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ReadBytes(dir / "dst" / ("f" + std::to_string(i))), data[i]);
  EXPECT_EQ(sink.Count(kNoticeTaskDone), 6);
}

// With one run slot, a paused task queued again must be resumed by the runner
// where its worker was held, not wait for ever behind its own worker.
TEST_F(CopyLocalTest, PausedTaskResumesUnderTheRunnerWithOneSlot) {
  StoppingSink pauser;
  pauser.pause = true;
  env->sink = &pauser;
  log->SetNoticeSink(&pauser);
  logSink = &pauser;
  const std::string data = RandomBytes(5 * kChunkSize + 3);
  TaskQueue q(env, 1, dir / "rbt.cfg");
  auto t = Copy("p.bin", data);
  q.Add(t);
  q.StartRunners();
  ASSERT_TRUE(WaitFor([&] { return t->state == kTaskPaused; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t held = t->bytesDone;
  const int worker = t->workerId;
  EXPECT_GT(held, 0);
  EXPECT_LT(held, static_cast<int64_t>(data.size()));
  q.StartSelected({0});
  ASSERT_TRUE(WaitFor([&] { return q.Size() == 0; }, 20000)) << "state " << t->state;
  q.StopRunners();
  EXPECT_EQ(ReadBytes(dir / "dst" / "p.bin"), data);
  EXPECT_TRUE(Logged("线程[" + std::to_string(worker) + "]恢复!"));
  EXPECT_EQ(pauser.Count(kNoticeTaskDone), 1);
  env->sink = &sink;
}

// No contact with the gateway: by default the file goes across unverified and
// says so; with the hold setting it waits, queued, and nothing is written.
TEST_F(CopyLocalTest, UnverifiedFilesAreNamedOrHeld) {
  ClientSettings settings;
  CGatewayClient gateway(settings, *log, nullptr);
  env->gateway = &gateway;
  bool hold = false;
  env->holdUnverified = [&] { return hold; };
  const std::string data = RandomBytes(100);
  {
    TaskQueue q(env, 1, dir / "rbt.cfg");
    auto t = Copy("u.bin", data);
    q.Add(t);
    q.StartRunners();
    ASSERT_TRUE(WaitFor([&] { return q.Size() == 0; }));
    q.StopRunners();
    EXPECT_EQ(t->unverified, 1);
    EXPECT_TRUE(Logged("[u.bin] 未经网关验证"));
    EXPECT_EQ(sink.Count(kNoticeUnverified), 1);
    EXPECT_EQ(ReadBytes(dir / "dst" / "u.bin"), data);
  }
  hold = true;
  {
    TaskQueue q(env, 1, dir / "rbt.cfg");
    auto t = Copy("h.bin", data);
    q.Add(t);
    q.StartRunners();
    ASSERT_TRUE(WaitFor([&] { return t->heldForGateway == 1 && !t->HasWorker(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a pass or two later
    EXPECT_EQ(t->state, kTaskQueued);
    EXPECT_EQ(t->retries, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "dst" / "h.bin"));
    q.StopRunners();
  }
  env->gateway = nullptr;
}

// A stop that comes while the worker waits in a read (a slow source) must not
// be undone by what the read returns afterwards: the task stays stopped and
// the runner does not start it again.
TEST_F(CopyLocalTest, StopDuringABlockedReadStaysStopped) {
  auto t = Copy("slow.bin", "");
  const auto fifo = dir / "src" / "slow.bin";
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  t->file.size = 100;  // more than will ever come
  ASSERT_EQ(t->Start(), 1);
  int writer = open(fifo.c_str(), O_WRONLY);  // meets the worker's open
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  ASSERT_TRUE(WaitFor([&] { return t->bytesDone == 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in the read
  t->Stop();
  close(writer);  // the read returns: end of file
  ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }));
  EXPECT_EQ(t->state, kTaskStopped);
  EXPECT_EQ(t->retries, 0);
  EXPECT_FALSE(Logged("文件大小校验不正确"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dst" / "slow.bin"));
}

// The time a row shows stands still from a stop, even while the last read
// is still under way; a run restored after a restart goes on from its time.
TEST_F(CopyLocalTest, ElapsedTimeStopsWithTheStopAndGoesOnAfterARestart) {
  auto t = Copy("slow.bin", "");
  const auto fifo = dir / "src" / "slow.bin";
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  t->file.size = 100;
  t->state = kTaskPaused;  // as restored from the resume file
  t->elapsedSeconds = 600;
  ASSERT_EQ(t->Start(), 1);
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  ASSERT_TRUE(WaitFor([&] { return t->bytesDone == 10; }));
  EXPECT_GE(t->elapsedSeconds, 600) << "the restored time goes on";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in the read
  t->Stop();
  const int atStop = t->elapsedSeconds;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a second passes
  ASSERT_EQ(write(writer, "0123456789", 10), 10);  // the read under way returns
  close(writer);
  ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }));
  EXPECT_EQ(t->state, kTaskStopped);
  EXPECT_EQ(t->elapsedSeconds, atStop);
}

// What sha256sum says of a file.
std::string Sha256Sum(const std::filesystem::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[65] = {};
  const size_t n = fread(buf, 1, 64, f);
  pclose(f);
  return std::string(buf, n);
}

// The checksum of a copy is the delivered file's, also when a run resumes a
// file an earlier run began; a copy that did not end whole has none.
TEST_F(CopyLocalTest, ChecksumIsTheDeliveredFilesAlsoAfterAResume) {
  const std::string data = RandomBytes(2 * kChunkSize + 3, 11);
  auto t = Copy("c.bin", data);
  ASSERT_EQ(t->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return !t->HasWorker(); }));
  ASSERT_EQ(t->state, kTaskDone);
  const std::string expected = Sha256Sum(dir / "src" / "c.bin");
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(t->Checksum(), expected);
  EXPECT_TRUE(Logged("[c.bin] SHA-256:" + expected));

  // Stopped after its first chunk (kept for resuming), then run again.
  StoppingSink stopper;
  stopper.after = kChunkSize;
  env->sink = &stopper;
  auto u = Copy("d.bin", data);
  u->resume = 1;
  ASSERT_EQ(u->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return !u->HasWorker(); }));
  ASSERT_EQ(u->state, kTaskStopped);
  EXPECT_EQ(u->Checksum(), "");
  stopper.after = INT64_MAX;
  u->state = kTaskPaused;  // as restored: the run continues the file
  ASSERT_EQ(u->Start(), 1);
  ASSERT_TRUE(WaitFor([&] { return !u->HasWorker(); }));
  ASSERT_EQ(u->state, kTaskDone);
  EXPECT_EQ(ReadBytes(dir / "dst" / "d.bin"), data);
  EXPECT_EQ(u->Checksum(), expected);
  env->sink = &sink;
}

// The program's exit stops running tasks for the next start and empties the
// queue: the log must not say the user did either.
TEST_F(CopyLocalTest, ExitWritesNoUserStopOrDeleteLines) {
  auto t = Copy("slow.bin", "");
  const auto fifo = dir / "src" / "slow.bin";
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  t->file.size = 100;
  TaskQueue q(env, 1, dir / "rbt.cfg");
  q.Add(t);
  q.StartRunners();
  int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "0123456789", 10), 10);
  ASSERT_TRUE(WaitFor([&] { return t->bytesDone == 10; }));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(writer);
  });
  q.Shutdown();
  closer.join();
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(t->state, kTaskStopped);
  EXPECT_EQ(t->resume, 1);
  EXPECT_FALSE(Logged("用户停止了"));
  EXPECT_FALSE(Logged("执行了删除所有任务操作"));
}

// The resume line records the destination's creation time; bytes written
// after the record (the last chunks before an exit) must not change it.
TEST_F(CopyLocalTest, ResumeRecordSurvivesLaterWrites) {
  auto t = Copy("r.bin", RandomBytes(100));
  WriteBytes(dir / "dst" / "r.bin", "0123456789");
  std::ostringstream out;
  t->WriteResumeRecord(out);
  std::string line = out.str();
  line.pop_back();
  size_t last = line.rfind(','), before = line.rfind(',', last - 1);
  t->resumeCreated = line.substr(last + 1);
  t->resumeModified = line.substr(before + 1, last - before - 1);
  t->bytesDone = 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::ofstream(dir / "dst" / "r.bin", std::ios::app | std::ios::binary) << "abc";
  EXPECT_TRUE(static_cast<CSMBTask*>(t.get())->ResumeCheck((dir / "dst" / "r.bin").string()));
}

// The runner writes the resume line of a running task while its worker may
// take a new name from the overwrite question.
TEST_F(CopyLocalTest, RenameInTheOverwriteQuestionWhileTheRunnerRecords) {
  auto t = Copy("a.bin", "abc");
  WriteBytes(dir / "dst" / "a.bin", "old");
  env->smartOverwrite = [] { return false; };
  auto* smb = static_cast<CSMBTask*>(t.get());
  std::atomic<bool> done{false};
  std::thread runner([&] {
    while (!done) {
      std::ostringstream out;
      t->WriteResumeRecord(out);
    }
  });
  for (int i = 0; i < 50; ++i) {
    std::string name = "n" + std::to_string(i) + ".bin";
    sink.Script({Answer::Rename, name});
    std::string dest = (dir / "dst" / "a.bin").string();
    smb->OverwriteCheck(dest);
    EXPECT_EQ(dest, (dir / "dst" / name).string());
  }
  done = true;
  runner.join();
  std::ostringstream out;
  t->WriteResumeRecord(out);
  EXPECT_EQ(out.str().rfind("n49.bin,", 0), 0u);
}

}  // namespace
}  // namespace hadlex::testing
