// Helpers for tests that use the private MariaDB server: every test gets its
// own database (made from zeldefault.sql), its own temporary folder and a
// zel.conf pointing the daemon code at both.
#pragma once

#include <mysql.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "free_port.h"
#include "zel_conf.h"

namespace ztest {

// A folder under TMPDIR removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
std::string ReadFile(const std::string& path);

// A separate admin connection for preparing and checking tables.
class AdminDb {
 public:
  explicit AdminDb(const std::string& db = "");
  ~AdminDb();
  AdminDb(const AdminDb&) = delete;
  AdminDb& operator=(const AdminDb&) = delete;
  void Exec(const std::string& sql);              // fails the test on error
  void ExecScript(const std::string& sql);        // several statements
  std::vector<std::vector<std::string>> Rows(const std::string& sql);  // NULL as "NULL"
  std::string Value(const std::string& sql);      // first column of the first row
  long Num(const std::string& sql);

 private:
  MYSQL* conn_ = nullptr;
};

// One test database plus a zel.conf in a temporary folder.
class TestDb {
 public:
  // with_base: run zeldefault.sql into the new database.
  explicit TestDb(bool with_base = true);
  ~TestDb();
  const std::string& name() const { return name_; }
  AdminDb& admin() { return *admin_; }
  TempDir& dir() { return dir_; }
  // zel.conf lines besides [database] and [paths] (e.g. "[commands]\nntpdate = ...").
  zel::Conf WriteConf(const std::string& extra = "", const std::string& db_name = "");
  // Writes zel.conf, sets it as the daemon's (SetZelConf) and opens the
  // daemon's connection with the schema update (OpenMysql); returns its result.
  int Open(const std::string& extra = "");
  std::string conf_path() const { return dir_ / "zel.conf"; }

 private:
  TempDir dir_;
  std::string name_;
  std::unique_ptr<AdminDb> admin_;
};

std::string SocketPath();
std::string SourceFile(const std::string& rel);

// Polls pred every 20 ms for up to 10 s; false when it never held.
bool WaitFor(const std::function<bool()>& pred);

}  // namespace ztest
