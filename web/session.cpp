/*
 * Holds the live sessions in one map keyed by session id. Create makes room and adds an entry,
 * Touch looks one up and renews it, and the remaining methods change or drop entries. Each method
 * holds lock_ for its whole use of the map.
 */
#include "session.h"

#include "password.h"

namespace web {

Session SessionStore::Create(const std::string& user_id, const std::string& user_name, const std::string& ip,
                             bool must_change, time_t now, int role) {
  Session s{RandomHex(32), RandomHex(32), user_id, user_name, ip, must_change, now, role};
  std::lock_guard<std::mutex> g(lock_);
  // Idle sessions go before the size check, so they push out no live one. With idle_ 600 and now
  // 1000, a last_seen of 400 stays and 399 goes.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = now - it->second.last_seen > idle_ ? sessions_.erase(it) : std::next(it);
  // Full: the least recently used session goes.
  while (sessions_.size() >= max_ && !sessions_.empty()) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[s.id] = s;
  return s;
}

std::optional<Session> SessionStore::Touch(const std::string& id, const std::string& ip, time_t now) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // A request from another address ends the session itself, for its rightful holder too.
  if (now - it->second.last_seen > idle_ || it->second.ip != ip) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_seen = now;
  // A copy, so the caller can read it after the lock is released.
  return it->second;
}

void SessionStore::Remove(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  sessions_.erase(id);
}

void SessionStore::SetMustChange(const std::string& id, bool value) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.must_change = value;
}

void SessionStore::RemoveUser(const std::string& user_id, const std::string& keep) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = (it->second.user_id == user_id && it->first != keep) ? sessions_.erase(it) : std::next(it);
}

void SessionStore::RemoveAll() {
  std::lock_guard<std::mutex> g(lock_);
  sessions_.clear();
}

}  // namespace web
