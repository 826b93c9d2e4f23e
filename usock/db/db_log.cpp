#include "db/db_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "db/db_schema.h"
#include "daemon_counters.h"
#include "export.h"
#include "export_format.h"
#include "debuglog.h"
#include "system_uk.h"

namespace {

// Time of the last retention pass; read and set under the database lock.
long g_tmLastCleanlog = 0;

// A text field of a received record, which need not be terminated.
template <size_t N>
std::string Field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

std::string Q(const std::string& s) { return DbQuote(s); }

bool CountedInsert(const std::string& sql, LogTable table, int rows) {
  bool ok = DbExec(sql) == 0;
  if (ok) CountRowsWritten(table, rows);
  else CountRowWriteFailed(table);
  return ok;
}

// The file name in GBK by its code type; at most 255 bytes, never empty for a
// name that has bytes.
std::string ConvertFileName(const FileTransLog& e) {
  size_t len = e.file_name_len <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(e.file_name_len), sizeof e.ftp_file_name);
  char out[256];
  size_t n = FileNameToGbk(e.ftp_file_name, len, e.file_name_code_type, out, sizeof out);
  return std::string(out, n);
}

// The hash columns' values of an entry: NULL where the engine followed no data.
std::string HashValues(const FileTransLog& e) {
  if (e.log_type != 7 || (e.hash_state != HASH_PARTIAL && e.hash_state != HASH_WHOLE))
    return "NULL, NULL, NULL";
  return Q(HexText(e.sha256, sizeof e.sha256)) + ", " + std::to_string(e.file_size) + ", " +
         (e.hash_state == HASH_WHOLE ? "1" : "0");
}

// Who an entry names: an end entry completes a decision row only if they agree.
std::string Identity(const FileTransLog& e) {
  size_t len = e.file_name_len <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(e.file_name_len), sizeof e.ftp_file_name);
  return Field(e.ftp_src_ip) + '\n' + Field(e.ftp_dst_ip) + '\n' + std::to_string(e.ftp_up_or_down) + '\n' +
         std::to_string(e.file_protocol_type) + '\n' + std::string(e.ftp_file_name, len);
}

// Decision rows whose file may still end, by the engine's entry number; the
// oldest are forgotten first (their end entries become rows of their own).
// Read and changed under the database lock.
class PendingEnds {
 public:
  static constexpr size_t kMax = 4096;
  void Remember(uint32_t no, long long seq, std::string who) {
    if (no == 0 || seq <= 0) return;
    while (order_.size() >= kMax) {
      rows_.erase(order_.front());
      order_.pop_front();
    }
    if (rows_.insert_or_assign(no, Row{seq, std::move(who)}).second) order_.push_back(no);
  }
  // The row the end entry completes, 0 none; forgotten either way.
  long long Take(uint32_t no, const std::string& who) {
    auto it = rows_.find(no);
    if (it == rows_.end()) return 0;
    long long seq = it->second.who == who ? it->second.seq : 0;
    rows_.erase(it);
    return seq;
  }

 private:
  struct Row {
    long long seq;
    std::string who;
  };
  std::unordered_map<uint32_t, Row> rows_;
  std::deque<uint32_t> order_;  // oldest first; may name numbers already taken
};

PendingEnds g_PendingEnds;

std::string InsertSql(const FileTransLog& e) {
  return "INSERT INTO t_log_info (log_type, log_content, log_datetime, oper_user_id, oper_user_name, oper_ip,"
         " ftp_src_ip, ftp_dst_ip, file_protocol_type, ftp_file_name, ftp_up_or_down, ftp_action,"
         " connect_action, oper_type, oper_result, sha256, file_size, whole) VALUES (" +
         Q(std::to_string(e.log_type)) + ", " + Q(Field(e.log_content)) + ", " + Q(Field(e.log_datetime)) + ", " +
         Q(Field(e.oper_user_id)) + ", " + Q(Field(e.oper_user_name)) + ", " + Q(Field(e.oper_ip)) + ", " +
         Q(Field(e.ftp_src_ip)) + ", " + Q(Field(e.ftp_dst_ip)) + ", " + std::to_string(e.file_protocol_type) +
         ", " + Q(ConvertFileName(e)) + ", " + std::to_string(e.ftp_up_or_down) + ", " +
         std::to_string(e.ftp_action) + ", " + std::to_string(e.connect_action) + ", " +
         std::to_string(e.oper_type) + ", " + std::to_string(e.oper_result) + ", " + HashValues(e) + ")";
}

