/*
 * Collects log entries in memory, appends them to a dated file in batches, and reads, lists,
 * empties and prunes such files. Task and file events are turned into text and passed to Write,
 * which tags, shortens and stamps an entry, queues it and then tells the notice sink. Flush moves
 * the queue to disk, one caller at a time, when the queue has reached its threshold or on Close.
 * The queue and the sink pointer share pendingLock_, the flush turn has flushMu_, and the file
 * list has filesMu_. Start is meant to run before logging begins, since it creates the folder and
 * removes old files.
 */
#include "activity_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "notices.h"

namespace hadlex {
namespace {

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a local struct; localtime would share one static buffer between the threads
  // that log.
  localtime_r(&t, &tm);
  return tm;
}

// Cuts UTF-8 text to at most `chars` characters without splitting one.
void CutChars(std::string& s, size_t chars) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. Cutting
    // "[LOG]添加" to 6 characters counts five ASCII bytes and 添, then stops at the first byte of 加,
    // leaving 8 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) {
        s.resize(i);
        return;
      }
      ++n;
    }
  }
}

std::string Format(const char* fmt, std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d) {
  // The formats here take only %s; substitute them in order.
  std::string out;
  std::string_view args[] = {a, b, c, d};
  int next = 0;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      // Inserted values are not scanned again, so a file name that contains %s comes out
      // unchanged. A fifth %s would produce nothing.
      if (next < 4) out += args[next++];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

bool IsLogName(const std::string& name) { return name.find(".log") != std::string::npos; }

}  // namespace

// Keeps the level usable as an index into the four-entry tables below: 3 stays 3, while 4 or -1
// becomes 2.
int NormalLevel(int level) { return level >= 0 && level <= 3 ? level : kLevelWar; }

const char* LevelTag(int level) {
  static const char* const tags[] = {"[LOG]", "[ERR]", "[WAR]", "[SYS]"};
  return tags[NormalLevel(level)];
}

unsigned LevelColour(int level) {
  static const unsigned colours[] = {0x007800, 0xFF0000, 0xFFC800, 0x0000FF};
  return colours[NormalLevel(level)];
}

std::string EventLabel(int event) {
  // Indexed by the TaskEvent values, so the order must follow that enum. The empty word at 7 fills
  // the gap between kEventDone and kEventExecute.
  static const char* const words[] = {"添加", "删除", "移除", "开始", "暂停", "停止", "完成", "", "执行"};
  if (event == kFileRename) return "操作";
  if (event < 0 || event > 8 || !*words[event]) return "操作";
  return std::string(words[event]) + "操作";
}

