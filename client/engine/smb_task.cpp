// CSMBTask: the worker, the overwrite question, the chunked copy with resume
// and the step every run ends with.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "checksum.h"
#include "error_text.h"
#include "notices.h"
#include "platform/smb_share.h"
#include "task.h"

namespace hadlex {

namespace {

std::atomic<int> g_nextWorkerId{1000};

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Writes chunks to a local destination on a thread of its own, so that the
// next chunk is already being read from the share while this one is written:
// the share's read pipeline no longer waits for the local disk. One chunk at
// a time; Wait returns whether the last one was written whole.
class ChunkWriter {
 public:
  // onWritten counts each chunk once it is written whole.
  ChunkWriter(ShareFile& out, std::function<void(int64_t)> onWritten)
      : out_(out), onWritten_(std::move(onWritten)), thread_([this] { Run(); }) {}
  ~ChunkWriter() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  void Submit(const char* data, int64_t n) {
    {
      std::lock_guard lk(mu_);
      data_ = data;
      size_ = n;
      busy_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the chunk under way (if any); false when it was written short.
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
    return ok_;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || busy_; });
      if (busy_) {
        const char* data = data_;
        int64_t n = size_;
        lk.unlock();
        const bool whole = out_.Write(data, static_cast<size_t>(n)) == n;
        if (whole) onWritten_(n);
        lk.lock();
        ok_ = ok_ && whole;
        busy_ = false;
        cv_.notify_all();
      } else if (quit_) {
        return;
      }
    }
  }

  ShareFile& out_;
  std::function<void(int64_t)> onWritten_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  int64_t size_ = 0;
  bool busy_ = false, quit_ = false, ok_ = true;
  std::thread thread_;  // last: starts once the fields above exist
};

// The worker's own outcome never overrides a stop the user gave meanwhile.
void SettleUnlessStopped(std::atomic<int>& state, int to) {
  int now = state;
  while (now != kTaskStopped && !state.compare_exchange_weak(now, to)) {
  }
}

}  // namespace

int CSMBTask::Queue() {
  state = kTaskQueued;
  return 0;
}

int CSMBTask::Start() {
  std::lock_guard startLock(startMu_);
  int s = state;
  if (s == kTaskRunning || withdrawn_) return -1;
  if (HasWorker()) {
    bool paused;
    {
      std::lock_guard lk(holdMu_);
      paused = held_;
    }
    // A worker that is not held is finishing its run; try again later.
    if (!paused || s == kTaskLoop || s == kTaskRetry) return -1;
    state = kTaskRunning;
    SetTime(&CTask::resumeTime, CalendarTime::Now());
    pausedSeconds += static_cast<int>(NowSeconds() - pauseEpoch_);
    // The first speed sample after the pause measures the run, not the pause.
    speedMark = bytesDone.load();
    lastRefresh = NowSeconds();
    {
      std::lock_guard lk(holdMu_);
      held_ = false;
    }
    holdCv_.notify_all();
    env->Log("线程[" + std::to_string(workerId) + "]恢复!", kLevelSys);
    WriteEvent(kEventExecute);
    return -1;
  }
  if (s == kTaskLoop && workerId != 0) return -1;
  if (s == kTaskDone || s == kTaskStopped || s == kTaskError || s == kTaskLoop || s == kTaskRetry) {
    elapsedSeconds = 0;
    pausedSeconds = 0;
    percent = 0;
    bytesDone = 0;
    speedMark = 0;
  }
  auto me = std::static_pointer_cast<CSMBTask>(Shared());
  if (!me) return -1;
  {
    // A pause that came after the last worker's final chunk holds nothing.
    std::lock_guard lk(holdMu_);
    held_ = false;
  }
  ForgetRecordedCreation();
  startEpoch_ = 0;
  runSignal.Set();
  state = kTaskRunning;
  workerId = g_nextWorkerId++;
  workerRunning = true;
  env->workerCount++;
  try {
    std::thread(Worker, me).detach();
  } catch (const std::system_error& e) {
    // No thread to be had now: the task waits for a later pass.
    workerRunning = false;
    env->workerCount--;
    workerId = 0;
    state = kTaskQueued;
    env->Log(std::string("拷贝文件发生异常![") + e.what() + "]", kLevelWar);
    return -1;
  }
  WriteEvent(kEventExecute);
  env->Notify(kNoticeTaskChanged, me);
  return 1;
}

