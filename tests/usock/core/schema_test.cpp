// Schema ladder, version row, factory reset, event log repair and the rights
// script import, against the private MariaDB server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/db_access.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "main_u.h"
#include "test_db.h"

using ztest::AdminDb;
using ztest::TestDb;

namespace {

// Gives the type as the server prints it, such as "varchar(255)", or "" when the column or table
// is absent, because Value turns an empty result into "". One comparison therefore checks both
// presence and type. DATABASE() is the test's own database, which the admin connection has open.
std::string ColumnType(AdminDb& db, const std::string& table, const std::string& column) {
  return db.Value("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                  table + "' AND COLUMN_NAME = '" + column + "'");
}

// Compared before and after a second start, so a column added twice or dropped would show.
long ColumnCount(AdminDb& db, const std::string& table) {
  return db.Num("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                table + "'");
}

}  // namespace

// The TestDb constructor has already run the base script, so Open starts from that old shape and
// climbs to kLastDbVersion. The other tests that rewind a database rely on this finished shape.
TEST(Schema, LadderFromBaseScriptEndsAtLastVersionWithEveryColumn) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), kLastDbVersion);
  EXPECT_EQ(db.Value("SELECT soft_version FROM t_version"), "3.0.07.180125");
  // A single row means the steps update the version in place rather than adding a row for each
  // step.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_version"), 1);

  struct Col {
    const char* table;
    const char* column;
    const char* type;
  };
  // Types are compared as text, display widths included, so "int(11)" has to match exactly what
  // information_schema reports. A step that adds or resizes a column needs its entry here changed
  // to match.
  const Col cols[] = {
      {"t_log_info", "ftp_file_name", "varchar(255)"},
      {"t_log_info", "log_type", "varchar(20)"},
      {"t_log_info", "file_protocol_type", "int(11)"},
      {"t_log_info", "oper_type", "int(11)"},
      {"t_log_info", "sha256", "char(64)"},
      {"t_log_info", "file_size", "bigint(20)"},
      {"t_log_info", "whole", "tinyint(4)"},
      {"t_log_info", "signature", "varchar(128)"},
      {"t_user_info", "right_ids", "varchar(500)"},
      {"t_user_info", "user_roles", "varchar(100)"},
      {"t_sys_param", "pause_recordmonitorinfo", "int(11)"},
      {"t_sys_param", "enable_man_lans", "varchar(20)"},
      {"t_sys_param", "intervaltime", "int(11)"},
      {"t_ftprules", "filetypes", "varchar(400)"},
      {"t_ftprules", "customfiletypes", "varchar(200)"},
      {"t_ftprules", "filename_days", "int(11)"},
      {"t_terminal_list", "sft_port", "int(11)"},
      {"t_systemdebug", "upgrade_flag", "int(11)"},
      {"t_log_param", "alarmcnt", "int(11)"},
      {"t_other_monitor_param", "ftpcheckfileillegalchar", "int(11)"},
      {"t_version", "hardware_version", "varchar(50)"},
      {"t_version", "version", "varchar(50)"},
      {"t_netseg_forbid", "netseg2", "int(11)"},
      {"t_terminal_man_list", "terminal_ip", "varchar(20)"},
      {"t_login_error_record", "last_login_time", "varchar(25)"},
      {"t_datapacketlog", "time", "varchar(20)"},
      {"t_ftprules", "row_version", "int(11)"},
      {"t_sys_param", "row_changed_by", "varchar(30)"},
      {"t_terminal_man_list", "row_version", "int(11)"},
      {"t_hash_rule", "sha256", "char(64)"},
      {"t_hash_rule", "hash_action", "int(11)"},
      {"t_hash_rule", "comment", "varchar(200)"},
      {"t_hash_rule", "added_by", "varchar(30)"},
      {"t_hash_rule", "added_at", "datetime"},
      {"t_hash_rule", "row_version", "int(11)"},
      {"t_other_monitor_param", "hash_allow_overrides", "int(11)"},
  };
  // The table and column go into the message because the loop shares one source line for all
  // entries.
  for (const Col& c : cols) EXPECT_EQ(ColumnType(db, c.table, c.column), c.type) << c.table << "." << c.column;

  // The column lands after ftp_dst_ip; the auto values start at their first values.
  EXPECT_EQ(db.Value("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = 't_log_info' AND ORDINAL_POSITION = 1 + (SELECT ORDINAL_POSITION FROM "
                     "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_log_info' "
                     "AND COLUMN_NAME = 'ftp_dst_ip')"),
            "file_protocol_type");
  // seq is left out so that the server assigns the next auto value. The table has to be empty
  // before this insert, since Num reads just the first row.
  db.Exec("INSERT INTO t_systemdebug (if_debug) VALUES (1)");
  EXPECT_EQ(db.Num("SELECT seq FROM t_systemdebug"), 32);
  EXPECT_EQ(db.Value("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = 't_firewallrules'"),
            "MyISAM");
  // The retention passes find their indexes.
  EXPECT_EQ(db.Rows("SHOW INDEX FROM t_datapacketlog WHERE Column_name = 'time'").size(), 1u);
  // SHOW INDEX returns a row for each index that contains the column, so 1 rules out both a
  // missing index and a second one made by a repeated step.
  EXPECT_EQ(db.Rows("SHOW INDEX FROM t_log_info WHERE Column_name = 'log_datetime'").size(), 1u);

  // A second start changes nothing.
  long before = ColumnCount(db, "t_log_info");
  // Same database, same zel.conf, but the stored version is already the last one, so no step is
  // due.
  ASSERT_EQ(OpenMysql(), 0);
  EXPECT_EQ(ColumnCount(db, "t_log_info"), before);
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), kLastDbVersion);
}

