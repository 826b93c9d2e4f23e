#include "task_queue.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "activity_log.h"
#include "notices.h"
#include "resume_record.h"
#include "platform/protected_password.h"
#include "platform/smb_share.h"

namespace hadlex {

namespace {

std::string NowLogText() {
  CalendarTime n = CalendarTime::Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", n.year, n.month, n.day, n.hour,
                n.minute, n.second);
  return buf;
}

}  // namespace

// Both ends are excluded: a plan 1 to 259199 seconds ahead passes, 259200 (three days) is too far,
// and a plan for this very second has expired.
const char* CheckPlanTime(time_t plan, time_t now) {
  int64_t ahead = static_cast<int64_t>(plan) - static_cast<int64_t>(now);
  if (ahead >= 3 * 86400) return kMsgPlanTooFar;
  if (ahead <= 0) return kMsgPlanExpired;
  return nullptr;
}

// 5 with "分" gives 300. An unknown unit gives 0, which AddFiles still takes as a loop task because
// it tests for >= 0.
int64_t LoopIntervalSeconds(int64_t value, const std::string& unit) {
  if (unit == "秒") return value;
  if (unit == "分") return value * 60;
  if (unit == "时") return value * 3600;
  return 0;
}

int RunLimit(int maxTasksSetting) {
  return maxTasksSetting >= 1 && maxTasksSetting <= 5 ? maxTasksSetting : 1;
}

TaskQueue::TaskQueue(std::shared_ptr<TaskEnv> env, int maxTasksSetting,
                     std::filesystem::path resumeFile, std::function<int()> afterAll)
    : env_(std::move(env)),
      resumeFile_(std::move(resumeFile)),
      timers_(std::make_unique<EngineTimers>()),
      runner_(std::make_unique<TaskRunner>(*this, env_, RunLimit(maxTasksSetting), resumeFile_,
                                           std::move(afterAll))) {
  env_->SetQueueHooks([this] { PostRunFinished(); },
                      [this](const std::shared_ptr<CTask>& t) { RemoveTask(t); });
}

TaskQueue::~TaskQueue() {
  // Workers may outlive the queue; from here on they find no hooks.
  env_->SetQueueHooks(nullptr, nullptr);
  // The threads are joined before the timers are destroyed, since a pass still under way may arm a
  // loop timer.
  StopRunners();
  JoinCommands();
  timers_.reset();
}

EngineTimers::Callback TaskQueue::TimerCallback() {
  return [this](int id) { OnTimer(id); };
}

void TaskQueue::Renumber() {
  for (size_t i = 0; i < tasks_.size(); ++i) tasks_[i]->index = static_cast<int>(i);
}

// Returns the new list size, or -1 for a null task. Urgent tasks go to the very front, so the
// latest comes first: adding urgent A and then urgent B gives B, A. The same task added twice is
// not detected.
int TaskQueue::Add(const std::shared_ptr<CTask>& task, bool armTimers) {
  if (!task) return -1;
  int size;
  {
    std::lock_guard lk(queueLock_);
    size_t before = tasks_.size();
    if (task->urgent == 1) {
      tasks_.insert(tasks_.begin(), task);
      Renumber();
    } else {
      // An append moves no other task, so its index is set alone and the list needs no
      // renumbering.
      task->index = static_cast<int>(before);
      tasks_.push_back(task);
    }
    if (tasks_.size() == before) return -1;
    size = static_cast<int>(tasks_.size());
  }
  // Armed after the lock is released, because the timer's callback takes that lock through
  // Snapshot.
  if (armTimers && task->state == kTaskPlanned) task->ArmPlanTimer(timers_.get(), TimerCallback());
  return size;
}

int TaskQueue::Remove(int position) {
  std::shared_ptr<CTask> t;
  {
    std::lock_guard lk(queueLock_);
    if (position < 0 || position >= static_cast<int>(tasks_.size())) return -1;
    t = tasks_[position];
    tasks_.erase(tasks_.begin() + position);
    Renumber();
  }
  // Stopping takes no queue lock: it notifies the window.
  int s = t->state;
  if (s == kTaskRunning || s == kTaskQueued) t->Stop();
  for (int id : {t->planTimerId.load(), t->loopTimerId.load()})
    if (id >= 0) timers_->KillTimer(id);
  return Size();
}

// Finds the task by identity, not by path, and returns -1 when it has already left the list.
// Unlike Remove it does not stop the task: it serves runs that have ended.
int TaskQueue::RemoveTask(const std::shared_ptr<CTask>& task) {
  {
    std::lock_guard lk(queueLock_);
    auto it = std::find(tasks_.begin(), tasks_.end(), task);
    if (it == tasks_.end()) return -1;
    tasks_.erase(it);
    Renumber();
  }
  for (int id : {task->planTimerId.load(), task->loopTimerId.load()})
    if (id >= 0) timers_->KillTimer(id);
  return Size();
}

