// Retention of the log tables and the daemon's own event entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db_log.h"
#include "export.h"
#include "db/db_rules.h"
#include "db/db_access.h"
#include "db/row_spool.h"
#include "daemon_counters.h"
#include "debuglog.h"
#include "prom_text.h"
#include "system_uk.h"
#include "test_db.h"

using ztest::TestDb;

namespace {

// Checks how the daemon thins its log tables by row count and by age, and what its writers do when
// logging is switched off, fields are too wide or the database is away. A typical test seeds rows
// over the admin connection, calls the daemon's functions, which use a connection of their own,
// and reads the tables back as admin. The fixture makes Now the daemon's clock, so a test moves
// time by changing g_now. Rows that cannot be written wait in the spool file until
// DrainSpooledRows puts them in the tables.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// Takes local wall-clock time with a month from 1 to 12. The expected texts such as "2026-12-20
// 12:00:00" are local too, so the tests hold in any time zone.
int64_t LocalEpoch(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; 0 would shift summer
  // dates by an hour where it does.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = LocalEpoch(2026, 12, 20, 12, 0, 0);
    SetClockSource(Now);
    ASSERT_EQ(t.Open(), 0);
    // Tests start at the same simulated moment, so a pass remembered from the test before would
    // lie within the 15-second spacing and AutoCleanlog would refuse to run.
    ResetCleanlogTime();
  }
  // The clock source is process-wide and would otherwise stay fixed at g_now for tests outside
  // this fixture.
  void TearDown() override { SetClockSource(nullptr); }

  // n rows one second apart from 2026-12-19 00:00:01 on.
  void Packets(long n) {
    // seq_1_to_N is a virtual table of MariaDB's Sequence engine, which gives N rows from one
    // statement. Row k gets the time 00:00:00 plus k seconds, so a test can tell from the lowest
    // time left how many rows went.
    t.admin().Exec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, time) SELECT '10.0.0.1', 1,"
                   " '10.0.0.2', 2, DATE_FORMAT('2026-12-19 00:00:00' + INTERVAL seq SECOND, '%Y-%m-%d %H:%i:%s')"
                   " FROM seq_1_to_" + std::to_string(n));
  }
  void Events(long n) {
    // Seeded events have type 7, which keeps them apart from the type 5 notice that a cleaning
    // pass adds.
    t.admin().Exec("INSERT INTO t_log_info (log_type, log_datetime) SELECT '7',"
                   " DATE_FORMAT('2026-12-19 00:00:00' + INTERVAL seq SECOND, '%Y-%m-%d %H:%i:%s')"
                   " FROM seq_1_to_" + std::to_string(n));
  }
  long Count(const char* table) { return t.admin().Num(std::string("SELECT COUNT(*) FROM ") + table); }

  TestDb t;
};

}  // namespace

// 60000 + 40000 rows reach 100000 in total, and the pass brings that down to 98000 by taking 2000
// packet rows. The event log keeps its 40000 rows and gains the notice, hence 40001.
TEST_F(Retention, OverTheLimitTheOldestPacketRowsGoFirst) {
  Packets(60000);
  Events(40000);
  EXPECT_EQ(AutoCleanlog(), 1);
  EXPECT_EQ(Count("t_datapacketlog"), 58000);
  EXPECT_EQ(Count("t_log_info"), 40001);
  // 2000 seconds after the first row is 00:33:20.
  EXPECT_EQ(t.admin().Value("SELECT MIN(time) FROM t_datapacketlog"), "2026-12-19 00:33:21");
  // The notice carries the number of rows deleted and the simulated time, not the time of the
  // machine.
  EXPECT_EQ(t.admin().Rows("SELECT log_type, log_content, log_datetime, oper_type, oper_result, ftp_action"
                           " FROM t_log_info WHERE log_type = '5'"),
            (std::vector<std::vector<std::string>>{
                {"5", "system auto delete logs 2000", "2026-12-20 12:00:00", "3", "0", "0"}}));
}

