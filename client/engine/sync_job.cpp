#include "sync_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "activity_log.h"
#include "notices.h"
#include "platform/smb_share.h"
#include "task.h"
#include "task_queue.h"

namespace hadlex {

namespace {

constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 242, 273, 303, 334};

std::atomic<int> g_nextSyncThreadId{1};

// Trailing separators go first, so "\\host\share\in\" gives "in" and not an empty text. A text
// without separators comes back whole.
std::string LastComponent(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

bool EndsWithXml(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  // tolower is undefined for negative char values, which bytes of non-ASCII names can have, hence
  // the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".xml";
}

// Searches every process's open files for one that writes the file.
bool HeldForWritingByAnyProcess(const struct stat& target) {
  std::error_code ec;
  for (auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code fec;
    for (auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      struct stat st{};
      if (::stat(fd.path().c_str(), &st) != 0) continue;
      // Device and inode identify the file, so an open through another path or a hard link is
      // found too.
      if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
      std::string info = (proc.path() / "fdinfo" / fd.path().filename()).string();
      FILE* f = std::fopen(info.c_str(), "r");
      if (!f) continue;
      char line[128];
      unsigned flags = 0;
      // fdinfo prints the flags in octal. With 0100001 the access mode bits give 1, which is
      // O_WRONLY; if no such line is found, flags stays 0 and counts as read-only.
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "flags: %o", &flags) == 1) break;
      std::fclose(f);
      if ((flags & O_ACCMODE) != O_RDONLY) return true;
    }
  }
  return false;
}

}  // namespace

// 1 March is 59 + 1 = 60, and 29 February is 31 + 29 = 60 as well. A month outside 1 to 12 adds
// nothing to the day.
int DayOfYearNoLeap(int month, int day) {
  if (month < 1 || month > 12) return day;
  return kDaysBeforeMonth[month - 1] + day;
}

// Created on 30 December (day 364) and checked on 2 January: 365 + 2 - 364 = 3, so the file is due
// for deleteDays 3 but not for 4. The time of day plays no part: a file made just before midnight
// is one day old just after it.
bool IsDueForDeletion(time_t created, time_t now, int deleteDays) {
  std::tm c{}, n{};
  localtime_r(&created, &c);
  localtime_r(&now, &n);
  // Counted in 365-day years, so a file from late December is as old on
  // 2 January as its days say, not deleted for being from another year.
  int64_t age = (static_cast<int64_t>(n.tm_year) - c.tm_year) * 365 +
                DayOfYearNoLeap(n.tm_mon + 1, n.tm_mday) - DayOfYearNoLeap(c.tm_mon + 1, c.tm_mday);
  return age >= deleteDays;
}

bool IsFileBeingWritten(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer or on a file under a
  // conflicting lease.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;  // cannot be opened: treat as busy this pass
  struct stat st{};
  bool busy;
  if (::fstat(fd, &st) != 0) {
    busy = true;
  } else if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    // The lease was only a probe and has been given back, since holding it would make a later open
    // for writing wait.
    busy = false;
  } else if (errno == EAGAIN || errno == EBUSY) {
    // The kernel refused because of a conflicting open, which answers the question without the
    // slower search through /proc.
    busy = true;
  } else {
    // No lease here (not the owner, a file system without leases).
    busy = HeldForWritingByAnyProcess(st);
  }
  ::close(fd);
  return busy;
}

// "/data/out/" and "\\host\share\in" give "[out]-->[in]".
std::string DefaultSyncName(const std::string& localFolder, const std::string& remoteFolder) {
  return "[" + LastComponent(localFolder) + "]-->[" + LastComponent(remoteFolder) + "]";
}

SyncJob::SyncJob(std::shared_ptr<SyncContext> ctx) : ctx_(std::move(ctx)) {}

// The thread works on this object's members, so it has to end before they are destroyed. A
// std::thread that is still joinable in its destructor would also terminate the program.
SyncJob::~SyncJob() {
  enabled = 0;
  stopSignal.Set();
  Join();
}

void SyncJob::Log(const std::string& text, int level) const {
  if (ctx_ && ctx_->env) ctx_->env->Log(text, level);
}

