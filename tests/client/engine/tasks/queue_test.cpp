// The queue and its runner: run limits, urgent tasks, the run gate, plan and
// loop timers, the after-all notice and the user commands.
#include <mutex>
#include <vector>

#include "../support/probe_task.h"
#include "client_settings.h"
#include "queue_progress.h"
#include "task_fixture.h"
#include "task_queue.h"

namespace hadlex::testing {
namespace {

using hadlex::test::ProbeTask;

// Each probe gets the addresses of the list and its mutex, so a test can read which tasks were
// started, by name and in order. The tasks point into the fixture and must not run on after it is
// gone.
class QueueTest : public TaskTest {
 protected:
  std::shared_ptr<ProbeTask> Probe(const std::string& name, int st = kTaskQueued) {
    auto t = CTask::Make<ProbeTask>(env, &started, &mu);
    t->file.name = name;
    t->state = st;
    return t;
  }
  // Returns a copy made under the lock, because runner threads may add names while a test polls.
  std::vector<std::string> Started() {
    std::lock_guard lk(mu);
    return started;
  }
  std::mutex mu;
  std::vector<std::string> started;
};

// The toolbar bar: the bytes under way and those finished since the queue
// last had nothing to do; nothing under way is no progress at all.
TEST_F(QueueTest, QueueProgressFollowsTheBytesUnderWay) {
  auto task = [&](int state, int64_t size, int64_t done, int loop = 0) {
    auto t = Probe("f", state);
    t->file.size = size;
    t->bytesDone = done;
    t->isLoop = loop;
    return std::shared_ptr<CTask>(t);
  };
  // The object keeps finished bytes from call to call, so the order of the steps below matters.
  QueueProgress p;
  // -1 means there is nothing to show; 0 is a run that has not moved yet.
  EXPECT_EQ(p.Percent({}), -1);
  // Failed, stopped, paused, planned, idle and loop rows are no work under way.
  EXPECT_EQ(p.Percent({task(kTaskError, 100, 41), task(kTaskStopped, 100, 41), task(kTaskPaused, 100, 41),
                       task(kTaskPlanned, 100, 0), task(kTaskIdle, 100, 0), task(kTaskRunning, 100, 50, 1)}),
            -1);
  auto a = task(kTaskRunning, 100, 50), b = task(kTaskQueued, 100, 0), c = task(kTaskRetry, 200, 0);
  // 50 of 100 + 100 + 200 is 12.5, cut to 12. The failed task's 1000 bytes are not in the total.
  EXPECT_EQ(p.Percent({a, b, c, task(kTaskError, 1000, 0)}), 12);  // 50 of 400
  // a finishes and leaves the queue: its bytes still count for this run.
  a->state = kTaskDone;
  // This must come before the next Percent call. It keeps 100 done of 100 in the sums; without it
  // the bar would fall back to 0 of 300.
  p.Finished(*a);
  EXPECT_EQ(p.Percent({b, c}), 25);  // 100 of 400
  b->bytesDone = 100;
  c->bytesDone = 150;
  EXPECT_EQ(p.Percent({b, c}), 87);  // 350 of 400
  // The queue runs empty: the next run starts from nothing.
  EXPECT_EQ(p.Percent({}), -1);
  // Were the finished bytes of the last run still counted, this would be 110 of 200, or 55.
  EXPECT_EQ(p.Percent({task(kTaskRunning, 100, 10)}), 10);
  // A total of zero bytes must not be divided by, and a queued empty file is still work under way.
  EXPECT_EQ(p.Percent({task(kTaskQueued, 0, 0)}), 0);
}

TEST_F(QueueTest, RunLimitBoundsStartsPerPass) {
  for (int limit : {1, 3}) {
    {
      // The list belongs to the fixture and still holds the names of the previous round.
      std::lock_guard lk(mu);
      started.clear();
    }
    TaskQueue q(env, limit, dir / "rbt.cfg");
    for (int i = 0; i < 6; ++i) q.Add(Probe("f" + std::to_string(i)));
    q.RunnerPass();
    // Six tasks wait, more than either limit, so only the limit can stop the pass.
    EXPECT_EQ(Started().size(), static_cast<size_t>(limit)) << "limit " << limit;
    q.RunnerPass();  // the running ones keep their slots
    EXPECT_EQ(Started().size(), static_cast<size_t>(limit)) << "limit " << limit;
  }
}

TEST_F(QueueTest, FtpTaskNeverLeavesTheQueue) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  FileItem f;
  f.name = "a.mxf";
  SiteEndpoint ftp;
  // Site type 1 on the source side makes MakeTask choose the FTP class.
  ftp.siteType = 1;
  auto t = MakeTask(env, f, ftp, SiteEndpoint{}, kDirectionDownload, true);
  ASSERT_TRUE(std::dynamic_pointer_cast<CFTPTask>(t));
  // Added ahead of the probe: with a limit of 1, a queue that gave it the slot would never start
  // "next".
  q.Add(t);
  q.Add(Probe("next"));
  q.RunnerPass();
  q.RunnerPass();
  EXPECT_EQ(t->state, kTaskQueued);
  EXPECT_EQ(q.Size(), 2);
  EXPECT_EQ(Started(), std::vector<std::string>{"next"});  // it does not hold the slot
}

TEST_F(QueueTest, SettingOutsideRangeRunsOneTask) {
  // One value below the range and one above. Both give 1, so a value that is too large is not cut
  // to the highest limit.
  for (int v : {0, 9}) {
    WriteIniInt("MAXTASKCOUNT", "VALUE", v);
    ClientSettings s;
    s.LoadSettings();
    TaskQueue q(env, s.maxTasks, dir / "rbt.cfg");
    EXPECT_EQ(q.MaxRunning(), 1) << v;
  }
  EXPECT_EQ(RunLimit(5), 5);
}

TEST_F(QueueTest, UrgentTaskGoesToTheHeadAndStartsFirst) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  for (int i = 0; i < 10; ++i) q.Add(Probe("f" + std::to_string(i)));
  auto u = Probe("urgent");
  u->urgent = 1;
  // Add returns the new length of the queue, 10 + 1, and not the position of the task.
  EXPECT_EQ(q.Add(u), 11);
  EXPECT_EQ(u->index, 0);
  // Inserting at the head moves the others back, and each stored index has to follow.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(q.At(i)->index, i);
  EXPECT_EQ(q.At(1)->file.name, "f0");
  q.RunnerPass();
  EXPECT_EQ(Started(), std::vector<std::string>{"urgent"});
  EXPECT_EQ(q.UrgentStarted(), 1);
}

