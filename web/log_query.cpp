/*
 * Turns query parameters into a checked filter, the filter into a parameterised SELECT on one of
 * the two log tables, and the rows into JSON or CSV text. ParseLogFilter has to accept a filter
 * before it reaches Where, which converts number texts with std::stoll and compares names as GBK.
 * Pages and export both read through Query, newest first, and move on by giving the last seq they
 * got as the next upper bound. Row values go back to UTF-8 on the way out.
 */
#include "log_query.h"

#include "db_stmt.h"
#include "field_check.h"
#include "gbk_text.h"

namespace web {
namespace {

using nlohmann::json;

// The names serve as SELECT list, JSON keys and CSV header, in this order. seq has to stay in both
// lists, since paging reads it from the last row.
const std::vector<const char*> kPacketColumns = {"seq", "time", "srcip", "srcport", "dstip", "dstport",
                                                 "packet_type", "packet_size", "action", "stopreason"};
const std::vector<const char*> kEventColumns = {"seq", "log_datetime", "log_type", "log_content", "oper_user_name",
                                                "oper_ip", "ftp_src_ip", "ftp_dst_ip", "file_protocol_type",
                                                "ftp_file_name", "ftp_up_or_down", "ftp_action", "oper_type",
                                                "oper_result", "sha256", "file_size", "whole", "signature"};

// 64 hex digits, made lower case as the daemon stores them.
bool TakeSha256(const std::string& in, std::string* out) {
  if (in.size() != 64) return false;
  out->clear();
  for (char c : in) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    *out += c;
  }
  return true;
}

bool IsTimeText(const std::string& t) {
  int y, mo, d, h, mi, s;
  char tail;
  // The %c only matches if something follows the seconds, which would make sscanf return 7 instead
  // of 6. The length and the fixed separator positions keep out shortened forms: 2024-1-5 8:00:00
  // has 16 characters and is refused.
  return t.size() == 19 && std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 &&
         mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59 && t[4] == '-' && t[7] == '-' &&
         t[10] == ' ' && t[13] == ':' && t[16] == ':';
}

// Puts a backslash before the LIKE wildcards % and _ and before the backslash itself, so that
// 50%_a becomes 50\%\_a and matches only those characters.
std::string LikeEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The WHERE clause and its parameters.
std::string Where(LogKind kind, const LogFilter& f, std::vector<SqlParam>* p) {
  // The parameters are appended to p in the order of the question marks in the text, so a
  // condition and its value must be added together. Column names come from literals here; filter
  // values go in only as parameters.
  bool packet = kind == LogKind::kPacket;
  std::string time_col = packet ? "time" : "log_datetime";
  std::string src = packet ? "srcip" : "ftp_src_ip", dst = packet ? "dstip" : "ftp_dst_ip";
  std::vector<std::string> c;
  auto add = [&](const std::string& cond, const auto& v) {
    c.push_back(cond);
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::string>) p->emplace_back(std::in_place_type<std::string>, v);
    else p->emplace_back(std::in_place_type<long long>, static_cast<long long>(v));
  };
  if (!f.from.empty()) add(time_col + " >= ?", f.from);
  if (!f.to.empty()) add(time_col + " <= ?", f.to);
  if (!f.src.empty()) add(src + " = ?", f.src);
  if (!f.dst.empty()) add(dst + " = ?", f.dst);
  if (!f.ip.empty()) {
    // One address fills two question marks, hence the two parameters. The parentheses keep the OR
    // together when other conditions are joined with AND.
    c.push_back("(" + src + " = ? OR " + dst + " = ?)");
    p->emplace_back(std::in_place_type<std::string>, f.ip);
    p->emplace_back(std::in_place_type<std::string>, f.ip);
  }
  if (packet) {
    if (!f.protocol.empty()) add("packet_type = ?", f.protocol);
    if (!f.action.empty()) add("action = ?", std::stoll(f.action));
    if (!f.reason.empty()) add("stopreason = ?", std::stoll(f.reason));
  } else {
    if (!f.log_type.empty()) add("log_type = ?", f.log_type);
    if (!f.protocol.empty()) add("file_protocol_type = ?", std::stoll(f.protocol));
    if (!f.action.empty()) add("ftp_action = ?", std::stoll(f.action));
    if (!f.reason.empty()) add("log_content = ?", f.reason);
    if (!f.file.empty()) add("ftp_file_name LIKE ?", std::string("%" + LikeEscape(f.file) + "%"));
    if (!f.sha256.empty()) add("sha256 = ?", f.sha256);
  }
  if (f.before > 0) add("seq < ?", f.before);
  std::string w;
  // With from and before set for events this gives WHERE log_datetime >= ? AND seq < ?. Without
  // conditions the result is empty and the whole table qualifies.
  for (const std::string& s : c) w += (w.empty() ? " WHERE " : " AND ") + s;
  return w;
}

const std::vector<const char*>& Columns(LogKind kind) {
  return kind == LogKind::kPacket ? kPacketColumns : kEventColumns;
}

bool Query(LogKind kind, const LogFilter& f, int limit, DbRows* rows) {
  if (!DbUsable()) return false;
  std::vector<SqlParam> p;
  std::string cols;
  for (const char* c : Columns(kind)) cols += std::string(cols.empty() ? "" : ", ") + c;
  std::string sql = "SELECT " + cols + " FROM " + (kind == LogKind::kPacket ? "t_datapacketlog" : "t_log_info") +
                    Where(kind, f, &p) + " ORDER BY seq DESC LIMIT ?";
  p.emplace_back(std::in_place_type<long long>, limit);
  return StmtQuery(sql, p, rows) == 0;
}

