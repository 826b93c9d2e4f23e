#include "db/db_schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "zel_conf.h"
#include "zel_proc.h"

namespace {

// Goes straight after a column type to fix the character set of that column, independent of the
// table or server default. With gbk_bin, text compares by code, so upper and lower case differ.
constexpr const char* kGbk = " CHARACTER SET gbk COLLATE gbk_bin";

// Columns of t_log_info as the repair creates it (also the shape the ladder ends with).
const std::string kCreateLogInfo = std::string(
    "CREATE TABLE t_log_info ("
    "seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    "log_type VARCHAR(20) NULL DEFAULT '0',"
    "log_content VARCHAR(200) NULL DEFAULT '',"
    "oper_user_id VARCHAR(8) NULL DEFAULT '',"
    "oper_user_name VARCHAR(30) NULL DEFAULT '',"
    "oper_ip VARCHAR(15) NULL DEFAULT '',"
    "ftp_src_ip VARCHAR(15) NULL DEFAULT '',"
    "ftp_dst_ip VARCHAR(15) NULL DEFAULT '',"
    "file_protocol_type INT NULL DEFAULT 0,"
    "ftp_file_name VARCHAR(255) NULL,"
    "ftp_up_or_down INT NULL DEFAULT 0,"
    "ftp_action INT NULL DEFAULT 0,"
    "connect_action INT NULL DEFAULT 0,"
    "log_datetime VARCHAR(20) NULL DEFAULT '',"
    "oper_type INT NULL DEFAULT 0,"
    "oper_result INT NULL DEFAULT 0,"
    "sha256 CHAR(64) NULL DEFAULT NULL,"
    "file_size BIGINT NULL DEFAULT NULL,"
    "whole TINYINT NULL DEFAULT NULL,"
    "signature VARCHAR(128) NULL DEFAULT NULL,"
    "KEY idx_log_datetime (log_datetime),"
    "KEY idx_sha256 (sha256)"
    ") ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin");

// G("VARCHAR(8)") gives "VARCHAR(8) CHARACTER SET gbk COLLATE gbk_bin". NULL, NOT NULL and DEFAULT
// have to follow the result, because the character set belongs to the type in the SQL grammar.
std::string G(const char* type) { return std::string(type) + kGbk; }

// A statement of a ladder step; `column` set: run only when table.column is missing.
// `index` set: run only when table has no index of that name.
struct Statement {
  std::string sql;
  // These three pointers are not owned; the ladder fills them with string literals. When column
  // and index are both null the statement runs unconditionally and table is not read.
  const char* table = nullptr;
  const char* column = nullptr;
  const char* index = nullptr;
};

// One rung of the ladder. UpdateDataBase handles the members in a fixed order: statements, then
// soft_version, then the rights import, and the version itself last. A null soft_version leaves
// the stored one alone.
struct Step {
  const char* version;
  std::vector<Statement> statements;
  bool import_rights = false;        // feed zel_user_right.sql to the client
  bool import_only_if_file = false;  // ... only when the file exists
  const char* soft_version = nullptr;
};

// One column decides for the whole statement, even when the ALTER adds several: in 1.15 the
// presence of ntpdate also skips ntpdateip and intervaltime.
Statement IfMissing(const char* table, const char* column, std::string sql) {
  return Statement{std::move(sql), table, column, nullptr};
}

// Adding an index under a name the table already has is an SQL error and would stop the ladder, so
// the name is looked up first.
Statement IfNoIndex(const char* table, const char* index, std::string sql) {
  return Statement{std::move(sql), table, nullptr, index};
}

std::vector<Statement> RowVersionStatements() {
  std::vector<Statement> out;
  for (const char* table : {"t_ftprules", "t_firewallrules", "t_terminal_list", "t_netseg_forbid", "t_time_seg",
                            "t_terminal_man_list", "t_other_monitor_param", "t_log_param", "t_sys_param"}) {
    out.push_back(IfMissing(table, "row_version",
                            std::string("ALTER TABLE ") + table + " ADD row_version INT NOT NULL DEFAULT 0"));
    out.push_back(IfMissing(table, "row_changed_by",
                            std::string("ALTER TABLE ") + table + " ADD row_changed_by " + G("VARCHAR(30)") +
                                " NOT NULL DEFAULT ''"));
  }
  return out;
}

const std::vector<Step>& Ladder() {
  static const std::vector<Step> steps = {
      {"1.01", {{"ALTER TABLE t_log_info MODIFY ftp_file_name VARCHAR(255) NULL"}}},
      {"1.02",
       {IfMissing("t_version", "soft_version", "ALTER TABLE t_version ADD soft_version VARCHAR(10) NULL")},
       false, false, "1.0.2"},
      {"1.03",
       {IfMissing("t_sys_param", "pause_recordmonitorinfo",
                  "ALTER TABLE t_sys_param ADD pause_recordmonitorinfo INT DEFAULT 1")}},
      {"1.04", {{"ALTER TABLE t_user_info MODIFY right_ids VARCHAR(500) NULL"}}, true, true},
      {"1.05",
       {{"CREATE TABLE IF NOT EXISTS t_netseg_forbid (seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         "netseg1 INT NOT NULL, netseg2 INT NOT NULL) ENGINE=MyISAM AUTO_INCREMENT=14"}},
       true, false},
      {"1.06",
       {{"CREATE TABLE IF NOT EXISTS t_login_error_record (login_ip " + G("VARCHAR(16)") +
         " NOT NULL PRIMARY KEY, retry_times INT NOT NULL, last_login_time " + G("VARCHAR(25)") +
         " NOT NULL) ENGINE=MyISAM"},
        {"CREATE TABLE IF NOT EXISTS t_terminal_man_list (seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         "terminal_ip " + G("VARCHAR(20)") + " NOT NULL) ENGINE=MyISAM AUTO_INCREMENT=7"}}},
      {"1.07",
       {{"ALTER TABLE t_sys_param ADD login_max_retrytimes INT DEFAULT 5,"
         " ADD login_wait_miniute INT DEFAULT 10, ADD enable_man_lans " + G("VARCHAR(20)") +
         " DEFAULT '1;2;3;4'"},
        {"ALTER TABLE t_log_info MODIFY log_type VARCHAR(20) NULL DEFAULT '0'"},
        {"ALTER TABLE t_log_info ADD oper_type INT DEFAULT 0, ADD oper_result INT DEFAULT 0"},
        {"ALTER TABLE t_user_info ADD user_roles " + G("VARCHAR(100)") + " NULL"}}},
      {"1.08",
       {{"CREATE TABLE IF NOT EXISTS t_firewallrules ("
         "rulesid VARCHAR(8) NOT NULL PRIMARY KEY, rulesname VARCHAR(50) NOT NULL,"
         "control_dir INT NOT NULL DEFAULT 0 COMMENT '0:send,1:receive,2:send and receive',"
         "control_way INT NOT NULL DEFAULT 0 COMMENT '0:pass,1:stop',"
         "srcip_scopes VARCHAR(30) DEFAULT '', destip_scopes VARCHAR(30) DEFAULT '',"
         "protocol_type VARCHAR(15) DEFAULT '', srcports VARCHAR(100) DEFAULT '',"
         "destports VARCHAR(100) DEFAULT '', timesegs VARCHAR(200) NULL COMMENT 'if null:always',"
         "rules_forbid INT NOT NULL DEFAULT 0 COMMENT '0:ok,1:forbid'"
         ") ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin"},
        {"CREATE TABLE IF NOT EXISTS t_ftprules ("
         "rulesid " + G("VARCHAR(8)") + " NOT NULL PRIMARY KEY, rulesname " + G("VARCHAR(50)") +
         " NOT NULL, control_dir INT NOT NULL DEFAULT 0,"
         "control_way INT NOT NULL DEFAULT 0 COMMENT '0:pass,1:stop',"
         "srcip_scopes " + G("VARCHAR(30)") + " DEFAULT '', destip_scopes " + G("VARCHAR(30)") +
         " DEFAULT '', rulestype INT NOT NULL DEFAULT 0, filetypes " + G("VARCHAR(100)") +
         " DEFAULT '', ftpcmds VARCHAR(100) DEFAULT '', filekeywords " + G("VARCHAR(100)") +
         " NULL, file_max_size INT NOT NULL DEFAULT 0, timesegs " + G("VARCHAR(200)") +
         " NULL, rules_forbid INT NOT NULL DEFAULT 0 COMMENT '0:ok,1:forbid'"
         ") ENGINE=MyISAM"},
        {"CREATE TABLE IF NOT EXISTS t_datapacketlog (seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         "srcip " + G("VARCHAR(15)") + " NOT NULL, srcport INT NOT NULL, dstip " + G("VARCHAR(15)") +
         " NOT NULL, dstport INT NOT NULL, packet_type " + G("VARCHAR(10)") +
         " DEFAULT '', packet_size INT DEFAULT 0, action INT DEFAULT 0, stopreason INT DEFAULT 0,"
         "time " + G("VARCHAR(20)") + " NOT NULL) ENGINE=MyISAM"},
        {"CREATE TABLE IF NOT EXISTS t_log_param (seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         "log_save_days INT NOT NULL DEFAULT 10, ifsave_log INT NOT NULL DEFAULT 1,"
         "log_save_types VARCHAR(50) NOT NULL DEFAULT '0;1;2;3;4;5;6;7;'"
         ") ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin"},
        {"ALTER TABLE t_other_monitor_param ADD default_firewallrules_action INT DEFAULT 0,"
         " ADD default_ftpcmd_action INT DEFAULT 0, ADD default_ftpfiletype_action INT DEFAULT 1,"
         " ADD ftpcheckfiletype INT DEFAULT 1, ADD ftpcheckfilehead INT DEFAULT 1,"
         " ADD ftpcheckfilesize INT DEFAULT 1, ADD ftpcheckfileillegalchar INT DEFAULT 0"}}},
      {"1.09", {{"ALTER TABLE t_log_param ADD alarmcnt INT DEFAULT 80000"}}},
      {"1.10", {{"ALTER TABLE t_ftprules MODIFY filetypes " + G("VARCHAR(200)") + " NULL DEFAULT ''"}}},
      {"1.11",
       {{"CREATE TABLE IF NOT EXISTS t_systemdebug (seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         "if_debug INT DEFAULT 1, if_saveuserspace INT DEFAULT 1, if_savekernelspace INT DEFAULT 0,"
         "if_savelocal INT DEFAULT 1, if_sendnetwork INT DEFAULT 0, network_ip " + G("VARCHAR(20)") +
         " NULL, network_port INT DEFAULT 0, ifsetup_watchdog INT DEFAULT 1"
         ") ENGINE=MyISAM AUTO_INCREMENT=32"}}},
      {"1.12", {{"ALTER TABLE t_ftprules ADD filename_days INT NULL DEFAULT 0"}}},
      {"1.13",
       {{"ALTER TABLE t_systemdebug ADD watchdog_back INT DEFAULT 1, ADD upgrade_flag INT DEFAULT 0"}}},
      {"1.14",
       {IfMissing("t_log_info", "file_protocol_type",
                  "ALTER TABLE t_log_info ADD file_protocol_type INT DEFAULT 0 AFTER ftp_dst_ip")}},
      {"1.15",
       {IfMissing("t_sys_param", "ntpdate",
                  "ALTER TABLE t_sys_param ADD ntpdate INT DEFAULT 0, ADD ntpdateip " +
                      G("VARCHAR(20)") + " DEFAULT '', ADD intervaltime INT DEFAULT 1440")}},
      {"1.16",
       {IfMissing("t_ftprules", "customfiletypes",
                  "ALTER TABLE t_ftprules ADD customfiletypes " + G("VARCHAR(200)") + " DEFAULT ''")}},
      {"1.17", {{"ALTER TABLE t_ftprules MODIFY filetypes " + G("VARCHAR(400)") + " NULL DEFAULT ''"}}},
      {"1.18",
       {IfMissing("t_terminal_list", "sft_port", "ALTER TABLE t_terminal_list ADD sft_port INT NULL DEFAULT NULL")}},
      {"1.19",
       {IfMissing("t_version", "hardware_version",
                  "ALTER TABLE t_version ADD hardware_version " + G("VARCHAR(20)") + " DEFAULT ''")}},
      // The retention passes order and cut by these two columns.
      {"1.20",
       {{"ALTER TABLE t_version MODIFY soft_version " + G("VARCHAR(50)") + " NULL, MODIFY hardware_version " +
         G("VARCHAR(50)") + " NULL DEFAULT '', MODIFY version " + G("VARCHAR(50)") + " NULL"},
        IfNoIndex("t_datapacketlog", "idx_time", "ALTER TABLE t_datapacketlog ADD INDEX idx_time (time)"),
        IfNoIndex("t_log_info", "idx_log_datetime",
                  "ALTER TABLE t_log_info ADD INDEX idx_log_datetime (log_datetime)")}},
      // The management console: room for a salted password hash (the factory
      // password stays plain, so the resets keep working), and the indexes
      // its log pages filter by, newest first.
      {"1.21",
       {{"ALTER TABLE t_user_info MODIFY pwd VARCHAR(128) NOT NULL DEFAULT ''"},
        IfNoIndex("t_datapacketlog", "idx_srcip_seq", "ALTER TABLE t_datapacketlog ADD INDEX idx_srcip_seq (srcip, seq)"),
        IfNoIndex("t_datapacketlog", "idx_dstip_seq", "ALTER TABLE t_datapacketlog ADD INDEX idx_dstip_seq (dstip, seq)"),
        IfNoIndex("t_datapacketlog", "idx_action_seq",
                  "ALTER TABLE t_datapacketlog ADD INDEX idx_action_seq (action, stopreason, seq)"),
        IfNoIndex("t_datapacketlog", "idx_type_seq",
                  "ALTER TABLE t_datapacketlog ADD INDEX idx_type_seq (packet_type, seq)"),
        IfNoIndex("t_log_info", "idx_type_seq", "ALTER TABLE t_log_info ADD INDEX idx_type_seq (log_type, seq)")}},
      // The console's edits: every row it edits carries a version and the
      // name of its last editor, so that an edit of a row changed since it
      // was opened is refused instead of overwriting the other change.
      {"1.22", RowVersionStatements()},
      // Console users: role 0 administrator, 1 auditor (reads and exports,
      // changes nothing); a password set by somebody else is changed at the
      // user's next login.
      {"1.23",
       {IfMissing("t_user_info", "pwd_must_change",
                  "ALTER TABLE t_user_info ADD pwd_must_change INT NOT NULL DEFAULT 0")}},
      // The file log: SHA-256 (hex), size and wholeness of the data the
      // engine followed (NULL where it followed none); the console searches
      // by hash.
      {"1.24",
       {IfMissing("t_log_info", "sha256", "ALTER TABLE t_log_info ADD sha256 CHAR(64) NULL DEFAULT NULL"),
        IfMissing("t_log_info", "file_size", "ALTER TABLE t_log_info ADD file_size BIGINT NULL DEFAULT NULL"),
        IfMissing("t_log_info", "whole", "ALTER TABLE t_log_info ADD whole TINYINT NULL DEFAULT NULL"),
        IfNoIndex("t_log_info", "idx_sha256", "ALTER TABLE t_log_info ADD INDEX idx_sha256 (sha256)")}},
      // Time segments of a second kind, which may span midnight and name
      // weekdays; the segments stored before keep the first kind (one day,
      // never across midnight).
      {"1.25",
       {IfMissing("t_time_seg", "seg_kind", "ALTER TABLE t_time_seg ADD seg_kind INT NOT NULL DEFAULT 0"),
        IfMissing("t_time_seg", "weekdays", "ALTER TABLE t_time_seg ADD weekdays " + G("VARCHAR(20)") + " NOT NULL DEFAULT ''")}},
      // Hash lists: one row per SHA-256 (lower-case hex), denied (0) or
      // allowed (1), with who added it and when; and whether an allowed hash
      // passes a file that its type or head alone would refuse (off).
      {"1.26",
       {{"CREATE TABLE IF NOT EXISTS t_hash_rule (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
         " sha256 CHAR(64) NOT NULL, hash_action INT NOT NULL DEFAULT 0, comment " + G("VARCHAR(200)") +
         " NOT NULL DEFAULT '', added_by " + G("VARCHAR(30)") + " NOT NULL DEFAULT '',"
         " added_at DATETIME NULL DEFAULT CURRENT_TIMESTAMP, row_version INT NOT NULL DEFAULT 0,"
         " row_changed_by " + G("VARCHAR(30)") + " NOT NULL DEFAULT '', UNIQUE KEY uk_sha256 (sha256))"
         " ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin"},
        IfMissing("t_other_monitor_param", "hash_allow_overrides",
                  "ALTER TABLE t_other_monitor_param ADD hash_allow_overrides INT NOT NULL DEFAULT 0")}},
      // The file log: the signature the virus scanner named (NULL: none).
      {"1.27",
       {IfMissing("t_log_info", "signature",
                  "ALTER TABLE t_log_info ADD signature " + G("VARCHAR(128)") + " NULL DEFAULT NULL")}},
  };
  return steps;
}

// SHOW INDEX gives one row per indexed column, so idx_srcip_seq yields two; for that reason the
// test is for any row and not for exactly one. A failed query counts as "no index": the ALTER is
// then tried, and its own error is what gets reported.
bool IndexExists(const char* table, const char* index) {
  DbRows rows;
  if (DbQuery(std::string("SHOW INDEX FROM `") + table + "` WHERE Key_name = " + DbQuote(index), &rows) != 0)
    return false;
  return !rows.rows.empty();
}

// A statement skipped by its guard returns 0 like one that ran, so the step carries on. This lets
// a step that stopped halfway pass over its guarded statements when it runs again.
int RunStatement(const Statement& st) {
  // CheckColumnExist answers 0 when the column is there; with other results the ALTER is run.
  if (st.column && CheckColumnExist(GetMysql(), st.table, st.column) == 0) return 0;
  if (st.index && IndexExists(st.table, st.index)) return 0;
  if (DbExec(st.sql) == 0) return 0;
  WriteDebugLoginfo_db(DebugText("update database fail! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()).c_str());
  return -1;
}

// Removes the temporary option file when the import is done.
struct TempFile {
  std::string path;
  // Runs on every way out of the import, including the early returns. An empty path means no file
  // was created and there is nothing to remove.
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Quotes a value for a MySQL option file, so a"b\c becomes "a\"b\\c". Without the quotes a # in a
// password would start a comment and outer spaces would be lost; without the doubling, a backslash
// would be read as the start of an escape such as \s for a space.
std::string OptionValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Feeds zel_user_right.sql to the command-line client. The password goes into
// an option file of mode 0600 that only this import reads, never onto the
// command line. The outcome is ignored.
void ImportUserRightScript(bool only_if_exists) {
  const DbSettings& s = GetDbSettings();
  std::string script = s.etc_dir + "/zel_user_right.sql";
  std::ifstream in(script, std::ios::binary);
  // Step 1.04 treats the script as optional and stays silent when it cannot be read; step 1.05
  // expects it and logs the failure. Either way the ladder goes on.
  if (!in) {
    if (!only_if_exists)
      WriteDebugLoginfo_db(DebugText("import %s fail: cannot read it", script.c_str()).c_str());
    return;
  }
  std::stringstream sql;
  sql << in.rdbuf();

  const char* tmpdir = std::getenv("TMPDIR");
  TempFile opt{std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zel_import_XXXXXX"};
  // mkstemp replaces the six X characters in place, which needs writable storage and leaves the
  // real file name in opt.path for the client option and for the cleanup.
  int fd = ::mkstemp(opt.path.data());
  if (fd < 0) {
    // No file was created, so the path is cleared to keep the destructor from unlinking a name
    // that is not ours.
    opt.path.clear();
    return;
  }
  ::fchmod(fd, 0600);
  std::string body = "[client]\nuser=" + OptionValue(s.user) + "\npassword=" + OptionValue(s.password) + "\n";
  // An empty socket or host, or port 0, is left out so that the client falls back to its own
  // default instead of reading an empty setting.
  if (!s.socket.empty()) body += "socket=" + OptionValue(s.socket) + "\n";
  if (!s.host.empty()) body += "host=" + OptionValue(s.host) + "\n";
  if (s.port) body += "port=" + std::to_string(s.port) + "\n";
  // A short write counts as a failure, since the client would otherwise read a truncated option
  // file. The result is tested after the close so that the descriptor is released on both paths.
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!ok) return;

  // The configured client is split into words, so it may carry arguments of its own. The check for
  // an empty list has to come before the insert at begin() + 1, which needs a first element.
  std::vector<std::string> argv = zel::SplitCommand(s.mariadb_client);
  if (argv.empty()) return;
  // The option file must be the client's first option.
  argv.insert(argv.begin() + 1, "--defaults-extra-file=" + opt.path);
  // Tells the server that the script's bytes are gbk, matching the character set of the tables.
  argv.push_back("--default-character-set=gbk");
  argv.push_back(s.name);
  zel::ProcOptions po;
  po.stdin_data = sql.str();
  po.quiet = true;
  // An empty script leaves nothing to feed, so the client is not started.
  if (po.stdin_data.empty()) return;
  zel::ProcResult r = zel::RunProgram(argv, po);
  WriteDebugLoginfo_db(DebugText("import %s, result=%d", script.c_str(), r.status).c_str());
}

// A failed query, a missing row and a null value all come back as an empty string. That differs
// from kSoftVersion, so UpdateDataBase then writes the version.
std::string StoredSoftVersion() {
  DbRows rows;
  if (DbQuery("SELECT soft_version FROM t_version LIMIT 1", &rows) != 0 || rows.rows.empty()) return {};
  const std::string* v = rows.Get(0, "soft_version");
  return v ? *v : std::string();
}

// Returns 1 for success and 0 for failure, the reverse of DbExec's 0. The column name is pasted in
// as it is and must be one of the fixed names used by the three writers below. There is no WHERE,
// as t_version is used as a one-row table; an UPDATE creates no row, so GetVersion has to have run
// first on a new database.
int WriteVersionColumn(const char* column, const char* v) {
  if (!v) return 0;
  return DbExec(std::string("UPDATE t_version SET ") + column + " = " + DbQuote(v)) == 0 ? 1 : 0;
}

void Copy10(char* dst, const std::string* src) {
  std::memset(dst, 0, 11);
  if (src) std::strncpy(dst, src->c_str(), 10);
}

}  // namespace

// The settings are reset before the connection is attempted, so they are back at their reset state
// even when this returns -1.
int OpenMysql() {
  ResetAllSystemParam();
  if (ConnectDb() != 0) return -1;
  if (UpdateDataBase() != 0) return -2;
  return 0;
}

// Creates the table and its first row when they are missing, so it can be called on an empty
// database. On a return of 0 the buffers may be unset and must not be read.
int GetVersion(char* version, char* soft_version) {
  if (!version || !soft_version) return 0;
  // Held until the return, so that the create, the look and the first insert are not interleaved
  // with another holder of the lock, which could otherwise insert a second row.
  auto lock = LockDb();
  // Created with both columns, so that the first row can be written.
  if (DbExec("CREATE TABLE IF NOT EXISTS t_version (version VARCHAR(10) NOT NULL,"
             " soft_version VARCHAR(10) NULL) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin") != 0)
    return 0;
  DbRows rows;
  // The columns are not named because an existing t_version may lack soft_version until step 1.02
  // adds it, and naming a missing column would fail the query.
  if (DbQuery("SELECT * FROM t_version", &rows) != 0) return 0;
  if (!rows.rows.empty()) {
    Copy10(version, rows.Get(0, "version"));
    Copy10(soft_version, rows.Get(0, "soft_version"));
    return 1;
  }
  // A new database starts at "1.0", which sorts before "1.01", so the complete ladder runs on it.
  if (DbExec("INSERT INTO t_version (version, soft_version) VALUES ('1.0', '1.0.0')") != 0) return 0;
  std::snprintf(version, 11, "%s", "1.0");
  std::snprintf(soft_version, 11, "%s", "1.0.0");
  return 1;
}

int WriteDBVersion(const char* v) { return WriteVersionColumn("version", v); }
int WriteSoftVersion(const char* v) { return WriteVersionColumn("soft_version", v); }
// Needs the hardware_version column, which the ladder guarantees from step 1.19 on.
int WriteHardwareVersion(const char* v) { return WriteVersionColumn("hardware_version", v); }

// Safe to repeat: a database at the last version runs no step. With "1.19" stored, the steps up to
// 1.19 are passed over and 1.20 and 1.21 run. The first failing statement or version write ends
// the update with -1, leaving the stored version at the last completed step.
int UpdateDataBase() {
  if (CheckMysqlConnect() != 0) return -1;
  char version[11], soft[11];
  if (GetVersion(version, soft) != 1) return -1;
  // Held as std::string so that > and < below compare the text; on the char array and the
  // constants they would compare addresses.
  std::string current = version;
  if (current > kLastDbVersion) {
    // A newer build made this database; leave it as it is.
    WriteDebugLoginfo_db(DebugText("database version %s is newer than %s, not updated", current.c_str(),
                                   kLastDbVersion).c_str());
    return 0;
  }
  for (const Step& step : Ladder()) {
    if (!(current < step.version)) continue;
    for (const Statement& st : step.statements)
      if (RunStatement(st) != 0) return -1;
    // Comes after the statements because step 1.02 adds the very column that is written here.
    if (step.soft_version && WriteSoftVersion(step.soft_version) != 1) return -1;
    if (step.import_rights) ImportUserRightScript(step.import_only_if_file);
    // Written last: if the process stops earlier in the step, the old version is still stored and
    // the step is taken again.
    if (WriteDBVersion(step.version) != 1) return -1;
    current = step.version;
  }
  // Checked even when no step ran, so a new build with an unchanged schema still records itself.
  // It has to follow the ladder, since soft_version has room for 10 characters until step 1.20
  // widens it to 50, and kSoftVersion has 13. The full column is read again because the copy in
  // soft is cut to 10 characters and would never match.
  if (StoredSoftVersion() != kSoftVersion && WriteSoftVersion(kSoftVersion) != 1) return -1;
  return 0;
}

namespace {

// Stops at the first failure and does not roll back, so the statements before it stay in effect.
int RunAll(const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (DbExec(sql) != 0) {
      WriteDebugLoginfo_db(DebugText("reset database fail! db id=%u,error code=%u", GetMysqlID(),
                                     GetMysqlErrno()).c_str());
      return -1;
    }
  }
  return 0;
}

}  // namespace

int SetDBConfiguretoFactory(int who) {
  if (CheckAndReconnectDb("resetdbfactory", who) != 1) return -1;
  const std::string pwd = DbQuote(GetDbSettings().factory_password);
  const std::vector<std::string> statements = {
      "DELETE FROM t_sys_param",
      "INSERT INTO t_sys_param (seq, pause_monitor, login_max_retrytimes, login_wait_miniute, enable_man_lans)"
      " VALUES (0, 0, 5, 10, '1;2;3;4')",
      "DELETE FROM t_login_error_record",
      "DELETE FROM t_netseg_forbid",
      "DELETE FROM t_terminal_man_list",
      "DELETE FROM t_terminal_list",
      "DELETE FROM t_user_info",
      "INSERT INTO t_user_info (user_id, user_name, pwd, user_roles) VALUES ('00000001', 'admin', " + pwd + ", '')",
      "DELETE FROM t_firewallrules",
      "INSERT INTO t_firewallrules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes,"
      " protocol_type, srcports, destports, timesegs, rules_forbid) VALUES ('00000001', 'Default', 2, 1,"
      " '192.168.0.0-255', '192.168.1.0-255', 'TCP', '', '139;445', '', 1)",
      "DELETE FROM t_ftprules",
      "INSERT INTO t_ftprules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes,"
      " rulestype, filetypes, ftpcmds, filename_days, timesegs, rules_forbid) VALUES"
      " ('00000001', 'Default-FTP', 2, 0, '192.168.0.0-255', '192.168.1.0-255', 0, 'mpg;mpeg;mxf;avi;wav;tga',"
      " '', 0, '', 0),"
      " ('00000002', 'Default-SMB', 2, 0, '192.168.0.0-255', '192.168.1.0-255', 2, 'mpg;mpeg;mxf;avi;wav;tga',"
      " '', 0, '', 0)",
      "DELETE FROM t_time_seg",
      "DELETE FROM t_hash_rule",
      "DELETE FROM t_other_monitor_param",
      "INSERT INTO t_other_monitor_param (seq, default_firewallrules_action, default_ftpcmd_action,"
      " default_ftpfiletype_action, ftpcheckfiletype, ftpcheckfilehead, ftpcheckfilesize,"
      " ftpcheckfileillegalchar) VALUES (0, 0, 0, 1, 1, 1, 0, 1)",
      "DELETE FROM t_log_param",
      "INSERT INTO t_log_param (seq, log_save_days, ifsave_log, log_save_types, alarmcnt)"
      " VALUES (1, 10, 1, '0;1;2;3;4;5;6;7;', 80000)",
      "DELETE FROM t_log_info",
      "DELETE FROM t_datapacketlog",
      "DELETE FROM t_systemdebug",
      "INSERT INTO t_systemdebug (seq, if_debug, if_saveuserspace, if_savekernelspace, if_savelocal,"
      " if_sendnetwork, network_ip, network_port, ifsetup_watchdog, watchdog_back, upgrade_flag)"
      " VALUES (1, 1, 1, 1, 1, 0, '', 0, 1, 1, 0)",
  };
  return RunAll(statements) == 0 ? 1 : -1;
}

// Restores the password of the admin account alone; other users, rules and logs stay as they are.
int SetDBAdminPwdtoFactory(int who) {
  if (CheckAndReconnectDb("SetDBAdminPwdtoFactory", who) != 1) return -1;
  return DbExec("UPDATE t_user_info SET pwd = " + DbQuote(GetDbSettings().factory_password) +
                " WHERE user_name = 'admin'") == 0
             ? 1
             : -1;
}

// Both columns change in a single UPDATE, so no reader sees the flag cleared with the old watchdog
// value. The watchdog argument is stored as given, without a range check.
int CancelUpgradeState(int watchdog) {
  if (CheckMysqlConnect() != 0) return -1;
  return DbExec("UPDATE t_systemdebug SET ifsetup_watchdog = " + std::to_string(watchdog) + ", upgrade_flag = 0") == 0
             ? 0
             : -1;
}

// Keeps "empty" (0) apart from "cannot be counted" (-1), which covers a null name, a failed query
// and a missing result. The name is placed between backticks unchanged, so it has to be a plain
// table name.
long table_count(const char* name) {
  if (!name) return -1;
  DbRows rows;
  if (DbQuery(std::string("SELECT COUNT(*) AS n FROM `") + name + "`", &rows) != 0 || rows.rows.empty()) return -1;
  return rows.Num(0, "n", -1);
}

// IF EXISTS makes a table that is already gone a success, so repair_table can go on to create it.
int delete_table(const char* name) {
  if (!name) return -1;
  if (DbExec(std::string("DROP TABLE IF EXISTS `") + name + "`") == 0) return 0;
  WriteDebugLoginfo_db(DebugText("Repair table %s fail when delete it!", name).c_str());
  return -1;
}

// Acts on t_log_info alone; a null or different name returns 0 with nothing done.
int repair_table(const char* name) {
  if (!name || std::strcmp(name, "t_log_info") != 0) return 0;
  if (CheckMysqlConnect() != 0) return -1;
  WriteDebugLoginfo_db("start repair_table t_log_info..");
  // Spans the count, the drop and the create, so that no other holder of the lock meets the table
  // while it is missing.
  auto lock = LockDb();
  long n = table_count("t_log_info");
  // The count serves as the health test. A table that cannot be counted is rebuilt, and so is an
  // empty one, where nothing is lost. With 500 countable rows the table is kept and the function
  // still reports success.
  if (n == -1 || n == 0) {
    if (delete_table("t_log_info") != 0) {
      WriteDebugLoginfo_db("Repair table t_log_info fail when delete it!");
      return -1;
    }
    if (DbExec(kCreateLogInfo) != 0) {
      WriteDebugLoginfo_db("Repair table t_log_info fail when create it!");
      return -1;
    }
  }
  WriteDebugLoginfo_db("Repair table t_log_info suc!");
  return 0;
}
