// The directory syncs, at most 10, stored in "Sync.ini" (one line per job,
// 11 fields separated by spaces, the password sealed).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync_job.h"

namespace hadlex {

inline constexpr const char* kSyncFile = "Sync.ini";
inline constexpr int kMaxSyncJobs = 10;

inline constexpr const char* kMsgSyncListFull = "最大支持10个同步！请删除一些不使用的同步后再添加新同步。";
inline constexpr const char* kMsgSyncDeleteDays = "删除天数的范围为0~31";
inline constexpr const char* kMsgSyncDuplicate = "列表中已经存在相同的源路径与目的路径的同步，请检查！";
inline constexpr const char* kMsgSyncCloseToModify = "请先关闭该同步后再执行修改操作!";
inline constexpr const char* kMsgSyncCloseToDelete = "请先关闭该同步后再执行删除操作!";

// The intervals offered, in seconds, and their labels.
inline constexpr int kSyncIntervals[] = {5, 10, 30, 60, 120, 300};
inline constexpr const char* kSyncIntervalLabels[] = {"5秒", "10秒", "30秒", "1分钟", "2分钟", "5分钟"};

class SyncList {
 public:
  // file: "Sync.ini" in the data folder.
  SyncList(std::filesystem::path file, std::shared_ptr<SyncContext> ctx);
  ~SyncList();

  // When the file exists: clears the list and reads each line into a job.
  void Load();
  // force 0 with an empty list keeps the file. False when it cannot be written.
  bool Save(int force);

  // Dialog rules; nullptr on success, else the message to show.
  const char* Add(std::unique_ptr<SyncJob> job);
  const char* Modify(int index, const SyncJob& values);
  const char* Delete(int index);

  void Start(int index);
  void Stop(int index);
  void StartEnabled();  // program start: every job whose enabled is 1
  void StopAll();       // program exit

  bool AnyEnabled() const;
  int CountEnabled() const;
  // "%d个同步开启" or "同步关闭".
  std::string StatusText() const;

  int Size() const { return static_cast<int>(jobs_.size()); }
  SyncJob* At(int index) const;

 private:
  void Log(const std::string& text, int level) const;

  std::filesystem::path file_;
  std::shared_ptr<SyncContext> ctx_;
  std::vector<std::unique_ptr<SyncJob>> jobs_;
};

}  // namespace hadlex
