// The engine's own timers and events: plan and loop timers fire here instead
// of on a window, so the engine runs without a UI.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace hadlex {

// A manual-reset event: stays signalled until reset.
class ManualEvent {
 public:
  explicit ManualEvent(bool signalled = false) : set_(signalled) {}
  void Set();
  void Reset();
  bool IsSet() const;
  // True when signalled within the time.
  bool Wait(std::chrono::milliseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_;
};

// Timers by id, as window timers are: setting an id that exists replaces it.
// Callbacks run on the timer thread, never under the timer lock.
class EngineTimers {
 public:
  using Callback = std::function<void(int id)>;
  EngineTimers();
  ~EngineTimers();
  EngineTimers(const EngineTimers&) = delete;
  EngineTimers& operator=(const EngineTimers&) = delete;

  // A timer that fires every `elapse` (repeating) or once.
  void SetTimer(int id, std::chrono::milliseconds elapse, bool repeating, Callback cb);
  void KillTimer(int id);
  bool HasTimer(int id) const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds elapse;
    bool repeating;
    Callback cb;
  };
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Entry> timers_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hadlex
