/*
 * Describes the editable tables as data in kTables and lists, adds, changes, deletes and switches
 * their rows from that description. Incoming JSON passes TakeVersion, which lifts out the version
 * the editor saw, then PrepareRow, which merges it over the stored texts, checks it and yields the
 * statement's parameters in field order. Updates and deletes name the row_version read just
 * before, and a mismatch ends in Conflict. Table and column names in the SQL come from kTables,
 * while texts from callers are bound as parameters. Texts are UTF-8 in memory and GBK in the
 * database.
 */
#include "rule_tables.h"

#include <cstdio>
#include <map>
#include <optional>

#include "db_stmt.h"
#include "field_check.h"
#include "gbk_text.h"
#include "zel_records.h"

namespace web {
namespace {

using nlohmann::json;

// The highest row_version TakeVersion accepts.
constexpr long kBig = 2147483647;

// In a field the numbers are the length limit in characters, then the lowest and highest value,
// then whether it must be filled. The bounds also apply to the members of number lists: weekdays
// holds at most 20 characters, made of numbers from 1 to 7. A capacity of 0 means no limit on
// rows. The order of the fields is the order of columns, parameters and change texts.
const std::vector<TableDef> kTables = {
    {"filerules", "t_ftprules", "rulesid", false, kMaxFileRules, "rules_forbid",
     {{"rulesname", Kind::Text, 50, 0, 0, true},
      {"control_dir", Kind::Int, 0, 0, 2, false},
      {"control_way", Kind::Int, 0, 0, 1, false},
      {"srcip_scopes", Kind::IpScope, 30, 0, 0, false},
      {"destip_scopes", Kind::IpScope, 30, 0, 0, false},
      {"rulestype", Kind::Int, 0, 0, 3, false},
      {"filetypes", Kind::FileTypes, 400, 0, 0, false},
      {"customfiletypes", Kind::FileTypes, 200, 0, 0, false},
      {"ftpcmds", Kind::FtpCmds, 100, 0, 0, false},
      {"filename_days", Kind::Int, 0, 0, 366, false},
      {"timesegs", Kind::TimeSegIds, 200, 0, 0, false},
      {"rules_forbid", Kind::Bool, 0, 0, 1, false}}},
    {"firewall", "t_firewallrules", "rulesid", false, kMaxFirewallRules, "rules_forbid",
     {{"rulesname", Kind::Text, 50, 0, 0, true},
      {"control_dir", Kind::Int, 0, 0, 2, false},
      {"control_way", Kind::Int, 0, 0, 1, false},
      {"srcip_scopes", Kind::IpScope, 30, 0, 0, false},
      {"destip_scopes", Kind::IpScope, 30, 0, 0, false},
      {"protocol_type", Kind::Protocol, 15, 0, 0, false},
      {"srcports", Kind::Ports, 100, 0, 0, false},
      {"destports", Kind::Ports, 100, 0, 0, false},
      {"timesegs", Kind::TimeSegIds, 200, 0, 0, false},
      {"rules_forbid", Kind::Bool, 0, 0, 1, false}}},
    {"terminals", "t_terminal_list", "id", false, kMaxTerminals, "",
     {{"host_name", Kind::Text, 30, 0, 0, false},
      {"ip", Kind::Ip, 15, 0, 0, true},
      {"mac", Kind::Mac, 20, 0, 0, false},
      {"ifbind", Kind::Bool, 0, 0, 1, false},
      {"need_client_con", Kind::Bool, 0, 0, 1, false},
      {"ftp_port", Kind::Int, 0, 0, 65535, false},
      {"sft_port", Kind::Int, 0, 0, 65535, false}}},
    {"segbans", "t_netseg_forbid", "seq", true, kMaxNetSegForbid, "",
     {{"netseg1", Kind::IfaceNo, 0, 1, kMaxLocalNets, true}, {"netseg2", Kind::IfaceNo, 0, 1, kMaxLocalNets, true}}},
    {"timesegs", "t_time_seg", "seg_id", false, 15, "",
     {{"seg_name", Kind::Text, 30, 0, 0, true},
      {"starttime", Kind::ClockTime, 20, 0, 0, true},
      {"endtime", Kind::ClockTime, 20, 0, 0, true},
      {"remark", Kind::Text, 200, 0, 0, false},
      // 0: one day, never across midnight (every segment stored before); 1: may span midnight and name weekdays.
      {"seg_kind", Kind::Int, 0, 0, 1, false},
      {"weekdays", Kind::Weekdays, 20, 1, 7, false}}},
    {"manterminals", "t_terminal_man_list", "seq", true, 0, "", {{"terminal_ip", Kind::Ip, 20, 0, 0, true}}},
    {"monitor", "t_other_monitor_param", "", false, 0, "",
     {{"default_firewallrules_action", Kind::Int, 0, 0, 1, false},
      {"default_ftpcmd_action", Kind::Int, 0, 0, 1, false},
      {"default_ftpfiletype_action", Kind::Int, 0, 0, 1, false},
      {"ftpcheckfiletype", Kind::Bool, 0, 0, 1, false},
      {"ftpcheckfilehead", Kind::Bool, 0, 0, 1, false},
      {"ftpcheckfileillegalchar", Kind::Bool, 0, 0, 1, false},
      {"hash_allow_overrides", Kind::Bool, 0, 0, 1, false}}},
    {"hashes", "t_hash_rule", "id", true, kMaxHashRules, "",
     {{"sha256", Kind::Sha256, 64, 0, 0, true},
      {"hash_action", Kind::Int, 0, HASH_LIST_DENY, HASH_LIST_ALLOW, false},
      {"comment", Kind::Text, 200, 0, 0, false}},
     "sha256", true, 1000},
    {"logparam", "t_log_param", "", false, 0, "",
     {{"log_save_days", Kind::Int, 0, 1, 3650, false},
      {"ifsave_log", Kind::Bool, 0, 0, 1, false},
      {"log_save_types", Kind::LogTypes, 50, 0, 8, false}}},
    {"sysparam", "t_sys_param", "", false, 0, "",
     {{"login_max_retrytimes", Kind::Int, 0, 1, 100, false},
      {"login_wait_miniute", Kind::Int, 0, 1, 1440, false},
      {"enable_man_lans", Kind::IfaceList, 20, 1, kMaxLocalNets, false},
      {"ntpdate", Kind::Bool, 0, 0, 1, false},
      {"ntpdateip", Kind::Text, 20, 0, 0, false},
      {"intervaltime", Kind::Int, 0, 1, 525600, false}}},
};

// These kinds are bound as integers, given out as JSON numbers and left out of the text search.
bool IsNumeric(Kind k) { return k == Kind::Int || k == Kind::Bool || k == Kind::IfaceNo; }

// Brings JSON to the text form the checks work on, so that 5 and "5", or true and "1", are treated
// alike. Null counts as empty.
std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_null()) return "";
  return "\x01";  // a value no check accepts
}