int CSMBTask::Pause() {
  int s = state;
  if (s != kTaskRunning && s != kTaskQueued) return -1;
  if (HasWorker()) {
    {
      std::lock_guard lk(holdMu_);
      held_ = true;
    }
    env->Log("线程[" + std::to_string(workerId) + "]挂起!", kLevelSys);
    SetTime(&CTask::pauseTime, CalendarTime::Now());
    pauseEpoch_ = NowSeconds();
    // The time stands still from the pause on.
    if (s == kTaskRunning && startEpoch_ != 0) elapsedSeconds = RunSeconds(pauseEpoch_);
  }
  state = kTaskPaused;
  env->Notify(kNoticeTaskChanged, Shared());
  WriteEvent(kEventPause);
  return kTaskPaused;
}

int CSMBTask::Stop() {
  const int was = state;
  if (was == kTaskStopped) return -1;
  // The row keeps the time the transfer ran until now (a paused one: until
  // its pause), not the time the last chunk takes to finish.
  if (was == kTaskRunning && HasWorker() && startEpoch_ != 0 && !WorkerHeld())
    elapsedSeconds = RunSeconds(NowSeconds());
  state = kTaskStopped;
  runSignal.Reset();
  {
    std::lock_guard lk(holdMu_);
    held_ = false;
  }
  holdCv_.notify_all();
  env->Notify(kNoticeTaskChanged, Shared());
  if (!stoppedForExit) WriteEvent(kEventStop);
  return kTaskStopped;
}

bool CSMBTask::Withdraw() {
  // Under the start lock: a runner pass that read the task as queued cannot
  // start it after this.
  std::lock_guard startLock(startMu_);
  return CTask::Withdraw();
}

int CSMBTask::RunSeconds(int64_t now) const {
  return runBase_ + static_cast<int>(now - startEpoch_) - pausedSeconds;
}

bool CSMBTask::WorkerHeld() const {
  std::lock_guard lk(holdMu_);
  return held_ && HasWorker();
}

bool CSMBTask::HoldWhilePaused() {
  std::unique_lock lk(holdMu_);
  holdCv_.wait(lk, [&] { return !held_; });
  return runSignal.IsSet();
}

void CSMBTask::Worker(std::shared_ptr<CSMBTask> me) {
  me->RunOnce(me);
  // The slot is free before the runner is asked for its next pass.
  me->workerRunning = false;
  auto env = me->env;
  env->workerCount--;
  env->PostRunFinished();
}

bool CSMBTask::VerifyWithGateway() {
  if (!env->gateway) return true;
  VerifyRequest r;
  r.id = workerId;
  r.direction = direction;
  r.fileName = file.name;
  r.sourcePath = file.fullPath;
  r.destFolder = file.targetFolder.empty() ? destFolderText : file.targetFolder;
  r.sourceHost = source.host;
  r.destHost = destination.host;
  r.sourceUser = source.user;
  r.sourcePassword = source.password;
  r.destUser = destination.user;
  r.destPassword = destination.password;
  r.fileSize = file.size;
  const int before = state;
  int st = before, vd = verdict;
  VerifyOutcome how;
  int ok = env->gateway->VerifyFile(r, st, vd, &how);
  heldForGateway = 0;
  unverified = 0;
  if (how == VerifyOutcome::kNoGateway) {
    if (env->holdUnverified && env->holdUnverified()) {
      heldForGateway = 1;
      SettleUnlessStopped(state, kTaskQueued);
      env->Log("[" + file.name + "] 与ZEL没有通信连接,文件未经网关验证,任务等待连接恢复后再传输", kLevelWar);
      return false;
    }
    unverified = 1;
    env->Log("[" + file.name + "] " + kMsgUnverified + ":与ZEL没有通信连接,文件未经验证直接传输", kLevelWar);
  }
  // The exchange can take seconds: a stop given meanwhile stays.
  if (st != before) SettleUnlessStopped(state, st);
  verdict = vd;
  // A verdict of the gateway's policy (or a request that can never be sent)
  // is the same on every try: the task ends at once. Only a failed exchange
  // is tried again.
  if (IsRefusal(vd)) retries = kRetryBudget - 1;
  return ok == 1;
}

