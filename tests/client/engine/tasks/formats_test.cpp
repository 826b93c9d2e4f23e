// The resume file, "Sync.ini" and the display texts.
#include <sstream>

#include <algorithm>

#include "platform/protected_password.h"
#include "resume_record.h"
#include "sync_list.h"
#include "task_fixture.h"
#include "task_queue.h"

namespace hadlex::testing {
namespace {

using FormatsTest = TaskTest;

// A download, so that recording it looks only at a local folder.
std::shared_ptr<CTask> SampleTask(std::shared_ptr<TaskEnv> env, const std::string& destFolder) {
  auto t = CTask::Make<CSMBTask>(env);
  t->file.name = "clip.mxf";
  t->file.fullPath = "\\\\192.168.1.20\\share\\in\\clip.mxf";
  t->file.created = "2026-12-01 10:00:00";
  t->file.modified = "2026-12-02 11:00:00";
  // The size does not fit in 32 bits, so a record that narrowed it anywhere would fail the round
  // trip.
  t->file.size = 9000000000LL;
  t->source.folder = "\\\\192.168.1.20\\share\\in";
  t->destFolderText = destFolder;
  t->destination.host = "localhost";
  t->destination.user = "ops";
  // The tests search the written files for this text, so no other field of the sample may contain
  // it.
  t->destination.password = "s3cret";
  t->destination.folder = destFolder;
  t->direction = kDirectionDownload;
  t->bytesDone = 4194304LL * 3;
  t->percent = 0;
  t->state = kTaskRunning;
  return t;
}

// After a restart the queue is as it was left: running and paused tasks
// resume from "rbt.cfg" with the time they ran, stopped and failed ones come
// back as they were from "queue.cfg"; waiting ones and finished ones do not.
// A data folder without "queue.cfg" (an older client's) restores as before.
TEST_F(FormatsTest, StoppedAndFailedTasksComeBackAfterARestart) {
  // One row per task, with what goes into the first queue and what the second must give back. The
  // order of the rows matters, because restored tasks are looked up by position.
  struct Kept {
    const char* name;
    int state, verdict, elapsed;
    int restoredState;  // -1: not restored
  };
  // Four rows have a restored state. The paused one comes back through "rbt.cfg", the stopped,
  // refused and retry ones through "queue.cfg". A task that was waiting for a retry returns as
  // failed and keeps its verdict of -1.
  const Kept tasks[] = {
      {"paused.mxf", kTaskPaused, 0, 100, kTaskPaused},  {"stopped.mxf", kTaskStopped, 0, 50, kTaskStopped},
      {"refused.mxf", kTaskError, 2, 0, kTaskError},      {"waiting.mxf", kTaskQueued, 0, 0, -1},
      {"retry.mxf", kTaskRetry, -1, 7, kTaskError},       {"idle.mxf", kTaskIdle, 0, 0, -1},
  };
  {
    // The block ends the first queue before a second one opens the same files, as a restart would.
    TaskQueue q(env, 1, dir / "rbt.cfg");
    q.RunGate().Reset();  // nothing starts
    for (const Kept& k : tasks) {
      auto t = SampleTask(env, dir.string());
      t->file.name = k.name;
      t->file.fullPath = (dir / k.name).string();
      t->state = k.state;
      t->verdict = k.verdict;
      t->elapsedSeconds = k.elapsed;
      q.Add(t, false);
    }
    // One pass by hand is enough, no runner thread is needed for the files to be complete.
    q.RunnerPass();
  }
  const std::string queueFile = ReadBytes(dir / kQueueFile);
  EXPECT_EQ(queueFile.find("s3cret"), std::string::npos) << "password written in the clear";
  {
    TaskQueue q(env, 1, dir / "rbt.cfg");
    EXPECT_EQ(q.LoadResumeFile(), 4);
    std::vector<std::string> restored;
    for (const Kept& k : tasks) {
      if (k.restoredState < 0) continue;
      SCOPED_TRACE(k.name);
      // The names restored so far give the next queue position, since rows that do not come back
      // leave no gap: "retry.mxf" is row 4 of the table but task 3 of the queue.
      auto t = q.At(static_cast<int>(restored.size()));
      restored.push_back(k.name);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->file.name, k.name) << "in the queue's order";
      EXPECT_EQ(t->state, k.restoredState);
      // A paused task starts over with verdict 0, the others keep the one they ended with (0, 2
      // and -1 here).
      EXPECT_EQ(t->verdict, k.restoredState == kTaskPaused ? 0 : k.verdict);
      EXPECT_EQ(t->elapsedSeconds, k.elapsed);
      // Only the paused task is marked to continue a partial transfer; stopped and failed ones
      // carry no such mark.
      EXPECT_EQ(t->resume, k.restoredState == kTaskPaused ? 1 : 0);
      EXPECT_EQ(t->destination.password, "s3cret");
    }
  }
  std::filesystem::remove(dir / kQueueFile);
  TaskQueue q(env, 1, dir / "rbt.cfg");
  // Only the paused task is in "rbt.cfg". Its 100 seconds are lost, because the time a task ran is
  // kept in "queue.cfg" and not in the resume record.
  EXPECT_EQ(q.LoadResumeFile(), 1);
  EXPECT_EQ(q.At(0)->file.name, "paused.mxf");
  EXPECT_EQ(q.At(0)->elapsedSeconds, 0);
}

TEST_F(FormatsTest, ResumeFileRoundTrip) {
  auto t = SampleTask(env, dir.string());
  std::ostringstream line;
  t->WriteResumeRecord(line);
  std::string text = line.str();
  // 20 commas separate 21 fields. The count works only because no value of the sample contains a
  // comma itself.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 20);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "password written in the clear";

  // One good line, one with a field too many, one written by hand with a
  // password that is not sealed.
  std::string plain =
      "a.mxf,/m/a.mxf,,,,/m,10,0,0,\\\\h\\s,0,12,5,3,50,10.0.0.1,pw,NULL,\\\\h\\s,"
      "1970-01-01 08:00,1970-01-01 08:00:00";
  // The text already ends in a line feed, so this gives three lines. The "x," in front of the
  // second makes 22 fields, and the third ends in CR LF, which must not spoil its last field.
  WriteBytes(dir / "rbt.cfg", text + "x," + text + plain + "\r\n");
  TaskQueue q(env, 1, dir / "rbt.cfg");
  EXPECT_EQ(q.LoadResumeFile(), 2);
  // The rejected line leaves no gap: the sample is task 0 and the handwritten line is task 1.
  auto r = q.At(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file.name, "clip.mxf");
  EXPECT_EQ(r->file.size, 9000000000LL);
  EXPECT_EQ(r->bytesDone, 4194304LL * 3);
  EXPECT_EQ(r->destination.password, "s3cret");
  EXPECT_EQ(r->destination.user, "ops");
  EXPECT_EQ(r->destFolderText, t->destFolderText);
  // No "clip.mxf" exists in the destination folder, so the record carries the constants for a
  // missing file instead of real times.
  EXPECT_EQ(r->resumeModified, kNoFileModified);
  EXPECT_EQ(r->resumeCreated, kNoFileCreated);
  // The sample was written as running. Nothing is running after a load, so it returns paused and
  // marked to resume.
  EXPECT_EQ(r->state, kTaskPaused);
  EXPECT_EQ(r->resume, 1);
  // A password without a seal is taken as it stands, so handwritten lines keep working.
  EXPECT_EQ(q.At(1)->destination.password, "pw");
  EXPECT_EQ(q.At(1)->percent, 50);
  // One notice per restored task, none for the rejected line.
  EXPECT_EQ(sink.Count(kNoticeTaskAdded), 2);
}

TEST_F(FormatsTest, QueueStartKeepsTheRestoredTasksRecorded) {
  auto t = SampleTask(env, dir.string());
  {
    // The stream must be closed before the queue reads the file, hence the block of its own.
    std::ofstream out(dir / "rbt.cfg");
    t->WriteResumeRecord(out);
  }
  {
    TaskQueue q(env, 1, dir / "rbt.cfg");
    EXPECT_EQ(q.Open(), 1);
    // Stopping the runners first keeps them from rewriting the file while it is read below.
    q.StopRunners();
  }
  // The first pass rewrote the file with the restored (paused) task.
  std::string text = ReadBytes(dir / "rbt.cfg");
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // begins with the task's name.
  EXPECT_EQ(text.rfind("clip.mxf,", 0), 0u) << text;
}

TEST_F(FormatsTest, RunnerPassRecordsRunningAndPausedTasksOnly) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  // With the gate closed no task is started, so the states set below are still the same when the
  // pass records them.
  q.RunGate().Reset();
  for (int s : {kTaskRunning, kTaskPaused, kTaskStopped, kTaskDone}) {
    auto t = SampleTask(env, dir.string());
    t->state = s;
    t->file.name = "s" + std::to_string(s);
    q.Add(t);
  }
  q.RunnerPass();
  std::string text = ReadBytes(dir / "rbt.cfg");
  // Four tasks were added and two lines remain. The names carry the state numbers, so "s1" is the
  // running task and "s3" the paused one, in queue order.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.rfind("s1,", 0), 0u);
  EXPECT_NE(text.find("\ns3,"), std::string::npos);
}