// Builds a finished database first, then rewinds the version row and some columns by hand. That is
// enough to make the ladder resume from 1.13, since the stored version decides where it starts.
TEST(Schema, DatabaseAt113RunsOnlyTheLaterSteps) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  // Back to the shape of 1.13, keeping customfiletypes, with a marker only an
  // earlier step would undo.
  db.Exec("UPDATE t_version SET version = '1.13', soft_version = '1.0.2'");
  // This and the two DROPs below undo work of steps after 1.13, so the next start has to redo
  // them: filetypes goes from 200 back to 400 characters and the two columns return.
  db.Exec("ALTER TABLE t_ftprules MODIFY filetypes VARCHAR(200) NULL");
  db.Exec("ALTER TABLE t_version DROP hardware_version");
  db.Exec("ALTER TABLE t_log_info DROP file_protocol_type");
  // The marker: a full climb leaves right_ids at varchar(500). Narrowed to 100 here, it would be
  // widened again if the steps up to 1.13 were run a second time.
  db.Exec("ALTER TABLE t_user_info MODIFY right_ids VARCHAR(100) NULL");
  CloseMysql();

  // Stands for a daemon restart. The admin connection is separate from the daemon's, so it stays
  // usable across CloseMysql.
  ASSERT_EQ(OpenMysql(), 0);
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), kLastDbVersion);
  EXPECT_EQ(db.Value("SELECT soft_version FROM t_version"), "3.0.07.180125");
  EXPECT_EQ(ColumnType(db, "t_ftprules", "filetypes"), "varchar(400)");
  EXPECT_EQ(ColumnType(db, "t_version", "hardware_version"), "varchar(50)");
  EXPECT_EQ(ColumnType(db, "t_log_info", "file_protocol_type"), "int(11)");
  // customfiletypes was never dropped, so the later steps also have to get through with this
  // column already in place.
  EXPECT_EQ(ColumnType(db, "t_ftprules", "customfiletypes"), "varchar(200)");
  // Still 100, not 500: the earlier steps were skipped.
  EXPECT_EQ(ColumnType(db, "t_user_info", "right_ids"), "varchar(100)");
}

// The step that brings the scanner's signature name: older rows keep NULL.
TEST(Schema, DatabaseAt124GainsTheSignatureColumn) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  db.Exec("UPDATE t_version SET version = '1.24'");
  db.Exec("ALTER TABLE t_log_info DROP signature");
  // Inserted while the column is gone, so the upgrade has to alter a table that already holds a
  // row.
  db.Exec("INSERT INTO t_log_info (log_type, ftp_file_name) VALUES ('7', 'old.mxf')");
  CloseMysql();

  ASSERT_EQ(OpenMysql(), 0);
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), kLastDbVersion);
  EXPECT_EQ(ColumnType(db, "t_log_info", "signature"), "varchar(128)");
  EXPECT_EQ(db.Value("SELECT IFNULL(signature, 'NULL') FROM t_log_info"), "NULL");
}