std::string NowText() {
  std::tm tm = LocalNow();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string TodayText() {
  std::tm tm = LocalNow();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%4d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

ActivityLog::ActivityLog(std::filesystem::path logFolder, NoticeSink* sink)
    : folder_(std::move(logFolder)), fileName_(TodayText()), sink_(sink) {}

ActivityLog::~ActivityLog() { Close(); }

std::filesystem::path ActivityLog::FilePath() const { return folder_ / (fileName_ + ".log"); }

void ActivityLog::SetNoticeSink(NoticeSink* sink) {
  std::lock_guard g(pendingLock_);
  sink_ = sink;
}

size_t ActivityLog::PendingCount() const {
  std::lock_guard g(pendingLock_);
  return pending_.size();
}

void ActivityLog::Start(int maxLogDays) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  Prune(maxLogDays);
  std::lock_guard g(flushMu_);
  flushDone_ = true;
  flushCv_.notify_all();
}

void ActivityLog::Write(std::string_view text, int level) {
  LogEntry e;
  e.level = NormalLevel(level);
  e.text = std::string(LevelTag(e.level)) + std::string(text);
  // The tag is already in the text, so its 5 characters count towards the limit of 255.
  CutChars(e.text, kMaxTextChars);
  e.time = NowText();

  bool full;
  {
    std::lock_guard g(pendingLock_);
    // Checked before the new entry is added: with 20 entries waiting, the 21st call writes those
    // out and then queues its own entry. The lock is released first because Flush takes the same
    // non-recursive mutex.
    full = pending_.size() >= kFlushThreshold;
  }
  if (full) Flush();
  NoticeSink* sink;
  {
    std::lock_guard g(pendingLock_);
    // The number is the position in the pending list, so it starts again at 0 after a successful
    // flush.
    e.number = static_cast<int>(pending_.size());
    pending_.push_back(e);
    sink = sink_;
  }
  // Called without the lock, so a sink that calls back into Write or PendingCount does not
  // deadlock.
  if (sink) sink->LogNotice(e);
}

void ActivityLog::WriteTaskEvent(int event, std::string_view fileName, std::string_view sourceFolder,
                                 std::string_view destFolder, bool planned, int workerId, int level) {
  std::string label = EventLabel(event);
  std::string text;
  switch (event) {
    case kEventAdd:
      text = Format("[%s] 用户添加了将文件 [%s] 从 [%s] 传输至 [%s] 的", label, fileName, sourceFolder,
                    destFolder) +
             (planned ? "计划" : "") + "任务";
      break;
    case kEventPause:
      text = Format("[%s] 用户暂停了将文件 [%s] 从 [%s] 传输至 [%s] 的任务", label, fileName,
                    sourceFolder, destFolder);
      break;
    case kEventStop:
      text = Format("[%s] 用户停止了将文件 [%s] 从 [%s] 传输至 [%s] 的任务", label, fileName,
                    sourceFolder, destFolder);
      break;
    case kEventDone:
      text = Format("[%s] 将文件 [%s] 从 [%s] 传输至 [%s] 的任务已完成", label, fileName, sourceFolder,
                    destFolder);
      break;
    case kEventExecute:
      text = Format("[%s] 执行将文件 [%s] 从 [%s] 传输至 [%s] 的任务[", label, fileName, sourceFolder,
                    destFolder) +
             std::to_string(workerId) + "]";
      break;
    default:
      return;  // events without a text of their own
  }
  Write(text, level);
}

void ActivityLog::WriteFileEvent(int event, std::string_view place, std::string_view name,
                                 std::string_view newName) {
  switch (event) {
    case kFileCreate:
      Write(Format("[%s] 用户在 [%s] 处新建 [%s]", EventLabel(kEventAdd), place, name, {}), kLevelLog);
      break;
    case kFileDelete:
      Write(Format("[%s] 用户将 [%s] 处的 [%s] 删除", EventLabel(kEventDelete), place, name, {}), kLevelLog);
      break;
    case kFileRename:
      Write(Format("[%s] 将 [%s] 处的 [%s] 重命名为 [%s]", EventLabel(kFileRename), place, name, newName),
            kLevelLog);
      break;
    default:
      break;
  }
}

// The layout that ParseLine relies on: 19 characters of time, a space, one digit of level at index
// 20, a space, and the text from index 22.
std::string ActivityLog::FormatLine(const LogEntry& e) {
  return e.time + " " + std::to_string(e.level) + " " + e.text;
}

bool ActivityLog::ParseLine(std::string_view line, LogEntry& out) {
  // Index 20 must exist to read the level. A line of 21 or 22 characters is accepted with an empty
  // text.
  if (line.size() <= 20) return false;
  out.time = std::string(line.substr(0, 19));
  char l = line[20];
  out.level = l >= '0' && l <= '9' ? l - '0' : kLevelWar;
  out.text = line.size() > 22 ? std::string(line.substr(22)) : std::string();
  return true;
}

void ActivityLog::Flush() {
  {
    std::unique_lock g(flushMu_);
    // Waits for a flush in progress to finish, then claims the turn by clearing the flag. The size
    // check and the choice between append and truncate therefore do not overlap with another
    // flush.
    flushCv_.wait(g, [this] { return flushDone_; });
    flushDone_ = false;
  }
  std::filesystem::path path = FilePath();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and is created by the truncating open. A file of 1048576 bytes or more
  // is emptied and started over instead of growing further.
  bool append = !ec && size < static_cast<uintmax_t>(kMaxFileSize);
  {
    std::lock_guard g(pendingLock_);
    // With nothing pending the file is still opened when it is missing or has reached the limit,
    // which creates or empties it.
    if (!pending_.empty() || !append) {
      std::filesystem::create_directories(folder_, ec);
      std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
      if (out) {
        for (const auto& e : pending_) out << FormatLine(e) << '\n';
        out.flush();
        // Entries are dropped only if the stream is still good after its flush; otherwise they
        // stay for the next attempt. The lock is held from writing to clearing, so an entry added
        // meanwhile cannot be cleared unwritten.
        if (out) pending_.clear();
      }
    }
  }
  std::lock_guard g(flushMu_);
  flushDone_ = true;
  flushCv_.notify_all();
}

void ActivityLog::Close() {
  // The destructor calls Close too, so a second call has to do nothing.
  if (closed_) return;
  closed_ = true;
  Flush();
  std::lock_guard g(pendingLock_);
  // Entries that the final flush could not write are given up here.
  pending_.clear();
}

int ActivityLog::ScanFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsLogName(name)) names.push_back(name);
  }
  // Names start with year, month and day, so alphabetical order is also oldest first, which Prune
  // depends on.
  std::sort(names.begin(), names.end());
  std::lock_guard g(filesMu_);
  logFiles_ = std::move(names);
  return static_cast<int>(logFiles_.size());
}

std::vector<std::string> ActivityLog::LogFiles() const {
  std::lock_guard g(filesMu_);
  return logFiles_;
}

void ActivityLog::Prune(int maxLogDays) {
  if (maxLogDays < 0 || maxLogDays > 31) return;
  int count = ScanFiles();
  std::vector<std::string> names = LogFiles();
  std::error_code ec;
  // The limit counts files, not calendar days: with 8 files and a limit of 5, the first 3 are
  // removed. With fewer files than the limit the loop does not run, and a limit of 0 removes all
  // those listed.
  for (int i = 0; i < count - maxLogDays; ++i) std::filesystem::remove(folder_ / names[i], ec);
  ScanFiles();
}

int ActivityLog::LoadFile(const std::filesystem::path& path, std::vector<LogEntry>& list) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    Write("日志文件[" + path.string() + "]不存在!", kLevelSys);
    return -1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Write("打开日志文件[" + path.string() + "]出错，请检查其完整性!", kLevelSys);
    return -1;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    if (line.size() > 1024) line.resize(1024);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    LogEntry e;
    // Skipped lines take no number, so the numbers of the loaded entries have no gaps. Entries are
    // added behind whatever the caller's list already holds.
    if (!ParseLine(line, e)) continue;
    e.number = number++;
    list.push_back(std::move(e));
  }
  return 0;
}

void ActivityLog::ClearFile(const std::string& name) {
  std::string file = name.ends_with(".log") ? name : name + ".log";
  { std::ofstream out(folder_ / file, std::ios::binary | std::ios::trunc); }
  if (file == fileName_ + ".log") {
    std::lock_guard g(pendingLock_);
    // Without this, the next flush would write the old entries back into the file just emptied.
    pending_.clear();
  }
}

}  // namespace hadlex