// 100500 rows have to shrink by 2500 to reach 98000. The packet table can give 1000, so the other
// 1500 come from the oldest events: 99500 - 1500 + 1 notice = 98001. The first event left is
// number 1501, which is 25 minutes and 1 second after midnight.
TEST_F(Retention, WithFewPacketRowsTheEventLogIsTrimmedToo) {
  Packets(1000);
  Events(99500);
  EXPECT_EQ(AutoCleanlog(), 1);
  EXPECT_EQ(Count("t_datapacketlog"), 0);
  EXPECT_EQ(Count("t_log_info"), 98001);
  EXPECT_EQ(t.admin().Value("SELECT MIN(log_datetime) FROM t_log_info WHERE log_type = '7'"), "2026-12-19 00:25:01");
  EXPECT_EQ(t.admin().Value("SELECT log_content FROM t_log_info WHERE log_type = '5'"), "system auto delete logs 2500");
}

TEST_F(Retention, TheDeletionNoticeIsExportedLikeEveryEventRow) {
  char tmpl[] = "/tmp/zel-retention-export.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/events.json";
  zel::Conf conf;
  conf.Set("export", "json_file", file);
  // Export has to run before the pass, as the notice is handed over when it is written. The seeded
  // rows go in by plain SQL, past the daemon's writers, so the notice is the first line of the
  // file.
  ASSERT_EQ(StartExport(conf), 0);
  Packets(60000);
  Events(40000);
  EXPECT_EQ(AutoCleanlog(), 1);
  StopExport();  // delivers what is queued
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"kind\":\"event\",\"log_type\":5,\"time\":\"2026-12-20 12:00:00\","
                      "\"content\":\"system auto delete logs 2000\""),
            std::string::npos)
      << line;
  std::filesystem::remove_all(tmpl);
}

TEST_F(Retention, AgeCutKeepsARowExactlyAtTheLimitAndPassesAreSpaced) {
  auto& db = t.admin();
  // Removes the row the schema comes with, so that the loader finds just the settings given here.
  db.Exec("DELETE FROM t_log_param");
  db.Exec("INSERT INTO t_log_param (log_save_days, ifsave_log, log_save_types) VALUES (2, 1, '1;7;')");
  ASSERT_EQ(GetLogParamFromDB(), 0);
  db.Exec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, time) VALUES"
          " ('a', 1, 'b', 2, '2026-12-18 12:00:00'), ('a', 1, 'b', 2, '2026-12-18 11:59:59')");
  // Two days before 2026-12-20 12:00:00 is 2026-12-18 12:00:00. The row with that very time stays
  // and the one a second older goes.
  EXPECT_EQ(AutoCleanlog(), 1);
  EXPECT_EQ(db.Value("SELECT GROUP_CONCAT(time) FROM t_datapacketlog"), "2026-12-18 12:00:00");

  // Within 15 seconds nothing runs, whether called directly or by the writers.
  g_now += 14;
  EXPECT_EQ(AutoCleanlog(), -1);
  // The limit has moved on by 14 seconds, so the remaining row is already too old. That it is
  // still there afterwards shows that no pass ran, while the event itself was written.
  EXPECT_EQ(WriteZELlog("first", 1), 0);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_datapacketlog"), 1);
  g_now += 1;
  EXPECT_EQ(WriteZELlog("second", 1), 0);  // this one runs a pass first
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_datapacketlog"), 0);
  // The spacing is a distance: a clock set back by a little also waits.
  db.Exec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, time) VALUES ('a', 1, 'b', 2, '2000-01-01 00:00:00')");
  // The last pass ran at 12:00:15. This step gives 12:00:05, a distance of 10 seconds, which
  // waits; the next gives 11:59:55, a distance of 20, which runs.
  g_now -= 10;
  EXPECT_EQ(AutoCleanlog(), -1);
  g_now -= 10;
  EXPECT_EQ(AutoCleanlog(), 1);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_datapacketlog"), 0);
}

