// Shared set-up of the task, queue and sync tests: a private data folder, a
// recording notice sink and a log that reports to it.
#pragma once

#include <gtest/gtest.h>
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
