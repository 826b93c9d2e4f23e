#include "db/db_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db_access.h"
#include "db/row_spool.h"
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
  // A field filled to its last byte yields all N characters.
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
  // The length comes with the record, so a negative one counts as 0 and a large one is held to the
  // size of the name buffer.
  size_t len = e.file_name_len <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(e.file_name_len), sizeof e.ftp_file_name);
  char out[256];
  size_t n = FileNameToGbk(e.ftp_file_name, len, e.file_name_code_type, out, sizeof out);
  return std::string(out, n);
}

// The hash columns' values of an entry: NULL where the engine followed no
// data; only the size while its hashing is off.
std::string HashValues(const FileTransLog& e) {
  if (e.log_type == 7 && e.hash_state == HASH_NONE && e.file_size > 0)
    return "NULL, " + std::to_string(e.file_size) + ", NULL";
  if (e.log_type != 7 || (e.hash_state != HASH_PARTIAL && e.hash_state != HASH_WHOLE))
    return "NULL, NULL, NULL";
  return Q(HexText(e.sha256, sizeof e.sha256)) + ", " + std::to_string(e.file_size) + ", " +
         (e.hash_state == HASH_WHOLE ? "1" : "0");
}

// The scanner's name for the file, NULL where it named none.
std::string SignatureValue(const FileTransLog& e) {
  std::string s = Field(e.signature);
  return e.log_type == 7 && !s.empty() ? Q(s) : "NULL";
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
         " connect_action, oper_type, oper_result, sha256, file_size, whole, signature) VALUES (" +
         Q(std::to_string(e.log_type)) + ", " + Q(Field(e.log_content)) + ", " + Q(Field(e.log_datetime)) + ", " +
         Q(Field(e.oper_user_id)) + ", " + Q(Field(e.oper_user_name)) + ", " + Q(Field(e.oper_ip)) + ", " +
         Q(Field(e.ftp_src_ip)) + ", " + Q(Field(e.ftp_dst_ip)) + ", " + std::to_string(e.file_protocol_type) +
         ", " + Q(ConvertFileName(e)) + ", " + std::to_string(e.ftp_up_or_down) + ", " +
         std::to_string(e.ftp_action) + ", " + std::to_string(e.connect_action) + ", " +
         std::to_string(e.oper_type) + ", " + std::to_string(e.oper_result) + ", " + HashValues(e) + ", " +
         SignatureValue(e) + ")";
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

namespace {

using Clock = std::chrono::steady_clock;
// While the database is away a reconnect is tried this often, not per row.
constexpr auto kRetryEvery = std::chrono::milliseconds(500);
// One write drains spooled rows for at most this long, so the intake keeps up.
constexpr auto kDrainSlice = std::chrono::milliseconds(50);

// An entry's statement. A passed file's end entry puts its hash and size
// into its decision row, or becomes a row of its own when that row is not
// known (a repeat, written before this daemon started, or kept in the spool).
std::string EventSql(const FileTransLog& e) {
  if (e.log_type != 7 || e.entry_kind != FILE_ENTRY_END) return InsertSql(e);
  long long seq = g_PendingEnds.Take(e.entry_no, Identity(e));
  if (seq == 0) return InsertSql(e);
  if (e.hash_state == HASH_NONE && e.file_size > 0)
    return "UPDATE t_log_info SET file_size = " + std::to_string(e.file_size) + " WHERE seq = " + std::to_string(seq);
  if (e.hash_state != HASH_PARTIAL && e.hash_state != HASH_WHOLE) return "DO 0";
  return "UPDATE t_log_info SET sha256 = " + Q(HexText(e.sha256, sizeof e.sha256)) +
         ", file_size = " + std::to_string(e.file_size) +
         ", whole = " + (e.hash_state == HASH_WHOLE ? "1" : "0") + " WHERE seq = " + std::to_string(seq);
}

std::string PacketsSql(const MonitorCase* cases, int count) {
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
  return sql;
}

// One write of rows: what it holds, for the spool, and its statement.
struct Rows {
  RowSpool::Kind kind;
  const void* data;
  uint32_t len;
  LogTable table;
  int count;
};

// A spooled record's statement; empty for one that is not a whole record.
std::string SqlOf(const RowSpool::Record& r, Rows* rows) {
  // An entry spooled before entries had a signature has none.
  if (r.kind == RowSpool::kEvent &&
      (r.data.size() == sizeof(FileTransLog) || r.data.size() == kFileTransLogUnsigned)) {
    FileTransLog e{};
    std::memcpy(&e, r.data.data(), r.data.size());
    *rows = {r.kind, nullptr, 0, LogTable::kEvents, 1};
    return EventSql(e);
  }
  size_t n = r.data.size() / sizeof(MonitorCase);
  if (r.kind == RowSpool::kPackets && n > 0 && r.data.size() % sizeof(MonitorCase) == 0) {
    std::vector<MonitorCase> cases(n);
    std::memcpy(cases.data(), r.data.data(), r.data.size());
    *rows = {r.kind, nullptr, 0, LogTable::kPackets, static_cast<int>(n)};
    return PacketsSql(cases.data(), static_cast<int>(n));
  }
  return {};
}

// The database's absence as the log intake sees it, and the spool; both under
// the database lock.
struct Outage {
  bool away = false;
  Clock::time_point next_try{};
  uint64_t spooled = 0, dropped = 0;
  bool drop_logged = false;
};
Outage g_outage;
std::unique_ptr<RowSpool> g_spool;

RowSpool* Spool() {
  const DbSettings& s = GetDbSettings();
  if (s.spool_file.empty()) return nullptr;
  if (!g_spool || g_spool->path() != s.spool_file || g_spool->limit() != s.spool_limit_bytes) g_spool = std::make_unique<RowSpool>(s.spool_file, s.spool_limit_bytes);
  return g_spool.get();
}

// One debug line when the database goes away, not one per row.
void Lost(const char* case_name) {
  if (g_outage.away) return;
  g_outage = Outage{};
  g_outage.away = true;
  g_outage.next_try = Clock::now() + kRetryEvery;
  RowSpool* sp = Spool();
  std::string where = sp ? "kept in " + sp->path() : std::string("lost (no spool)");
  WriteUserDebugLog(DebugText("database away, db ID=%u,error code=%u,case=%s: log rows %s until it is back",
                              GetMysqlID(), GetMysqlErrno(), case_name, where.c_str())
                        .c_str());
}

// And one when it is back and the spool is written.
void Back() {
  if (!g_outage.away) return;
  WriteUserDebugLog(DebugText("database back, db ID=%u: %llu log rows kept meanwhile written in order, %llu lost",
                              GetMysqlID(), static_cast<unsigned long long>(g_outage.spooled),
                              static_cast<unsigned long long>(g_outage.dropped))
                        .c_str());
  g_outage = Outage{};
}

// Whether rows can be inserted now; while away, quietly and not on every row.
bool Reachable(const char* case_name) {
  if (CheckMysqlConnect() == 0) return true;
  if (!g_outage.away) {
    if (ConnectDb() == 0) {
      WriteUserDebugLog(DebugText("re-connect db ok! db ID=%u,case=%s", GetMysqlID(), case_name).c_str());
      return true;
    }
    Lost(case_name);
    return false;
  }
  auto now = Clock::now();
  if (now < g_outage.next_try) return false;
  g_outage.next_try = now + kRetryEvery;
  return ConnectDb() == 0;
}

// Runs a statement; false only when the database went away (a statement it
// refuses is counted and not retried: it would stall every row behind it).
bool Insert(const std::string& sql, LogTable table, int rows) {
  if (DbExec(sql) == 0) {
    CountRowsWritten(table, rows);
    return true;
  }
  CountRowWriteFailed(table);
  return CheckMysqlConnect() == 0;
}

// Writes spooled rows, oldest first, for one slice; true when none are left.
bool DrainSome(const char* case_name) {
  RowSpool* sp = Spool();
  if (!sp || sp->Empty()) return true;
  auto end = Clock::now() + kDrainSlice;
  RowSpool::Record r;
  while (Clock::now() < end && sp->Peek(&r)) {
    Rows rows{};
    std::string sql = SqlOf(r, &rows);
    if (!sql.empty() && !Insert(sql, rows.table, rows.count)) {
      Lost(case_name);
      SetSpoolRecords(sp->records());
      return false;
    }
    sp->Pop();
  }
  SetSpoolRecords(sp->records());
  return sp->Empty();
}

int Keep(const Rows& rows) {
  RowSpool* sp = Spool();
  if (sp && sp->Append(rows.kind, rows.data, rows.len)) {
    CountRowsSpooled(rows.table, rows.count);
    g_outage.spooled += static_cast<uint64_t>(rows.count);
    SetSpoolRecords(sp->records());
    return 0;
  }
  CountRowsDropped(rows.table, rows.count);
  g_outage.dropped += static_cast<uint64_t>(rows.count);
  if (!g_outage.drop_logged) {
    g_outage.drop_logged = true;
    WriteUserDebugLog(sp ? DebugText("log rows lost: spool %s full or not writable", sp->path().c_str()).c_str()
                         : "log rows lost: no spool");
  }
  return -1;
}

// Inserts the rows, behind any spooled ones; keeps them in the spool while the
// database is away. 0 written or kept, -1 lost. The statement is made only
// with a live connection: escaping needs one.
// `written` runs right after the rows' own statement succeeded.
template <class MakeSql, class Written>
int Store(const Rows& rows, MakeSql make_sql, const char* case_name, Written written) {
  auto lock = LockDb();
  if (Reachable(case_name)) {
    AutoCleanlog();
    if (DrainSome(case_name)) {
      if (Insert(make_sql(), rows.table, rows.count)) {
        written();
        Back();
        return 0;
      }
      Lost(case_name);
    }
  }
  return Keep(rows);
}

}  // namespace

int WriteLog(FileTransLog* entry) {
  if (!entry) return -1;
  ExportLogEvent(*entry);
  const FileTransLog& e = *entry;
  // A file decision's row may be completed by its end entry: its number is kept.
  const bool decision = e.log_type == 7 && e.entry_kind != FILE_ENTRY_END;
  return Store({RowSpool::kEvent, entry, sizeof *entry, LogTable::kEvents, 1}, [&e] { return EventSql(e); },
               DebugText("writelog-%d", e.log_type).c_str(), [&e, decision] {
                 if (decision) g_PendingEnds.Remember(e.entry_no, DbInsertId(), Identity(e));
               });
}

int WriteDataPacketLogArray(const MonitorCase* cases, int count) {
  if (!cases || count <= 0) return -1;
  ExportPacketEvents(cases, count);
  int r = Store({RowSpool::kPackets, cases, static_cast<uint32_t>(count * sizeof(MonitorCase)), LogTable::kPackets,
                 count},
                [cases, count] { return PacketsSql(cases, count); }, DebugText("writepacketarry-%d", count).c_str(),
                [] {});
  return r == 0 ? 1 : -1;
}

void DrainSpooledRows() {
  auto lock = LockDb();
  RowSpool* sp = Spool();
  if (!sp || sp->Empty() || !Reachable("spool")) return;
  if (DrainSome("spool")) Back();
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