std::shared_ptr<CTask> TaskQueue::At(int position) const {
  std::lock_guard lk(queueLock_);
  if (position < 0 || position >= static_cast<int>(tasks_.size())) return {};
  return tasks_[position];
}

// Paused, planned and loop tasks do not match, even with the same path. With several matches the
// one nearest the front wins.
std::shared_ptr<CTask> TaskQueue::FindQueuedByPath(const std::string& path) const {
  std::lock_guard lk(queueLock_);
  for (auto& t : tasks_) {
    int s = t->state;
    if ((s == kTaskRunning || s == kTaskQueued) && t->SourcePath() == path) return t;
  }
  return {};
}

std::shared_ptr<CTask> TaskQueue::FindTaskForFile(const FileItem& file) const {
  std::lock_guard lk(queueLock_);
  for (auto& t : tasks_) {
    if (t->SourcePath() != file.fullPath) continue;
    int s = t->state;
    const bool ended = s == kTaskStopped || s == kTaskError || s == kTaskDone;
    if (!ended || (t->file.size == file.size && t->file.modified == file.modified)) return t;
  }
  return {};
}

bool TaskQueue::Holds(const std::shared_ptr<CTask>& task) const {
  std::lock_guard lk(queueLock_);
  return std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end();
}

// Stops no worker, so callers that need the runs ended must stop them first. The swap keeps the
// lock short: timers are killed and references dropped after it is released.
void TaskQueue::Clear() {
  std::vector<std::shared_ptr<CTask>> dropped;
  {
    std::lock_guard lk(queueLock_);
    dropped.swap(tasks_);
  }
  for (auto& t : dropped)
    for (int id : {t->planTimerId.load(), t->loopTimerId.load()})
      if (id >= 0) timers_->KillTimer(id);
}

int TaskQueue::Size() const {
  std::lock_guard lk(queueLock_);
  return static_cast<int>(tasks_.size());
}

// The copied references keep each task alive, so a caller can walk the result without the lock
// while others change the list.
std::vector<std::shared_ptr<CTask>> TaskQueue::Snapshot() const {
  std::lock_guard lk(queueLock_);
  return tasks_;
}

void TaskQueue::OnTimer(int id) {
  if (id >= 1000) return;
  bool any = false;
  for (auto& t : Snapshot()) {
    bool plan = t->planTimerId == id, loop = t->loopTimerId == id;
    if (!plan && !loop) continue;
    // Killing the timer on its first firing makes plan and loop timers one-shot.
    timers_->KillTimer(id);
    if (plan) t->planTimerId = -1;
    env_->Log("己关闭定时器[" + std::to_string(id) + "]", kLevelSys);
    env_->Log("计划任务:[" + std::to_string(t->index) + "]进入运行队列排队，其计划执行时间为:[" +
                  TimeText(t->planTime) + "],当前系统时间[" + NowLogText() + "]",
              kLevelSys);
    t->state = kTaskQueued;
    any = true;
  }
  // One request covers all tasks changed above and spares them the wait for the next tick.
  if (any) PostRunFinished();
}

std::shared_ptr<CTask> TaskQueue::TaskFromRecord(const ResumeRecord& r) const {
  auto t = CTask::Make<CSMBTask>(env_);
  t->file.name = r.name;
  t->file.fullPath = r.fullPath;
  t->file.created = r.created;
  t->file.modified = r.modified;
  t->file.targetFolder = r.targetFolder;
  t->source.folder = r.sourceFolder;
  t->file.size = r.size;
  t->file.isFolder = r.isFolder;
  t->isLoop = r.isLoop;
  t->destFolderText = r.destFolderText;
  t->loopInterval = r.loopInterval;
  t->direction = r.direction;
  t->bytesDone = r.bytesDone;
  t->percent = r.percent;
  t->destination.host = r.destHost;
  // A sealed value is opened; anything else is the password itself.
  if (r.password.rfind(kProtectedPrefix, 0) == 0)
    t->destination.password = UnprotectPassword(r.password).value_or("");
  else
    t->destination.password = r.password;
  t->destination.user = r.destUser;
  t->destination.folder = r.destFolder;
  t->resumeModified = r.destModified;
  t->resumeCreated = r.destCreated;
  if (t->direction == kDirectionDownload) {
    t->source.host = UncHost(t->file.fullPath);
  } else {
    t->source.host = kLocalHost;
    t->source.siteName = kLocalHost;
  }
  return t;
}

namespace {

template <class Record, class Parse>
std::vector<Record> ReadLines(const std::filesystem::path& file, Parse parse) {
  std::vector<Record> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (auto r = parse(line)) out.push_back(std::move(*r));
  }
  return out;
}