// Stored time segments: id and name (UTF-8).
TimeSegList TimeSegs() {
  // A failed query gives the same empty list as a table without segments.
  DbRows rows;
  TimeSegList segs;
  if (StmtQuery("SELECT seg_id, seg_name FROM t_time_seg", {}, &rows) != 0) return segs;
  for (size_t r = 0; r < rows.rows.size(); ++r)
    if (const std::string* v = rows.Get(r, "seg_id"))
      segs.emplace_back(*v, rows.Get(r, "seg_name") ? GbkToUtf8(*rows.Get(r, "seg_name")) : "");
  return segs;
}

// Checks one value; on success *param holds what goes into the statement.
// Segment ids are checked against segs (the stored ones when null).
FieldProblem CheckField(const FieldDef& f, const std::string& text, SqlParam* param, const TimeSegList* segs) {
  // An empty optional number is stored as 0, not as NULL.
  if (IsNumeric(f.kind)) {
    if (text.empty()) {
      if (f.required) return {"required", ""};
      *param = 0LL;
      return {};
    }
    long v = 0;
    FieldProblem p = CheckInteger(text, f.lo, f.hi, &v);
    if (p.ok()) *param = static_cast<long long>(v);
    return p;
  }
  if (f.required && text.empty()) return {"required", ""};
  // Looking at single bytes is enough here: the bytes of a multi-byte UTF-8 character are all 0x80
  // or above and cannot be taken for a control character.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return {"bad_text", ""};
  std::optional<std::string> gbk = Utf8ToGbk(text);
  if (!gbk) return {"not_gbk", ""};
  // The limit counts characters, not bytes: 50 Chinese characters fit a field of 50 although they
  // take 150 bytes in UTF-8.
  if (Utf8Length(text) > static_cast<size_t>(f.max_chars)) return {"too_long", std::to_string(f.max_chars)};
  FieldProblem p;
  switch (f.kind) {
    case Kind::IpScope: p = CheckIpScope(text); break;
    case Kind::Ip: p = CheckIpAddress(text); break;
    case Kind::Ports: p = CheckPortList(text); break;
    case Kind::Protocol: p = CheckProtocol(text); break;
    case Kind::FileTypes: p = CheckFileTypes(text); break;
    case Kind::FtpCmds: p = CheckFtpCmds(text); break;
    case Kind::Mac: p = CheckMac(text); break;
    case Kind::Sha256: p = CheckSha256(text); break;
    case Kind::ClockTime: p = CheckClockTime(text); break;
    // A caller that checks many rows can pass segs and spare a query for each of them.
    case Kind::TimeSegIds: {
      std::vector<std::string> ids;
      for (const auto& seg : segs ? *segs : TimeSegs()) ids.push_back(seg.first);
      p = CheckTimeSegIds(text, ids);
      break;
    }
    case Kind::IfaceList: p = CheckNumberList(text, f.lo, f.hi, 15); break;
    case Kind::LogTypes: p = CheckNumberList(text, f.lo, f.hi, 20); break;
    case Kind::Weekdays: p = CheckNumberList(text, f.lo, f.hi, 7); break;
    // Plain text has no check of its own beyond those above the switch.
    default: break;
  }
  if (p.ok()) *param = *gbk;
  return p;
}