// A system event is refused with -1 when saving is off or the number of days is 0. The quote and
// the backslash in the text check that it reaches the table unchanged.
TEST_F(Retention, SystemEventsFollowTheLogSwitches) {
  auto& db = t.admin();
  struct Case {
    const char* row;  // log_save_days, ifsave_log, log_save_types
    int result;
  };
  const Case cases[] = {
      {"10, 1, '0;7;'", 0},       // the system log switch stays on by default
      {"10, 0, '1;'", -1},
      {"0, 1, '1;'", -1},
  };
  for (const Case& c : cases) {
    // Loading a row does not clear switches set earlier, so each case has to start from the
    // defaults.
    ResetAllSystemParam();
    db.Exec("DELETE FROM t_log_param");
    db.Exec(std::string("INSERT INTO t_log_param (log_save_days, ifsave_log, log_save_types) VALUES (") + c.row + ")");
    ASSERT_EQ(GetLogParamFromDB(), 0);
    EXPECT_EQ(WriteZELlog("route add fail: 'x'\\", 1), c.result) << c.row;
  }
  EXPECT_EQ(WriteZELlog(nullptr, 1), -1);
  // A single row, from the first case: the refused calls and the null text left nothing behind.
  EXPECT_EQ(db.Rows("SELECT log_type, log_content, log_datetime, oper_result, oper_type FROM t_log_info"),
            (std::vector<std::vector<std::string>>{
                {"1", "route add fail: 'x'\\", "2026-12-20 12:00:00", "1", "0"}}));
}

// A null array or a count of 0 gives -1, and success is 1 here, not 0 as with WriteLog and
// WriteZELlog.
TEST_F(Retention, BatchWriterRefusesEmptyBatchesAndDeadDatabases) {
  MonitorCase c{};
  std::strcpy(c.time, "2026-12-20 11:00:00");
  EXPECT_EQ(WriteDataPacketLogArray(nullptr, 1), -1);
  EXPECT_EQ(WriteDataPacketLogArray(&c, 0), -1);
  EXPECT_EQ(WriteDataPacketLogArray(&c, 1), 1);
  // The writers reconnect once and report it.
  t.admin().Exec("KILL " + std::to_string(GetMysqlID()));
  // The server has closed the connection, but the daemon learns of it on this write. The batch
  // must go in once after the reconnect, so the table holds 2 rows: not 1, and not 3.
  EXPECT_EQ(WriteDataPacketLogArray(&c, 1), 1);
  EXPECT_EQ(Count("t_datapacketlog"), 2);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel user]:re-connect db ok! db ID="), std::string::npos);
  EXPECT_NE(debug.find(",case=writepacketarry-1"), std::string::npos);
}

