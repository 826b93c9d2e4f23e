#include "task_runner.h"

#include <fstream>
#include <string>

#include "notices.h"
#include "resume_record.h"
#include "task_queue.h"

namespace hadlex {

TaskRunner::TaskRunner(TaskQueue& queue, std::shared_ptr<TaskEnv> env, int maxRunning,
                       std::filesystem::path resumeFile, std::function<int()> afterAll)
    : queue_(queue),
      env_(std::move(env)),
      maxRunning_(maxRunning),
      resumeFile_(std::move(resumeFile)),
      afterAll_(std::move(afterAll)) {}

TaskRunner::~TaskRunner() { Stop(); }

int TaskRunner::CountRunning() const {
  // A run slot is taken by every live worker that is not held by a pause
  // (a stopped worker still finishes its chunk). A paused task the user has
  // queued again keeps its held worker but no slot: the runner resumes it.
  int n = 0;
  for (auto& t : queue_.Snapshot())
    if (t->state == kTaskRunning || (t->HasWorker() && t->state != kTaskPaused && !t->WorkerHeld())) ++n;
  return n;
}

void TaskRunner::Pass() {
  std::lock_guard pass(passMu_);
  runningCount_ = CountRunning();

  // Each pass writes a file of its own and puts it in place when complete,
  // so a reader or a crash never sees half a file.
  std::filesystem::path tmp = resumeFile_;
  tmp += ".tmp" + std::to_string(passNumber_++);
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  bool writing = out.is_open();

  for (int j = 0;; ++j) {
    if (runningCount_ > maxRunning_) break;
    std::shared_ptr<CTask> t = queue_.At(j);
    if (!t) {
      int action = afterAll_ ? afterAll_() : 0;
      if (queue_.Size() == 0 && !actionFired_ && (action == 1 || action == 2)) {
        actionFired_ = 1;
        env_->Notice(kNoticeAfterAll);
      }
      break;
    }
    int s = t->state;
    if (s == kTaskRunning || s == kTaskPaused) {
      if (writing) t->WriteResumeRecord(out);
    } else if ((s == kTaskQueued || s == kTaskRetry) && runningCount_ < maxRunning_) {
      actionFired_ = 0;
      if (t->heldForGateway && env_->gateway && !env_->gateway->Connected()) continue;
      // A held worker is resumed (Start answers -1 then): it takes the slot
      // all the same.
      if (gate_.Wait(std::chrono::milliseconds(100)) &&
          (t->Start() == 1 || (t->state == kTaskRunning && t->HasWorker()))) {
        if (t->urgent) ++urgentStarted_;
        ++runningCount_;
        if (maxRunning_ == 1) break;
      }
    } else if (s == kTaskLoop && t->workerId == 0) {
      TaskQueue* q = &queue_;
      t->ArmLoopTimer(&queue_.Timers(), [q](int id) { q->OnTimer(id); });
    }
  }
  if (writing) {
    out.close();
    std::error_code ec;
    std::filesystem::rename(tmp, resumeFile_, ec);
    if (ec) std::filesystem::remove(tmp, ec);
  }
  WriteQueueFile();
}

namespace {

// Running and paused tasks resume; stopped and failed ones wait for the user.
bool KeptAcrossRestart(int state) {
  return state == kTaskRunning || state == kTaskPaused || state == kTaskStopped || state == kTaskError ||
         state == kTaskRetry;
}

}  // namespace

void TaskRunner::WriteQueueFile() {
  // Beside the resume file, in the same way: whole or not at all.
  const std::filesystem::path file = resumeFile_.parent_path() / kQueueFile;
  std::filesystem::path tmp = file;
  tmp += ".tmp" + std::to_string(passNumber_++);
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return;
  for (const auto& t : queue_.Snapshot()) {
    QueueRecord r;
    r.state = t->state;
    if (!KeptAcrossRestart(r.state) || t->Withdrawn()) continue;
    r.verdict = t->verdict;
    r.elapsedSeconds = t->elapsedSeconds;
    r.task = t->Record();
    out << FormatQueueRecord(r) << '\n';
  }
  out.close();
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

void TaskRunner::Post() {
  {
    std::lock_guard lk(msgMu_);
    ++postedPasses_;
  }
  msgCv_.notify_all();
}

void TaskRunner::Start() {
  if (ticker_.joinable()) return;
  {
    std::lock_guard lk(msgMu_);
    quit_ = false;
  }
  stopTicker_.Reset();
  ticker_ = std::thread([this] {
    do {
      Pass();
    } while (!stopTicker_.Wait(std::chrono::milliseconds(1000)));
  });
  messageLoop_ = std::thread([this] {
    std::unique_lock lk(msgMu_);
    for (;;) {
      msgCv_.wait(lk, [&] { return quit_ || postedPasses_ > 0; });
      if (quit_ || queue_.exiting) break;
      --postedPasses_;
      lk.unlock();
      Pass();
      lk.lock();
    }
  });
}

void TaskRunner::Stop() {
  stopTicker_.Set();
  {
    std::lock_guard lk(msgMu_);
    quit_ = true;
  }
  msgCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (messageLoop_.joinable()) messageLoop_.join();
}

}  // namespace hadlex
