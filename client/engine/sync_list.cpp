/*
 * Keeps the directory syncs in memory and in their text file: Load turns lines into jobs, and an
 * accepted Add, Modify or Delete writes the whole list back. A broken rule is answered with a
 * message and leaves the list as it was. Jobs run on their own threads, so one has to be switched
 * off and its thread ended before it can be changed or deleted. The list itself takes no lock, so
 * its callers must not use it from two threads at once.
 */
#include "sync_list.h"

#include <fstream>
#include <sstream>

#include "activity_log.h"
#include "platform/protected_password.h"
#include "site_list.h"
#include "task.h"

namespace hadlex {

namespace {

constexpr size_t kSyncFields = 11;

// Runs of whitespace count as one separator, so an empty field cannot be read back; Save writes
// "NULL" in its place.
std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Text without a leading number gives 0, and "12abc" gives 12.
int ToInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

}  // namespace

SyncList::SyncList(std::filesystem::path file, std::shared_ptr<SyncContext> ctx)
    : file_(std::move(file)), ctx_(std::move(ctx)) {}

SyncList::~SyncList() { StopAll(); }

void SyncList::Log(const std::string& text, int level) const {
  if (ctx_ && ctx_->env) ctx_->env->Log(text, level);
}

void SyncList::Load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  // Comes after the open, so a missing file leaves the current jobs running. They are stopped
  // together before clear() destroys them.
  StopAll();
  jobs_.clear();
  std::string line;
  while (std::getline(in, line) && jobs_.size() < static_cast<size_t>(kMaxSyncJobs)) {
    // Lines are read whole: the sealed password and long folders can take a
    // saved line past 255 characters, and a cut line would lose its job.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    auto f = SplitSpaces(line);
    // A line with any other number of words is skipped, and only accepted lines count towards the
    // limit of jobs.
    if (f.size() != kSyncFields) continue;
    auto job = std::make_unique<SyncJob>(ctx_);
    job->name = f[0];
    job->localFolder = f[1];
    job->remoteFolder = f[2];
    // Only the stored value is restored here; the thread starts later, in StartEnabled.
    job->enabled = ToInt(f[3]);
    job->interval = ToInt(f[4]);
    job->site.host = CredentialText(f[5]);
    job->site.user = CredentialText(f[6]);
    // Read as "Sites.ini" reads it: a value in neither known form is kept.
    job->site.password = PlainPassword(f[7]);
    job->autoDelete = ToInt(f[8]);
    job->deleteDays = ToInt(f[9]);
    job->xmlMode = ToInt(f[10]);
    // The site's folder has no field of its own in the line, so it is taken from the remote
    // folder.
    job->site.folder = job->remoteFolder;
    jobs_.push_back(std::move(job));
  }
}