std::string CsvField(const std::string& v) {
  std::string s = v;
  // A value from the network must not become a spreadsheet formula.
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@')) s = "'" + s;
  // The apostrophe is in the set, so a value prefixed above is quoted too: =1+1 comes out as
  // "'=1+1". Inner double quotes are doubled.
  bool quote = s.find_first_of(",\"\r\n'") != std::string::npos;
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool ParseLogFilter(LogKind kind, const std::map<std::string, std::string>& params, LogFilter* f,
                    std::vector<RowError>* errors) {
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  f->from = get("from");
  f->to = get("to");
  for (auto* t : {&f->from, &f->to})
    if (!t->empty() && !IsTimeText(*t)) errors->push_back({t == &f->from ? "from" : "to", "bad_datetime", ""});
  f->src = get("src");
  f->dst = get("dst");
  f->ip = get("ip");
  for (auto [name, v] : {std::pair{"src", &f->src}, {"dst", &f->dst}, {"ip", &f->ip}})
    if (!v->empty() && !CheckIpAddress(*v).ok()) errors->push_back({name, "bad_address", ""});
  f->protocol = get("protocol");
  f->action = get("action");
  f->reason = get("reason");
  f->file = get("file");
  f->log_type = get("log_type");
  long v = 0;
  if (!f->action.empty() && !CheckInteger(f->action, 0, 1, &v).ok()) errors->push_back({"action", "bad_number", ""});
  if (kind == LogKind::kPacket) {
    if (!f->reason.empty() && !CheckInteger(f->reason, 0, 99, &v).ok()) errors->push_back({"reason", "bad_number", ""});
    if (f->protocol.size() > 10) errors->push_back({"protocol", "too_long", "10"});
  } else {
    if (!f->reason.empty() && !CheckInteger(f->reason, 0, 99, &v).ok()) errors->push_back({"reason", "bad_number", ""});
    if (!f->protocol.empty() && !CheckInteger(f->protocol, 0, 2, &v).ok())
      errors->push_back({"protocol", "bad_number", ""});
    if (f->log_type.size() > 20) errors->push_back({"log_type", "too_long", "20"});
    if (Utf8Length(f->file) > 255) errors->push_back({"file", "too_long", "255"});
    const std::string hash = get("sha256");
    if (!hash.empty() && !TakeSha256(hash, &f->sha256)) errors->push_back({"sha256", "bad_sha256", ""});
  }
  // Filter texts are compared with stored GBK.
  for (auto [name, t] : {std::pair{"file", &f->file}, {"protocol", &f->protocol}, {"log_type", &f->log_type}}) {
    // An empty field converts to an empty text and raises no error. t points into the filter, so
    // the converted text replaces the UTF-8 one, ready for Where.
    auto g = Utf8ToGbk(*t);
    if (!g) errors->push_back({name, "not_gbk", ""});
    else *t = *g;
  }
  std::string before = get("before"), limit = get("limit");
  if (!before.empty()) {
    if (!CheckInteger(before, 0, 2147483647, &v).ok()) errors->push_back({"before", "bad_number", ""});
    else f->before = v;
  }
  if (!limit.empty()) {
    if (!CheckInteger(limit, 1, 500, &v).ok()) errors->push_back({"limit", "out_of_range", "1..500"});
    else f->limit = static_cast<int>(v);
  }
  return errors->empty();
}

bool QueryLogPage(LogKind kind, const LogFilter& f, LogPage* page) {
  DbRows rows;
  // One row more than the page holds is requested, to learn without counting whether older rows
  // follow. With limit 50, 51 rows back mean 50 shown and next_before set to the seq of the 50th;
  // 50 or fewer leave it 0.
  if (!Query(kind, f, f.limit + 1, &rows)) return false;
  page->rows = json::array();
  page->next_before = 0;
  size_t n = std::min(rows.rows.size(), static_cast<size_t>(f.limit));
  for (size_t r = 0; r < n; ++r) {
    json row = json::object();
    for (const char* c : Columns(kind)) {
      const std::string* v = rows.Get(r, c);
      row[c] = v ? GbkToUtf8(*v) : "";
    }
    page->rows.push_back(row);
  }
  if (rows.rows.size() > n && n > 0) page->next_before = rows.Num(n - 1, "seq", 0);
  return true;
}

bool ExportLogCsv(LogKind kind, LogFilter f, size_t max_rows, const std::function<void(const std::string&)>& sink) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding. It is three bytes
  // long, so a size above 3 means a column name is already there.
  std::string head = "\xEF\xBB\xBF";
  for (const char* c : Columns(kind)) head += std::string(head.size() > 3 ? "," : "") + c;
  sink(head + "\r\n");
  size_t done = 0;
  f.limit = 1000;
  while (done < max_rows) {
    DbRows rows;
    // The last batch is cut to what max_rows leaves: 2500 gives batches of 1000, 1000 and 500 if
    // the log has that many.
    if (!Query(kind, f, static_cast<int>(std::min<size_t>(1000, max_rows - done)), &rows)) return false;
    if (rows.rows.empty()) break;
    std::string chunk;
    for (size_t r = 0; r < rows.rows.size(); ++r) {
      bool first = true;
      for (const char* c : Columns(kind)) {
        const std::string* v = rows.Get(r, c);
        chunk += (first ? "" : ",") + CsvField(v ? GbkToUtf8(*v) : "");
        first = false;
      }
      chunk += "\r\n";
    }
    sink(chunk);
    done += rows.rows.size();
    // The next batch starts below the lowest seq of this one, so rows logged during the export
    // neither shift nor repeat what was read.
    f.before = rows.Num(rows.rows.size() - 1, "seq", 0);
    if (rows.rows.size() < 1000) break;
  }
  return true;
}

}  // namespace web
