/*
 * Owns the daemon's single MariaDB connection and runs its SQL through it. Settings are stored
 * first, ConnectDb opens the connection from them, and CheckAndReconnectDb reopens it after a
 * loss. DbExec and DbQuery both send through SendQuery, and a failure leaves its code in
 * last_errno for GetMysqlErrno. One recursive lock covers the handle and the shared results, so a
 * caller can hold LockDb over several calls.
 */
#include "db/db_access.h"

#include <errmsg.h>

#include <cstring>
#include <memory>
#include <algorithm>
#include <mutex>

#include "debuglog.h"
#include "zel_conf.h"

namespace {

// One lock for the connection: statement and result together, and every reconnect.
std::recursive_mutex db_lock;
// Null whenever the daemon is not connected; the functions below test for that before using it.
MYSQL* connection = nullptr;
DbSettings db_settings;
// This and insert_id are those of the last successful DbExec; DbQuery does not touch them.
long affected_rows = 0;
long long insert_id = 0;
unsigned last_errno = 0;

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Without a handle there is nothing to ask for an error, so a generic client code is noted.
void NoteError() { last_errno = connection ? mysql_errno(connection) : CR_UNKNOWN_ERROR; }

int PingOnce() { return connection && mysql_ping(connection) == 0 ? 0 : -1; }

}  // namespace

// Stores the settings only; an open connection keeps its old ones until the next ConnectDb.
void SetDbSettings(const DbSettings& s) {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  db_settings = s;
}

DbSettings DbSettingsFromConf(const zel::Conf& conf) {
  DbSettings s;
  s.host = conf.Str("database", "host");
  s.port = static_cast<unsigned>(conf.Num("database", "port"));
  s.socket = conf.Str("database", "socket");
  s.user = conf.Str("database", "user");
  s.password = conf.Str("database", "password");
  s.name = conf.Str("database", "name");
  s.factory_password = conf.Str("database", "factory_password");
  s.etc_dir = conf.Str("paths", "etc_dir");
  s.mariadb_client = conf.Str("commands", "mariadb_client");
  s.spool_file = conf.Str("database", "spool_file");
  // Megabytes become bytes by the shift: 64 gives 67108864. A negative limit is raised to 0 first,
  // since the unsigned cast would make it enormous.
  s.spool_limit_bytes = static_cast<uint64_t>(std::max(0L, conf.Num("database", "spool_limit_mb"))) << 20;
  return s;
}

const DbSettings& GetDbSettings() { return db_settings; }

// The old handle is closed before the new attempt, so a failure leaves no connection at all.
int ConnectDb() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  if (connection) mysql_close(connection);
  connection = mysql_init(nullptr);
  if (!connection) {
    // No handle exists to hold an error code here, so it is set by hand.
    last_errno = CR_OUT_OF_MEMORY;
    return -1;
  }
  // GBK holds every GB2312 text byte for byte, and the names GB2312 has no code for.
  mysql_options(connection, MYSQL_SET_CHARSET_NAME, "gbk");
  unsigned timeout = 10;
  mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const DbSettings& s = db_settings;
  // A handle that did not connect is not kept: escaping on it would crash.
  auto fail = [] {
    // The error lives in the handle and must be read before the close.
    NoteError();
    mysql_close(connection);
    connection = nullptr;
    return -1;
  };
  if (!mysql_real_connect(connection, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                          s.name.c_str(), s.port, s.socket.empty() ? nullptr : s.socket.c_str(),
                          0))
    return fail();
  // Escaping goes by the handle's character set. In GBK the second byte of a character can equal a
  // backslash, so a mismatch could break quoted text.
  if (mysql_set_character_set(connection, "gbk") != 0) return fail();
  // Record fields can be wider than their columns; a log entry is stored cut
  // rather than refused as a whole.
  if (mysql_query(connection, "SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'") != 0) return fail();
  last_errno = 0;
  return 0;
}

int CloseMysql() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  if (connection) mysql_close(connection);
  connection = nullptr;
  return 0;
}

// Tries up to three pings and notes the error only when all fail. It does not reconnect.
int CheckMysqlConnect() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  for (int i = 0; i < 3; ++i)
    if (PingOnce() == 0) return 0;
  NoteError();
  return -1;
}

// Returns 1 for a usable connection and 0 otherwise, the reverse of the 0 and -1 used around it.
// The nested calls take the same lock again, which is why it is recursive.
int CheckAndReconnectDb(const char* case_name, int who) {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  if (CheckMysqlConnect() == 0) return 1;
  const char* c = case_name ? case_name : "null";
  if (ConnectDb() == 0) {
    WriteDebugLoginfo(DebugText("re-connect db ok! db ID=%u,case=%s", GetMysqlID(), c).c_str(), who);
    return 1;
  }
  WriteDebugLoginfo(DebugText("re-connect db fail! db ID=%u,error code=%u,case=%s", GetMysqlID(),
                              GetMysqlErrno(), c)
                        .c_str(),
                    who);
  return 0;
}

