/*
 * Checks console logins and manages the user table. A login first passes the failure record of its
 * address, kept in the database, then the limits held by ProcessLoginLimits for its name and for
 * logins overall, and only then is its password verified. A wrong password is counted in both
 * places; a success clears the address record and is reported to the limits. Passwords are written
 * as hashes from HashPassword, and pwd_must_change marks one its user has to replace. Functions
 * that change users return an empty string for success, otherwise a reason key.
 */
#include "login.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "db_stmt.h"
#include "debuglog.h"
#include "gbk_text.h"
#include "login_limits.h"
#include "password.h"

namespace web {
namespace {

// Gives 0 when fewer than six numbers are read. struct tm counts years from 1900 and months from
// 0, so 2024-03-05 becomes 124, 2, 5; tm_isdst = -1 leaves mktime to work out summer time.
time_t ParseLocalTime(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A hash to verify against when the user does not exist, so that a missing
// name takes as long as a wrong password.
const std::string& DummyHash() {
  static const std::string h = HashPassword(RandomHex(16));
  return h;
}

// Failures of this address: count and time of the last one.
bool ReadFailures(const std::string& ip, long* count, time_t* last) {
  DbRows rows;
  *count = 0;
  *last = 0;
  // False means only that the query failed; an address with no row is a success with count 0.
  if (StmtQuery("SELECT retry_times, last_login_time FROM t_login_error_record WHERE login_ip = ?", {ip}, &rows) != 0)
    return false;
  if (!rows.rows.empty()) {
    *count = rows.Num(0, "retry_times", 0);
    if (const std::string* t = rows.Get(0, "last_login_time")) *last = ParseLocalTime(*t);
  }
  return true;
}

// What the name's failures remember of the stored password: a digest, not the text.
std::string PasswordTag(const std::string& stored) {
  unsigned char d[16];
  crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

LoginSettings GetLoginSettings() {
  LoginSettings s;
  DbRows rows;
  if (StmtQuery("SELECT login_max_retrytimes, login_wait_miniute FROM t_sys_param LIMIT 1", {}, &rows) == 0 &&
      !rows.rows.empty()) {
    long r = rows.Num(0, "login_max_retrytimes", 5), w = rows.Num(0, "login_wait_miniute", 10);
    // A stored value of zero or less is ignored and the LoginSettings default stays, so a bad row
    // cannot set a limit of no tries.
    if (r > 0) s.max_retries = static_cast<int>(r);
    if (w > 0) s.wait_minutes = static_cast<int>(w);
  }
  return s;
}

LoginResult Login(const std::string& name, const std::string& password, const std::string& ip) {
  LoginResult res;
  if (!DbUsable()) return res;
  LoginSettings s = GetLoginSettings();
  long failures = 0;
  time_t last = 0;
  if (!ReadFailures(ip, &failures, &last)) return res;
  time_t now = std::time(nullptr);
  if (failures >= s.max_retries) {
    long waited = now - last;
    if (waited >= 0 && waited < s.wait_minutes * 60L) {
      res.kind = LoginResult::kLocked;
      // Rounded up to whole minutes: with a wait of 10 minutes and 125 seconds gone, (600 - 125 +
      // 59) / 60 gives 8.
      res.wait_minutes = static_cast<int>((s.wait_minutes * 60L - waited + 59) / 60);
      return res;
    }
    // The wait is over: the address starts afresh.
    StmtExec("DELETE FROM t_login_error_record WHERE login_ip = ?", {ip});
    failures = 0;
  }
  LoginLimits& limits = ProcessLoginLimits();
  LoginLimitRules rules;
  rules.name_failures = s.max_retries;
  rules.name_lock_s = s.wait_minutes * 60L;
  // Limits and lookup both use the lower-case name, so Admin and admin share one failure count and
  // find the same user.
  const std::string key = Lower(name);
  DbRows rows;
  auto gbk_name = Utf8ToGbk(key);
  bool found = false;
  if (gbk_name && name.size() <= 30) {
    if (StmtQuery("SELECT user_id, user_name, pwd, role, pwd_must_change FROM t_user_info WHERE LOWER(user_name) = ?",
                  {*gbk_name}, &rows) != 0)
      return res;
    found = !rows.rows.empty();
  }
  const std::string* stored = found ? rows.Get(0, "pwd") : nullptr;
  // A password set since the failures (a reset at the gateway) ends the name's lock.
  const std::string tag = PasswordTag(stored ? *stored : "");
  // This stands before the password check, so a locked name is refused even with the right
  // password.
  if (long wait = limits.NameLocked(key, tag, rules, now)) {
    res.kind = LoginResult::kLocked;
    res.lock = LoginResult::kByName;
    res.wait_minutes = static_cast<int>((wait + 59) / 60);
    return res;
  }
  if (long wait = limits.Throttled(rules, now)) {
    res.kind = LoginResult::kLocked;
    res.lock = LoginResult::kAllBusy;
    res.wait_seconds = static_cast<int>(wait);
    res.wait_minutes = static_cast<int>((wait + 59) / 60);
    return res;
  }
  // VerifyPassword has to come first in the condition: with stored tested first, an unknown name
  // would skip the hashing and be answered sooner. The test after it refuses a match against the
  // dummy hash.
  bool ok = VerifyPassword(stored ? *stored : DummyHash(), password) && stored;
  if (!ok) {
    StmtExec(
        "INSERT INTO t_login_error_record (login_ip, retry_times, last_login_time) VALUES (?, 1, ?)"
        " ON DUPLICATE KEY UPDATE retry_times = retry_times + 1, last_login_time = VALUES(last_login_time)",
        {ip, LocalTimeText()});
    ++failures;
    // Failed gives the tries left for the name, 0 when this failure locks it. If both limits are
    // reached, the address is named as the reason.
    int name_left = limits.Failed(key, tag, rules, now);
    if (failures >= s.max_retries || name_left == 0) {
      res.kind = LoginResult::kLocked;
      res.lock = failures >= s.max_retries ? LoginResult::kByAddress : LoginResult::kByName;
      res.wait_minutes = s.wait_minutes;
    } else {
      res.kind = LoginResult::kBadCredentials;
      // The nearer limit counts: with 5 tries allowed, 2 failures from the address and 1 try left
      // for the name, min(3, 1) reports 1.
      res.retries_left = std::min(static_cast<int>(s.max_retries - failures), name_left);
    }
    return res;
  }
  StmtExec("DELETE FROM t_login_error_record WHERE login_ip = ?", {ip});
  limits.Succeeded(key);
  res.kind = LoginResult::kOk;
  res.user_id = GbkToUtf8(rows.Get(0, "user_id") ? *rows.Get(0, "user_id") : "");
  res.user_name = GbkToUtf8(*rows.Get(0, "user_name"));
  // A stored password that is not in hash form has to be changed even when the flag is 0.
  res.must_change = !IsPasswordHash(*stored) || rows.Num(0, "pwd_must_change", 0) != 0;
  // A role this console does not know reads only.
  res.role = rows.Num(0, "role", 0) == kRoleAdmin ? kRoleAdmin : kRoleAuditor;
  return res;
}

// With check_old the old password must match and the must-change flag is cleared. Without it the
// old one is not asked for and the flag is set, so the next login reports must_change.
std::string ChangePassword(const std::string& user_id, const std::string& old_pw, const std::string& new_pw,
                           bool check_old) {
  if (!DbUsable()) return "db_error";
  DbRows rows;
  if (StmtQuery("SELECT pwd FROM t_user_info WHERE user_id = ?", {user_id}, &rows) != 0) return "db_error";
  if (rows.rows.empty()) return "not_found";
  const std::string* stored = rows.Get(0, "pwd");
  if (check_old && !(stored && VerifyPassword(*stored, old_pw))) return "wrong_password";
  if (std::string p = PasswordProblem(new_pw); !p.empty()) return p;
  // The factory password may not be kept: a reset would not be noticed.
  if (new_pw == GetDbSettings().factory_password || (stored && VerifyPassword(*stored, new_pw)))
    return "password_same";
  std::string hash = HashPassword(new_pw);
  // An empty hash means hashing failed, and writing it would overwrite the stored password.
  if (hash.empty()) return "db_error";
  if (StmtExec("UPDATE t_user_info SET pwd = ?, pwd_must_change = ? WHERE user_id = ?",
               {hash, static_cast<long long>(check_old ? 0 : 1), user_id}) != 0)
    return "db_error";
  return {};
}

bool ListUsers(std::vector<UserRow>* out) {
  out->clear();
  if (!DbUsable()) return false;
  DbRows rows;
  if (StmtQuery("SELECT user_id, user_name, pwd, role, pwd_must_change FROM t_user_info ORDER BY user_id", {}, &rows) != 0)
    return false;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const std::string* pwd = rows.Get(r, "pwd");
    out->push_back({GbkToUtf8(rows.Get(r, "user_id") ? *rows.Get(r, "user_id") : ""),
                    GbkToUtf8(rows.Get(r, "user_name") ? *rows.Get(r, "user_name") : ""),
                    !(pwd && IsPasswordHash(*pwd)), rows.Num(r, "role", 0) == kRoleAdmin ? kRoleAdmin : kRoleAuditor,
                    rows.Num(r, "pwd_must_change", 0) != 0});
  }
  return true;
}

int ParseRole(const std::string& text) {
  if (text == "admin" || text == "0") return kRoleAdmin;
  if (text == "auditor" || text == "1") return kRoleAuditor;
  return -1;
}

const char* RoleName(int role) { return role == kRoleAuditor ? "auditor" : "admin"; }

std::string AddUser(const std::string& name, const std::string& password, int role, std::string* id) {
  if (!DbUsable()) return "db_error";
  if (role != kRoleAdmin && role != kRoleAuditor) return "bad_role";
  if (name.empty()) return "required";
  if (Utf8Length(name) > 30) return "too_long";
  // Refuses control characters and the space; bytes from 0x80 up pass here and are judged by the
  // GBK conversion.
  for (unsigned char c : name)
    if (c < 0x21 || c == 0x7f) return "bad_text";
  auto gbk = Utf8ToGbk(name);
  if (!gbk) return "not_gbk";
  if (std::string p = PasswordProblem(password); !p.empty()) return p;
  if (password == GetDbSettings().factory_password) return "password_same";
  DbRows rows;
  // Compared without case because Login finds users by lower-case name, so Bob and bob would be
  // ambiguous.
  if (StmtQuery("SELECT user_id FROM t_user_info WHERE LOWER(user_name) = LOWER(?)", {*gbk}, &rows) != 0)
    return "db_error";
  if (!rows.rows.empty()) return "user_exists";
  // user_id is text, so the cast makes MAX compare numbers. The next id is padded to eight digits:
  // a highest of 41 gives 00000042.
  if (StmtQuery("SELECT MAX(CAST(user_id AS UNSIGNED)) AS m FROM t_user_info", {}, &rows) != 0) return "db_error";
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08ld", (rows.rows.empty() ? 0 : rows.Num(0, "m", 0)) + 1);
  *id = buf;
  std::string hash = HashPassword(password);
  if (hash.empty()) return "db_error";
  if (StmtExec("INSERT INTO t_user_info (user_id, user_name, pwd, role, user_group, right_ids, user_roles, pwd_must_change)"
               " VALUES (?, ?, ?, ?, '', '', '', 1)",
               {*id, *gbk, hash, static_cast<long long>(role)}) != 0)
    return "db_error";
  return {};
}

std::string DeleteUser(const std::string& user_id, const std::string& acting_user_id) {
  if (!DbUsable()) return "db_error";
  // admin is the user the resets bring back; the console keeps it, and nobody removes themselves.
  if (user_id == "00000001" || user_id == acting_user_id) return "user_protected";
  // n takes the number of deleted rows, which tells an unknown id from a real deletion.
  long n = 0;
  if (StmtExec("DELETE FROM t_user_info WHERE user_id = ?", {user_id}, &n) != 0) return "db_error";
  return n > 0 ? "" : "not_found";
}

}  // namespace web
