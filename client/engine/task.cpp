#include "task.h"

#include "resume_record.h"

#include <cstdio>
#include <thread>

#include "activity_log.h"
#include "notices.h"
#include "platform/protected_password.h"
#include "platform/smb_share.h"

namespace hadlex {

namespace {

// StateLabel uses the state number as the index, so the order here must follow the state
// constants.
constexpr const char* kStateLabels[] = {
    "空闲", "正在传输", "排队中...", "暂停", "终止", "结束",
    "发生错误", "重试", "完成", "校验中...", "计划任务", "循环任务",
};

std::string Format(const char* fmt, auto... args) {
  char buf[512];
  // snprintf returns the full length even when it cuts the text. A result of 600 characters does
  // not fit in 512 bytes, so it is printed again into 601, one more for the terminator, and
  // trimmed to 600.
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string out(n + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(n);
  return out;
}

std::string LocalText(time_t t, bool withSeconds) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return withSeconds ? Format("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                     : Format("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// Timer ids are the task's queue position unless another timer holds it
// (positions shift when tasks are removed or urgent ones inserted).
int TimerIdFor(EngineTimers* timers, int index) {
  if (index >= 0 && index < 1000 && !timers->HasTimer(index)) return index;
  // The position is taken or out of range, so the lowest free id serves instead; -1 means that all
  // 1000 are in use.
  for (int id = 0; id < 1000; ++id)
    if (!timers->HasTimer(id)) return id;
  return -1;
}

}  // namespace

const char* StateLabel(int state) {
  // A number outside the table, including a negative one, gives an empty label.
  if (state < 0 || state >= static_cast<int>(std::size(kStateLabels))) return "";
  return kStateLabels[state];
}

CalendarTime CalendarTime::FromTime(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  CalendarTime c;
  // std::tm counts years from 1900 and months from 0, and ToTime reverses both. The day of the
  // week starts with Sunday as 0.
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.dayOfWeek = tm.tm_wday;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

CalendarTime CalendarTime::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  CalendarTime c = FromTime(ts.tv_sec);
  c.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  return c;
}

time_t CalendarTime::ToTime() const {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime decide whether daylight saving time applies on that date; a fixed 0 would move
  // summer times by an hour.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::string TimeText(const CalendarTime& t) {
  // Year 0 marks a time that was not set, and it shows as an empty text.
  if (t.year == 0) return {};
  return Format("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// 1536 gives "1.50 KB". The unit is chosen before rounding, so 1048575, one byte below the next
// limit, shows as "1024.00 KB".
std::string SizeText(int64_t b) {
  if (b < 1024) return Format("%d B", static_cast<int>(b));
  if (b < 1048576) return Format("%.2f KB", b / 1024.0);
  if (b < 1073741824) return Format("%.2f MB", b / 1048576.0);
  return Format("%.2f GB", b / 1073741824.0);
}

// 60 stays "60 s", 61 becomes "1 min 1 s", and 3725 becomes "1 h 2 min 5 s".
std::string DurationText(int s) {
  if (s <= 0) return "小于1秒";
  if (s <= 60) return Format("%d s", s);
  if (s < 3600) return Format("%d min %d s", s / 60, s % 60);
  return Format("%d h %d min %d s", s / 3600, s % 3600 / 60, s % 60);
}

std::string SpeedText(int64_t delta, int64_t seconds) {
  if (delta <= 0 || seconds <= 0) return "0.00 B/S";
  // The column has always shown delta x 1000 / 2^30 per second.
  return Format("%.2f MB/S", static_cast<double>(delta) * 100 / 1073741824.0 / seconds * 10);
}

std::string FileTimeText(time_t t) { return LocalText(t, true); }
std::string FileMinuteText(time_t t) { return LocalText(t, false); }

std::string JoinFolder(const std::string& folder, const std::string& name) {
  // UNC folders are joined with a backslash, others with a slash. A folder that already ends in
  // either gets no second one, and an empty folder gives the bare name rather than a path from the
  // root.
  char sep = IsUncPath(folder) ? '\\' : '/';
  if (folder.empty() || folder.back() == sep || folder.back() == '\\' || folder.back() == '/')
    return folder + name;
  return folder + sep + name;
}

void TaskEnv::Log(const std::string& text, int level) const {
  if (log) log->Write(text, level);
}

void TaskEnv::Notify(int code, const std::shared_ptr<CTask>& task) const {
  if (sink) sink->TaskNotice(code, task);
}

void TaskEnv::Notice(int code) const {
  if (sink) sink->Notice(code);
}

void TaskEnv::SetQueueHooks(std::function<void()> postRunFinished,
                            std::function<void(const std::shared_ptr<CTask>&)> leaveQueue) {
  std::lock_guard lk(hookMu_);
  postRunFinished_ = std::move(postRunFinished);
  leaveQueue_ = std::move(leaveQueue);
}

bool TaskEnv::HasQueueHooks() const {
  std::lock_guard lk(hookMu_);
  return static_cast<bool>(postRunFinished_);
}

void TaskEnv::PostRunFinished() const {
  // The lock is held during the call, so SetQueueHooks waits for a hook in progress. Once it
  // returns, the old hooks are no longer running and what they refer to may go away.
  std::lock_guard lk(hookMu_);
  if (postRunFinished_) postRunFinished_();
}

void TaskEnv::LeaveQueue(const std::shared_ptr<CTask>& task) const {
  std::lock_guard lk(hookMu_);
  if (leaveQueue_) leaveQueue_(task);
}

bool TaskEnv::WaitForWorkers(std::chrono::milliseconds timeout) const {
  // The steady clock keeps the limit right when the system time is changed. The count is tested
  // before the deadline, so a zero timeout still succeeds when no worker is left.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (workerCount.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

CTask::CTask(std::shared_ptr<TaskEnv> e) : env(std::move(e)) {
  // The first speed sample is measured from the creation of the task.
  lastRefresh = static_cast<int64_t>(time(nullptr));
}

CTask::~CTask() = default;

int CTask::Start() {
  if (env->sink) env->sink->ShowMessage("CTask start!", "Test");
  return 0;
}

int CTask::Queue() {
  if (env->sink) env->sink->ShowMessage("CTask Wait!", "Test");
  return 0;
}

int CTask::Pause() {
  if (env->sink) env->sink->ShowMessage("CTask Pause!", "Test");
  return 3;
}

int CTask::Stop() { return 4; }

int CTask::ArmPlanTimer(EngineTimers* timers, EngineTimers::Callback onFire) {
  if (!timers || !planTime.IsSet()) return -1;
  int64_t seconds = static_cast<int64_t>(planTime.ToTime()) - static_cast<int64_t>(time(nullptr));
  // A planned time that has already passed fires without delay instead of being dropped.
  if (seconds < 0) seconds = 0;
  int id = TimerIdFor(timers, index);
  if (id < 0) return -1;
  // The timer fires once, unlike the repeating one in ArmLoopTimer.
  timers->SetTimer(id, std::chrono::milliseconds(seconds * 1000), false, std::move(onFire));
  planTimerId = id;
  env->Log("己创建定时器[" + std::to_string(id) + "]", kLevelSys);
  return kTaskPlanned;
}

int CTask::ArmLoopTimer(EngineTimers* timers, EngineTimers::Callback onFire) {
  if (!timers || !isLoop) return -1;
  // The timer repeats by itself, so it is set only once; a later call finds the id and just
  // reports the loop state.
  if (loopTimerId == -1) {
    int id = TimerIdFor(timers, index);
    if (id < 0) return -1;
    timers->SetTimer(id, std::chrono::milliseconds(loopInterval * 1000), true, std::move(onFire));
    loopTimerId = id;
  }
  return kTaskLoop;
}

int CTask::EndLoop(EngineTimers* timers) {
  // Taking the id and clearing it is one step, so a second call cannot kill a timer that has since
  // been given the same number.
  int id = planTimerId.exchange(-1);
  if (timers && id >= 0) timers->KillTimer(id);
  state = kTaskStopped;
  return kTaskStopped;
}

int CTask::Copy(const std::string&, const std::string&, const std::shared_ptr<CTask>&) { return 0; }

std::string CTask::DestFolder() const {
  // A target folder given for the file itself goes before the destination's folder.
  return file.targetFolder.empty() ? destination.folder : file.targetFolder;
}

std::string CTask::DestinationPath() const {
  // Joined as it is, so targetFolder has to bring its own trailing separator; WriteResumeRecord
  // builds the path in the same way.
  if (!file.targetFolder.empty()) return file.targetFolder + file.name;
  return JoinFolder(destFolderText, file.name);
}

std::string CTask::DestinationText() const {
  if (direction == kDirectionUpload) return "\\\\" + destination.host + "\\" + destFolderText + "\\";
  return destFolderText;
}

void CTask::WriteEvent(int event, int level) const {
  if (!env->log) return;
  env->log->WriteTaskEvent(event, FileName(), source.folder, DestFolder(),
                           planTime.IsSet() || state == kTaskPlanned, workerId, level);
}

bool CTask::RefreshSpeed(int64_t nowSeconds) {
  const int s = state;
  if (s != kTaskRunning && s != kTaskVerifying) {
    // Nothing moves: a paused, stopped or failed row shows no speed (and so
    // no time left), at once rather than at the next sample.
    speedMark = bytesDone.load();
    lastRate = 0;
    lastRefresh = nowSeconds;
    std::lock_guard lk(timeMu_);
    if (speedText == kNoSpeedText) return false;
    speedText = kNoSpeedText;
    return true;
  }
  int64_t seconds = nowSeconds - lastRefresh;
  if (seconds < 1) return false;
  int64_t done = bytesDone, mark = speedMark.exchange(done);
  std::string text;
  {
    // The first sample has nothing to compare with (a resumed file starts high).
    const int64_t delta = mark == 0 ? 0 : done - mark;
    text = SpeedText(delta, seconds);
    lastRate = delta > 0 ? delta / seconds : 0;
  }
  {
    std::lock_guard lk(timeMu_);
    speedText = text;
  }
  lastRefresh = nowSeconds;
  return true;
}

std::string CTask::SourcePath() const {
  // The text is copied out under the lock; a reference would let the caller read it while
  // SetSourcePath replaces it.
  std::lock_guard lk(timeMu_);
  return file.fullPath;
}

void CTask::SetSourcePath(const std::string& path) {
  std::lock_guard lk(timeMu_);
  file.fullPath = path;
}

std::string CTask::FileName() const {
  std::lock_guard lk(timeMu_);
  return file.name;
}

void CTask::SetFileName(const std::string& name) {
  std::lock_guard lk(timeMu_);
  file.name = name;
}

int64_t CTask::SecondsLeft() const {
  const int64_t rate = lastRate, left = file.size - bytesDone;
  if (state != kTaskRunning || rate <= 0 || left < 0) return -1;
  // Rounds up: 1001 bytes left at 500 per second give (1001 + 499) / 500 = 3 seconds. The test
  // above has ruled out a zero rate, and -1 stands for an unknown time.
  return (left + rate - 1) / rate;
}

std::string CTask::Checksum() const {
  std::lock_guard lk(timeMu_);
  return checksum_;
}

void CTask::SetChecksum(const std::string& hex) {
  std::lock_guard lk(timeMu_);
  checksum_ = hex;
}

std::string CTask::SpeedColumn() const {
  std::lock_guard lk(timeMu_);
  return speedText;
}

// The member pointer selects which time is meant. Copying the whole struct under the lock prevents
// a mix of old and new fields.
CalendarTime CTask::GetTime(const CalendarTime CTask::*which) const {
  std::lock_guard lk(timeMu_);
  return this->*which;
}

void CTask::SetTime(CalendarTime CTask::*which, const CalendarTime& t) {
  std::lock_guard lk(timeMu_);
  this->*which = t;
}

void CTask::WriteResumeRecord(std::ostream& out) {
  // The runner records a task while its worker may rename it.
  const std::string name = FileName();
  // The record describes the file where it is actually delivered.
  std::string delivered =
      file.targetFolder.empty() ? JoinFolder(destFolderText, name) : file.targetFolder + name;
  std::string modified = kNoFileModified, created = kNoFileCreated;
  FileStat st;
  std::string known;
  {
    std::lock_guard lk(timeMu_);
    if (createdPath_ == delivered) known = createdText_;
  }
  // A file's creation time does not change while it is written: a share's
  // comes from a folder listing, so it is read once per run, not every pass.
  if (StatPath(delivered, st, known.empty())) {
    modified = FileMinuteText(static_cast<time_t>(st.modified));
    created = known.empty() ? FileTimeText(static_cast<time_t>(st.created)) : known;
    std::lock_guard lk(timeMu_);
    createdPath_ = delivered;
    createdText_ = created;
  }
  ResumeRecord r = Record();
  r.destModified = modified;
  r.destCreated = created;
  out << FormatResumeRecord(r) << '\n';
}

ResumeRecord CTask::Record() const {
  const std::string name = FileName(), fullPath = SourcePath();
  // A password that cannot be sealed is not written in the clear.
  std::string password;
  if (!destination.password.empty()) password = ProtectPassword(destination.password).value_or("");
  ResumeRecord r;
  r.name = name;
  r.fullPath = fullPath;
  r.created = file.created;
  r.modified = file.modified;
  r.targetFolder = file.targetFolder;
  r.sourceFolder = source.folder;
  r.size = file.size;
  r.isFolder = file.isFolder;
  r.isLoop = isLoop;
  r.destFolderText = destFolderText;
  r.loopInterval = loopInterval;
  r.direction = direction;
  r.bytesDone = bytesDone;
  r.state = state;
  r.percent = percent;
  r.destHost = destination.host;
  r.password = password;
  r.destUser = destination.user;
  r.destFolder = destination.folder;
  r.destModified = kNoFileModified;
  r.destCreated = kNoFileCreated;
  return r;
}

// With the path cleared, the next WriteResumeRecord finds no match and reads the creation time
// anew, as is needed when the delivered file has been replaced.
void CTask::ForgetRecordedCreation() {
  std::lock_guard lk(timeMu_);
  createdPath_.clear();
  createdText_.clear();
}

bool CTask::Withdraw() {
  int s = state;
  // A queued task with a worker is a paused run queued again; a task to be
  // retried may still have the worker that failed, ending.
  const bool waiting = s == kTaskRetry || ((s == kTaskIdle || s == kTaskQueued) && !HasWorker());
  if (!waiting || !state.compare_exchange_strong(s, kTaskStopped)) return false;
  withdrawn_ = true;
  return true;
}

std::shared_ptr<CTask> MakeTask(std::shared_ptr<TaskEnv> env, const FileItem& file,
                                const SiteEndpoint& source, const SiteEndpoint& destination,
                                int direction, bool autoStart) {
  std::shared_ptr<CTask> t;
  // The source decides the class, for uploads too: a sync passes its local endpoint as the source,
  // so that endpoint's siteType counts and not the share's.
  if (source.siteType == kSiteTypeSmb)
    t = CTask::Make<CSMBTask>(std::move(env));
  else
    t = CTask::Make<CFTPTask>(std::move(env));
  t->file = file;
  t->source = source;
  t->destination = destination;
  // A starting value that the caller may replace before queueing, as the directory sync does.
  t->destFolderText = destination.folder;
  t->direction = direction;
  // Only the state is set here. The task is not in a queue until the caller adds it.
  t->state = autoStart ? kTaskQueued : kTaskIdle;
  return t;
}

}  // namespace hadlex
