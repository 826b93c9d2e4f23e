// Prepared statements on the daemon's one database connection (usock/db):
// every value from a request travels as a parameter, never inside the SQL.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "db/db_access.h"

namespace web {

// A statement parameter: NULL, an integer or a text (GBK bytes, stored as given).
using SqlParam = std::variant<std::nullptr_t, long long, std::string>;

// The reconnect check of the console's statements; false when the database is unusable.
bool DbUsable();
// 0 / -1; *affected (optional) gets the changed row count.
int StmtExec(const std::string& sql, const std::vector<SqlParam>& params, long* affected = nullptr);
// 0 / -1; rows as texts, NULL as an empty optional (DbRows of usock/db).
int StmtQuery(const std::string& sql, const std::vector<SqlParam>& params, DbRows* out);
// The server's text of the last failure (for the debug log, never for a response).
std::string StmtError();

}  // namespace web
