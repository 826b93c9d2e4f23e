// Directory sync without a share: the compare rules, XML pairs, the age rule,
// the still-being-written test and the thread's start and stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include "site_list.h"
#include "sync_job.h"
#include "sync_list.h"
#include "task_fixture.h"
#include "task_queue.h"

namespace hadlex::testing {
namespace {

// Checks how a sync job decides what to upload and which local files to delete. Some tests fill
// the job's local and remote lists by hand and call CompareAndQueue(), which turns the chosen
// files into upload tasks; others run ScanLocal() on a temporary folder or the job's own thread.
// SetUp() closes the queue's run gate, so the tasks stay in the queue, where QueuedNames() can
// read them.
class SyncTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    queue = std::make_unique<TaskQueue>(env, 1, dir / "rbt.cfg");
    queue->RunGate().Reset();  // nothing runs: the queue only collects
    ctx = std::make_shared<SyncContext>();
    ctx->env = env;
    ctx->queue = queue.get();
    job = std::make_unique<SyncJob>(ctx);
    job->localFolder = "/media/out";
    job->remoteFolder = "\\\\192.168.1.20\\share\\drop";
    job->site.host = "192.168.1.20";
  }
  static FileItem Item(const std::string& name, const std::string& modified) {
    FileItem f;
    f.name = name;
    f.fullPath = "/media/out/" + name;
    f.modified = modified;
    return f;
  }
  std::vector<std::string> QueuedNames() {
    std::vector<std::string> out;
    for (auto& t : queue->Snapshot()) out.push_back(t->file.name);
    return out;
  }
  // Members are destroyed in reverse order, so the queue outlives the job and the context, which
  // holds only a bare pointer to it.
  std::unique_ptr<TaskQueue> queue;
  std::shared_ptr<SyncContext> ctx;
  std::unique_ptr<SyncJob> job;
};

TEST_F(SyncTest, NewerOrMissingFilesAreQueuedOnce) {
  job->localFiles = {Item("same.mxf", "2026-12-01 10:00:00"), Item("newer.mxf", "2026-12-01 10:00:01"),
                     Item("older.mxf", "2026-11-30 10:00:00"), Item("new.mxf", "2026-12-01 09:00:00")};
  job->remoteFiles = {Item("same.mxf", "2026-12-01 10:00:00"), Item("newer.mxf", "2026-12-01 10:00:00"),
                      Item("older.mxf", "2026-12-01 10:00:00")};
  // same.mxf has an equal time and older.mxf an earlier one, so both are skipped. newer.mxf is one
  // second ahead, and new.mxf has no remote counterpart, which is enough whatever its time.
  EXPECT_EQ(job->CompareAndQueue(), 2);
  EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"newer.mxf", "new.mxf"}));
  auto t = queue->At(0);
  EXPECT_EQ(t->direction, kDirectionUpload);
  EXPECT_EQ(t->destFolderText, job->remoteFolder);
  EXPECT_EQ(t->source.host, "localhost");
  EXPECT_EQ(t->deleteSource, 0);
  EXPECT_TRUE(Logged("]同步了[2]个文件."));
  // The next pass does not queue what is still waiting in the queue.
  EXPECT_EQ(job->CompareAndQueue(), 0);
  EXPECT_EQ(queue->Size(), 2);
}

