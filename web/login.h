// Login against t_user_info with the lockout of t_login_error_record and the
// login settings of t_sys_param; password changes and the user list.
#pragma once

#include <string>
#include <vector>

namespace web {

// t_user_info.role
enum Role { kRoleAdmin = 0, kRoleAuditor = 1 };

struct LoginResult {
  enum Kind { kOk, kBadCredentials, kLocked, kDbError } kind = kDbError;
  std::string user_id, user_name;   // UTF-8, on success
  bool must_change = false;         // the plain factory password, or one set by somebody else
  int role = kRoleAdmin;
  int wait_minutes = 0;             // kLocked: minutes left
  int retries_left = 0;             // kBadCredentials: failures left before the lock
  // kLocked: what is locked. kAllBusy: too many failed logins in all, every
  // login waits wait_seconds.
  enum Lock { kByAddress, kByName, kAllBusy } lock = kByAddress;
  int wait_seconds = 0;
};

struct LoginSettings {
  int max_retries = 5;
  int wait_minutes = 10;
};
LoginSettings GetLoginSettings();

// name compared in lower case; ip the peer's address. Failures lock the
// address (t_login_error_record) and the name (max_retries within 15 minutes,
// for wait_minutes, from any address); over 30 failures a minute in all make
// every login wait.
LoginResult Login(const std::string& name, const std::string& password, const std::string& ip);

// Stores a new hash for the user; old must match unless check_old is false
// (somebody else sets it: the user must change it at the next login).
// Empty: done; else a reason key.
std::string ChangePassword(const std::string& user_id, const std::string& old_pw, const std::string& new_pw,
                           bool check_old);

struct UserRow {
  std::string user_id, user_name;
  bool factory_password;
  int role;
  bool must_change;
};
bool ListUsers(std::vector<UserRow>* out);
// Empty: done; else a reason key. The new user's id in *id; the user changes
// the password at the first login.
std::string AddUser(const std::string& name, const std::string& password, int role, std::string* id);
// "admin" / "auditor" (or 0 / 1) as a role; -1 for anything else.
int ParseRole(const std::string& text);
const char* RoleName(int role);
std::string DeleteUser(const std::string& user_id, const std::string& acting_user_id);

}  // namespace web
