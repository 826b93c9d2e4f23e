// The queue of unfinished transfer tasks: its order, plan and loop timers,
// the resume file "rbt.cfg" read at start-up, and the window's commands
// (task_queue_commands.cpp). Its runner (task_runner.h) starts the tasks.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_timer.h"
#include "task.h"
#include "task_runner.h"

namespace hadlex {

inline constexpr const char* kResumeFile = "rbt.cfg";
// Notice to the queue window: rebuild every row.
inline constexpr int kNoticeRefreshRows = 1027;
inline constexpr int kMaxSelection = 5000;

inline constexpr const char* kMsgSelectToStart = "请在任务队列窗口选择一个或多个任务后再执行开始任务操作。";
inline constexpr const char* kMsgSelectToPause = "请在任务队列窗口选择一个或多个任务后再执行暂停任务操作。";
inline constexpr const char* kMsgSelectToToggle = "请在任务队列窗口选择一个或多个任务后再执行该操作。";
inline constexpr const char* kMsgSelectToEndLoop = "请在任务队列窗口选择一个或多个任务后再执行结束循环任务操作。";
inline constexpr const char* kMsgSelectToDelete = "请在任务队列窗口选择一个或多个任务后再执行删除任务操作。";
inline constexpr const char* kMsgSelectOne = "请在任务队列窗口选择一个任务后再执行该操作。";
inline constexpr const char* kMsgQueueEmpty = "当前任务队列中无任务!";
inline constexpr const char* kMsgConfirmStop = "确认要停止该任务吗？";
inline constexpr const char* kMsgConfirmStopAll = "确认要停止所有任务吗？";
inline constexpr const char* kMsgConfirmEndLoop = "确认要结束该循环任务吗？";
inline constexpr const char* kMsgStopBeforeDelete = "请先停止任务后再执行删除操作!";
inline constexpr const char* kMsgPlanTooFar = "请将计划时间控制在3天之内。";
inline constexpr const char* kMsgPlanExpired = "当前任务的计划时间己失效，请重新选择计划时间。";
inline constexpr const char* kMsgExitRunning = "任务队列有任务正在运行，点击'是'继续退出？";
inline constexpr const char* kMsgExitConfirm = "确认要退出吗？";

// nullptr when a plan time is acceptable now, else the message (title "提示").
const char* CheckPlanTime(time_t plan, time_t now);
// Loop interval in seconds: "秒" x1, "分" x60, "时" x3600, anything else 0.
int64_t LoopIntervalSeconds(int64_t value, const std::string& unit);
// maxRunning from the setting: outside 1..5 becomes 1.
int RunLimit(int maxTasksSetting);

// How tasks added from the panes are made.
struct AddOptions {
  bool autoStart = true;      // AUTORUNTASK
  CalendarTime planTime;      // set: a planned task
  int64_t loopInterval = -1;  // >= 0: a loop task
  int urgent = 0;
  int deleteSource = 0;
};

class TaskQueue {
 public:
  // resumeFile: "rbt.cfg" in the data folder. afterAll returns ACTION.
  TaskQueue(std::shared_ptr<TaskEnv> env, int maxTasksSetting, std::filesystem::path resumeFile,
            std::function<int()> afterAll = [] { return 0; });
  ~TaskQueue();  // stops the runners and the timers
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  int Add(const std::shared_ptr<CTask>& task, bool armTimers = true);
  int Remove(int position);
  // Removes a task wherever it is (a finished task leaving the queue).
  int RemoveTask(const std::shared_ptr<CTask>& task);
  std::shared_ptr<CTask> At(int position) const;
  std::shared_ptr<CTask> FindQueuedByPath(const std::string& path) const;
  // A task that already stands for this file: any unfinished task of its
  // path, or a stopped or failed one made from the same version of it (same
  // size and modification time). Directory sync queues a file only without one.
  std::shared_ptr<CTask> FindTaskForFile(const FileItem& file) const;
  bool Holds(const std::shared_ptr<CTask>& task) const;
  void Clear();
  int Size() const;
  std::vector<std::shared_ptr<CTask>> Snapshot() const;

