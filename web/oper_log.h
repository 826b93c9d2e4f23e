// Operation rows of the console in the event log t_log_info.
#pragma once

#include <string>

namespace web {

inline constexpr const char* kOperLogType = "2";  // management operations

enum OperType { OPER_LOGIN = 1, OPER_LOGOUT = 2, OPER_RULE = 4, OPER_APPLY = 5, OPER_SYSTEM = 6, OPER_PASSWORD = 7,
                OPER_USER = 8 };

struct Operator {
  std::string user_id, user_name, ip;   // UTF-8
};

// content (UTF-8, cut to 200 characters) must never hold a password. 0 / -1.
int WriteOperLog(const Operator& who, int oper_type, bool success, const std::string& content);
// "head: detail" in as many rows as its length needs ("head (2/3): ..."), so
// that a change's before and after are kept whole. 0 / -1.
int WriteOperLogParts(const Operator& who, int oper_type, bool success, const std::string& head,
                      const std::string& detail);

}  // namespace web
