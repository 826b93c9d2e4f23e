// The one database connection of the process and its lock.
//
// Every use (statement plus reading and releasing its result, and every
// reconnect) runs under one process-wide lock. Text values placed into a
// statement go through DbEscape.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {
class Conf;
}

struct DbSettings {
  std::string host = "localhost";
  unsigned port = 0;
  std::string socket;               // empty: client default
  std::string user = "root";
  std::string password;
  std::string name = "qmgateway";
  std::string factory_password;     // admin password of a factory reset
  std::string etc_dir = "/etc";     // where zel_user_right.sql lives
  std::string mariadb_client = "mariadb";  // command setting of the script import
  std::string spool_file;           // rows kept while the database is away; empty: none
  uint64_t spool_limit_bytes = 0;
};

void SetDbSettings(const DbSettings& s);
DbSettings DbSettingsFromConf(const zel::Conf& conf);
const DbSettings& GetDbSettings();

enum DbWho { DB_WHO_USER = 1, DB_WHO_SERVER = 2 };

int ConnectDb();                                          // 0 / -1
int CloseMysql();                                         // 0
int CheckMysqlConnect();                                  // 0 alive / -1 dead
int CheckAndReconnectDb(const char* case_name, int who);  // 1 usable / 0 not
int CheckColumnExist(MYSQL* conn, const char* table, const char* column);  // 0 exists / -1
MYSQL* GetMysql();
unsigned GetMysqlID();      // connection thread id, 0 without a connection
unsigned GetMysqlErrno();   // last client error number

// Result of one query, copied out and released under the lock.
struct DbRows {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The value of column `name` in row r; nullptr for NULL or an unknown column.
  const std::string* Get(size_t r, std::string_view name) const;
  long Num(size_t r, std::string_view name, long dflt = 0) const;
};

// Holds the connection lock across several uses that must not interleave.
std::unique_lock<std::recursive_mutex> LockDb();

int DbExec(const std::string& sql);                 // 0 / -1; checks nothing about the connection
int DbQuery(const std::string& sql, DbRows* out);   // 0 / -1
long DbAffectedRows();                              // of the last DbExec
long long DbInsertId();                             // AUTO_INCREMENT value of the last DbExec, 0 none
std::string DbEscape(std::string_view text);        // for a '...' literal on this connection
std::string DbQuote(std::string_view text);         // '...' with the text escaped