int CheckColumnExist(MYSQL* conn, const char* table, const char* column) {
  if (!conn || !table || !column) return -1;
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  // Table names are the program's own; the column name is compared as a quoted literal.
  std::string sql = std::string("SHOW COLUMNS FROM `") + table + "` WHERE Field = " + DbQuote(column);
  if (mysql_query(conn, sql.c_str()) != 0) {
    NoteError();
    return -1;
  }
  ResultPtr res(mysql_store_result(conn));
  if (!res) {
    NoteError();
    return -1;
  }
  // 0 means the column exists; -1 covers a missing column as well as a failed query.
  return mysql_num_rows(res.get()) > 0 ? 0 : -1;
}

// ConnectDb and CloseMysql free this handle, so hold LockDb for as long as the pointer is in use.
MYSQL* GetMysql() { return connection; }

std::unique_lock<std::recursive_mutex> LockDb() { return std::unique_lock<std::recursive_mutex>(db_lock); }

// The server's id for this connection; it changes with a reconnect and is 0 without one.
unsigned GetMysqlID() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  return connection ? static_cast<unsigned>(mysql_thread_id(connection)) : 0;
}

unsigned GetMysqlErrno() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  return last_errno;
}

// Null stands for a row out of range, an unknown column or an SQL NULL, while an empty string
// gives a valid pointer. The pointer refers into this object's rows.
const std::string* DbRows::Get(size_t r, std::string_view name) const {
  if (r >= rows.size()) return nullptr;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return rows[r][i] ? &*rows[r][i] : nullptr;
  return nullptr;
}

long DbRows::Num(size_t r, std::string_view name, long dflt) const {
  const std::string* v = Get(r, name);
  // The default applies only when Get finds no value. Text without a leading number gives 0, and
  // "12ab" gives 12.
  return v ? std::strtol(v->c_str(), nullptr, 10) : dflt;
}

namespace {

// Sends one statement on the daemon's connection; the caller holds db_lock.
// False with the error noted when there is no connection or the server refuses.
bool SendQuery(const std::string& sql) {
  if (!connection) {
    last_errno = CR_SERVER_GONE_ERROR;
    return false;
  }
  // The length is passed along, so a statement may contain NUL bytes.
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
    NoteError();
    return false;
  }
  return true;
}

}  // namespace

int DbExec(const std::string& sql) {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  if (!SendQuery(sql)) return -1;
  // Drain a result if the statement produced one.
  ResultPtr res(mysql_store_result(connection));
  // Copied at once because the next statement on the connection overwrites both values.
  affected_rows = static_cast<long>(mysql_affected_rows(connection));
  insert_id = static_cast<long long>(mysql_insert_id(connection));
  return 0;
}

int DbQuery(const std::string& sql, DbRows* out) {
  if (!out) return -1;
  *out = DbRows{};
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  if (!SendQuery(sql)) return -1;
  ResultPtr res(mysql_store_result(connection));
  if (!res) {
    // No result and no columns means the statement simply returns no rows, which is success; with
    // columns expected, fetching the result failed.
    if (mysql_field_count(connection) == 0) return 0;
    NoteError();
    return -1;
  }
  unsigned nf = mysql_num_fields(res.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  for (unsigned i = 0; i < nf; ++i) out->names.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths keep values with embedded NUL bytes whole.
    unsigned long* lens = mysql_fetch_lengths(res.get());
    // The row starts with all values unset, so an SQL NULL stays distinct from an empty string.
    auto& dst = out->rows.emplace_back(nf);
    for (unsigned i = 0; i < nf; ++i)
      if (row[i]) dst[i] = std::string(row[i], lens[i]);
  }
  return 0;
}

// Another thread's DbExec can replace the value, so hold LockDb across the statement and this
// call; the same goes for DbInsertId.
long DbAffectedRows() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  return affected_rows;
}

long long DbInsertId() {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  return insert_id;
}

std::string DbEscape(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(db_lock);
  // In the worst case each byte is escaped to two, plus the terminator. For "it's" that is 9
  // bytes, of which 5 remain after the resize.
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n;
  if (connection)
    n = mysql_real_escape_string(connection, out.data(), text.data(), text.size());
  else
    n = mysql_escape_string(out.data(), text.data(), text.size());
  out.resize(n);
  return out;
}

std::string DbQuote(std::string_view text) { return "'" + DbEscape(text) + "'"; }
