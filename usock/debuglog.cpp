/*
 * Formats debug lines and writes them to two files used in turn. The tagged writers check their
 * switch in the shared g_DebugInfo, WriteTagged adds time and tag and cuts the line,
 * SaveDebugLoginfo checks if_savelocal, and SaveDebugLogToLocal picks the file and writes.
 * Settings and file state have separate locks that are never held together.
 */
#include "debuglog.h"

#include "system_uk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex debug_info_lock;
// Starts as all zeros, so the tagged writers save nothing until InitDebugParm or SetDebugInfo has
// run.
SystemDebugParam g_DebugInfo{};

// Guards the current file, its descriptor and the switch between the two files.
std::mutex log_file_lock;
std::string log_dir = "/var/log";
int log_index = 0;
int log_fd = -1;

std::string LogPath(int index) { return log_dir + "/zel_debug_log_" + std::to_string(index); }

// A missing file counts as size 0, so it is seen as having room.
long FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

// The caller must hold log_file_lock.
void CloseLogFd() {
  if (log_fd >= 0) ::close(log_fd);
  log_fd = -1;
}

// "<time> [zel TAG]:<text>\n", cut so that the whole line fits in max bytes.
int WriteTagged(const char* tag, const char* text, int max) {
  if (!text) return -1;
  std::string line = LocalTimeText() + " [zel " + tag + "]:";
  // Keeps one byte for the line feed. With max 255 and tag "user", the 31-byte prefix leaves 223
  // bytes for the text.
  size_t room = static_cast<size_t>(max) - 1;
  if (line.size() < room) line.append(text, strnlen(text, room - line.size()));
  line.resize(std::min(line.size(), room));
  line += '\n';
  return SaveDebugLoginfo(line.c_str());
}

}  // namespace

SystemDebugParam GetDebugInfo() {
  std::lock_guard<std::mutex> lock(debug_info_lock);
  return g_DebugInfo;
}

void SetDebugInfo(const SystemDebugParam& info) {
  std::lock_guard<std::mutex> lock(debug_info_lock);
  g_DebugInfo = info;
}

void SetDebugLogDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(log_file_lock);
  // Forces the next write to open its file in the new folder.
  CloseLogFd();
  log_dir = dir.empty() ? "." : dir;
  log_index = 0;
}

std::string GetCurrentDebugLogPath() {
  std::lock_guard<std::mutex> lock(log_file_lock);
  return LogPath(log_index);
}

void InitDebugParm() {
  SystemDebugParam p{};
  p.if_savelocal = 1;
  p.if_saveuserspace = 1;
  p.if_savekernelspace = 1;
  p.ifsetup_watchdog = 1;
  SetDebugInfo(p);
}

// With if_debug 0 all four switches go off. With if_debug 1 but no source or no destination left,
// if_debug itself is cleared and the other switches keep their values.
void ApplyDebugParamRule(SystemDebugParam* p) {
  if (!p) return;
  if (p->if_debug == 0) {
    p->if_saveuserspace = p->if_savekernelspace = p->if_savelocal = p->if_sendnetwork = 0;
  } else if ((p->if_saveuserspace == 0 && p->if_savekernelspace == 0) ||
             (p->if_savelocal == 0 && p->if_sendnetwork == 0)) {
    p->if_debug = 0;
  }
}

int WriteUserDebugLog(const char* text) {
  if (GetDebugInfo().if_saveuserspace == 0) return 0;
  return WriteTagged("user", text, kDebugLineMax);
}

int WriteServerDebugLog(const char* text) {
  if (GetDebugInfo().if_saveuserspace == 0) return 0;
  return WriteTagged("server", text, kDebugLineMax);
}

int WriteKernelDebugLog(const char* text) {
  if (GetDebugInfo().if_savekernelspace == 0) return 0;
  return WriteTagged("Kernel", text, kDebugLineMax);
}

int WriteDebugLoginfo_db(const char* text) { return WriteTagged("DB", text, kDebugDbLineMax); }

int WriteDebugLoginfo(const char* text, int who) {
  return who == 1 ? WriteUserDebugLog(text) : WriteServerDebugLog(text);
}

int SaveDebugLoginfo(const char* line) {
  if (!line) return -1;
  if (GetDebugInfo().if_savelocal == 0) return 0;
  return SaveDebugLogToLocal(line);
}

int SaveDebugLogToLocal(const char* line) {
  if (!line) return -1;
  std::lock_guard<std::mutex> lock(log_file_lock);
  // A file of exactly kDebugLogLimit bytes already counts as full.
  if (FileSize(LogPath(log_index)) > kDebugLogLimit - 1) {
    CloseLogFd();
    log_index = 1 - log_index;
    std::string next = LogPath(log_index);
    // The other file is continued while it has room, for instance after a restart, and emptied
    // when it is full too.
    int mode = FileSize(next) < kDebugLogLimit ? O_APPEND : O_TRUNC | O_APPEND;
    log_fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | mode, 0644);
  }
  // Covers the first write, a changed folder and a failed open during the switch.
  if (log_fd < 0) {
    log_fd = ::open(LogPath(log_index).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return -1;
  }
  size_t n = std::strlen(line);
  return ::write(log_fd, line, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

std::string DebugText(const char* fmt, ...) {
  // Longer messages are cut to 2047 characters.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string LocalTimeText(long t) {
  time_t now = static_cast<time_t>(t ? t : GetClockSeconds());
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
