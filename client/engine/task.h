// A transfer task: one file moved between this machine and an SMB share (or
// between two shares). CTask holds the move; CSMBTask carries it out on a
// worker thread of its own; CFTPTask exists for FTP sites and moves nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "engine_timer.h"
#include "file_item.h"
#include "gateway_client.h"
#include "resume_record.h"
#include "site_endpoint.h"

namespace hadlex {

class ActivityLog;
class NoticeSink;
class CTask;

enum TaskState : int {
  kTaskIdle = 0,
  kTaskRunning = 1,
  kTaskQueued = 2,
  kTaskPaused = 3,
  kTaskStopped = 4,
  kTaskEnded = 5,
  kTaskError = 6,
  kTaskRetry = 7,
  kTaskDone = 8,
  kTaskVerifying = 9,
  kTaskPlanned = 10,
  kTaskLoop = 11,
};

// A verdict that refuses the file for good: the gateway's policy (1..8) or
// a request that cannot be built. A failed exchange (-1) is not one.
inline bool IsRefusal(int verdict) {
  return (verdict >= 1 && verdict <= 8) || verdict == kVerdictPathTooLong;
}

// The queue's status column text of a state ("" for an unknown code).
const char* StateLabel(int state);

inline constexpr int64_t kChunkSize = 4194304;
inline constexpr const char* kNoSpeedText = "0.00 B/S";
inline constexpr int kRetryBudget = 3;
// The resume check accepts a buffer file up to this much larger than recorded.
inline constexpr int64_t kResumeSlack = 33554431;
// Texts of a file that does not exist (time zero as UTC+8 shows it).
inline constexpr const char* kNoFileModified = "1970-01-01 08:00";
inline constexpr const char* kNoFileCreated = "1970-01-01 08:00:00";

inline constexpr const char* kMsgResumeBroken =
    "缓冲文件是错误的，无法进行断点续传，请选择[重新开始]任务";

// A calendar time as the platform's local clock gives it; all zero = unset.
struct CalendarTime {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0,
           milliseconds = 0;
  bool IsSet() const { return year != 0; }
  static CalendarTime FromTime(time_t t);
  static CalendarTime Now();
  time_t ToTime() const;  // local time
};

// "%04d-%02d-%02d %02d:%02d:%02d"; empty when the year is 0.
std::string TimeText(const CalendarTime& t);
// The display texts used with tasks.
std::string SizeText(int64_t bytes);
std::string DurationText(int seconds);
// The speed column: delta bytes over `seconds` ("0.00 B/S" when either is
// not positive).
std::string SpeedText(int64_t delta, int64_t seconds);
// Local time texts of a file's times.
std::string FileTimeText(time_t t);   // "%04d-%02d-%02d %02d:%02d:%02d"
std::string FileMinuteText(time_t t); // "%04d-%02d-%02d %02d:%02d"

// Folder joined with a name; remote (UNC) folders use '\', local ones '/'.
std::string JoinFolder(const std::string& folder, const std::string& name);

// What every task shares: the log, the notice sink (queue window and
// completed window), the gateway, the settings it reads and the process-wide
// worker count. Owned through shared references, so it outlives every worker.
struct TaskEnv {
  ActivityLog* log = nullptr;
  NoticeSink* sink = nullptr;
  CGatewayClient* gateway = nullptr;  // null: every file passes
  // COVER: overwrite existing destination files without asking.
  std::function<bool()> smartOverwrite = [] { return true; };
  // The share connection ("\\" + host, user, password) -> 1 / 0.
  std::function<int(const std::string&, const std::string&, const std::string&)> connectShare;

  // "没有网关验证时不传输": a file the gateway cannot judge waits for it
  // instead of going across unverified.
  std::function<bool()> holdUnverified;
  // Error beep when a task fails for good.
  std::function<void()> beep;
  // How long the overwrite question waits for the user.
  std::chrono::milliseconds overwriteTimeout{10000};
  // Live task workers, process-wide.
  std::atomic<int64_t> workerCount{0};
  // One overwrite question at a time across all workers.
  std::mutex overwriteLock;

