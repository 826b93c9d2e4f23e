// Failed logins counted per user name (whatever the address) and in all,
// beside the per-address record of t_login_error_record: a name sprayed from
// many addresses is locked, and a flood of failures makes every login wait.
// Kept in memory by the process that checks the passwords.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace web {

struct LoginLimitRules {
  int name_failures = 5;          // within name_window_s lock the name
  long name_window_s = 15 * 60;
  long name_lock_s = 10 * 60;
  int total_failures = 30;        // within total_window_s make every login wait
  long total_window_s = 60;
};

// password_tag stands for the name's stored password: failures and a lock
// counted under another one (the password was set since) are forgotten.
class LoginLimits {
 public:
  // Seconds the name stays locked; 0 when it is not.
  long NameLocked(const std::string& name, const std::string& password_tag, const LoginLimitRules& rules, time_t now);
  // Seconds until logins are tried again after too many failures in all; 0 when they may be.
  long Throttled(const LoginLimitRules& rules, time_t now);
  // Counts a failure; the failures left before the name locks (0: locked now).
  int Failed(const std::string& name, const std::string& password_tag, const LoginLimitRules& rules, time_t now);
  void Succeeded(const std::string& name);

 private:
  struct Name {
    std::string password_tag;
    std::deque<time_t> failures;
    time_t locked_until = 0;
  };
  void Forget(const LoginLimitRules& rules, time_t now);
  std::mutex mutex_;
  std::map<std::string, Name> names_;
  std::deque<time_t> all_;
};

// The one table of the process.
LoginLimits& ProcessLoginLimits();

}  // namespace web
