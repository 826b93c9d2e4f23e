// One line of the resume file "rbt.cfg": a task that was running or paused,
// so that it continues after a restart. 21 fields separated by ',' in this
// order; texts must not hold ','.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hadlex {

inline constexpr int kResumeFields = 21;

struct ResumeRecord {
  std::string name;          // file.name
  std::string fullPath;      // file.fullPath, the source
  std::string created;       // file.created
  std::string modified;      // file.modified
  std::string targetFolder;  // file.targetFolder
  std::string sourceFolder;  // source.folder
  int64_t size = 0;
  int isFolder = 0;
  int isLoop = 0;
  std::string destFolderText;
  int64_t loopInterval = 0;
  int direction = 0;  // 12 upload, 13 download
  int64_t bytesDone = 0;
  int state = 0;
  int percent = 0;
  std::string destHost;
  std::string password;  // as stored: sealed, or the password itself
  std::string destUser;
  std::string destFolder;
  std::string destModified;  // the delivered file's times when recorded
  std::string destCreated;
};

// The line without its end.
std::string FormatResumeRecord(const ResumeRecord& r);
// Empty for a line with another number of fields.
std::optional<ResumeRecord> ParseResumeRecord(const std::string& line);

// One line of "queue.cfg", the queue as it was at the last runner pass: each
// task that is to come back after a restart, in queue order. Running and
// paused ones come back from "rbt.cfg" (this line adds the time they ran);
// stopped and failed ones from this line alone. "1,state,verdict,elapsed,"
// and then the 21 fields of a resume line.
inline constexpr const char* kQueueFile = "queue.cfg";
struct QueueRecord {
  int state = 0;
  int verdict = 0;
  int elapsedSeconds = 0;
  ResumeRecord task;
};
std::string FormatQueueRecord(const QueueRecord& r);
std::optional<QueueRecord> ParseQueueRecord(const std::string& line);

}  // namespace hadlex