// What already stands for a file in the queue keeps the sync from queueing it
// again: an unfinished task whatever its state, a stopped or failed one until
// the file changes, and a refusal of the gateway even after its row is gone.
TEST_F(SyncTest, AFileIsQueuedAgainOnlyWhenNothingStandsForItsVersion) {
  struct Case {
    const char* what;
    int state;
    int verdict;
    bool deleteRow;     // the user deletes the task's row
    bool change;        // the file changes (size) before the next pass
    int queuedAgain;
  };
  const Case cases[] = {
      {"waiting", kTaskQueued, 0, false, false, 0},
      {"to be retried", kTaskRetry, -1, false, false, 0},
      {"paused", kTaskPaused, 0, false, false, 0},
      {"stopped, unchanged", kTaskStopped, 0, false, false, 0},
      {"stopped, changed", kTaskStopped, 0, false, true, 1},
      {"copy failed, unchanged", kTaskError, 0, false, false, 0},
      {"copy failed, row deleted", kTaskError, 0, true, false, 1},
      {"refused, unchanged", kTaskError, 1, false, false, 0},
      {"refused, row deleted", kTaskError, 5, true, false, 0},
      {"path refused, row deleted", kTaskError, kVerdictPathTooLong, true, false, 0},
      {"refused, changed", kTaskError, 1, true, true, 1},
      {"no answer, row deleted", kTaskError, -1, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue->Clear();
    job = std::make_unique<SyncJob>(ctx);
    job->localFolder = "/media/out";
    job->remoteFolder = "\\\\192.168.1.20\\share\\drop";
    FileItem f = Item("a.txt", "2026-12-01 10:00:00");
    f.size = 10;
    job->localFiles = {f};
    ASSERT_EQ(job->CompareAndQueue(), 1);
    auto t = queue->At(0);
    t->state = c.state;
    t->verdict = c.verdict;
    // Passes while the task stands as it is.
    EXPECT_EQ(job->CompareAndQueue(), 0);
    if (c.deleteRow) {
      ASSERT_EQ(queue->Remove(0), 0);
    }
    int again = job->CompareAndQueue();
    if (c.change) job->localFiles[0].size = 11;
    again += job->CompareAndQueue();
    EXPECT_EQ(again, c.queuedAgain);
    EXPECT_EQ(job->CompareAndQueue(), 0) << "never twice";
  }
}

TEST_F(SyncTest, ClosingTheSyncTakesItsWaitingTasksOutOfTheQueue) {
  // A task the user added stands between the sync's tasks.
  job->localFiles = {Item("a.mxf", "2026-12-01 10:00:00"), Item("b.mxf", "2026-12-01 10:00:00")};
  ASSERT_EQ(job->CompareAndQueue(), 2);
  auto mine = MakeTask(env, Item("user.mxf", "2026-12-01 10:00:00"), {}, {}, kDirectionUpload, true);
  queue->Add(mine);
  job->localFiles.push_back(Item("c.mxf", "2026-12-01 10:00:00"));
  job->localFiles.push_back(Item("d.mxf", "2026-12-01 10:00:00"));
  ASSERT_EQ(job->CompareAndQueue(), 2);
  auto retry = queue->At(1), stopped = queue->At(3);
  retry->state = kTaskRetry;
  stopped->state = kTaskStopped;  // the user's stop: the row stays
  job->Stop();
  EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"user.mxf", "c.mxf"}));
  EXPECT_EQ(sink.Count(kNoticeTaskDone), 3) << "their rows go";
  EXPECT_TRUE(retry->Withdrawn());
  EXPECT_EQ(retry->Start(), -1) << "a withdrawn task never runs";
  // The positions (序号) stay one per row.
  for (int i = 0; i < queue->Size(); ++i) EXPECT_EQ(queue->At(i)->index, i);
}

TEST_F(SyncTest, XmlModeQueuesOnlyPairsMediaFirst) {
  job->xmlMode = 1;
  job->localFiles = {Item("clip.xml", "2026-12-01 10:00:00"), Item("clip.mxf", "2026-12-01 10:00:00"),
                     Item("lone.xml", "2026-12-01 10:00:00"), Item("other.mov", "2026-12-01 10:00:00")};
  // The remote list is empty, so each file would count as new; lone.xml and other.mov drop out
  // only because their partner is missing. clip.xml is listed first, yet its media file is queued
  // before it.
  EXPECT_EQ(job->CompareAndQueue(), 2);
  EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"clip.mxf", "clip.xml"}));
}

TEST_F(SyncTest, DeleteAfterUploadMarksTheTasks) {
  job->autoDelete = 1;
  // Zero days means the source goes once it is uploaded, so the mark is set on the task instead of
  // waiting for an age check.
  job->deleteDays = 0;
  job->differentFolder = 1;
  job->localFiles = {Item("a.mxf", "2026-12-01 10:00:00")};
  job->CompareAndQueue();
  EXPECT_EQ(queue->At(0)->deleteSource, 1);
  EXPECT_EQ(queue->At(0)->noPaneRefresh, 1);
}