TEST_F(FormatsTest, SyncIniRoundTrip) {
  auto ctx = std::make_shared<SyncContext>();
  ctx->env = env;
  {
    SyncList list(dir / "Sync.ini", ctx);
    auto j = std::make_unique<SyncJob>();
    j->localFolder = "/media/out";
    j->remoteFolder = "\\\\192.168.1.20\\share\\drop";
    j->interval = 30;
    j->site.host = "192.168.1.20";
    j->site.user = "ops";
    j->site.password = "pa55";
    j->autoDelete = 1;
    j->deleteDays = 3;
    j->xmlMode = 1;
    // Add returns a message when it refuses a job and null when it takes it. The job is moved into
    // the list, so the pointer must not be used afterwards.
    EXPECT_EQ(list.Add(std::move(j)), nullptr);
    auto k = std::make_unique<SyncJob>();
    k->localFolder = "/media/b";
    k->remoteFolder = "\\\\192.168.1.20\\share\\b";
    EXPECT_EQ(list.Add(std::move(k)), nullptr);
    auto l = std::make_unique<SyncJob>();
    // Two names of 120 characters make a line of well over 240. The fields behind them, password
    // and XML mode, show whether the line was cut on the way.
    l->localFolder = "/media/" + std::string(120, 'l');
    l->remoteFolder = "\\\\192.168.1.20\\share\\" + std::string(120, 'r');
    l->site.password = "longline";
    l->xmlMode = 1;
    EXPECT_EQ(list.Add(std::move(l)), nullptr);
  }
  std::string text = ReadBytes(dir / "Sync.ini");
  EXPECT_EQ(text.find("pa55"), std::string::npos) << "password written in the clear";
  // The fields are separated by spaces, so an empty one needs a placeholder or the columns after
  // it would shift.
  EXPECT_NE(text.find(" NULL NULL "), std::string::npos) << "empty credentials are NULL";

  // An older line with a Base64 password and a line with too few fields.
  std::string older = "old /a \\\\h\\s\\a 0 10 10.0.0.2 bob " + Base64Encode("hunter2") + " 0 0 0\n";
  // Three saved lines, the older one and the short one: four jobs load, and the older one becomes
  // number 3.
  WriteBytes(dir / "Sync.ini", text + older + "short line\n");
  SyncList list(dir / "Sync.ini", ctx);
  list.Load();
  ASSERT_EQ(list.Size(), 4);
  SyncJob* j = list.At(0);
  // The test never set a name; it is built from the last part of the local and of the remote
  // folder.
  EXPECT_EQ(j->name, "[out]-->[drop]");
  EXPECT_EQ(j->interval, 30);
  EXPECT_EQ(j->site.password, "pa55");
  EXPECT_EQ(j->deleteDays, 3);
  EXPECT_EQ(j->xmlMode, 1);
  EXPECT_EQ(list.At(1)->site.user, "");
  EXPECT_EQ(list.At(2)->remoteFolder, "\\\\192.168.1.20\\share\\" + std::string(120, 'r'));
  EXPECT_EQ(list.At(2)->site.password, "longline");
  EXPECT_EQ(list.At(2)->xmlMode, 1);
  EXPECT_EQ(list.At(3)->site.password, "hunter2");
}

