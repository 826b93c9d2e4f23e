// A directory sync: one thread per job compares a local folder with a folder
// on a share and hands every new or changed file to the transfer queue.
// Uploads only: deleting a local file never deletes the remote copy.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_timer.h"
#include "file_item.h"
#include "site_endpoint.h"

namespace hadlex {

class CTask;
class TaskQueue;
struct TaskEnv;

inline constexpr const char* kMsgSyncBadInterval = "读取的同步时间是非法的!";
inline constexpr const char* kMsgSyncRemoteDown =
    "本次同步失败，失败原因：要同步的远程站点无法连接，请检查要同步的远程文件夹是否可以访问!";

// Day of year counted without a leap day (1 January is 1).
int DayOfYearNoLeap(int month, int day);
// The age rule of local deletion: true when a file created on `created`
// is at least `deleteDays` days old at `now` (local dates, no leap day).
bool IsDueForDeletion(time_t created, time_t now, int deleteDays);
// True when another open of the file for writing exists (a file that is
// still being written). A read lease cannot be placed on a file that is open
// for writing; where leases are not available, /proc/*/fd is searched.
bool IsFileBeingWritten(const std::string& path);
// "[" + last component of local + "]-->[" + last component of remote + "]".
std::string DefaultSyncName(const std::string& localFolder, const std::string& remoteFolder);

// What a job needs besides its own fields.
struct SyncContext {
  std::shared_ptr<TaskEnv> env;  // the log
  TaskQueue* queue = nullptr;
  // The share connection ("\\" + host, user, password) -> 1 / 0.
  std::function<int(const std::string&, const std::string&, const std::string&)> connectShare;
  std::function<time_t()> clock = [] { return time(nullptr); };
  std::function<bool(const std::string&)> beingWritten = IsFileBeingWritten;
};

class SyncJob {
 public:
  explicit SyncJob(std::shared_ptr<SyncContext> ctx = nullptr);
  ~SyncJob();  // ends the thread
  SyncJob(const SyncJob&) = delete;
  SyncJob& operator=(const SyncJob&) = delete;

  std::string name;
  std::string localFolder;
  std::string remoteFolder;  // \\host\share\dir
  int interval = 5;
  SiteEndpoint site;
  std::atomic<int> enabled{0};
  std::atomic<int> workerId{0};
  ManualEvent stopSignal;
  std::atomic<int> remoteReachable{0};
  std::vector<FileItem> localFiles, remoteFiles, pending;  // the sync thread's
  std::atomic<int> differentFolder{0};
  int deleteDays = 0;
  int autoDelete = 0;
  int xmlMode = 0;

  void SetContext(std::shared_ptr<SyncContext> ctx) { ctx_ = std::move(ctx); }
  // Starts the sync thread (a thread that is still ending is joined first).
  void Start();
  // Asks the thread to end; it ends at once when waiting. The job's tasks
  // that wait in the queue leave it (a running one finishes).
  void Stop();
  void Join();
  bool Running() const { return running_.load(); }

  // One pass: both scans, then compare and queue when the remote answered.
  // Returns the number of tasks queued.
  int Pass();
  void ScanLocal();
  void ScanRemote();
  // Fills `pending` and queues one upload task per file.
  int CompareAndQueue();
  // True while a refusal of the gateway is remembered for this version of
  // the file (path, size, modification time).
  bool RefusedUnchanged(const FileItem& file) const;

 private:
  void Thread();
  void Log(const std::string& text, int level) const;
  std::vector<FileItem> ScanFolder(const std::string& folder, bool local);

  // Learns the refusals of the job's tasks and forgets tasks that have left
  // the queue.
  void HarvestTasks();
  void WithdrawWaitingTasks();

  struct Version {
    int64_t size = 0;
    std::string modified;
  };
  std::shared_ptr<SyncContext> ctx_;
  // The job's tasks still in the queue; a pass adds to it and Stop
  // withdraws from it under the lock, so no task is queued after a Stop.
  mutable std::mutex tasksMu_;
  std::vector<std::shared_ptr<CTask>> tasks_;
  std::map<std::string, Version> refused_;  // by local path
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace hadlex
