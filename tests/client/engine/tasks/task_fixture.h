// Shared set-up of the task, queue and sync tests: a private data folder, a
// recording notice sink and a log that reports to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "activity_log.h"
#include "notices.h"
#include "platform/data_dir.h"
#include "task.h"

namespace hadlex::testing {

inline std::filesystem::path MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "XXXXXX")).string();
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp");
  return p;
}

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RandomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Polls a condition for up to `ms` milliseconds.
template <class F>
bool WaitFor(F&& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Another process holding `path` open for writing, as an unfinished copy
// would, until Stop() or the end of the scope.
class OpenWriter {
 public:
  explicit OpenWriter(const std::filesystem::path& path, int flags = O_WRONLY) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), flags);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    if (pid_ > 0 && read(ready[0], &state_, 1) != 1) state_ = 0;
    close(ready[0]);
    close(ready[1]);
  }
  ~OpenWriter() { Stop(); }
  OpenWriter(const OpenWriter&) = delete;
  OpenWriter& operator=(const OpenWriter&) = delete;
  // 'y' the file is open, 'n' the child's open() failed, 0 no child started.
  char state() const { return state_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  char state_ = 0;
};

// Stops (or pauses) a task from inside the progress notice once `after`
// bytes are written.
class StoppingSink : public RecordingNoticeSink {
 public:
  void TaskNotice(int code, const std::shared_ptr<CTask>& task) override {
    RecordingNoticeSink::TaskNotice(code, task);
    if (code == kNoticeTaskChanged && task && task->bytesDone >= after && !fired.exchange(true)) {
      if (pause)
        task->Pause();
      else
        task->Stop();
    }
  }
  int64_t after = kChunkSize;
  bool pause = false;
  std::atomic<bool> fired{false};
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir("tsk");
    ASSERT_TRUE(SetDataFolder(dir / "data"));
    log = std::make_unique<ActivityLog>(dir / "data" / "log", &sink);
    env = std::make_shared<TaskEnv>();
    env->log = log.get();
    env->sink = &sink;
    env->beep = [this] { ++beeps; };
  }
  void TearDown() override {
    if (env) {
      EXPECT_TRUE(env->WaitForWorkers(std::chrono::seconds(20)));
    }
    // The log flushes when it goes; it must not write into a removed folder.
    if (env) env->log = nullptr;
    log.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool Logged(const std::string& fragment) const {
    auto texts = logSink->LogTexts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
  }

  std::filesystem::path dir;
  RecordingNoticeSink sink;
  RecordingNoticeSink* logSink = &sink;  // where the log's live copies go
  std::unique_ptr<ActivityLog> log;
  std::shared_ptr<TaskEnv> env;
  std::atomic<int> beeps{0};
};

}  // namespace hadlex::testing