using Row = RowTexts;

// Rules that span fields of one row.
void CheckRowAsWhole(const TableDef& t, const Row& row, std::vector<RowError>* errors) {
  // A column the row lacks reads as empty text.
  auto get = [&](const char* c) {
    auto it = row.find(c);
    return it == row.end() ? std::string() : it->second;
  };
  std::string name = t.name;
  if (name == "filerules") {
    // The loader joins both type lists, each followed by ';', into 500 characters.
    size_t total = 0;
    // Each list that is not empty counts one more for its ';'. Lists of 400 and 98 bytes give 401
    // + 99 = 500 and pass; one byte more is refused.
    for (const char* c : {"filetypes", "customfiletypes"})
      if (!get(c).empty()) total += get(c).size() + 1;
    if (total > 500) errors->push_back({"customfiletypes", "too_long", "500"});
  } else if (name == "timesegs") {
    bool spanning = get("seg_kind") == "1";
    if (CheckClockTime(get("starttime")).ok() && CheckClockTime(get("endtime")).ok()) {
      // The second kind runs on past midnight when the end comes first; the first never does.
      FieldProblem p = spanning ? (get("starttime") == get("endtime") ? FieldProblem{"time_empty", ""} : FieldProblem{})
                                : CheckTimeRange(get("starttime"), get("endtime"));
      if (!p.ok()) errors->push_back({"endtime", p.key, p.arg});
    }
    // The row is already merged with the stored one, so setting a segment back to kind 0 requires
    // emptying its weekdays in the same edit.
    if (!spanning && !get("weekdays").empty()) errors->push_back({"weekdays", "weekdays_need_kind", ""});
  } else if (name == "segbans") {
    // PrepareRow has rewritten both texts as the numbers to be stored, so comparing the texts
    // compares the numbers.
    if (!get("netseg1").empty() && get("netseg1") == get("netseg2"))
      errors->push_back({"netseg2", "same_interface", ""});
  } else if (name == "sysparam") {
    // The address is checked only while time setting is switched on; with it off, an empty or
    // unfinished address may stay.
    if (get("ntpdate") == "1") {
      FieldProblem p = CheckIpAddress(get("ntpdateip"));
      if (!p.ok()) errors->push_back({"ntpdateip", p.key, p.arg});
    }
  }
}

// One stored row as JSON, as ListRows gives it.
json RowJson(const TableDef& t, const DbRows& rows, size_t r) {
  json row = json::object();
  if (!t.single_row()) {
    const std::string* k = rows.Get(r, t.key);
    row[t.key] = k ? GbkToUtf8(*k) : "";
  }
  // NULL becomes 0 in a numeric column and an empty string in the others, so the JSON has every
  // field.
  for (const FieldDef& f : t.fields) {
    const std::string* v = rows.Get(r, f.column);
    if (IsNumeric(f.kind)) row[f.column] = v ? std::strtol(v->c_str(), nullptr, 10) : 0;
    else row[f.column] = v ? GbkToUtf8(*v) : "";
  }
  if (t.stamped)
    for (const char* c : {"added_by", "added_at"}) {
      const std::string* v = rows.Get(r, c);
      row[c] = v ? GbkToUtf8(*v) : "";
    }
  // Goes out with the row so that an edit can send it back; TakeVersion then picks it up and the
  // write compares it with the stored one.
  row["row_version"] = rows.Num(r, "row_version", 0);
  const std::string* by = rows.Get(r, "row_changed_by");
  row["changed_by"] = by ? GbkToUtf8(*by) : "";
  return row;
}