// While the database is away, rows wait on disk and go in, in order, once it
// is back; the outage is one debug line each way, and a full spool loses rows
// it counts.
TEST_F(Retention, RowsWaitInTheSpoolWhileTheDatabaseIsAway) {
  namespace fs = std::filesystem;
  // The counters belong to the process, and the end of this test compares them with exact totals.
  ResetDaemonCounters();
  // The daemon reaches the server through a link the test can take away.
  fs::path link = t.dir() / "db-link.sock";
  fs::create_symlink(ztest::SocketPath(), link);
  DbSettings s = GetDbSettings();
  s.socket = link;
  SetDbSettings(s);
  // An open connection would stay on the old socket path; closing and connecting again takes it
  // through the link.
  CloseMysql();
  ASSERT_EQ(ConnectDb(), 0);
  // The number in the text lets the final query compare the order of the rows, not just their
  // count.
  auto write = [](int i) {
    FileTransLog e{};
    e.log_type = 7;
    std::snprintf(e.log_content, sizeof e.log_content, "row %04d", i);
    std::strcpy(e.log_datetime, "2026-12-20 11:00:00");
    return WriteLog(&e);
  };
  MonitorCase c[3]{};
  for (auto& m : c) std::strcpy(m.time, "2026-12-20 11:00:00");
  auto away = [&] {
    // The link goes before the KILL. The other way round, the daemon could reconnect before the
    // path is gone.
    fs::remove(link);
    t.admin().Exec("KILL " + std::to_string(GetMysqlID()));
  };
  auto back = [&] {
    fs::create_symlink(ztest::SocketPath(), link);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the retry step
  };
  // One call may leave rows waiting, so this repeats until the file is empty. The bound of 200
  // turns a spool that does not drain into a failed check instead of a hang.
  auto drain = [&] {
    for (int i = 0; i < 200 && fs::file_size(t.dir() / "spool/rows.spool") > 0; ++i) DrainSpooledRows();
  };

  for (int i = 0; i < 10; ++i) ASSERT_EQ(write(i), 0);
  away();
  // The writers report success for a row that went to the spool, so callers see no difference
  // during the outage.
  for (int i = 10; i < 1010; ++i) ASSERT_EQ(write(i), 0) << i;
  EXPECT_EQ(WriteDataPacketLogArray(c, 3), 1);
  // The admin connection survives the outage and shows that just the 10 rows from before it are in
  // the table.
  EXPECT_EQ(Count("t_log_info"), 10);
  fs::path spool = t.dir() / "spool/rows.spool";
  EXPECT_EQ(fs::status(spool).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_GT(fs::file_size(spool), 1000 * sizeof(FileTransLog));
  back();
  // If rows are still waiting, this one has to queue behind them, or it would overtake them in the
  // order checked below.
  EXPECT_EQ(write(1010), 0);
  drain();
  EXPECT_EQ(fs::file_size(spool), 0u);
  EXPECT_EQ(Count("t_log_info"), 1011);
  EXPECT_EQ(Count("t_datapacketlog"), 3);
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 1011; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "row %04d", i);
    expected.push_back({text});
  }
  // 10 rows before the outage, 1000 during it and 1 after it make 1011, and seq shows the order in
  // which they were inserted.
  EXPECT_EQ(t.admin().Rows("SELECT log_content FROM t_log_info ORDER BY seq"), expected);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  // Captures debug by reference, so after the log is read again below it counts in the new text.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = debug.find(text); at != std::string::npos; at = debug.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("database away"), 1u) << debug;
  EXPECT_EQ(count("database back"), 1u) << debug;
  // All 1003 rows of the outage, and the first after it when it found rows still waiting.
  EXPECT_NE(debug.find(" log rows kept meanwhile written in order, 0 lost"), std::string::npos) << debug;
  // Failed attempts to reconnect during the outage must not add lines of their own.
  EXPECT_EQ(count("re-connect db fail"), 0u);

  // A spool that fills loses the rows beyond it, and says so once.
  s.spool_limit_bytes = 20 * (sizeof(FileTransLog) + 12);
  SetDbSettings(s);
  away();
  for (int i = 2000; i < 2100; ++i) write(i);
  back();
  drain();
  EXPECT_EQ(Count("t_log_info"), 1011 + 20);
  PromWriter out;
  RenderDaemonCounters(out);
  std::string metrics = out.Take();
  const std::string spooled = "zel_daemon_rows_spooled_total{table=\"t_log_info\"} ";
  size_t at = metrics.find(spooled);
  ASSERT_NE(at, std::string::npos);
  // The value starts right after the label and its space. 1000 rows from the first outage and 20
  // from the second make 1020.
  long kept = std::atol(metrics.c_str() + at + spooled.size());
  EXPECT_TRUE(kept == 1020 || kept == 1021) << kept;  // 1021 when the first row after the outage waited too
  EXPECT_NE(metrics.find("zel_daemon_rows_spooled_total{table=\"t_datapacketlog\"} 3\n"), std::string::npos);
  // The line break in the pattern ends the number, so a value such as 800 would not match.
  EXPECT_NE(metrics.find("zel_daemon_rows_dropped_total{table=\"t_log_info\"} 80\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("zel_daemon_spool_records 0\n"), std::string::npos);
  debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_EQ(count("log rows lost: spool "), 1u) << debug;
  EXPECT_NE(debug.find("20 log rows kept meanwhile written in order, 80 lost"), std::string::npos) << debug;
}

// A spool left by a build whose file log entries had no signature yet is
// still written, its rows without one.
TEST_F(Retention, EntriesSpooledBeforeTheSignatureAreWritten) {
  const DbSettings& s = GetDbSettings();
  ASSERT_FALSE(s.spool_file.empty());
  {
    // The inner block closes this spool before DrainSpooledRows works on the same file.
    RowSpool old(s.spool_file, s.spool_limit_bytes);
    FileTransLog e{};
    e.log_type = 7;
    std::strcpy(e.log_datetime, "2026-12-20 11:00:00");
    std::memcpy(e.ftp_file_name, "old.mxf", 7);
    e.file_name_len = 7;
    e.file_name_code_type = NAME_CODE_UTF8;
    // Stores just the leading kFileTransLogUnsigned bytes of the entry. The reader has to accept
    // this shorter length and treat the signature as absent.
    ASSERT_TRUE(old.Append(RowSpool::kEvent, &e, kFileTransLogUnsigned));
  }
  for (int i = 0; i < 50 && Count("t_log_info") == 0; ++i) DrainSpooledRows();
  // CONCAT gives NULL if one argument is NULL, so IFNULL keeps the file name visible in the
  // result.
  EXPECT_EQ(t.admin().Value("SELECT CONCAT(ftp_file_name, ' ', IFNULL(signature, 'NULL')) FROM t_log_info"),
            "old.mxf NULL");
}

TEST_F(Retention, FieldsWiderThanTheirColumnsAreStoredCut) {
  FileTransLog e{};
  e.log_type = 7;
  std::memset(e.oper_user_name, 'u', sizeof e.oper_user_name - 1);  // 31 characters, column 30
  std::memset(e.log_datetime, '9', sizeof e.log_datetime - 1);      // 61 characters, column 20
  std::memset(e.ftp_file_name, 'n', sizeof e.ftp_file_name);        // 256 bytes, not terminated
  // The length claims more than the 256 bytes of the array, and there is no terminator to stop at.
  // The writer has to bound the name by the array itself.
  e.file_name_len = 300;
  EXPECT_EQ(WriteLog(&e), 0);
  EXPECT_EQ(t.admin().Rows("SELECT LENGTH(oper_user_name), LENGTH(log_datetime), LENGTH(ftp_file_name) FROM t_log_info"),
            (std::vector<std::vector<std::string>>{{"30", "20", "255"}}));

  // A converted name keeps all 255 bytes that the column holds.
  std::string utf16;
  for (int i = 0; i < 127; ++i) utf16 += std::string("\x2d\x4e", 2);  // 127 x U+4E2D, two GBK bytes each
  // The length is given because the text holds a zero byte. 127 characters of two GBK bytes and
  // this one of one byte make 255, from 256 bytes of UTF-16 that fill the array.
  utf16 += std::string("x\0", 2);
  const std::pair<int32_t, std::string> names[] = {{NAME_CODE_UTF8, std::string(255, 'u')},
                                                   {NAME_CODE_UTF16LE, utf16}};
  for (const auto& [code, name] : names) {
    t.admin().Exec("DELETE FROM t_log_info");
    FileTransLog n{};
    n.log_type = 7;
    std::memcpy(n.ftp_file_name, name.data(), name.size());
    n.file_name_len = static_cast<int32_t>(name.size());
    n.file_name_code_type = code;
    EXPECT_EQ(WriteLog(&n), 0);
    EXPECT_EQ(t.admin().Num("SELECT LENGTH(ftp_file_name) FROM t_log_info"), 255) << code;
  }

  // A name that grows past the column is cut in the middle: its extension stays.
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600, written \u1F600 in GBK
  // 60 emoji take 240 bytes in UTF-8 and fit the array, but as 7-byte escapes they need 420. With
  // an extension, "~" marks the cut and the last extension follows, so ".tar.gz" leaves ".gz".
  // Without one, the text ends on a whole escape; 36 of them, 252 bytes, are the most that fit.
  const std::pair<std::string, std::string> cut[] = {
      {emoji + ".exe", "~.exe"},
      {emoji + ".tar.gz", "~.gz"},
      {emoji, "\\u1F600"},  // no extension: cut at the end, as before
  };
  for (const auto& [name, end] : cut) {
    t.admin().Exec("DELETE FROM t_log_info");
    FileTransLog n{};
    n.log_type = 7;
    std::memcpy(n.ftp_file_name, name.data(), name.size());
    n.file_name_len = static_cast<int32_t>(name.size());
    n.file_name_code_type = NAME_CODE_UTF8;
    EXPECT_EQ(WriteLog(&n), 0);
    std::string stored = t.admin().Value("SELECT ftp_file_name FROM t_log_info");
    EXPECT_LE(stored.size(), 255u);
    EXPECT_GE(stored.size(), 240u);
    EXPECT_TRUE(stored.ends_with(end)) << stored;
    // rfind with position 0 tests for a prefix: the start of the name survives the cut.
    EXPECT_EQ(stored.rfind("\\u1F600", 0), 0u) << stored;
  }
}