  void RunnerPass() { runner_->Pass(); }
  void OnTimer(int id);
  int LoadResumeFile();
  // Asks the message-loop runner for a pass (1044).
  void PostRunFinished() { runner_->Post(); }
  // Starts both runner threads (the first pass rewrites the resume file).
  void StartRunners() { runner_->Start(); }
  // Queue window start: the resume file is loaded before the first pass
  // rewrites it, then the runners start. Returns the tasks restored.
  int Open();
  // Ends both runner threads (exit, or a test).
  void StopRunners() { runner_->Stop(); }

  // Makes one task per file (folders skipped), adds them (1026 each, add
  // event) and asks for a refresh (1027). Returns how many were added.
  int AddFiles(const std::vector<FileItem>& files, const SiteEndpoint& source,
               const SiteEndpoint& destination, int direction, const AddOptions& options);

  // User commands of the queue window; rows are list positions.
  void StartSelected(const std::vector<int>& rows);
  void PauseSelected(const std::vector<int>& rows);
  void StopSelected(const std::vector<int>& rows);
  void ToggleSelected(const std::vector<int>& rows);
  void StartAll();
  // Runs on a thread of its own; JoinCommands waits for it.
  void PauseAll();
  void StopAll();
  void EndLoopSelected(const std::vector<int>& rows);
  // False when a task must be stopped first (the box has been shown).
  bool DeleteSelected(const std::vector<int>& rows);
  bool DeleteAll();
  // The program and arguments that show the task's file in the file browser;
  // empty without a selection (the box has been shown).
  std::vector<std::string> ContainingFolderCommand(const std::vector<int>& rows);
  void JoinCommands();

  // Program exit: silences confirmations, ends the runners, stops running
  // tasks so that they resume at the next start, waits for their workers and
  // clears the queue. The resume file of the last pass stays.
  void Shutdown(std::chrono::milliseconds workerWait = std::chrono::seconds(10));
  // After-all action (notice 1043 on the main window): the countdown box; on
  // "是" or at its end, exitProgram (ACTION 1) or shutdown (ACTION 2).
  static void AfterAllAction(int action, NoticeSink* sink, const std::function<void()>& exitProgram,
                             const std::function<void()>& shutdown,
                             std::chrono::milliseconds countdown = std::chrono::seconds(30));

  int MaxRunning() const { return runner_->MaxRunning(); }
  int RunningCount() const { return runner_->RunningCount(); }
  int UrgentStarted() const { return runner_->UrgentStarted(); }
  bool ActionFired() const { return runner_->ActionFired(); }
  ManualEvent& RunGate() { return runner_->Gate(); }
  EngineTimers& Timers() { return *timers_; }
  std::atomic<int> exiting{0};
  std::atomic<int> shownRunning{0};
  const std::filesystem::path& ResumeFile() const { return resumeFile_; }
  const std::shared_ptr<TaskEnv>& Env() const { return env_; }

 private:
  bool Confirm(const char* text);
  std::shared_ptr<CTask> TaskFromRecord(const ResumeRecord& record) const;
  void Message(const char* text, const char* title = "提示");
  std::vector<std::shared_ptr<CTask>> Selected(const std::vector<int>& rows) const;
  void Renumber();  // under queueLock_
  EngineTimers::Callback TimerCallback();

  std::shared_ptr<TaskEnv> env_;
  std::filesystem::path resumeFile_;
  mutable std::mutex queueLock_;
  std::vector<std::shared_ptr<CTask>> tasks_;
  std::unique_ptr<EngineTimers> timers_;
  std::unique_ptr<TaskRunner> runner_;
  std::mutex cmdMu_;
  std::vector<std::thread> commands_;
};

}  // namespace hadlex