void CSMBTask::RunOnce(const std::shared_ptr<CSMBTask>& me) {
  std::string destPath = DestinationPath();
  if (!VerifyWithGateway()) {
    // A refusal is final for this run; the retry budget is applied after it.
    env->Notify(kNoticeTaskChanged, me);
    AfterRun(me);
    return;
  }
  // Stopped or paused while the gateway was asked: nothing is created.
  if (!HoldWhilePaused()) {
    AfterRun(me);
    return;
  }
  int r;
  try {
    OverwriteCheck(destPath);
    SetTime(&CTask::startTime, CalendarTime::Now());
    runBase_ = elapsedSeconds.load();
    pausedSeconds = 0;
    startEpoch_ = NowSeconds();
    r = Copy(file.fullPath, destPath, me);
  } catch (const std::exception& e) {
    // Out of memory for the chunk buffer and the like: this run fails.
    env->Log(std::string("拷贝文件发生异常![") + e.what() + "]", kLevelWar);
    state = kTaskError;
    r = -1;
  }
  // A stop that came during the last read or write wins over its result.
  if (r == 0 && state == kTaskStopped) r = 1;
  if (r == 1 && state == kTaskStopped && resume == 0) {
    RemoveFile(destPath);
  } else if (r == 0) {
    int err = LastShareError();
    state = kTaskError;
    env->Log("拷贝[" + file.name + "]发生错误,Error " + std::to_string(err) + ":[" + ErrorLogText(err) + "]",
             kLevelErr);
    std::string host = UncHost(destPath);
    if (!host.empty() && env->connectShare)
      env->connectShare("\\\\" + host, destination.user, destination.password);
    env->Notify(kNoticeTaskChanged, me);
  }
  AfterRun(me);
}

void CSMBTask::OverwriteCheck(std::string& destPath) {
  while (PathExists(destPath) && !(env->smartOverwrite && env->smartOverwrite()) && env->sink) {
    Reply reply;
    {
      std::lock_guard lk(env->overwriteLock);
      Question q;
      q.kind = "overwrite";
      q.title = "是否进行智能覆盖";
      q.text = "请在下方的文本框中输入新的文件名";
      q.input = file.name;
      q.buttons = Buttons::OkCancel;
      q.timeout = env->overwriteTimeout;
      q.onTimeout = Answer::Ok;
      reply = env->sink->Ask(q);
    }
    if (reply.answer != Answer::Rename) {
      file.destExisted = 1;
      break;
    }
    // A new name stays a name in the destination folder; anything else
    // (empty, a path, "." or "..") is asked again.
    const std::string& n = reply.input;
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) continue;
    SetFileName(n);
    destPath = DestinationPath();
  }
  if (PathExists(destPath)) file.destExisted = 1;
}

bool CSMBTask::ResumeCheck(const std::string& destPath) {
  FileStat st;
  if (!StatPath(destPath, st)) {
    env->Log("远程的缓冲文件[" + destPath + "]不存在！", kLevelErr);
    return true;
  }
  std::string created = FileTimeText(static_cast<time_t>(st.created));
  std::string modified = FileMinuteText(static_cast<time_t>(st.modified));
  if (resumeModified == kNoFileModified && resumeCreated == kNoFileCreated) return true;
  int64_t grown = st.size - bytesDone;
  if (grown < 0 || grown > kResumeSlack) {
    env->Log("远程的缓冲文件[" + destPath + "]大小匹配不正确！", kLevelErr);
    return false;
  }
  if (created != resumeCreated) {
    env->Log("远程的缓冲文件[" + destPath + "]创建日期匹配不正确！", kLevelErr);
    return false;
  }
  if (resumeModified > modified) {
    env->Log("远程的缓冲文件[" + destPath + "]最后修改日期匹配不正确！", kLevelErr);
    return false;
  }
  return true;
}