TEST_F(QueueTest, PlanTimeWindow) {
  // The time is read once and handed to each check, so the case one second ahead does not depend
  // on how fast the loop runs.
  time_t now = time(nullptr);
  struct Case {
    int64_t ahead;
    const char* message;
  } cases[] = {
      {2 * 86400 + 23 * 3600, nullptr},
      {3 * 86400, kMsgPlanTooFar},
      {1, nullptr},
      {0, kMsgPlanExpired},
      {-60, kMsgPlanExpired},
  };
  for (auto& c : cases) {
    const char* got = CheckPlanTime(now + c.ahead, now);
    EXPECT_EQ(got ? std::string(got) : "", c.message ? std::string(c.message) : "") << c.ahead;
  }
  EXPECT_EQ(LoopIntervalSeconds(5, "分"), 300);
  EXPECT_EQ(LoopIntervalSeconds(2, "时"), 7200);
  EXPECT_EQ(LoopIntervalSeconds(7, "秒"), 7);
  // An unknown unit gives 0 seconds, not the bare number.
  EXPECT_EQ(LoopIntervalSeconds(7, "天"), 0);
}

TEST_F(QueueTest, PlannedTaskIsQueuedWhenItsTimerFires) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  auto t = Probe("planned", kTaskPlanned);
  t->planTime = CalendarTime::FromTime(time(nullptr) + 1);
  q.Add(t);
  // Adding a planned task already sets its timer, before any runner is started.
  EXPECT_GE(t->planTimerId, 0);
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return !Started().empty(); }, 5000));
  q.StopRunners();
  EXPECT_TRUE(Logged("己创建定时器["));
  EXPECT_TRUE(Logged("计划任务:[0]进入运行队列排队"));
}