TEST(SyncRules, AgeByDayOfYear) {
  auto at = [](int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // Noon keeps a daylight saving shift of an hour from moving the date, and the -1 below lets
    // mktime work out whether one applies.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
  };
  struct Case {
    time_t created, now;
    int days;
    bool due;
  } cases[] = {
      {at(2026, 12, 1), at(2026, 12, 4), 3, true},
      {at(2026, 12, 2), at(2026, 12, 4), 3, false},
      {at(2026, 2, 28), at(2026, 3, 1), 1, true},
      {at(2026, 12, 31), at(2027, 1, 1), 31, false},  // one day old across the year
      {at(2026, 12, 31), at(2027, 1, 2), 2, true},
      {at(2026, 12, 5), at(2026, 12, 4), 1, false},   // created "tomorrow"
  };
  // The age is in calendar days and is due from the limit on: December 1 to 4 is 3. From December
  // 31 to January 1 the day numbers run from 365 to 1, which must count as 1 day and not as -364.
  for (auto& c : cases) EXPECT_EQ(IsDueForDeletion(c.created, c.now, c.days), c.due) << c.created;
  // 31 + 28 + 1: without a year to go by, February has 28 days.
  EXPECT_EQ(DayOfYearNoLeap(3, 1), 60);
  EXPECT_EQ(DayOfYearNoLeap(12, 31), 365);
}

TEST_F(SyncTest, ScanDeletesFilesDueByAge) {
  auto folder = dir / "watch";
  std::filesystem::create_directories(folder);
  WriteBytes(folder / "a.mxf", "a");
  WriteBytes(folder / "b.mxf", "b");
  job->localFolder = folder.string();
  job->autoDelete = 1;
  job->deleteDays = 3;
  job->ScanLocal();
  EXPECT_EQ(job->localFiles.size(), 2u);
  time_t later = time(nullptr) + 3 * 86400;
  // Moving the clock ages both files by three days without touching their dates.
  ctx->clock = [later] { return later; };
  job->ScanLocal();
  EXPECT_TRUE(job->localFiles.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "a.mxf"));
  EXPECT_FALSE(std::filesystem::exists(folder / "b.mxf"));
}

TEST_F(SyncTest, FileOpenForWritingByAnotherProcessIsBusy) {
  auto path = dir / "being_written.mxf";
  WriteBytes(path, "abc");
  EXPECT_FALSE(IsFileBeingWritten(path.string()));
  OpenWriter writer(path);
  ASSERT_NE(writer.state(), 0) << "no writer process";
  EXPECT_EQ(writer.state(), 'y');
  EXPECT_TRUE(IsFileBeingWritten(path.string()));
  // Stop() also reaps the child, so its descriptor is closed before the next check.
  writer.Stop();
  EXPECT_FALSE(IsFileBeingWritten(path.string()));
}

TEST_F(SyncTest, ThreadEndsOnInvalidIntervalAndOnStop) {
  job->interval = -1;
  job->Start();
  EXPECT_TRUE(WaitFor([&] { return !job->Running(); }, 2000));
  EXPECT_TRUE(Logged(kMsgSyncBadInterval));
  EXPECT_EQ(job->workerId, 0);

  // Remote down: each pass logs the failure and queues nothing; a stop ends
  // the wait at once.
  job->interval = 300;
  job->localFolder = dir.string();
  ctx->connectShare = [](auto&&...) { return 0; };
  // The first thread ended by itself, and the same job can be started again.
  job->Start();
  EXPECT_TRUE(WaitFor([&] { return Logged(kMsgSyncRemoteDown); }, 2000));
  auto t0 = std::chrono::steady_clock::now();
  job->Stop();
  job->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(queue->Size(), 0);
}

// A password in neither the sealed nor the Base64 form (typed into the file
// by hand, or from another tool) is the password itself, in both files, and
// survives being saved back.
TEST_F(SyncTest, BothPasswordReadersKeepAnUnknownValue) {
  for (const std::string pass : {"pa$$w0rd!", "x"}) {
    SCOPED_TRACE(pass);
    WriteBytes(dir / "Sync.ini", "job /media/out \\\\192.168.1.20\\share 0 60 192.168.1.20 bob " + pass +
                                     " 0 0 0\n");
    {
      SyncList list(dir / "Sync.ini", ctx);
      list.Load();
      ASSERT_NE(list.At(0), nullptr);
      EXPECT_EQ(list.At(0)->site.password, pass);
      ASSERT_TRUE(list.Save(0));
    }
    // A second list reads what Save() wrote, so the value must come back the same whatever form it
    // was stored in.
    SyncList again(dir / "Sync.ini", ctx);
    again.Load();
    ASSERT_NE(again.At(0), nullptr);
    EXPECT_EQ(again.At(0)->site.password, pass);

    WriteBytes(dir / "Sites.ini", "old 10.1.1.1 bob " + pass + "\n");
    SiteList sites(dir / "Sites.ini");
    sites.LoadSites();
    ASSERT_EQ(sites.Sites().size(), 1u);
    EXPECT_EQ(sites.Sites()[0].password, pass);
  }
}

}  // namespace
}  // namespace hadlex::testing
