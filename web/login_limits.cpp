/*
 * Counts failed logins in memory, per name and in all, as queues of times from which those outside
 * the window are dropped. Failed feeds both counts, NameLocked and Throttled read them as seconds
 * to wait, and Succeeded clears the name but not the count in all. Every public method holds the
 * mutex for its whole length.
 */
#include "login_limits.h"

namespace web {
namespace {

// Beyond this many names, expired ones go. Live ones stay (an evicted lock
// would be an unlock); the limit in all bounds how many there can be.
constexpr size_t kNamesKept = 4096;

// Relies on times being appended in order, oldest first. A failure exactly one window old no
// longer counts.
void DropBefore(std::deque<time_t>* times, time_t oldest) {
  while (!times->empty() && times->front() <= oldest) times->pop_front();
}

}  // namespace

long LoginLimits::NameLocked(const std::string& name, const std::string& password_tag, const LoginLimitRules& rules,
                             time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(name);
  if (it != names_.end() && it->second.password_tag != password_tag) {
    names_.erase(it);
    return 0;
  }
  if (it == names_.end() || it->second.locked_until <= now) return 0;
  // A lock longer than the rules now allow (they were lowered) ends sooner.
  return std::min(it->second.locked_until - now, rules.name_lock_s);
}

long LoginLimits::Throttled(const LoginLimitRules& rules, time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropBefore(&all_, now - rules.total_window_s);
  if (static_cast<long>(all_.size()) < rules.total_failures) return 0;
  // With a window of 60, an oldest failure at 100 and now 130, the wait is 30 seconds.
  return std::max<long>(1, all_.front() + rules.total_window_s - now);
}

int LoginLimits::Failed(const std::string& name, const std::string& password_tag, const LoginLimitRules& rules,
                        time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  all_.push_back(now);
  DropBefore(&all_, now - rules.total_window_s);
  if (names_.size() >= kNamesKept && !names_.count(name)) Forget(rules, now);
  Name& n = names_[name];
  if (n.password_tag != password_tag) n = Name{password_tag, {}, 0};
  DropBefore(&n.failures, now - rules.name_window_s);
  n.failures.push_back(now);
  int left = rules.name_failures - static_cast<int>(n.failures.size());
  if (left > 0) return left;
  // Emptied so that counting starts afresh once the lock has run out.
  n.failures.clear();
  n.locked_until = now + rules.name_lock_s;
  return 0;
}

void LoginLimits::Succeeded(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(name);
}

// The caller holds mutex_, which is not recursive: locking it here again would deadlock.
void LoginLimits::Forget(const LoginLimitRules& rules, time_t now) {
  for (auto it = names_.begin(); it != names_.end();) {
    DropBefore(&it->second.failures, now - rules.name_window_s);
    if (it->second.failures.empty() && it->second.locked_until <= now) it = names_.erase(it);
    else ++it;
  }
}

LoginLimits& ProcessLoginLimits() {
  static LoginLimits limits;
  return limits;
}

}  // namespace web
