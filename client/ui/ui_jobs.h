// Threads of one window: each job runs off the GUI thread and hands back a
// closure that runs on the GUI thread. The window owns the jobs; destroying
// them waits for every thread, so no thread outlives the engine objects it
// uses, and a result posted to a window that is gone is dropped by Qt.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hadlex::ui {

class UiJobs {
 public:
  // work runs on a thread; the closure it returns (may be empty) runs on
  // receiver's thread. work never asks the user anything: a question waits
  // for the GUI thread, which may be waiting for work to end.
  using Work = std::function<std::function<void()>()>;

  UiJobs() = default;
  UiJobs(const UiJobs&) = delete;
  UiJobs& operator=(const UiJobs&) = delete;
  ~UiJobs() {
    std::lock_guard g(mu_);
    for (auto& j : jobs_) j.thread.join();
  }

  void Run(QObject* receiver, Work work) {
    Reap();
    ++pending_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard g(mu_);
    jobs_.push_back({std::thread([this, receiver, done, work = std::move(work)] {
                       std::function<void()> deliver = work();
                       QMetaObject::invokeMethod(
                           receiver,
                           [this, deliver = std::move(deliver)] {
                             if (deliver) deliver();
                             --pending_;
                           },
                           Qt::QueuedConnection);
                       done->store(true);
                     }),
                     done});
  }

  // True while a job runs or its result has not been shown yet.
  bool Busy() const { return pending_.load() > 0; }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    std::lock_guard g(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<int> pending_{0};
  std::mutex mu_;
  std::vector<Job> jobs_;
};

}  // namespace hadlex::ui
