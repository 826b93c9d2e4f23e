/*
 * Gives each TestDb its own database, temporary folder and zel.conf on a shared MariaDB server.
 * The constructor creates the database through a short-lived AdminDb without a default database,
 * then keeps a second one for preparing and checking tables. WriteConf points the daemon code at
 * database and folder, and Open passes that configuration on before it connects. SQL errors in
 * AdminDb are recorded as test failures but do not end the test, so callers go on with empty
 * results.
 */
#include "test_db.h"



#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/db_access.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "main_u.h"

namespace ztest {

std::string SocketPath() {
  const char* s = std::getenv("ZEL_TEST_DB_SOCKET");
  return s ? s : "";
}

std::string SourceFile(const std::string& rel) { return std::string(ZEL_SOURCE_DIR) + "/" + rel; }

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so the string
  // serves as its buffer and then holds the real path.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zeltest_XXXXXX";
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AdminDb::AdminDb(const std::string& db) {
  conn_ = mysql_init(nullptr);
  mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "gbk");
  // An empty name connects without a default database, as needed before CREATE DATABASE.
  // CLIENT_MULTI_STATEMENTS lets ExecScript send a whole file at once.
  if (!mysql_real_connect(conn_, "localhost", "root", "sorbu", db.empty() ? nullptr : db.c_str(), 0,
                          SocketPath().c_str(), CLIENT_MULTI_STATEMENTS))
    ADD_FAILURE() << "admin connect: " << mysql_error(conn_) << " socket=" << SocketPath();
}

AdminDb::~AdminDb() { mysql_close(conn_); }

void AdminDb::Exec(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql.substr(0, 200) << ": " << mysql_error(conn_);
    return;
  }
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

void AdminDb::ExecScript(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "script: " << mysql_error(conn_);
    return;
  }
  // Each statement's result has to be fetched and freed before the connection accepts another
  // command.
  do {
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    if (mysql_errno(conn_)) ADD_FAILURE() << "script: " << mysql_error(conn_);
  } while (mysql_next_result(conn_) == 0);
}

std::vector<std::vector<std::string>> AdminDb::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql.substr(0, 200) << ": " << mysql_error(conn_);
    return out;
  }
  MYSQL_RES* r = mysql_store_result(conn_);
  if (!r) return out;
  unsigned nf = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    auto& v = out.emplace_back();
    // The length keeps values with embedded zero bytes whole.
    for (unsigned i = 0; i < nf; ++i) v.push_back(row[i] ? std::string(row[i], len[i]) : "NULL");
  }
  mysql_free_result(r);
  return out;
}

std::string AdminDb::Value(const std::string& sql) {
  auto rows = Rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// No row, "NULL" or other text without leading digits gives 0.
long AdminDb::Num(const std::string& sql) { return std::strtol(Value(sql).c_str(), nullptr, 10); }

TestDb::TestDb(bool with_base) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter the databases within one:
  // process 4711 gets zt_4711_0, then zt_4711_1. A leftover of the same name is dropped first.
  name_ = "zt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  {
    AdminDb root;
    root.Exec("DROP DATABASE IF EXISTS " + name_);
    root.Exec("CREATE DATABASE " + name_ + " CHARACTER SET gbk");
  }
  admin_ = std::make_unique<AdminDb>(name_);
  if (with_base) admin_->ExecScript(ReadFile(SourceFile("usock/db/zeldefault.sql")));
  InitDebugParm();
  ::mkdir((dir_ / "log").c_str(), 0755);
  ::mkdir((dir_ / "etc").c_str(), 0755);
}

TestDb::~TestDb() {
  // The daemon's connection goes first, so it no longer uses the database being dropped.
  CloseMysql();
  admin_->Exec("DROP DATABASE IF EXISTS " + name_);
}

// extra comes last, after [paths], so it has to open its own section unless it adds keys to that
// one.
zel::Conf TestDb::WriteConf(const std::string& extra, const std::string& db_name) {
  // A host clamd must not decide the tests' verdicts; those of the scanner set their own.
  std::string text = "[scanner]\nmode = off\n[database]\nsocket = " + SocketPath() + "\nname = " + (db_name.empty() ? name_ : db_name) +
                     "\nspool_file = " + (dir_ / "spool/rows.spool") + "\n[paths]\ndebug_log_dir = " + (dir_ / "log") + "\netc_dir = " + (dir_ / "etc") +
                     "\nchannel_socket = " + (dir_ / "engine.sock") + "\ndaemon_pid_file = " +
                     (dir_ / "zel_usock.pid") + "\n" + extra;
  WriteFile(conf_path(), text, 0600);
  return zel::Conf::Load(conf_path());
}

int TestDb::Open(const std::string& extra) {
  SetZelConf(WriteConf(extra));
  return OpenMysql();
}

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ztest
