// The queue window's commands on the task queue: start, pause, stop, the
// toggle, the "all" variants, end loop, delete and the containing folder.
#include <algorithm>

#include "activity_log.h"
#include "notices.h"
#include "platform/smb_share.h"
#include "task_queue.h"

namespace hadlex {

// Returns true at once when there is no sink, so commands run unattended are not held up by a
// question. With a sink, only Yes or Ok lets the command go on.
bool TaskQueue::Confirm(const char* text) {
  if (!env_->sink) return true;
  Question q;
  q.text = text;
  q.title = kTitleConfirm;
  q.buttons = Buttons::YesNo;
  Answer a = env_->sink->Ask(q).answer;
  return a == Answer::Yes || a == Answer::Ok;
}

void TaskQueue::Message(const char* text, const char* title) {
  if (env_->sink) env_->sink->ShowMessage(text, title);
}

// Copies shared pointers under queueLock_, so callers can work on the tasks after the lock is
// released, even if one leaves the queue meanwhile. Rows out of range are dropped: with three
// tasks, rows {-1, 1, 5} give just the task at 1. A row given twice gives its task twice.
std::vector<std::shared_ptr<CTask>> TaskQueue::Selected(const std::vector<int>& rows) const {
  std::vector<std::shared_ptr<CTask>> out;
  std::lock_guard lk(queueLock_);
  for (int r : rows) {
    if (out.size() >= static_cast<size_t>(kMaxSelection)) break;
    if (r >= 0 && r < static_cast<int>(tasks_.size())) out.push_back(tasks_[r]);
  }
  return out;
}

void TaskQueue::StartSelected(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) return Message(kMsgSelectToStart);
  runGate_.Set();
  for (auto& t : sel)
    if (t->state != kTaskRunning) t->state = kTaskQueued;  // a running task keeps running
  env_->Notice(kNoticeRefreshRows);
}

void TaskQueue::PauseSelected(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) return Message(kMsgSelectToPause);
  for (auto& t : sel) {
    t->Pause();
    --shownRunning;
  }
  env_->Notice(kNoticeRefreshRows);
}

void TaskQueue::StopSelected(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) return Message(kMsgSelectToPause);
  // Asked after the empty check and before the first change, so a refusal leaves the selected
  // tasks as they were.
  if (!Confirm(kMsgConfirmStop)) return;
  for (auto& t : sel) {
    // A planned task is ended through EndLoop, which is handed the timers; other states go through
    // Stop.
    if (t->state == kTaskPlanned)
      t->EndLoop(timers_.get());
    else
      t->Stop();
    --shownRunning;
  }
  env_->Notice(kNoticeRefreshRows);
}

void TaskQueue::ToggleSelected(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) return Message(kMsgSelectToToggle);
  for (auto& t : sel) {
    int s = t->state;
    if (s == kTaskRunning || s == kTaskQueued) {
      t->Pause();
      --shownRunning;
    } else {
      t->Queue();
    }
  }
  env_->Notice(kNoticeRefreshRows);
}

// Unlike StartSelected, this passes over tasks in the error state; those are queued again only
// when selected or toggled.
void TaskQueue::StartAll() {
  auto all = Snapshot();
  if (all.empty()) return Message(kMsgQueueEmpty);
  runGate_.Set();
  for (auto& t : all) {
    int s = t->state;
    if (s != kTaskRunning && s != kTaskError) t->state = kTaskQueued;
  }
  env_->Notice(kNoticeRefreshRows);
}

void TaskQueue::PauseAll() {
  if (Size() == 0) return Message(kMsgQueueEmpty);
  runGate_.Reset();
  // cmdMu_ guards commands_. The pausing runs on its own thread, so the caller does not wait for
  // it; the thread uses this, so JoinCommands has to run before the queue goes away.
  std::lock_guard lk(cmdMu_);
  commands_.emplace_back([this] {
    for (auto& t : Snapshot()) {
      int s = t->state;
      if (s == kTaskRunning || s == kTaskQueued) {
        t->Pause();
        --shownRunning;
      }
    }
    env_->Notice(kNoticeRefreshRows);
  });
}

