/*
 * Keeps one entry per key: Begin creates it unfinished, Finish stores the answer and wakes the
 * waiters. Each empty result of Begin must be followed by Finish, or repeats of that key wait for
 * ever.
 */
#include "replay_cache.h"

namespace web {

// Called with lock_ held.
void ReplayCache::Prune(time_t now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.done && now - it->second.at > keep_ ? entries_.erase(it) : std::next(it);
  // Still full: the oldest finished answers go first.
  while (entries_.size() >= max_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.done && (oldest == entries_.end() || it->second.at < oldest->second.at)) oldest = it;
    // Everything left is still running and has a waiter's answer to come, so the map may grow past
    // max_.
    if (oldest == entries_.end()) break;
    entries_.erase(oldest);
  }
}

std::optional<ReplayCache::Answer> ReplayCache::Begin(const std::string& key, time_t now) {
  std::unique_lock<std::mutex> g(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    Prune(now);
    entries_[key].at = now;
    return std::nullopt;
  }
  finished_.wait(g, [&] {
    auto e = entries_.find(key);
    return e == entries_.end() || e->second.done;
  });
  // Looked up again: the entry may have been pruned during the wait.
  auto e = entries_.find(key);
  if (e == entries_.end()) {
    entries_[key].at = now;
    return std::nullopt;
  }
  return e->second.answer;
}

void ReplayCache::Finish(const std::string& key, Answer answer) {
  {
    std::lock_guard<std::mutex> g(lock_);
    Entry& e = entries_[key];
    e.done = true;
    e.answer = std::move(answer);
    e.at = std::time(nullptr);
  }
  finished_.notify_all();
}

}  // namespace web