// The step that brings the file hash: rows logged before it keep NULL hashes,
// and the console's hash search finds its index.
TEST(Schema, DatabaseAt121GainsTheFileHashColumns) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  // Only the hash columns are taken away below. signature, which arrives after 1.24, stays, so the
  // climb from 1.21 also has to get past a column that already exists.
  db.Exec("UPDATE t_version SET version = '1.21'");
  // The index goes together with its column, so the upgrade has to bring back both.
  db.Exec("ALTER TABLE t_log_info DROP INDEX idx_sha256, DROP sha256, DROP file_size, DROP whole");
  db.Exec("INSERT INTO t_log_info (log_type, ftp_file_name) VALUES ('7', 'old.mxf')");
  CloseMysql();

  ASSERT_EQ(OpenMysql(), 0);
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), kLastDbVersion);
  EXPECT_EQ(ColumnType(db, "t_log_info", "sha256"), "char(64)");
  EXPECT_EQ(ColumnType(db, "t_log_info", "file_size"), "bigint(20)");
  EXPECT_EQ(ColumnType(db, "t_log_info", "whole"), "tinyint(4)");
  EXPECT_EQ(db.Rows("SHOW INDEX FROM t_log_info WHERE Column_name = 'sha256'").size(), 1u);
  // CONCAT gives NULL as soon as one argument is NULL, which would hide the file name and tell
  // nothing about the single columns. IFNULL turns each missing value into the text NULL first.
  EXPECT_EQ(db.Value("SELECT CONCAT(ftp_file_name, ' ', IFNULL(sha256, 'NULL'), ' ', IFNULL(file_size, 'NULL'),"
                     " ' ', IFNULL(whole, 'NULL')) FROM t_log_info"),
            "old.mxf NULL NULL NULL");
}

// A version above the ladder's last is no error: OpenMysql still returns 0, but neither the
// version row nor a table may change.
TEST(Schema, NewerDatabaseIsLeftUntouched) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  db.Exec("UPDATE t_version SET version = '1.99', soft_version = '9.9'");
  // A width that differs from the ladder's varchar(400), so any step that touched filetypes would
  // show.
  db.Exec("ALTER TABLE t_ftprules MODIFY filetypes VARCHAR(100) NULL");
  CloseMysql();
  ASSERT_EQ(OpenMysql(), 0);
  EXPECT_EQ(db.Value("SELECT version FROM t_version"), "1.99");
  EXPECT_EQ(db.Value("SELECT soft_version FROM t_version"), "9.9");
  EXPECT_EQ(ColumnType(db, "t_ftprules", "filetypes"), "varchar(100)");
}

TEST(Schema, MissingVersionTableIsCreatedWithItsFirstRow) {
  TestDb t;
  // Dropped before Open, so the first climb already meets a database without a version row while
  // the other base tables are there.
  t.admin().Exec("DROP TABLE t_version");
  ASSERT_EQ(t.Open(), 0);
  EXPECT_EQ(t.admin().Value("SELECT version FROM t_version"), kLastDbVersion);
  EXPECT_EQ(t.admin().Value("SELECT soft_version FROM t_version"), "3.0.07.180125");
}

TEST(Schema, FailingStepStopsTheLadderAtTheLastGoodVersion) {
  TestDb t;
  // 1.07 adds oper_type without asking; a column already there makes it fail.
  t.admin().Exec("ALTER TABLE t_log_info ADD oper_type INT DEFAULT 0");
  // -2 tells a failed schema step from a failed connect, which gives -1 in the next test.
  EXPECT_EQ(t.Open(), -2);
  // The version is stored as the ladder goes, so the steps before 1.07 stay recorded and 1.06
  // marks where it stopped.
  EXPECT_EQ(t.admin().Value("SELECT version FROM t_version"), "1.06");
}

TEST(Schema, UnreachableServerFailsTheConnect) {
  TestDb t;
  // The socket is the usual one; the connect fails because the configured database does not exist.
  // Only zel.conf gets the wrong name, so the admin connection and the cleanup keep using the real
  // one.
  SetZelConf(t.WriteConf("", "zt_no_such_database"));
  EXPECT_EQ(OpenMysql(), -1);
  // The error number has to remain readable after the failed connect.
  EXPECT_NE(GetMysqlErrno(), 0u);
}