void SyncJob::Start() {
  // Both tests are needed: a loaded job can have enabled set without a thread, and a stopped one
  // can still be running its last pass.
  if (Running() && enabled) return;  // already syncing
  stopSignal.Set();  // a thread still ending stops waiting
  Join();
  Log("启动同步[" + name + "]", kLevelSys);
  // Only after the join: an earlier reset could take the signal from the ending thread, and an
  // earlier enabled = 1 could let it carry on beside the new one.
  stopSignal.Reset();
  enabled = 1;
  // Set here rather than in the thread, so Running() is true as soon as Start returns.
  running_ = true;
  workerId = g_nextSyncThreadId++;
  thread_ = std::thread([this] { Thread(); });
}

void SyncJob::Stop() {
  enabled = 0;
  Log("关闭同步[" + name + "]", kLevelSys);
  stopSignal.Set();
  WithdrawWaitingTasks();
}

void SyncJob::WithdrawWaitingTasks() {
  std::lock_guard lk(tasksMu_);
  if (!ctx_ || !ctx_->queue) return;
  TaskQueue& q = *ctx_->queue;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->Withdraw()) {
      q.RemoveTask(*it);
      // The task leaves the queue without a run: its row goes as a done one's does.
      q.Env()->Notify(kNoticeTaskDone, *it);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void SyncJob::HarvestTasks() {
  std::lock_guard lk(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const auto& t = *it;
    if (t->state == kTaskError && IsRefusal(t->verdict))
      refused_[t->SourcePath()] = {t->file.size, t->file.modified};
    if (ctx_ && ctx_->queue && ctx_->queue->Holds(t))
      ++it;
    else
      it = tasks_.erase(it);
  }
}

bool SyncJob::RefusedUnchanged(const FileItem& file) const {
  std::lock_guard lk(tasksMu_);
  auto it = refused_.find(file.fullPath);
  return it != refused_.end() && it->second.size == file.size && it->second.modified == file.modified;
}

void SyncJob::Join() {
  if (thread_.joinable()) thread_.join();
}

void SyncJob::Thread() {
  // enabled was set by Start before this thread existed; setting it again
  // here would undo a Stop that came in before the thread ran.
  if (interval < 0) {
    Log(kMsgSyncBadInterval, kLevelWar);
  } else {
    // A zero interval would spin against the share; wait at least a second.
    auto wait = std::chrono::milliseconds(std::max(interval, 1) * 1000LL);
    // The first pass runs at once and the wait begins after a pass ends: with interval 5 and
    // passes of 20 seconds, they start 25 seconds apart.
    while (enabled) {
      Pass();
      if (stopSignal.Wait(wait)) break;
    }
  }
  workerId = 0;
  running_ = false;
}

int SyncJob::Pass() {
  ScanLocal();
  ScanRemote();
  // After a failed connection remoteFiles is empty, and comparing with it would make every local
  // file look new.
  return remoteReachable ? CompareAndQueue() : 0;
}

std::vector<FileItem> SyncJob::ScanFolder(const std::string& folder, bool local) {
  std::vector<FileItem> out;
  std::vector<DirEntry> entries;
  if (!ListDirectory(folder, entries)) return out;
  time_t now = ctx_ ? ctx_->clock() : time(nullptr);
  for (const DirEntry& e : entries) {
    if (e.isFolder) continue;
    FileItem f;
    f.name = e.name;
    f.fullPath = JoinFolder(folder, e.name);
    FileStat st = e.stat;
    // Zero for both time and size is taken as a listing without details, so the file itself is
    // asked.
    if (st.modified == 0 && st.size == 0) StatPath(f.fullPath, st, false);
    f.size = st.size;
    f.modified = FileTimeText(static_cast<time_t>(st.modified));
    f.created = FileTimeText(static_cast<time_t>(st.created));
    f.accessed = FileTimeText(static_cast<time_t>(st.accessed));
    if (local) {
      // Age-based removal needs at least one day. Zero days is handled in CompareAndQueue, where
      // the task is told to delete its source.
      if (autoDelete == 1 && deleteDays >= 1 &&
          IsDueForDeletion(static_cast<time_t>(st.created), now, deleteDays)) {
        // A file that cannot be removed stays, and is skipped this pass.
        RemoveFile(f.fullPath);
        continue;
      }
      // A file still being written is left for a later pass. XML mode skips this test; there
      // CompareAndQueue holds media back until its ".xml" is pending too.
      if (!xmlMode && ctx_ && ctx_->beingWritten && ctx_->beingWritten(f.fullPath)) continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

void SyncJob::ScanLocal() { localFiles = ScanFolder(localFolder, true); }

void SyncJob::ScanRemote() {
  // Cleared before connecting, so a failed attempt leaves no entries from the last pass.
  remoteFiles.clear();
  int ok = 0;
  if (ctx_ && ctx_->connectShare) ok = ctx_->connectShare("\\\\" + site.host, site.user, site.password);
  if (!ok) {
    remoteReachable = 0;
    Log(kMsgSyncRemoteDown, kLevelErr);
    return;
  }
  remoteReachable = 1;
  remoteFiles = ScanFolder(remoteFolder, false);
}

int SyncJob::CompareAndQueue() {
  pending.clear();
  HarvestTasks();
  for (const FileItem& l : localFiles) {
    auto r = std::find_if(remoteFiles.begin(), remoteFiles.end(),
                          [&](const FileItem& f) { return f.name == l.name; });
    if (r != remoteFiles.end() && !(l.modified > r->modified)) continue;
    // The gateway's verdict on a file stands until the file changes.
    if (RefusedUnchanged(l)) continue;
    // A file already in the queue, waiting, running, failed or stopped, is
    // not queued again until it changes.
    if (ctx_ && ctx_->queue && ctx_->queue->FindTaskForFile(l)) continue;
    pending.push_back(l);
  }
  if (xmlMode) {
    // Media files travel with their ".xml" companion, media first.
    std::vector<FileItem> pairs;
    for (const FileItem& x : pending) {
      if (!EndsWithXml(x.name)) continue;
      std::string stem = x.name.substr(0, x.name.size() - 4);
      size_t before = pairs.size();
      for (const FileItem& m : pending)
        if (!EndsWithXml(m.name) && m.name.size() >= 4 && m.name.substr(0, m.name.size() - 4) == stem)
          pairs.push_back(m);
      if (pairs.size() != before) pairs.push_back(x);
    }
    pending.swap(pairs);
  }
  if (pending.empty() || !ctx_ || !ctx_->queue) return 0;

  CalendarTime n = CalendarTime::FromTime(ctx_->clock());
  char when[64];
  std::snprintf(when, sizeof when, "%4d-%02d-%02d %02d:%02d:%02d", n.year, n.month, n.day, n.hour,
                n.minute, n.second);
  Log("在" + std::string(when) + "时由[" + localFolder + "]向[" + remoteFolder + "]同步了[" +
          std::to_string(pending.size()) + "]个文件.",
      kLevelLog);

  SiteEndpoint local;
  local.siteName = kLocalHost;
  local.host = kLocalHost;
  local.folder = localFolder;
  SiteEndpoint remote = site;
  remote.folder = remoteFolder;
  int queued = 0;
  for (const FileItem& f : pending) {
    auto t = MakeTask(ctx_->queue->Env(), f, local, remote, kDirectionUpload, true);
    t->destFolderText = remoteFolder;
    t->noPaneRefresh = differentFolder;
    t->deleteSource = autoDelete == 1 && deleteDays == 0 ? 1 : 0;
    {
      std::lock_guard lk(tasksMu_);
      // Closed meanwhile: what is left of the pass is not queued.
      if (Running() && !enabled) break;
      if (ctx_->queue->Add(t) < 0) continue;
      tasks_.push_back(t);
      // Before a Stop can withdraw it, so its row never comes after its going.
      ctx_->queue->Env()->Notify(kNoticeTaskAdded, t);
    }
    t->WriteEvent(kEventAdd);
    ++queued;
  }
  return queued;
}

}  // namespace hadlex