// Reads one stored row; false when it is not there. *version and *stored
// (the row as JSON) when asked for.
bool ReadRow(const TableDef& t, const std::string& key, Row* row, long long* version = nullptr,
             json* stored = nullptr) {
  DbRows rows;
  std::string sql = std::string("SELECT * FROM ") + t.table;
  std::vector<SqlParam> params;
  if (t.single_row()) {
    sql += " LIMIT 1";
  } else {
    sql += std::string(" WHERE ") + t.key + " = ?";
    params.push_back(key);
  }
  // A failed query and a missing row both give false, so callers cannot tell the two apart.
  if (StmtQuery(sql, params, &rows) != 0 || rows.rows.empty()) return false;
  // A NULL column gets no entry in *row; later steps read it as empty text.
  for (const FieldDef& f : t.fields)
    if (const std::string* v = rows.Get(0, f.column)) (*row)[f.column] = GbkToUtf8(*v);
  if (version) *version = rows.Num(0, "row_version", 0);
  if (stored) *stored = RowJson(t, rows, 0);
  return true;
}

// The row changed since the editor opened it (or between the read and the
// write): who changed it and how it is now; gone is kNotFound.
Outcome Conflict(const TableDef& t, const std::string& key, RowChange* c) {
  Row now;
  // The row is read afresh, which also leaves its present state in c->current. A single-row table
  // has no key whose row could be gone, so there a failed read counts as a database error.
  if (!ReadRow(t, key, &now, nullptr, &c->current)) return t.single_row() ? Outcome::kDbError : Outcome::kNotFound;
  c->other_editor = c->current.value("changed_by", "");
  return Outcome::kConflict;
}


// Takes "row_version" out of values into c->opened_version.
bool TakeVersion(json* values, RowChange* c, std::vector<RowError>* errors) {
  // Without a version, or with an empty one, opened_version stays as the caller set it; the
  // writers compare it only when it is not negative.
  if (!values->is_object() || !values->contains("row_version")) return true;
  std::string text = ValueText((*values)["row_version"]);
  // Has to go before PrepareRow runs, which would report it as unknown_field.
  values->erase("row_version");
  long v = 0;
  if (text.empty()) return true;
  if (!CheckInteger(text, 0, kBig, &v).ok()) {
    errors->push_back({"row_version", "bad_number", ""});
    return false;
  }
  c->opened_version = v;
  return true;
}

}  // namespace

// Merges values over base, checks every field and the row; the parameters in field order.
bool PrepareRow(const TableDef& t, const json& values, Row* row, std::vector<SqlParam>* params,
                std::vector<RowError>* errors, const TimeSegList* segs) {
  // On an update *row comes in holding the stored texts, on an add it is empty. Fields missing
  // from values therefore keep what is stored, but are checked again like the rest.
  if (!values.is_object()) {
    errors->push_back({"", "bad_request", ""});
    return false;
  }
  // Faults are collected instead of stopping at the first, so one answer can name all the fields
  // to correct.
  for (auto it = values.begin(); it != values.end(); ++it) {
    bool known = false;
    for (const FieldDef& f : t.fields) known = known || it.key() == f.column;
    if (!known) errors->push_back({it.key(), "unknown_field", ""});
    else (*row)[it.key()] = ValueText(it.value());
  }
  for (const FieldDef& f : t.fields) {
    SqlParam p = nullptr;
    // Creates the entry when it is missing, so after this loop the row has every column of the
    // table.
    std::string& text = (*row)[f.column];
    // Normalized in the row itself and before the check, so that the check, the search for
    // duplicates and the change text all see the form that is stored.
    if (f.kind == Kind::Mac) text = NormalizeMac(text);
    if (f.kind == Kind::Sha256) text = NormalizeSha256(text);
    if (f.kind == Kind::TimeSegIds) text = NormalizeTimeSegIds(text, segs ? *segs : TimeSegs());
    FieldProblem pr = CheckField(f, text, &p, segs);
    if (!pr.ok()) errors->push_back({f.column, pr.key, pr.arg});
    // Numbers as they will be stored ("" is 0).
    if (const long long* n = std::get_if<long long>(&p)) (*row)[f.column] = std::to_string(*n);
    // Pushed for a faulty field too, which keeps one parameter per field; with errors present the
    // callers do not run the statement.
    params->push_back(p);
  }
  // Errors must be empty on entry: a leftover one would skip the rules for the whole row and make
  // the result false.
  if (errors->empty()) CheckRowAsWhole(t, *row, errors);
  return errors->empty();
}