TEST(Schema, RightsScriptIsImportedWithThePasswordOnlyInAPrivateOptionFile) {
  TestDb t;
  // A client stand-in that records its arguments and its option file, then runs the real client.
  std::string rec = t.dir() / "client.rec";
  std::string stub = t.dir() / "client.sh";
  // The option file must be the first argument: the script strips the option name from $1 to get
  // the path. It notes mode and content while the file still exists, then exec passes the
  // arguments on unchanged so that the import really happens. Mode 0755 lets the daemon code run
  // it.
  ztest::WriteFile(stub,
                   "#!/bin/sh\n"
                   "echo \"ARGS $*\" >> " + rec + "\n"
                   "f=${1#--defaults-extra-file=}\n"
                   "echo \"MODE $(stat -c %a \"$f\")\" >> " + rec + "\n"
                   "cat \"$f\" >> " + rec + "\n"
                   "exec mariadb \"$@\"\n",
                   0755);
  ztest::WriteFile(t.dir() / "etc/zel_user_right.sql",
                   "INSERT INTO t_user_info (user_id, user_name, pwd, role, user_group, right_ids)\n"
                   "  VALUES ('9', 'imported', '', 0, '', 'a;b;');\n");
  // The extra text opens [database] a second time, after the one WriteConf writes. Both have to
  // count, since the import needs the password from here and the socket and name from there.
  SetZelConf(t.WriteConf("[database]\npassword = sorbu\n[commands]\nmariadb_client = " + stub + "\n"));
  ASSERT_EQ(OpenMysql(), 0);

  // Steps 1.04 and 1.05 each import the script.
  EXPECT_EQ(t.admin().Num("SELECT COUNT(*) FROM t_user_info WHERE user_name = 'imported'"), 2);
  std::string log = ztest::ReadFile(rec);
  size_t args = log.find("ARGS ");
  // Stops here if the client never ran; substr with npos as its start would throw.
  ASSERT_NE(args, std::string::npos);
  // The record holds one block for each run of the client; this takes the argument line of the
  // first, up to its newline.
  std::string first_args = log.substr(args, log.find('\n', args) - args);
  EXPECT_EQ(first_args.find("sorbu"), std::string::npos) << first_args;
  EXPECT_NE(first_args.find(t.name()), std::string::npos);
  EXPECT_NE(log.find("MODE 600"), std::string::npos);
  EXPECT_NE(log.find("password=\"sorbu\""), std::string::npos);
  // The option file is gone afterwards.
  std::string opt = first_args.substr(first_args.find("--defaults-extra-file=") + 22);
  // The line above skips the 22 characters of the option name; this cuts at the next space.
  // "--defaults-extra-file=/d/f name" thus leaves "/d/f", which works as long as the path has no
  // space.
  opt = opt.substr(0, opt.find(' '));
  struct stat st;
  EXPECT_NE(stat(opt.c_str(), &st), 0) << opt;
  // No debug line carries the password.
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_EQ(debug.find("sorbu"), std::string::npos);
}