bool SyncList::Save(int force) {
  // Delete passes force 1, so removing the last job does empty the file.
  if (jobs_.empty() && force == 0) {
    Log("目录同步列表为空，忽略修改！", kLevelLog);
    return true;
  }
  std::ofstream out(file_, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // An empty field would shift the rest of its line: empty texts are "NULL".
  auto text = [](const std::string& v) { return v.empty() ? std::string("NULL") : v; };
  for (auto& j : jobs_) {
    // A password that cannot be sealed is written as "NULL" rather than in the clear, which also
    // keeps the line at 11 fields.
    std::string password = j->site.password.empty() ? "NULL" : ProtectPassword(j->site.password).value_or("NULL");
    out << j->name << ' ' << j->localFolder << ' ' << j->remoteFolder << ' ' << j->enabled << ' '
        << j->interval << ' ' << text(j->site.host) << ' ' << text(j->site.user)
        << ' ' << password << ' ' << j->autoDelete << ' ' << j->deleteDays << ' ' << j->xmlMode
        << '\n';
  }
  // Closing flushes the buffer, so a write error that shows up only then is caught by the test
  // below.
  out.close();
  if (!out) return false;
  Log(jobs_.empty() ? "清空目录同步配置文件！" : "目录同步配置文件修改成功！", kLevelLog);
  return true;
}

// Takes ownership at once: a refused job is destroyed on return, and the caller cannot try again
// with the same object.
const char* SyncList::Add(std::unique_ptr<SyncJob> job) {
  if (jobs_.size() >= static_cast<size_t>(kMaxSyncJobs)) return kMsgSyncListFull;
  if (job->deleteDays < 0 || job->deleteDays > 31) return kMsgSyncDeleteDays;
  for (auto& j : jobs_)
    if (j->localFolder == job->localFolder && j->remoteFolder == job->remoteFolder)
      return kMsgSyncDuplicate;
  if (job->name.empty()) job->name = DefaultSyncName(job->localFolder, job->remoteFolder);
  if (job->site.folder.empty()) job->site.folder = job->remoteFolder;
  // The job may have been built without a context; from here on it shares the list's log, queue
  // and clock.
  job->SetContext(ctx_);
  jobs_.push_back(std::move(job));
  Save(1);
  return nullptr;
}

const char* SyncList::Modify(int index, const SyncJob& v) {
  SyncJob* j = At(index);
  if (!j) return nullptr;
  // enabled alone is not enough: after Stop the thread may still be in a pass that reads the
  // fields changed below.
  if (j->enabled || j->Running()) return kMsgSyncCloseToModify;
  if (v.deleteDays < 0 || v.deleteDays > 31) return kMsgSyncDeleteDays;
  // The job's own entry is left out, or saving it with unchanged folders would be refused as a
  // duplicate.
  for (int i = 0; i < Size(); ++i)
    if (i != index && jobs_[i]->localFolder == v.localFolder && jobs_[i]->remoteFolder == v.remoteFolder)
      return kMsgSyncDuplicate;
  // SyncJob cannot be copied, so the settings are taken over one by one. A new setting has to be
  // added here as well as in Load and Save.
  j->name = v.name.empty() ? DefaultSyncName(v.localFolder, v.remoteFolder) : v.name;
  j->localFolder = v.localFolder;
  j->remoteFolder = v.remoteFolder;
  j->interval = v.interval;
  j->site = v.site;
  j->site.folder = v.remoteFolder;
  j->deleteDays = v.deleteDays;
  j->autoDelete = v.autoDelete;
  j->xmlMode = v.xmlMode;
  Save(1);
  return nullptr;
}

const char* SyncList::Delete(int index) {
  SyncJob* j = At(index);
  if (!j) return nullptr;
  // Erasing a job runs its destructor, which joins the thread and would hold the caller until the
  // pass ended.
  if (j->enabled || j->Running()) return kMsgSyncCloseToDelete;
  Log("用户执行删除同步[" + j->name + "]操作", kLevelSys);
  jobs_.erase(jobs_.begin() + index);
  Save(1);
  return nullptr;
}

void SyncList::Start(int index) {
  if (SyncJob* j = At(index)) j->Start();
}

void SyncList::Stop(int index) {
  if (SyncJob* j = At(index)) j->Stop();
}

void SyncList::StartEnabled() {
  for (auto& j : jobs_)
    if (j->enabled == 1) j->Start();
}

// All running jobs are signalled before the first join, so they finish side by side: passes with 3
// and 5 seconds left take about 5 seconds, not 8. Jobs that ended by themselves are joined as
// well. The cleared enabled values are not written to the file here.
void SyncList::StopAll() {
  for (auto& j : jobs_) {
    if (!j->Running()) continue;
    j->enabled = 0;
    j->stopSignal.Set();
  }
  for (auto& j : jobs_) j->Join();
}

bool SyncList::AnyEnabled() const { return CountEnabled() > 0; }

// Counts the switch, not the threads: a stopped job that is finishing its last pass is no longer
// included.
int SyncList::CountEnabled() const {
  int n = 0;
  for (auto& j : jobs_) n += j->enabled ? 1 : 0;
  return n;
}

std::string SyncList::StatusText() const {
  int n = CountEnabled();
  return n > 0 ? std::to_string(n) + "个同步开启" : "同步关闭";
}

// The list keeps ownership. The pointer is valid until the job is deleted or Load replaces the
// list.
SyncJob* SyncList::At(int index) const {
  if (index < 0 || index >= Size()) return nullptr;
  return jobs_[index].get();
}

}  // namespace hadlex