namespace {
// Another row (not `key`) holds the row's value of the unique column.
bool Duplicate(const TableDef& t, const Row& row, const std::string& key, std::vector<RowError>* errors) {
  // AddRow passes an empty key, so any row with the value counts. UpdateRow passes the row's own
  // key, so saving a row with its value unchanged is no clash with itself.
  if (t.unique_column[0] == '\0') return false;
  auto it = row.find(t.unique_column);
  if (it == row.end()) return false;
  DbRows rows;
  if (StmtQuery(std::string("SELECT ") + t.key + " FROM " + t.table + " WHERE " + t.unique_column + " = ?",
                {Utf8ToGbk(it->second).value_or("")}, &rows) != 0)
    return false;  // the insert's own key refuses it then
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const std::string* other = rows.Get(r, t.key);
    if (other && *other != key) {
      // The error's argument is the key of the row that already holds the value.
      errors->push_back({t.unique_column, "duplicate", *other});
      return true;
    }
  }
  return false;
}

// LIKE text matching `search` anywhere, its wildcards taken literally.
std::string LikeAnywhere(const std::string& search) {
  // A search for 5%_a becomes %5\%\_a%: the outer signs match any text around it, the inner ones
  // only themselves.
  std::string out = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Takes the highest key plus one, compared as numbers by the CAST. The key of a deleted last row
// is therefore given out again.
std::string NextTextKey(const TableDef& t) {
  DbRows rows;
  std::string sql = std::string("SELECT MAX(CAST(") + t.key + " AS UNSIGNED)) AS m FROM " + t.table;
  long next = 1;
  if (StmtQuery(sql, {}, &rows) == 0 && !rows.rows.empty()) next = rows.Num(0, "m", 0) + 1;
  char buf[24];
  // Padded to eight digits, 42 becoming 00000042, so that ordering by this text key follows the
  // numbers.
  std::snprintf(buf, sizeof buf, "%08ld", next);
  return buf;
}

// Gives -1 when the count fails. Callers must test for that first, since -1 compared with a
// capacity would look like free room.
long CountRows(const TableDef& t) {
  DbRows rows;
  if (StmtQuery(std::string("SELECT COUNT(*) AS n FROM ") + t.table, {}, &rows) != 0 || rows.rows.empty()) return -1;
  return rows.Num(0, "n", 0);
}

// Rules whose time segment list names id.
std::vector<std::string> RulesUsingTimeSeg(const std::string& id) {
  std::vector<std::string> users;
  for (const char* table : {"t_ftprules", "t_firewallrules"}) {
    DbRows rows;
    if (StmtQuery(std::string("SELECT rulesid, timesegs FROM ") + table, {}, &rows) != 0) continue;
    for (size_t r = 0; r < rows.rows.size(); ++r) {
      const std::string* segs = rows.Get(r, "timesegs");
      if (!segs) continue;
      // With separators around both, 1;12 is searched as ;1;12; and the id 2, searched as ;2;, is
      // not found inside 12.
      std::string s = ";" + *segs + ";";
      if (s.find(";" + id + ";") != std::string::npos) users.push_back(*rows.Get(r, "rulesid"));
    }
  }
  return users;
}

}  // namespace

// Bytes are taken off the end until at most 30 characters remain and the rest converts. A name
// with a character GBK lacks thus ends just before that character, and is empty when it comes
// first.
std::string EditorGbk(const RowChange& c) {
  std::string name = c.editor;
  while (Utf8Length(name) > 30) name.pop_back();
  while (!name.empty() && !Utf8ToGbk(name)) name.pop_back();  // a cut through a character
  return Utf8ToGbk(name).value_or("");
}

const std::vector<TableDef>& RuleTables() { return kTables; }

