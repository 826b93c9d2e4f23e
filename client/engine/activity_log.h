// The client's daily activity log: entries from every thread, buffered and
// appended to "log/YYYY-MM-DD.log" in the data folder in batches.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hadlex {

class NoticeSink;

enum LogLevel : int { kLevelLog = 0, kLevelErr = 1, kLevelWar = 2, kLevelSys = 3 };

struct LogEntry {
  std::string text;  // tag and message, at most 255 characters (UTF-8 text)
  std::string time;  // "%4d-%02d-%02d %02d:%02d:%02d"
  int level = 0;
  int number = 0;
};

// "[LOG]", "[ERR]", "[WAR]", "[SYS]"; any other level counts as [WAR].
const char* LevelTag(int level);
int NormalLevel(int level);
// Colour of a level in the log window, 0xRRGGBB.
unsigned LevelColour(int level);

// The task texts written by WriteTaskEvent.
enum TaskEvent : int {
  kEventAdd = 0, kEventDelete = 1, kEventRemove = 2, kEventStart = 3, kEventPause = 4,
  kEventStop = 5, kEventDone = 6, kEventExecute = 8,
};
// File pane events of WriteFileEvent.
enum FileEvent : int { kFileCreate = 0, kFileDelete = 1, kFileRename = 7 };

// The label of an event, e.g. "暂停操作" for kEventPause; rename is "操作".
std::string EventLabel(int event);

// Local time text "%4d-%02d-%02d %02d:%02d:%02d" of now.
std::string NowText();
// Local date text "%4d-%02d-%02d" of today.
std::string TodayText();

class ActivityLog {
 public:
  static constexpr size_t kFlushThreshold = 20;
  static constexpr long long kMaxFileSize = 1048576;
  static constexpr size_t kMaxTextChars = 255;

  // logFolder is the data folder's "log" folder; the file name is today's date.
  explicit ActivityLog(std::filesystem::path logFolder, NoticeSink* sink = nullptr);
  ~ActivityLog();  // final flush
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // At program start: creates the folder, prunes old files when
  // 0 <= maxLogDays <= 31, arms the flush.
  void Start(int maxLogDays);
  // The one call through which everything logs.
  void Write(std::string_view text, int level);
  // Task texts: file name, source folder, destination folder; `planned` adds
  // "计划" to an add event; workerId is shown by the execute event.
  void WriteTaskEvent(int event, std::string_view fileName, std::string_view sourceFolder,
                      std::string_view destFolder, bool planned, int workerId, int level);
  // File pane texts: place (folder), name, new name (rename only).
  void WriteFileEvent(int event, std::string_view place, std::string_view name,
                      std::string_view newName = {});
  // Appends every pending entry to today's file. Nothing is dropped when the
  // file cannot be opened.
  void Flush();
  // At exit: a final flush, then the pending list is emptied.
  void Close();

  int ScanFiles();
  std::vector<std::string> LogFiles() const;
  // Reads a log file into entries; 0, or -1 when missing or unreadable.
  int LoadFile(const std::filesystem::path& path, std::vector<LogEntry>& list);
  // Empties a log file; today's file also drops the pending entries.
  void ClearFile(const std::string& name);

  void SetNoticeSink(NoticeSink* sink);
  const std::string& FileName() const { return fileName_; }
  std::filesystem::path FilePath() const;
  const std::filesystem::path& Folder() const { return folder_; }
  size_t PendingCount() const;

  // Parses one line of a log file; false when it is too short.
  static bool ParseLine(std::string_view line, LogEntry& out);
  // Formats one entry as its file line, without the line end.
  static std::string FormatLine(const LogEntry& e);

 private:
  void Prune(int maxLogDays);

  std::filesystem::path folder_;
  std::string fileName_;
  NoticeSink* sink_ = nullptr;
  mutable std::mutex pendingLock_;
  std::vector<LogEntry> pending_;
  std::mutex flushMu_;  // with flushCv_ stands for the flush-done event
  std::condition_variable flushCv_;
  bool flushDone_ = true;
  mutable std::mutex filesMu_;
  std::vector<std::string> logFiles_;
  bool closed_ = false;
};

}  // namespace hadlex
