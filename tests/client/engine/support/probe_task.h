// A task that moves between states as the queue asks, with no worker and no
// file traffic behind it, so queue runs and commands can be watched. Given a
// list, it records the name of each file it was started for.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "task.h"

namespace hadlex::test {

class ProbeTask : public CTask {
 public:
  explicit ProbeTask(std::shared_ptr<TaskEnv> e, std::vector<std::string>* started = nullptr,
                     std::mutex* mu = nullptr)
      : CTask(std::move(e)), started_(started), mu_(mu) {}
  int Start() override {
    if (state == kTaskRunning) return -1;
    state = kTaskRunning;
    if (started_) {
      std::lock_guard lk(*mu_);
      started_->push_back(file.name);
    }
    return 1;
  }
  int Queue() override {
    state = kTaskQueued;
    return 0;
  }
  int Pause() override {
    state = kTaskPaused;
    return 3;
  }
  int Stop() override {
    if (state == kTaskStopped) return -1;
    state = kTaskStopped;
    return 4;
  }

 private:
  std::vector<std::string>* started_;
  std::mutex* mu_;
};

}  // namespace hadlex::test