TEST_F(FormatsTest, SyncListRules) {
  auto ctx = std::make_shared<SyncContext>();
  ctx->env = env;
  SyncList list(dir / "Sync.ini", ctx);
  auto job = [](const std::string& local, int days = 0) {
    auto j = std::make_unique<SyncJob>();
    j->localFolder = local;
    j->remoteFolder = "\\\\10.0.0.9\\s\\x";
    j->deleteDays = days;
    return j;
  };
  // The refused job takes no place in the list, as ten more still fit below.
  EXPECT_STREQ(list.Add(job("/a", 32)), kMsgSyncDeleteDays);
  // All these jobs share one remote folder, so that alone does not make a duplicate; the local
  // folder differs each time.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(list.Add(job("/l" + std::to_string(i))), nullptr);
  EXPECT_STREQ(list.Add(job("/l10")), kMsgSyncListFull);
  EXPECT_EQ(list.Size(), 10);
  EXPECT_EQ(list.StatusText(), "同步关闭");

  // The first list is full and would refuse any job for that reason, so the duplicate rule needs a
  // fresh one.
  SyncList other(dir / "Sync2.ini", ctx);
  other.Add(job("/a"));
  EXPECT_STREQ(other.Add(job("/a")), kMsgSyncDuplicate);
  // Saving an empty list without force keeps the file.
  EXPECT_EQ(other.Delete(0), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "Sync2.ini"));
  // Deleting the last job leaves the file in place without content.
  EXPECT_EQ(ReadBytes(dir / "Sync2.ini"), "");
  EXPECT_TRUE(Logged("清空目录同步配置文件！"));
}