int CSMBTask::Copy(const std::string& sourcePath, const std::string& destPath,
                   const std::shared_ptr<CTask>& me) {
  ShareFile src, dst;
  if (!src.Open(sourcePath, "rb")) return 0;
  bool resuming = false;
  bool opened;
  if (resume == 1 && PathExists(destPath)) {
    if (!ResumeCheck(destPath)) {
      if (env->sink) env->sink->ShowMessage(kMsgResumeBroken, kTitleWarning);
      RemoveFile(destPath);
      resume = 0;
      state = kTaskError;
      return -1;
    }
    opened = dst.Open(destPath, "ab+");
    resuming = true;
  } else {
    opened = dst.Open(destPath, "wb+");
    bytesDone = 0;  // a new destination starts empty, whatever was recorded
  }
  if (!opened) return 0;
  // The checksum covers the whole file: a resumed copy first hashes the part
  // an earlier run delivered, from the source (the destination may be a share).
  Sha256 hash;
  SetChecksum({});
  if (resuming) {
    bytesDone = std::max<int64_t>(dst.Seek(0, SEEK_END), 0);
    std::vector<char> head(static_cast<size_t>(std::min<int64_t>(bytesDone, kChunkSize)));
    for (int64_t left = bytesDone; left > 0;) {
      const int64_t n = src.Read(head.data(), static_cast<size_t>(std::min<int64_t>(left, kChunkSize)));
      if (n <= 0) break;
      hash.Update(head.data(), static_cast<size_t>(n));
      left -= n;
    }
    if (src.Seek(bytesDone, SEEK_SET) < 0) env->Log("_fseeki64 fpSrc is error!\n", kLevelLog);
  }
  runStartBytes = bytesDone.load();
  lastRate = 0;

  // A local destination is written behind the reads (two chunk buffers); a
  // share destination is written in turn, on the thread that opened it.
  const bool behind = !IsUncPath(destPath);
  std::vector<char> buffers[2] = {std::vector<char>(kChunkSize), std::vector<char>(behind ? kChunkSize : 0)};
  std::optional<ChunkWriter> writer;
  if (behind) writer.emplace(dst, [this](int64_t n) { bytesDone += n; });
  int current = 0;
  bool pending = false;  // a chunk is with the writer
  // Waits for the chunk under way; false when it was not written whole.
  auto settlePending = [&] {
    if (!pending) return true;
    pending = false;
    return writer->Wait();
  };
  const int64_t size = file.size;
  for (;;) {
    if (size != 0) percent = static_cast<int>(bytesDone * 100 / size);
    env->Notify(kNoticeTaskChanged, me);
    char* buffer = buffers[current].data();
    int64_t n = src.Read(buffer, kChunkSize);
    if (!settlePending()) {
      SettleUnlessStopped(state, kTaskError);
      break;
    }
    if (n <= 0) {
      // A read error is not the end of the file.
      SettleUnlessStopped(state, n == 0 ? kTaskDone : kTaskError);
      SetTime(&CTask::lastTime, CalendarTime::Now());
      break;
    }
    hash.Update(buffer, static_cast<size_t>(n));
    if (behind) {
      writer->Submit(buffer, n);
      pending = true;
      current ^= 1;
    } else if (dst.Write(buffer, static_cast<size_t>(n)) != n) {
      SettleUnlessStopped(state, kTaskError);
      break;
    } else {
      bytesDone += n;
    }
    SetTime(&CTask::lastTime, CalendarTime::Now());
    if (state == kTaskRunning) elapsedSeconds = RunSeconds(NowSeconds());
    if (!runSignal.Wait(std::chrono::milliseconds(1))) break;
    if (!HoldWhilePaused()) break;
  }
  // A stop or pause leaves the loop with a chunk possibly still being written.
  if (!settlePending()) SettleUnlessStopped(state, kTaskError);
  writer.reset();
  src.Close();
  bool closed = dst.Close();

  int s = state;
  if (s > 13) {
    SettleUnlessStopped(state, kTaskError);
    return 0;
  }
  // A stopped row keeps the time it really ran; the next start clears it.
  if (s == kTaskStopped) return 1;
  if (s == kTaskDone) {
    if (closed && bytesDone == size) {
      SetChecksum(hash.Hex());
      env->Log("[" + file.name + "] SHA-256:" + Checksum(), kLevelLog);
      return 1;
    }
    env->Log("[" + file.name + "]拷贝完成，但文件大小校验不正确！", kLevelErr);
    SettleUnlessStopped(state, kTaskError);
    return state == kTaskStopped ? 1 : 0;
  }
  return 0;
}

void CSMBTask::AfterRun(const std::shared_ptr<CTask>& me) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int s = state;
  if (s == kTaskDone || s == kTaskStopped) {
    if (s == kTaskDone && !isLoop) {
      if (deleteSource == 1) RemoveFile(file.fullPath);
      SetSourcePath(JoinFolder(file.targetFolder.empty() ? destFolderText : file.targetFolder,
                               file.name));
    }
    bool refreshPane = direction != kDirectionUpload || noPaneRefresh != 1;
    if (refreshPane)
      env->Notify(s == kTaskDone ? kNoticeRefreshAfterDone : kNoticeRefreshAfterStop, me);
    // Counted once the file is across, not when a run that may fail began.
    if (s == kTaskDone && unverified) env->Notice(kNoticeUnverified);
    if (s == kTaskDone && isLoop) {
      state = kTaskLoop;
      env->Notify(kNoticeTaskChanged, me);
    } else if (s == kTaskDone) {
      WriteEvent(kEventDone);
      env->LeaveQueue(me);
      env->Notify(kNoticeTaskDone, me);
      env->Notify(kNoticeCompletedAdd, me);
    }
  } else if (s == kTaskError || s == kTaskRetry) {
    // Each failed run spends one unit of the budget; the last one ends the
    // task in error, so a task the gateway keeps refusing or cannot judge
    // is not re-run for ever.
    if (++retries < kRetryBudget) {
      state = kTaskRetry;
      return;
    }
    state = kTaskError;
    if (env->beep) env->beep();
    env->Notify(kNoticeTaskFailed, me);
  }
  retries = 0;
  workerId = 0;
  loopTimerId = -1;
}

}  // namespace hadlex