// Null for an unknown name. The pointer leads into kTables and stays good while the process runs.
const TableDef* FindTable(std::string_view name) {
  for (const TableDef& t : kTables)
    if (name == t.name) return &t;
  return nullptr;
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kInvalid: return "invalid";
    case Outcome::kNotFound: return "not_found";
    case Outcome::kFull: return "table_full";
    case Outcome::kInUse: return "in_use";
    case Outcome::kDbError: return "db_error";
    case Outcome::kConflict: return "changed";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new outcome is not handled.
  return "db_error";
}

// An empty before means a row added, an empty after one deleted; both list the filled fields as
// column=value. A change lists only fields that differ, such as "control_way: 0 -> 1". A number
// stored as NULL shows as '' -> 0 once the row is saved.
std::string DescribeChange(const TableDef& t, const RowChange& c) {
  auto get = [](const Row& r, const char* col) {
    auto it = r.find(col);
    return it == r.end() ? std::string() : it->second;
  };
  auto shown = [](const std::string& v) { return v.empty() ? std::string("''") : v; };
  std::string out;
  for (const FieldDef& f : t.fields) {
    std::string b = get(c.before, f.column), a = get(c.after, f.column), one;
    if (c.before.empty()) {
      if (!a.empty()) one = std::string(f.column) + "=" + a;
    } else if (c.after.empty()) {
      if (!b.empty()) one = std::string(f.column) + "=" + b;
    } else if (a != b) {
      one = std::string(f.column) + ": " + shown(b) + " -> " + shown(a);
    }
    if (!one.empty()) out += (out.empty() ? "" : "; ") + one;
  }
  return out;
}

Outcome ListRows(const TableDef& t, json* out, const std::string& search, long limit, bool* more) {
  if (!DbUsable()) return Outcome::kDbError;
  if (more) *more = false;
  DbRows rows;
  std::string sql = std::string("SELECT * FROM ") + t.table;
  std::vector<std::string> likes;
  // Tables without a list_limit ignore the search text and give their full list.
  const bool searched = t.list_limit > 0 && !search.empty();
  if (searched) {
    // Hex digits are searched in the case they are stored in.
    std::string where;
    for (const FieldDef& f : t.fields) {
      if (IsNumeric(f.kind)) continue;
      where += std::string(where.empty() ? "" : " OR ") + f.column + " LIKE ?";
      std::string text = f.kind == Kind::Sha256 ? NormalizeSha256(search) : search;
      likes.push_back(LikeAnywhere(Utf8ToGbk(text).value_or(text)));
    }
    sql += " WHERE " + where;
  }
  const std::vector<SqlParam> params(likes.begin(), likes.end());
  if (!t.single_row()) sql += std::string(" ORDER BY ") + t.key;
  else sql += " LIMIT 1";
  // One row more than asked for is fetched to learn whether there are more: with a limit of 1000,
  // a row at index 1000 sets *more and is itself left out.
  if (!t.single_row() && limit > 0) sql += " LIMIT " + std::to_string(limit + 1);
  if (StmtQuery(sql, params, &rows) != 0) return Outcome::kDbError;
  *out = json::array();
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    if (limit > 0 && static_cast<long>(r) >= limit) {
      if (more) *more = true;
      break;
    }
    // The position r matches the position in the table only when nothing was filtered, so rows
    // found by a search carry no "loaded" mark.
    json row = RowJson(t, rows, r);
    // The engine loads only the first rows of each table.
    if (!t.single_row() && !searched) row["loaded"] = t.capacity == 0 || static_cast<int>(r) < t.capacity;
    out->push_back(row);
  }
  // A single-row table gives an object instead of an array, an empty one when no row is stored.
  if (t.single_row()) *out = out->empty() ? json::object() : (*out)[0];
  return Outcome::kOk;
}