TEST(Schema, FactoryResetWritesTheFactoryRowsWithTheConfiguredPassword) {
  TestDb t;
  // After C++ unescaping the password is Fact'o\ry. Put into SQL unescaped, the quote would end
  // the string and the backslash would be swallowed, so reading it back unchanged proves the
  // escaping.
  SetZelConf(t.WriteConf("[database]\nfactory_password = Fact'o\\ry\n"));
  ASSERT_EQ(OpenMysql(), 0);
  AdminDb& db = t.admin();
  // Rows in three of the tables that must be empty after the reset, so the zero counts at the end
  // show a real deletion there.
  db.Exec("INSERT INTO t_terminal_list (id, ip) VALUES ('1', '10.0.0.1')");
  db.Exec("INSERT INTO t_log_info (log_type) VALUES ('7')");
  db.Exec("INSERT INTO t_time_seg (seg_id) VALUES ('00000001')");
  // Success is 1 here, not 0 as with OpenMysql.
  ASSERT_EQ(SetDBConfiguretoFactory(1), 1);

  EXPECT_EQ(db.Rows("SELECT seq, pause_monitor, login_max_retrytimes, login_wait_miniute, enable_man_lans FROM t_sys_param"),
            (std::vector<std::vector<std::string>>{{"0", "0", "5", "10", "1;2;3;4"}}));
  EXPECT_EQ(db.Rows("SELECT user_id, user_name, pwd, user_roles FROM t_user_info"),
            (std::vector<std::vector<std::string>>{{"00000001", "admin", "Fact'o\\ry", ""}}));
  EXPECT_EQ(db.Rows("SELECT rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes, protocol_type,"
                    " srcports, destports, timesegs, rules_forbid FROM t_firewallrules"),
            (std::vector<std::vector<std::string>>{
                {"00000001", "Default", "2", "1", "192.168.0.0-255", "192.168.1.0-255", "TCP", "", "139;445", "", "1"}}));
  // Two rows are expected, so the order is fixed by rulesid; without it the server may return them
  // either way round.
  EXPECT_EQ(db.Rows("SELECT rulesid, rulesname, rulestype, filetypes, control_way FROM t_ftprules ORDER BY rulesid"),
            (std::vector<std::vector<std::string>>{{"00000001", "Default-FTP", "0", "mpg;mpeg;mxf;avi;wav;tga", "0"},
                                                   {"00000002", "Default-SMB", "2", "mpg;mpeg;mxf;avi;wav;tga", "0"}}));
  EXPECT_EQ(db.Rows("SELECT seq, default_firewallrules_action, default_ftpcmd_action, default_ftpfiletype_action,"
                    " ftpcheckfiletype, ftpcheckfilehead, ftpcheckfilesize, ftpcheckfileillegalchar"
                    " FROM t_other_monitor_param"),
            (std::vector<std::vector<std::string>>{{"0", "0", "0", "1", "1", "1", "0", "1"}}));
  EXPECT_EQ(db.Rows("SELECT seq, log_save_days, ifsave_log, log_save_types, alarmcnt FROM t_log_param"),
            (std::vector<std::vector<std::string>>{{"1", "10", "1", "0;1;2;3;4;5;6;7;", "80000"}}));
  // SELECT * also pins the number and order of the columns: a column added to t_systemdebug needs
  // a value here. The "" is a stored empty string, as NULL would read "NULL".
  EXPECT_EQ(db.Rows("SELECT * FROM t_systemdebug"),
            (std::vector<std::vector<std::string>>{{"1", "1", "1", "1", "1", "0", "", "0", "1", "1", "0"}}));
  for (const char* table : {"t_terminal_list", "t_log_info", "t_datapacketlog", "t_time_seg", "t_netseg_forbid",
                            "t_terminal_man_list", "t_login_error_record"})
    EXPECT_EQ(db.Num(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

  // Resets the password alone, without another full factory reset.
  db.Exec("UPDATE t_user_info SET pwd = 'changed'");
  ASSERT_EQ(SetDBAdminPwdtoFactory(1), 1);
  EXPECT_EQ(db.Value("SELECT pwd FROM t_user_info WHERE user_name = 'admin'"), "Fact'o\\ry");
}

TEST(Schema, RepairRecreatesOnlyAnEmptyOrBrokenEventLog) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  EXPECT_EQ(repair_table("t_datapacketlog"), 0);

  // A row together with a missing column: the table is damaged but not empty, so its data counts
  // for more than its shape.
  db.Exec("INSERT INTO t_log_info (log_type, log_content) VALUES ('7', 'kept')");
  db.Exec("ALTER TABLE t_log_info DROP oper_result");
  EXPECT_EQ(repair_table("t_log_info"), 0);
  EXPECT_EQ(db.Value("SELECT log_content FROM t_log_info"), "kept");
  // "" means the column is still missing, so the table was not rebuilt behind the kept row.
  EXPECT_EQ(ColumnType(db, "t_log_info", "oper_result"), "");

  // The same damage without rows: nothing can be lost now, so the table is made anew.
  db.Exec("DELETE FROM t_log_info");
  EXPECT_EQ(repair_table("t_log_info"), 0);
  EXPECT_EQ(ColumnType(db, "t_log_info", "oper_result"), "int(11)");
  EXPECT_EQ(ColumnType(db, "t_log_info", "ftp_file_name"), "varchar(255)");
  // sha256 comes from a late ladder step, so the recreated table has to have the current shape,
  // not that of the base script.
  EXPECT_EQ(ColumnType(db, "t_log_info", "sha256"), "char(64)");

  // The third case, no table at all, also has to end in a usable empty one.
  db.Exec("DROP TABLE t_log_info");
  EXPECT_EQ(repair_table("t_log_info"), 0);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info"), 0);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel DB]:start repair_table t_log_info.."), std::string::npos);
  EXPECT_NE(debug.find("[zel DB]:Repair table t_log_info suc!"), std::string::npos);
}

TEST(Schema, UpgradeStateAndVersionColumns) {
  TestDb t;
  ASSERT_EQ(t.Open(), 0);
  AdminDb& db = t.admin();
  // Both flags start at 1, so the zeros below can only come from CancelUpgradeState.
  db.Exec("INSERT INTO t_systemdebug (seq, ifsetup_watchdog, upgrade_flag) VALUES (1, 1, 1)");
  EXPECT_EQ(CancelUpgradeState(0), 0);
  EXPECT_EQ(db.Rows("SELECT ifsetup_watchdog, upgrade_flag FROM t_systemdebug"),
            (std::vector<std::vector<std::string>>{{"0", "0"}}));
  // The quotes in the name have to survive the trip through SQL. Success is 1 here, while
  // CancelUpgradeState reports 0.
  EXPECT_EQ(WriteHardwareVersion("G41 'board'"), 1);
  EXPECT_EQ(db.Value("SELECT hardware_version FROM t_version"), "G41 'board'");
}