// The resume line and the queue line name the same transfer.
bool SameTransfer(const ResumeRecord& a, const ResumeRecord& b) {
  return a.name == b.name && a.fullPath == b.fullPath && a.destFolderText == b.destFolderText &&
         a.targetFolder == b.targetFolder && a.direction == b.direction;
}

}  // namespace

int TaskQueue::LoadResumeFile() {
  const auto resumable = ReadLines<ResumeRecord>(resumeFile_, ParseResumeRecord);
  const auto kept = ReadLines<QueueRecord>(resumeFile_.parent_path() / kQueueFile, ParseQueueRecord);
  std::vector<bool> placed(resumable.size(), false);
  int loaded = 0;
  auto add = [&](const std::shared_ptr<CTask>& t) {
    if (Add(t) > 0) {
      env_->Notify(kNoticeTaskAdded, t);
      ++loaded;
    }
  };
  // Restored transfers wait paused and continue their destination file.
  auto resume = [&](size_t i, int elapsed) {
    auto t = TaskFromRecord(resumable[i]);
    t->state = kTaskPaused;
    t->resume = 1;
    t->elapsedSeconds = elapsed;
    placed[i] = true;
    add(t);
  };
  // In the order the queue had; what "rbt.cfg" holds comes from there.
  for (const QueueRecord& q : kept) {
    if (q.state == kTaskRunning || q.state == kTaskPaused) {
      for (size_t i = 0; i < resumable.size(); ++i) {
        if (placed[i] || !SameTransfer(resumable[i], q.task)) continue;
        resume(i, q.elapsedSeconds);
        break;
      }
      continue;
    }
    // Stopped and failed tasks are back as they were, for the user to start
    // again or delete; one that was to be retried has failed.
    auto t = TaskFromRecord(q.task);
    t->state = q.state == kTaskStopped ? kTaskStopped : kTaskError;
    t->verdict = q.verdict;
    t->elapsedSeconds = q.elapsedSeconds;
    add(t);
  }
  for (size_t i = 0; i < resumable.size(); ++i)
    if (!placed[i]) resume(i, 0);
  return loaded;
}

int TaskQueue::Open() {
  int restored = LoadResumeFile();
  StartRunners();
  return restored;
}

int TaskQueue::AddFiles(const std::vector<FileItem>& files, const SiteEndpoint& source,
                        const SiteEndpoint& destination, int direction, const AddOptions& o) {
  // New tasks wake a heartbeat that rested after its minute.
  if (env_->gateway) env_->gateway->ArmHeartbeat();
  int added = 0;
  for (const FileItem& f : files) {
    if (f.isFolder) continue;
    auto t = MakeTask(env_, f, source, destination, direction, o.autoStart);
    // Everything is set before Add, because a pass on another thread may start the task as soon as
    // it is listed.
    t->urgent = o.urgent;
    t->deleteSource = o.deleteSource;
    // A plan time wins over a loop interval, and either one overrides the state that autoStart
    // chose.
    if (o.planTime.IsSet()) {
      t->planTime = o.planTime;
      t->state = kTaskPlanned;
    } else if (o.loopInterval >= 0) {
      t->isLoop = 1;
      t->loopInterval = o.loopInterval;
      t->state = kTaskQueued;
    }
    if (Add(t) < 0) continue;
    env_->Notify(kNoticeTaskAdded, t);
    t->WriteEvent(kEventAdd);
    ++added;
  }
  env_->Notice(kNoticeRefreshRows);
  return added;
}

void TaskQueue::Shutdown(std::chrono::milliseconds workerWait) {
  exiting = 1;
  // Ended before the tasks are stopped; a later pass would no longer see them as running and would
  // rewrite the resume file without them.
  StopRunners();
  JoinCommands();
  if (Size() > 0) StopAll();
  // The result is not used: exit goes on even if a worker outlasts the wait.
  env_->WaitForWorkers(workerWait);
  DeleteAll();
}

void TaskQueue::AfterAllAction(int action, NoticeSink* sink, const std::function<void()>& exitProgram,
                               const std::function<void()>& shutdown,
                               std::chrono::milliseconds countdown) {
  if (action != 1 && action != 2) return;
  // Without a sink nobody can be asked, so the action goes ahead as if confirmed.
  Answer a = Answer::Yes;
  if (sink) {
    Question q;
    q.kind = "countdown";
    q.title = "重要提示";
    q.text = std::string("软件在") + std::to_string(countdown.count() / 1000) + "秒后，会执行" +
             (action == 1 ? "退出" : "关机") + "操作。";
    q.buttons = Buttons::YesNo;
    q.timeout = countdown;
    q.onTimeout = Answer::Yes;
    a = sink->Ask(q).answer;
  }
  if (a == Answer::No || a == Answer::Cancel) return;
  if (action == 1 && exitProgram) exitProgram();
  if (action == 2 && shutdown) shutdown();
}

}  // namespace hadlex