Outcome AddRow(const TableDef& t, const json& values_in, std::string* key, std::vector<RowError>* errors,
               RowChange* change) {
  if (!DbUsable()) return Outcome::kDbError;
  // UpdateRow inserts the row of a single-row table when there is none yet.
  if (t.single_row()) return UpdateRow(t, "", values_in, errors, change);
  // Stands in when the caller wants no record of the change, so the code below need not test for
  // null.
  RowChange local;
  RowChange& c = change ? *change : local;
  json values = values_in;
  if (!TakeVersion(&values, &c, errors)) return Outcome::kInvalid;
  Row row;
  std::vector<SqlParam> params;
  if (!PrepareRow(t, values, &row, &params, errors)) return Outcome::kInvalid;
  if (Duplicate(t, row, "", errors)) return Outcome::kInvalid;
  // Checked after the fields, so a faulty row is reported as invalid even when the table is full.
  if (t.capacity > 0) {
    long n = CountRows(t);
    if (n < 0) return Outcome::kDbError;
    if (n >= t.capacity) return Outcome::kFull;
  }
  // Columns, marks and parameters must stay in step: the fields come in the order PrepareRow
  // pushed them, and whatever is added below goes to the same place in all three.
  std::string cols, marks;
  for (const FieldDef& f : t.fields) {
    cols += std::string(cols.empty() ? "" : ", ") + f.column;
    marks += marks.empty() ? "?" : ", ?";
  }
  cols += ", row_version, row_changed_by";
  // The version starts as a literal 1 and has no parameter; the mark after it takes the editor's
  // name.
  marks += ", 1, ?";
  params.push_back(EditorGbk(c));
  if (t.stamped) {
    cols += ", added_by";
    marks += ", ?";
    params.push_back(EditorGbk(c));
  }
  // A text key is made here and put first in columns, marks and parameters alike.
  if (!t.key_is_auto) {
    *key = NextTextKey(t);
    cols = std::string(t.key) + ", " + cols;
    marks = "?, " + marks;
    params.insert(params.begin(), *key);
  }
  if (StmtExec(std::string("INSERT INTO ") + t.table + " (" + cols + ") VALUES (" + marks + ")", params) != 0)
    return Outcome::kDbError;
  // LAST_INSERT_ID belongs to the connection, so nothing else may insert on it in between. If this
  // query fails, the row is stored all the same: the result is kOk and *key stays as it came in.
  if (t.key_is_auto) {
    DbRows rows;
    if (StmtQuery("SELECT LAST_INSERT_ID() AS id", {}, &rows) == 0 && !rows.rows.empty())
      *key = *rows.Get(0, "id");
  }
  c.before.clear();
  c.after = row;
  return Outcome::kOk;
}

Outcome UpdateRow(const TableDef& t, const std::string& key, const json& values_in, std::vector<RowError>* errors,
                  RowChange* change) {
  if (!DbUsable()) return Outcome::kDbError;
  RowChange local;
  RowChange& c = change ? *change : local;
  // A copy, because TakeVersion removes the version from it.
  json values = values_in;
  if (!TakeVersion(&values, &c, errors)) return Outcome::kInvalid;
  Row row;
  long long version = 0;
  bool exists = ReadRow(t, key, &row, &version);
  if (!exists && !t.single_row()) return Outcome::kNotFound;
  // Compares with what the editor opened: opened at version 4 and stored at 5 means somebody saved
  // in between, and nothing is written.
  if (exists && c.opened_version >= 0 && c.opened_version != version) return Conflict(t, key, &c);
  // Kept now, because PrepareRow overwrites row with the new values.
  Row before = row;
  std::vector<SqlParam> params;
  if (!PrepareRow(t, values, &row, &params, errors)) return Outcome::kInvalid;
  if (Duplicate(t, row, key, errors)) return Outcome::kInvalid;
  // Built for both statements below, since which one runs depends on whether the row exists; the
  // parameters of the fields serve either.
  std::string sets, cols, marks;
  for (const FieldDef& f : t.fields) {
    sets += std::string(sets.empty() ? "" : ", ") + f.column + " = ?";
    cols += std::string(cols.empty() ? "" : ", ") + f.column;
    marks += marks.empty() ? "?" : ", ?";
  }
  // Follows the fields in both statements. The UPDATE then takes the key, if the table has one,
  // and the version last, in the order of its question marks.
  params.push_back(EditorGbk(c));
  std::string sql;
  if (!exists) {
    sql = std::string("INSERT INTO ") + t.table + " (" + cols + ", row_version, row_changed_by) VALUES (" + marks +
          ", 1, ?)";
  } else {
    // The version read above, so that a change between the read and this write is not lost either.
    sql = std::string("UPDATE ") + t.table + " SET " + sets + ", row_version = row_version + 1, row_changed_by = ?" +
          (t.single_row() ? std::string(" WHERE row_version = ? LIMIT 1")
                          : std::string(" WHERE ") + t.key + " = ? AND row_version = ?");
    if (!t.single_row()) params.push_back(key);
    params.push_back(version);
  }
  long n = 0;
  if (StmtExec(sql, params, &n) != 0) return Outcome::kDbError;
  // A matching UPDATE raises row_version and so changes the row even when all fields stay the
  // same. No affected row therefore means that the version moved on or the row is gone, not that
  // there was nothing to change.
  if (n == 0) return Conflict(t, key, &c);
  c.before = exists ? before : Row{};
  c.after = row;
  return Outcome::kOk;
}

