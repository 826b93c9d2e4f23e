// Console sessions, held in memory: a restart of zel_web logs everybody out.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "login.h"

namespace web {

struct Session {
  std::string id;          // the cookie value (random, 32 bytes)
  std::string csrf;        // sent back in X-CSRF-Token with every change
  std::string user_id, user_name, ip;
  bool must_change = false;
  time_t last_seen = 0;
  int role = kRoleAuditor;
};

class SessionStore {
 public:
  SessionStore(int idle_seconds, size_t max_sessions) : idle_(idle_seconds), max_(max_sessions) {}
  Session Create(const std::string& user_id, const std::string& user_name, const std::string& ip, bool must_change,
                 time_t now, int role);
  // The live session of id from ip, its idle time refreshed; none when
  // unknown, idle too long or used from another address.
  std::optional<Session> Touch(const std::string& id, const std::string& ip, time_t now);
  void Remove(const std::string& id);
  void SetMustChange(const std::string& id, bool value);
  // Ends every session of a user except keep (after a password change or removal).
  void RemoveUser(const std::string& user_id, const std::string& keep);
  void RemoveAll();

 private:
  std::mutex lock_;
  std::map<std::string, Session> sessions_;
  int idle_;
  size_t max_;
};

}  // namespace web