TEST_F(QueueTest, LoopTaskIsRerunByItsTimer) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  auto t = Probe("loop");
  t->isLoop = 1;
  t->loopInterval = 1;
  q.Add(t);
  // The first run is started by hand, so the second can be told apart from it.
  q.RunnerPass();
  ASSERT_EQ(Started().size(), 1u);
  // The run ends as a loop run does: back to state 11 without a worker.
  t->state = kTaskLoop;
  // The clock is read before the runners start. The lower bound below shows that the rerun waited
  // for its interval of one second and did not come with the next pass; 900 ms leaves room for
  // timer inaccuracy.
  auto armed = std::chrono::steady_clock::now();
  q.StartRunners();
  EXPECT_TRUE(WaitFor([&] { return Started().size() == 2; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(900));
  q.StopRunners();
}

TEST_F(QueueTest, StopAllClosesTheGateUntilAStartCommand) {
  TaskQueue q(env, 3, dir / "rbt.cfg");
  auto running = Probe("a");
  q.Add(running);
  q.RunnerPass();
  sink.Script({Answer::Yes, ""});
  q.StopAll();
  EXPECT_EQ(running->state, kTaskStopped);
  // The limit is 3 and nothing runs any more, so only the closed gate can hold this task back.
  q.Add(Probe("b"));
  q.RunnerPass();
  EXPECT_EQ(Started().size(), 1u);
  // Starting one task by hand opens the gate again. Position 1 is "b", as the stopped "a" stays in
  // the queue.
  q.StartSelected({1});
  q.RunnerPass();
  EXPECT_EQ(Started().back(), "b");
}

TEST_F(QueueTest, CommandsWithoutSelectionOrRefused) {
  TaskQueue q(env, 1, dir / "rbt.cfg");
  q.StartSelected({});
  q.PauseSelected({});
  q.StartAll();
  auto t = Probe("a");
  q.Add(t);
  q.RunnerPass();
  // A running task cannot be deleted.
  EXPECT_FALSE(q.DeleteSelected({0}));
  EXPECT_FALSE(q.DeleteAll());
  sink.Script({Answer::No, ""});
  q.StopSelected({0});
  EXPECT_EQ(t->state, kTaskRunning);  // "否" keeps it running
  // The one scripted answer is used up. Without a script the sink's answer lets the command go on,
  // so the task stops this time.
  q.StopSelected({0});
  EXPECT_EQ(t->state, kTaskStopped);
  EXPECT_TRUE(q.DeleteSelected({0}));
  EXPECT_EQ(q.Size(), 0);

  std::vector<std::string> texts;
  for (auto& qq : sink.Questions()) texts.push_back(qq.text);
  // Seven commands were refused or had to ask. The last deletion, of a stopped task, adds no text.
  std::vector<std::string> expected = {kMsgSelectToStart, kMsgSelectToPause, kMsgQueueEmpty,
                                       kMsgStopBeforeDelete, kMsgStopBeforeDelete, kMsgConfirmStop,
                                       kMsgConfirmStop};
  EXPECT_EQ(texts, expected);
}

TEST_F(QueueTest, AfterAllNoticeOncePerEmptyQueue) {
  int action = 2;
  TaskQueue q(env, 1, dir / "rbt.cfg", [&] { return action; });
  // Both passes find the queue empty, but only the first sends the notice.
  q.RunnerPass();
  q.RunnerPass();
  EXPECT_EQ(sink.Count(kNoticeAfterAll), 1);
  auto t = Probe("a");
  q.Add(t);
  q.RunnerPass();  // a start clears the flag
  q.Remove(0);
  q.RunnerPass();
  EXPECT_EQ(sink.Count(kNoticeAfterAll), 2);

  int exits = 0, shutdowns = 0;
  sink.Script({Answer::No, ""});
  // For action 2 the second handler is the one that shuts down, and the answer no keeps it from
  // being called.
  TaskQueue::AfterAllAction(2, &sink, [&] { ++exits; }, [&] { ++shutdowns; });
  EXPECT_EQ(shutdowns, 0);
  TaskQueue::AfterAllAction(2, &sink, [&] { ++exits; }, [&] { ++shutdowns; });  // countdown ends
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(sink.Questions().back().text, "软件在30秒后，会执行关机操作。");
}

TEST_F(QueueTest, TwoRunnersNeverStartATaskTwice) {
  // The limit equals the number of tasks, so each of them may start and none is held back for want
  // of a slot.
  TaskQueue q(env, 5, dir / "rbt.cfg");
  for (int i = 0; i < 5; ++i) q.Add(Probe("f" + std::to_string(i)));
  // This thread makes passes directly while the runners make theirs, so both compete for the same
  // waiting tasks.
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) q.RunnerPass();
  });
  for (int i = 0; i < 50; ++i) q.PostRunFinished();
  q.StartRunners();
  // Both the thread and the runners must have ended before the list is read, or a late second
  // start could be missed.
  a.join();
  q.StopRunners();
  auto s = Started();
  // The order of the starts is not fixed here. After sorting, a task started twice would show up
  // as an extra name.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

}  // namespace
}  // namespace hadlex::testing
