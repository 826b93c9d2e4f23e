/*
 * Builds INSERT statements from log records and keeps the two log tables within their limits.
 * WriteLog and WriteDataPacketLogArray first make sure of the connection, then give AutoCleanlog a
 * chance to run, then insert. WriteZELlog fills a record for the daemon's own messages and passes
 * it to WriteLog. Text from a record goes through Field, which bounds it, and Q, which escapes it.
 */
#include "db/db_log.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "system_uk.h"

namespace {

// Time of the last retention pass; read and set under the database lock.
long g_tmLastCleanlog = 0;

// A text field of a received record, which need not be terminated.
template <size_t N>
std::string Field(const char (&f)[N]) {
  // A field filled to its last byte yields all N characters.
  return std::string(f, strnlen(f, N));
}

std::string Q(const std::string& s) { return DbQuote(s); }

// The file name in GBK by its code type; at most 255 bytes, never empty for a
// name that has bytes.
std::string ConvertFileName(const FileTransLog& e) {
  // The length comes with the record, so a negative one counts as 0 and a large one is held to the
  // size of the name buffer.
  size_t len = e.file_name_len <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(e.file_name_len), sizeof e.ftp_file_name);
  char out[256];
  size_t n = FileNameToGbk(e.ftp_file_name, len, e.file_name_code_type, out, sizeof out);
  return std::string(out, n);
}

}  // namespace

void ResetCleanlogTime() {
  auto lock = LockDb();
  g_tmLastCleanlog = 0;
}

// Holds the lock for the whole pass, so no other thread's log insert falls between the counts and
// the deletes. A result of -1 also means that the pass was not due yet.
int AutoCleanlog() {
  auto lock = LockDb();
  long now = static_cast<long>(GetClockSeconds());
  // At least 15 seconds must lie between passes. The absolute difference matters when the clock is
  // set back: from 1000 to 900 it is 100 and the pass runs, while a signed difference would block
  // it until the clock caught up.
  if (std::labs(now - g_tmLastCleanlog) <= 14) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  // Set after the connection check, so a dead connection does not use up the interval, but before
  // the deletes, so a failing delete is not repeated with each log entry.
  g_tmLastCleanlog = now;

  long days = GetAllLogParam().log_save_days;
  // With 10 days the cutoff lies 864000 seconds before now. Age applies to t_datapacketlog only;
  // t_log_info shrinks only through the row limit below.
  std::string cutoff = LocalTimeText(now - days * 86400);
  if (DbExec("DELETE FROM t_datapacketlog WHERE time < " + Q(cutoff)) != 0) return -1;

  long p = table_count("t_datapacketlog");
  long l = table_count("t_log_info");
  if (p < 0 || l < 0) return -1;
  if (p + l <= kLogRowsLimit) return 1;

  // The gap between limit and target spares the tables a delete on each pass: 100000 rows lose
  // 2000 at once. Packet rows go first. With 3000 packet rows and 100000 log rows e is 5000, so
  // all 3000 packet rows go and then the 2000 oldest log rows.
  long e = p + l - kLogRowsKept;
  if (DbExec("DELETE FROM t_datapacketlog ORDER BY time, seq LIMIT " + std::to_string(e)) != 0) return -1;
  if (p < e && l > 0 &&
      DbExec("DELETE FROM t_log_info ORDER BY log_datetime, seq LIMIT " + std::to_string(e - p)) != 0)
    return -1;

  // Inserted directly, since WriteLog would call AutoCleanlog again.
  std::string notice =
      "INSERT INTO t_log_info (log_type, log_content, log_datetime, oper_user_id, oper_user_name, oper_ip,"
      " ftp_src_ip, ftp_dst_ip, ftp_file_name, ftp_up_or_down, ftp_action, connect_action, oper_type,"
      " oper_result) VALUES ('5', " +
      Q(DebugText("system auto delete logs %ld", e)) + ", " + Q(LocalTimeText(now)) +
      ", '', '', '', '', '', '', 0, 0, 0, 3, 0)";
  return DbExec(notice) == 0 ? 1 : -1;
}

int WriteLog(FileTransLog* entry) {
  if (!entry) return -1;
  if (CheckAndReconnectDb(DebugText("writelog-%d", entry->log_type).c_str(), DB_WHO_USER) != 1) return -1;
  // The result is ignored on purpose of keeping the entry: a pass that is not due or fails does
  // not stop the write.
  AutoCleanlog();
  const FileTransLog& e = *entry;
  std::string sql =
      "INSERT INTO t_log_info (log_type, log_content, log_datetime, oper_user_id, oper_user_name, oper_ip,"
      " ftp_src_ip, ftp_dst_ip, file_protocol_type, ftp_file_name, ftp_up_or_down, ftp_action,"
      " connect_action, oper_type, oper_result) VALUES (" +
      Q(std::to_string(e.log_type)) + ", " + Q(Field(e.log_content)) + ", " + Q(Field(e.log_datetime)) + ", " +
      Q(Field(e.oper_user_id)) + ", " + Q(Field(e.oper_user_name)) + ", " + Q(Field(e.oper_ip)) + ", " +
      Q(Field(e.ftp_src_ip)) + ", " + Q(Field(e.ftp_dst_ip)) + ", " + std::to_string(e.file_protocol_type) +
      ", " + Q(ConvertFileName(e)) + ", " + std::to_string(e.ftp_up_or_down) + ", " +
      std::to_string(e.ftp_action) + ", " + std::to_string(e.connect_action) + ", " +
      std::to_string(e.oper_type) + ", " + std::to_string(e.oper_result) + ")";
  return DbExec(sql) == 0 ? 0 : -1;
}

// Puts all records into one INSERT, so the batch costs one statement. Success is 1 here, not the 0
// of WriteLog. An empty batch is refused because VALUES needs at least one row.
int WriteDataPacketLogArray(const MonitorCase* cases, int count) {
  if (!cases || count <= 0) return -1;
  if (CheckAndReconnectDb(DebugText("writepacketarry-%d", count).c_str(), DB_WHO_USER) != 1) return -1;
  AutoCleanlog();
  std::string sql =
      "INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, packet_type, packet_size, action,"
      " stopreason, time) VALUES ";
  for (int i = 0; i < count; ++i) {
    const MonitorCase& c = cases[i];
    if (i) sql += ", ";
    sql += "(" + Q(Field(c.srcip)) + ", " + std::to_string(c.srcport) + ", " + Q(Field(c.dstip)) + ", " +
           std::to_string(c.dstport) + ", " + Q(Field(c.packet_type)) + ", " + std::to_string(c.packet_size) +
           ", " + std::to_string(c.action) + ", " + std::to_string(c.stopreason) + ", " + Q(Field(c.time)) + ")";
  }
  return DbExec(sql) == 0 ? 1 : -1;
}

int WriteZELlog(const char* msg, int result) {
  if (!msg) return -1;
  LogParam p = GetAllLogParam();
  // A message is dropped when logging as a whole, the retention days or the system log switch is
  // off.
  if (p.ifsave_log == 0 || p.log_save_days <= 0 || p.save_syslog == 0) return -1;
  // Zeroed so that the fields not set below go in as empty text or 0.
  FileTransLog e{};
  e.log_type = 1;
  std::strncpy(e.log_content, msg, 200);
  std::string now = LocalTimeText();
  std::strncpy(e.log_datetime, now.c_str(), sizeof e.log_datetime - 1);
  e.oper_result = result;
  return WriteLog(&e);
}
