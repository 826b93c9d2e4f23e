// The queue's scheduler: starts queued tasks while run slots are free, arms
// loop timers, rewrites the resume file "rbt.cfg" on every pass and raises
// the after-all notice when the queue runs empty. Passes come from a ticker
// (once a second) and from a message loop woken by finished runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_timer.h"
#include "task.h"

namespace hadlex {

class TaskQueue;

class TaskRunner {
 public:
  // afterAll returns ACTION.
  TaskRunner(TaskQueue& queue, std::shared_ptr<TaskEnv> env, int maxRunning,
             std::filesystem::path resumeFile, std::function<int()> afterAll);
  ~TaskRunner();  // ends both threads
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void Pass();
  // Asks the message loop for a pass (1044).
  void Post();
  // Starts the ticker and the message loop (the first tick rewrites the
  // resume file).
  void Start();
  void Stop();

  int MaxRunning() const { return maxRunning_; }
  int RunningCount() const { return runningCount_.load(); }
  int UrgentStarted() const { return urgentStarted_.load(); }
  bool ActionFired() const { return actionFired_.load() != 0; }
  ManualEvent& Gate() { return gate_; }

 private:
  // "queue.cfg": what of the queue comes back after a restart (under passMu_).
  void WriteQueueFile();
  int CountRunning() const;

  TaskQueue& queue_;
  std::shared_ptr<TaskEnv> env_;
  const int maxRunning_;
  const std::filesystem::path resumeFile_;
  std::function<int()> afterAll_;
  std::atomic<int> runningCount_{0};
  std::atomic<int> urgentStarted_{0};
  std::atomic<int> actionFired_{0};
  ManualEvent gate_{true};
  std::mutex passMu_;  // passes from the two threads take turns
  std::atomic<unsigned> passNumber_{0};

  ManualEvent stopTicker_;  // set at exit: ends the ticking thread
  std::mutex msgMu_;
  std::condition_variable msgCv_;
  int postedPasses_ = 0;
  bool quit_ = false;
  std::thread ticker_, messageLoop_;
};

}  // namespace hadlex
