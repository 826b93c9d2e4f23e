#include "engine_timer.h"

#include <algorithm>

namespace hadlex {

void ManualEvent::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_all();
}

void ManualEvent::Reset() {
  std::lock_guard lk(mu_);
  set_ = false;
}

bool ManualEvent::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

bool ManualEvent::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return set_; });
}

void ManualEvent::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

EngineTimers::EngineTimers() : thread_([this] { Run(); }) {}

EngineTimers::~EngineTimers() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EngineTimers::SetTimer(int id, std::chrono::milliseconds elapse, bool repeating, Callback cb) {
  // As with window timers, a zero elapse still waits a little, so that a
  // repeating timer cannot spin.
  elapse = std::max(elapse, std::chrono::milliseconds(10));
  {
    std::lock_guard lk(mu_);
    timers_[id] = Entry{std::chrono::steady_clock::now() + elapse, elapse, repeating, std::move(cb)};
  }
  cv_.notify_all();
}

void EngineTimers::KillTimer(int id) {
  std::lock_guard lk(mu_);
  timers_.erase(id);
}

bool EngineTimers::HasTimer(int id) const {
  std::lock_guard lk(mu_);
  return timers_.count(id) != 0;
}

void EngineTimers::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [id, e] : timers_) next = std::min(next, e.due);
    if (next == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lk);
      continue;
    }
    if (cv_.wait_until(lk, next) != std::cv_status::timeout && std::chrono::steady_clock::now() < next)
      continue;
    auto now = std::chrono::steady_clock::now();
    for (auto it = timers_.begin(); it != timers_.end() && !stop_;) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      int id = it->first;
      Callback cb = it->second.cb;
      if (it->second.repeating)
        it->second.due = now + it->second.elapse;
      else
        timers_.erase(it);
      lk.unlock();
      cb(id);
      lk.lock();
      // The callback may have changed the map: restart the walk. Timers
      // that fired were moved past `now`, so none fires twice in one walk.
      it = timers_.begin();
    }
  }
}

}  // namespace hadlex