 private:
  mutable std::mutex hookMu_;
  std::function<void()> postRunFinished_;
  std::function<void(const std::shared_ptr<CTask>&)> leaveQueue_;

 public:

  void Log(const std::string& text, int level) const;
  void Notify(int code, const std::shared_ptr<CTask>& task) const;

  // The queue's hooks: a runner pass after every run (1044), and a finished
  // task leaving the queue (with 1029). Set and cleared by the queue; a
  // worker ending while the queue goes away sees one or the other, whole.
  void SetQueueHooks(std::function<void()> postRunFinished,
                     std::function<void(const std::shared_ptr<CTask>&)> leaveQueue);
  bool HasQueueHooks() const;
  void PostRunFinished() const;
  void LeaveQueue(const std::shared_ptr<CTask>& task) const;
  void Notice(int code) const;

  // Waits until no worker lives (true) or the time runs out.
  bool WaitForWorkers(std::chrono::milliseconds timeout) const;
};

class CTask {
 public:
  explicit CTask(std::shared_ptr<TaskEnv> env);
  virtual ~CTask();
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  // Tasks are always owned through shared references.
  template <class T, class... A>
  static std::shared_ptr<T> Make(A&&... args) {
    auto t = std::make_shared<T>(std::forward<A>(args)...);
    t->self = t;
    return t;
  }

  // Slot operations.
  virtual int Start();
  virtual int Queue();
  virtual int Pause();
  virtual int Stop();
  // Plan and loop timers fire `onFire(id)` on the engine's timers.
  virtual int ArmPlanTimer(EngineTimers* timers, EngineTimers::Callback onFire);
  virtual int ArmLoopTimer(EngineTimers* timers, EngineTimers::Callback onFire);
  virtual int EndLoop(EngineTimers* timers);
  virtual int Copy(const std::string& sourcePath, const std::string& destPath,
                   const std::shared_ptr<CTask>& me);
  virtual void WriteResumeRecord(std::ostream& out);
  // The task as a resume line holds it, without the delivered file's times.
  ResumeRecord Record() const;
  virtual std::string DestinationText() const;

  // The destination folder of the task texts and of the delivery.
  std::string DestFolder() const;
  // Where the file is delivered: targetFolder + name, else destFolderText + name.
  std::string DestinationPath() const;
  void WriteEvent(int event, int level = 0) const;
  // The speed sample taken on a progress notice: at most once a second,
  // updates speedText; returns true when it did.
  bool RefreshSpeed(int64_t nowSeconds);
  std::string SpeedColumn() const;
  // Seconds until the file is done at the last sampled speed; -1 when not
  // known (not running, no sample yet).
  int64_t SecondsLeft() const;
  bool HasWorker() const { return workerRunning.load(); }
  // True while a paused run's worker waits to be resumed: it holds no run slot.
  virtual bool WorkerHeld() const { return false; }
  CalendarTime GetTime(const CalendarTime CTask::*which) const;
  void SetTime(CalendarTime CTask::*which, const CalendarTime& t);
  std::shared_ptr<CTask> Shared() const { return self.lock(); }
  // file.fullPath and file.name as other threads may read them while the
  // worker runs (it renames in the overwrite question, repoints when done).
  std::string SourcePath() const;
  void SetSourcePath(const std::string& path);
  std::string FileName() const;
  void SetFileName(const std::string& name);
  // SHA-256 of the delivered file (64 hex digits), empty until a copy ends whole.
  std::string Checksum() const;
  void SetChecksum(const std::string& hex);