Outcome DeleteRow(const TableDef& t, const std::string& key, std::vector<RowError>* errors, RowChange* change) {
  if (!DbUsable()) return Outcome::kDbError;
  // The row of a single-row table can be changed but not deleted.
  if (t.single_row()) return Outcome::kNotFound;
  RowChange local;
  RowChange& c = change ? *change : local;
  Row row;
  long long version = 0;
  if (!ReadRow(t, key, &row, &version)) return Outcome::kNotFound;
  // Tested before the segment's use, so an editor with an outdated view is told of the change
  // first.
  if (c.opened_version >= 0 && c.opened_version != version) return Conflict(t, key, &c);
  if (std::string(t.name) == "timesegs") {
    // A rule naming a missing segment would become active at all times.
    std::vector<std::string> users = RulesUsingTimeSeg(key);
    if (!users.empty()) {
      // Names only the first rule found; others may use the segment too.
      errors->push_back({"seg_id", "timeseg_in_use", users.front()});
      return Outcome::kInUse;
    }
  }
  long n = 0;
  if (StmtExec(std::string("DELETE FROM ") + t.table + " WHERE " + t.key + " = ? AND row_version = ?", {key, version},
               &n) != 0)
    return Outcome::kDbError;
  // The row was there a moment ago, so it was changed or deleted since; Conflict tells which.
  if (n == 0) return Conflict(t, key, &c);
  c.before = row;
  c.after.clear();
  return Outcome::kOk;
}

Outcome SetRowEnabled(const TableDef& t, const std::string& key, bool enabled, RowChange* change) {
  if (!DbUsable()) return Outcome::kDbError;
  // Only the tables with an enable column, filerules and firewall, can be switched.
  if (t.enable_column[0] == '\0' || t.single_row()) return Outcome::kNotFound;
  RowChange local;
  RowChange& c = change ? *change : local;
  Row row;
  long long version = 0;
  if (!ReadRow(t, key, &row, &version)) return Outcome::kNotFound;
  if (c.opened_version >= 0 && c.opened_version != version) return Conflict(t, key, &c);
  long n = 0;
  // The column tells that a rule is off, so enabling writes 0 and disabling 1. PrepareRow is not
  // involved: a stored row that would fail the field checks can still be switched.
  if (StmtExec(std::string("UPDATE ") + t.table + " SET " + t.enable_column +
                   " = ?, row_version = row_version + 1, row_changed_by = ? WHERE " + t.key + " = ? AND row_version = ?",
               {static_cast<long long>(enabled ? 0 : 1), EditorGbk(c), key, version}, &n) != 0)
    return Outcome::kDbError;
  if (n == 0) return Conflict(t, key, &c);
  c.before = row;
  // A copy with one column replaced, so that DescribeChange shows just the switch, such as
  // "rules_forbid: 1 -> 0".
  c.after = row;
  c.after[t.enable_column] = enabled ? "0" : "1";
  return Outcome::kOk;
}

Outcome StoredRuleCounts(json* out) {
  if (!DbUsable()) return Outcome::kDbError;
  *out = json::array();
  for (const TableDef& t : kTables) {
    // Without a capacity there is no loading limit to report, so the table is left out.
    if (t.capacity == 0) continue;
    // Where there is no enable column, all rows count as enabled.
    long n = CountRows(t), on = n;
    if (n < 0) return Outcome::kDbError;
    if (t.enable_column[0] != '\0') {
      DbRows rows;
      if (StmtQuery(std::string("SELECT COUNT(*) AS n FROM ") + t.table + " WHERE " + t.enable_column + " = 0", {},
                    &rows) != 0 || rows.rows.empty())
        return Outcome::kDbError;
      on = rows.Num(0, "n", 0);
    }
    // With 20 time segments stored and a capacity of 15, rows is 20 and loaded 15. The enabled
    // count covers all stored rows, so it can be higher than loaded.
    long loaded = n < t.capacity ? n : t.capacity;
    out->push_back({{"table", t.name}, {"rows", n}, {"loaded", loaded}, {"enabled", on}});
  }
  return Outcome::kOk;
}

}  // namespace web