// A passed file's end entry: its hash and size go into its decision row, or
// into a row of its own when that row is not known (the decision entry was a
// repeat, or came before this daemon started).
int WriteFileEnd(const FileTransLog& e) {
  long long seq = g_PendingEnds.Take(e.entry_no, Identity(e));
  if (seq == 0) return CountedInsert(InsertSql(e), LogTable::kEvents, 1) ? 0 : -1;
  if (e.hash_state != HASH_PARTIAL && e.hash_state != HASH_WHOLE) return 0;
  std::string sql = "UPDATE t_log_info SET sha256 = " + Q(HexText(e.sha256, sizeof e.sha256)) +
                    ", file_size = " + std::to_string(e.file_size) +
                    ", whole = " + (e.hash_state == HASH_WHOLE ? "1" : "0") + " WHERE seq = " + std::to_string(seq);
  return DbExec(sql) == 0 ? 0 : -1;
}

}  // namespace

void ResetCleanlogTime() {
  auto lock = LockDb();
  g_tmLastCleanlog = 0;
}

int AutoCleanlog() {
  auto lock = LockDb();
  long now = static_cast<long>(GetClockSeconds());
  if (std::labs(now - g_tmLastCleanlog) <= 14) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  g_tmLastCleanlog = now;

  long days = GetAllLogParam().log_save_days;
  std::string cutoff = LocalTimeText(now - days * 86400);
  if (DbExec("DELETE FROM t_datapacketlog WHERE time < " + Q(cutoff)) != 0) return -1;

  long p = table_count("t_datapacketlog");
  long l = table_count("t_log_info");
  if (p < 0 || l < 0) return -1;
  if (p + l <= kLogRowsLimit) return 1;

  long e = p + l - kLogRowsKept;
  if (DbExec("DELETE FROM t_datapacketlog ORDER BY time, seq LIMIT " + std::to_string(e)) != 0) return -1;
  if (p < e && l > 0 &&
      DbExec("DELETE FROM t_log_info ORDER BY log_datetime, seq LIMIT " + std::to_string(e - p)) != 0)
    return -1;

  FileTransLog row{};
  row.log_type = 5;
  row.oper_type = 3;
  std::snprintf(row.log_content, sizeof row.log_content, "system auto delete logs %ld", e);
  std::snprintf(row.log_datetime, sizeof row.log_datetime, "%s", LocalTimeText(now).c_str());
  ExportLogEvent(row);
  std::string notice =
      "INSERT INTO t_log_info (log_type, log_content, log_datetime, oper_user_id, oper_user_name, oper_ip,"
      " ftp_src_ip, ftp_dst_ip, ftp_file_name, ftp_up_or_down, ftp_action, connect_action, oper_type,"
      " oper_result) VALUES ('5', " +
      Q(row.log_content) + ", " + Q(row.log_datetime) + ", '', '', '', '', '', '', 0, 0, 0, 3, 0)";
  return CountedInsert(notice, LogTable::kEvents, 1) ? 1 : -1;
}

int WriteLog(FileTransLog* entry) {
  if (!entry) return -1;
  ExportLogEvent(*entry);
  if (CheckAndReconnectDb(DebugText("writelog-%d", entry->log_type).c_str(), DB_WHO_USER) != 1) {
    CountRowWriteFailed(LogTable::kEvents);
    return -1;
  }
  AutoCleanlog();
  const FileTransLog& e = *entry;
  // The insert and its row number under one hold of the connection.
  auto lock = LockDb();
  if (e.log_type == 7 && e.entry_kind == FILE_ENTRY_END) return WriteFileEnd(e);
  if (!CountedInsert(InsertSql(e), LogTable::kEvents, 1)) return -1;
  if (e.log_type == 7) g_PendingEnds.Remember(e.entry_no, DbInsertId(), Identity(e));
  return 0;
}

int WriteDataPacketLogArray(const MonitorCase* cases, int count) {
  if (!cases || count <= 0) return -1;
  ExportPacketEvents(cases, count);
  if (CheckAndReconnectDb(DebugText("writepacketarry-%d", count).c_str(), DB_WHO_USER) != 1) {
    CountRowWriteFailed(LogTable::kPackets);
    return -1;
  }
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
  return CountedInsert(sql, LogTable::kPackets, count) ? 1 : -1;
}

int WriteZELlog(const char* msg, int result) {
  if (!msg) return -1;
  LogParam p = GetAllLogParam();
  if (p.ifsave_log == 0 || p.log_save_days <= 0 || p.save_syslog == 0) return -1;
  FileTransLog e{};
  e.log_type = 1;
  std::strncpy(e.log_content, msg, 200);
  std::string now = LocalTimeText();
  std::strncpy(e.log_datetime, now.c_str(), sizeof e.log_datetime - 1);
  e.oper_result = result;
  return WriteLog(&e);
}