  std::weak_ptr<CTask> self;
  std::atomic<int> state{kTaskQueued};
  std::atomic<int> verdict{0};
  FileItem file;
  SiteEndpoint source, destination;
  std::string speedText = kNoSpeedText;
  std::atomic<int> percent{0};
  CalendarTime planTime, startTime, lastTime, pauseTime, resumeTime;
  int64_t loopInterval = 0;
  std::atomic<int64_t> speedMark{0};
  std::atomic<int64_t> bytesDone{0};
  std::atomic<int64_t> runStartBytes{0};  // bytesDone when this run's copy began
  std::atomic<int64_t> lastRate{0};       // bytes per second at the last sample
  std::string destFolderText;
  int direction = kDirectionUpload;
  ManualEvent runSignal;
  std::atomic<int> elapsedSeconds{0};
  std::atomic<int> pausedSeconds{0};
  std::shared_ptr<TaskEnv> env;  // the log and the notices
  std::atomic<int> workerId{0};
  std::atomic<int> planTimerId{-1}, loopTimerId{-1};
  std::atomic<bool> workerRunning{false};  // stands for the worker handle
  std::atomic<int64_t> lastRefresh{0};
  std::atomic<int> isLoop{0};
  std::atomic<int> retries{0};
  // Passed without the gateway's verdict in its last run (no contact with it).
  std::atomic<int> unverified{0};
  // Waiting for the gateway: the runner leaves it queued until contact returns.
  std::atomic<int> heldForGateway{0};
  // Stopped by the program's exit, to be resumed at the next start: the
  // user did not stop it, so no stop event is written.
  std::atomic<int> stoppedForExit{0};
  int noPaneRefresh = 0;
  std::atomic<int> resume{0};
  std::string resumeCreated = kNoFileCreated, resumeModified = kNoFileModified;
  int deleteSource = 0;
  int urgent = 0;
  std::atomic<int> index{0};

  // A new run may create its destination afresh: its creation time is read again.
  void ForgetRecordedCreation();
  // Takes a task that waits for a run (idle, queued, to be retried) out of
  // the running for good: it is stopped and never starts again. False when
  // it runs, or has ended, already.
  virtual bool Withdraw();
  bool Withdrawn() const { return withdrawn_.load(); }

 protected:
  mutable std::mutex timeMu_;  // the calendar times, speedText, file.name, file.fullPath, checksum_
  std::string createdPath_, createdText_;  // the last resume record's creation time
  std::string checksum_;
  std::atomic<bool> withdrawn_{false};
};

class CFTPTask : public CTask {
 public:
  using CTask::CTask;
  int Start() override { return 0; }
  int Pause() override { return 3; }
  int Stop() override { return 4; }
};

class CSMBTask : public CTask {
 public:
  using CTask::CTask;
  int Start() override;
  int Queue() override;
  int Pause() override;
  int Stop() override;
  int Copy(const std::string& sourcePath, const std::string& destPath,
           const std::shared_ptr<CTask>& me) override;
  bool WorkerHeld() const override;
  bool Withdraw() override;

  // The resume check of the destination against the recorded values.
  bool ResumeCheck(const std::string& destPath);
  // The smart-overwrite check before the copy; may change file.name.
  void OverwriteCheck(std::string& destPath);
  // The step every run ends with.
  void AfterRun(const std::shared_ptr<CTask>& me);

 private:
  static void Worker(std::shared_ptr<CSMBTask> me);
  void RunOnce(const std::shared_ptr<CSMBTask>& me);
  bool VerifyWithGateway();
  // Holds the worker while paused; false when the run was stopped meanwhile.
  bool HoldWhilePaused();

  // Seconds of transfer at `now`: what earlier runs took (a run resumed
  // after a restart goes on from there) plus this run's, pauses excluded.
  int RunSeconds(int64_t now) const;

  std::atomic<int64_t> startEpoch_{0}, pauseEpoch_{0};  // seconds, for the elapsed times; 0: no copy yet
  std::atomic<int> runBase_{0};
  std::mutex startMu_;  // two runner passes never start one task twice
  mutable std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool held_ = false;
};

// A new task for a file: CSMBTask when the source site is an SMB share (or
// this machine), else CFTPTask. State 2 with autoStart, else 0.
std::shared_ptr<CTask> MakeTask(std::shared_ptr<TaskEnv> env, const FileItem& file,
                                const SiteEndpoint& source, const SiteEndpoint& destination,
                                int direction, bool autoStart);

}  // namespace hadlex