void TaskQueue::StopAll() {
  auto all = Snapshot();
  if (all.empty()) return Message(kMsgQueueEmpty);
  // At exit nobody is asked.
  if (!exiting && !Confirm(kMsgConfirmStopAll)) return;
  runGate_.Reset();
  for (auto& t : all) {
    if (t->state == kTaskStopped) continue;
    if (exiting) {
      // Both marks are set before Stop, so they are already in place when the task begins to stop.
      // Tasks that were stopped earlier are skipped above and do not get them.
      t->resume = 1;
      t->stoppedForExit = 1;
    }
    t->Stop();
  }
  env_->Notice(kNoticeRefreshRows);
}

void TaskQueue::EndLoopSelected(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) return Message(kMsgSelectToEndLoop);
  if (!Confirm(kMsgConfirmEndLoop)) return;
  for (auto& t : sel) {
    if (!t->isLoop) continue;
    t->isLoop = 0;
    t->state = kTaskStopped;
    // The exchange takes the id and leaves -1 in one step, so a timer is killed once: with id 7
    // the first call gets 7, a second gets -1 and skips KillTimer.
    int id = t->loopTimerId.exchange(-1);
    if (id >= 0) timers_->KillTimer(id);
  }
  env_->Notice(kNoticeRefreshRows);
}

bool TaskQueue::DeleteSelected(const std::vector<int>& rows) {
  // Sorted and without duplicates, rows {4, 1, 4} become {1, 4}; removal then goes 4, 1, so taking
  // out one task does not shift the rows still to come.
  std::vector<int> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty() || !At(sorted.front())) {
    Message(kMsgSelectToDelete);
    return false;
  }
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    auto t = At(*it);
    if (!t) continue;
    int s = t->state;
    if (s != kTaskIdle && s != kTaskStopped && s != kTaskError) {
      Message(kMsgStopBeforeDelete, kTitleWarning);
      return false;
    }
    t->WriteEvent(kEventDelete);
    Remove(*it);
  }
  env_->Notice(kNoticeRefreshRows);
  return true;
}

bool TaskQueue::DeleteAll() {
  if (!exiting) {
    for (auto& t : Snapshot()) {
      int s = t->state;
      if (s == kTaskRunning || (t->HasWorker() && s != kTaskQueued)) {
        Message(kMsgStopBeforeDelete, kTitleWarning);
        return false;
      }
    }
  }
  Clear();
  // At exit the queue is emptied by the program, not by the user.
  if (!exiting) env_->Log("用户在任务队列窗口执行了删除所有任务操作", kLevelSys);
  env_->Notice(kNoticeRefreshRows);
  return true;
}

std::vector<std::string> TaskQueue::ContainingFolderCommand(const std::vector<int>& rows) {
  auto sel = Selected(rows);
  if (sel.empty()) {
    Message(kMsgSelectOne);
    return {};
  }
  // The desktop's file browser opens the folder that holds the file.
  std::string path = sel.front()->SourcePath();
  // A UNC path may use either slash, while in a local path a backslash can be part of a file name.
  size_t cut = path.find_last_of(IsUncPath(path) ? "\\/" : "/");
  std::string folder = cut == std::string::npos ? path : path.substr(0, cut);
  if (IsUncPath(folder)) folder = UncToUrl(folder);
  return {"xdg-open", folder};
}

void TaskQueue::JoinCommands() {
  std::vector<std::thread> cmds;
  {
    // The threads are swapped out under the lock and joined outside it, so PauseAll is not blocked
    // while a long command finishes.
    std::lock_guard lk(cmdMu_);
    cmds.swap(commands_);
  }
  for (auto& c : cmds) c.join();
}

}  // namespace hadlex