// The codec by field name: each of the 21 fields lands in its place, and a
// line with a field more or less is not a record.
TEST(ResumeRecordTest, NamedFieldsInTheirColumns) {
  // Fields not set here must come out as empty text or 0 and still hold their column.
  ResumeRecord r;
  r.name = "a.mxf";
  r.fullPath = "/m/a.mxf";
  r.size = 5000000000;
  r.direction = 12;
  r.bytesDone = 4194304;
  r.state = 3;
  // The codec passes the password text through unchanged; sealing it is not its work.
  r.password = "SBX1:xyz";
  r.destFolder = "\\\\10.0.0.2\\in";
  r.destModified = "2026-12-20 08:09";
  r.destCreated = "2026-12-20 08:00:01";
  const std::string line = FormatResumeRecord(r);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 20);
  // Counting from 1, the size is in column 7, direction 12, bytes done 13, state 14, password 17,
  // destination folder 19 and the two times 20 and 21.
  EXPECT_EQ(line, "a.mxf,/m/a.mxf,,,,,5000000000,0,0,,0,12,4194304,3,0,,SBX1:xyz,,\\\\10.0.0.2\\in,"
                  "2026-12-20 08:09,2026-12-20 08:00:01");
  auto back = ParseResumeRecord(line);
  ASSERT_TRUE(back);
  // Writing the parsed record again compares all 21 fields at once.
  EXPECT_EQ(FormatResumeRecord(*back), line);
  EXPECT_EQ(back->size, 5000000000);
  EXPECT_EQ(back->destCreated, "2026-12-20 08:00:01");
  EXPECT_FALSE(ParseResumeRecord(line + ",extra"));
  // Cutting at the last comma leaves 20 fields.
  EXPECT_FALSE(ParseResumeRecord(line.substr(0, line.rfind(','))));
  EXPECT_FALSE(ParseResumeRecord(""));
}

TEST(TaskTexts, DisplayRules) {
  // Units step by 1024, and plain bytes have no decimals: 1536 / 1024 gives 1.50 KB.
  EXPECT_EQ(SizeText(1023), "1023 B");
  EXPECT_EQ(SizeText(1536), "1.50 KB");
  EXPECT_EQ(SizeText(5 * 1048576LL), "5.00 MB");
  EXPECT_EQ(SizeText(3 * 1073741824LL), "3.00 GB");
  EXPECT_EQ(DurationText(0), "小于1秒");
  EXPECT_EQ(DurationText(60), "60 s");
  // Minutes begin above 60 seconds, so 60 itself is still shown as seconds. 3725 is 3600 + 2 * 60
  // + 5.
  EXPECT_EQ(DurationText(61), "1 min 1 s");
  EXPECT_EQ(DurationText(3725), "1 h 2 min 5 s");
  EXPECT_EQ(SpeedText(0, 1), "0.00 B/S");
  EXPECT_EQ(SpeedText(1073741824LL, 2), "500.00 MB/S");
  EXPECT_EQ(TimeText(CalendarTime{}), "");
  EXPECT_STREQ(StateLabel(kTaskLoop), "循环任务");
  // An unknown state gives an empty text, not a null pointer.
  EXPECT_STREQ(StateLabel(12), "");
  // The folder's own style decides the separator, and one already at the end is not doubled.
  EXPECT_EQ(JoinFolder("\\\\h\\s\\d", "f"), "\\\\h\\s\\d\\f");
  EXPECT_EQ(JoinFolder("\\\\h\\s\\d\\", "f"), "\\\\h\\s\\d\\f");
  EXPECT_EQ(JoinFolder("/tmp/x", "f"), "/tmp/x/f");

  SiteEndpoint to;
  to.host = "10.0.0.5";
  to.folder = "media\\news";
  auto up = MakeTask(std::make_shared<TaskEnv>(), FileItem{}, SiteEndpoint{}, to, kDirectionUpload, true);
  // An upload shows host and folder joined as a share path with a closing backslash. The download
  // below shows the folder alone, although the host is still set.
  EXPECT_EQ(up->DestinationText(), "\\\\10.0.0.5\\media\\news\\");
  to.folder = "/home/u";
  auto down = MakeTask(std::make_shared<TaskEnv>(), FileItem{}, SiteEndpoint{}, to, kDirectionDownload, true);
  EXPECT_EQ(down->DestinationText(), "/home/u");
}

}  // namespace
}  // namespace hadlex::testing
