#include "config_backup.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "db/db_schema.h"
#include "field_check.h"
#include "gbk_text.h"
#include "debuglog.h"

namespace web {
namespace {

using nlohmann::json;

constexpr long kBig = 2147483647;

std::string KeyText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "\x01";
}

// "1.24" against "1.9": by their numbers, not their letters.
bool VersionNewer(const std::string& a, const std::string& b) {
  int am = 0, an = 0, bm = 0, bn = 0;
  std::sscanf(a.c_str(), "%d.%d", &am, &an);
  std::sscanf(b.c_str(), "%d.%d", &bm, &bn);
  return am != bm ? am > bm : an > bn;
}

bool ValidKey(const TableDef& t, const std::string& k) {
  if (t.key_is_auto) {
    long n = 0;
    return CheckInteger(k, 1, kBig, &n).ok();
  }
  // Keys made here are eight digits; the columns hold eight characters.
  if (k.empty() || k.size() > 8) return false;
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// One table's rows checked and ready to store.
struct Checked {
  const TableDef* t;
  std::vector<std::string> keys;
  std::vector<std::vector<SqlParam>> params;
  bool present = true;  // a one-row table the backup holds no row of stays as it is
};

void CheckTable(const TableDef& t, const json& rows, const TimeSegList& segs, Checked* out,
                std::vector<BackupError>* errors) {
  auto fail = [&](long row, const std::string& field, const std::string& key, const std::string& arg = "") {
    errors->push_back({t.name, row, field, key, arg});
  };
  json list = rows;
  if (t.single_row()) {
    if (!rows.is_object()) return fail(0, "", "bad_backup_table");
    if (rows.empty()) {
      out->present = false;
      return;
    }
    list = json::array({rows});
  } else if (!rows.is_array()) {
    return fail(0, "", "bad_backup_table");
  }
  if (t.capacity > 0 && list.size() > static_cast<size_t>(t.capacity))
    fail(0, "", "table_full", std::to_string(t.capacity));
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    long n = static_cast<long>(i) + 1;
    json values = list[i];
    if (!values.is_object()) {
      fail(n, "", "bad_request");
      continue;
    }
    std::string key;
    if (!t.single_row()) {
      key = values.contains(t.key) ? KeyText(values[t.key]) : "";
      values.erase(t.key);
      if (!ValidKey(t, key)) fail(n, t.key, key.empty() ? "required" : "bad_key");
      else if (!seen.insert(key).second) fail(n, t.key, "duplicate_key", key);
    }
    RowTexts row;
    std::vector<SqlParam> params;
    std::vector<RowError> row_errors;
    if (!PrepareRow(t, values, &row, &params, &row_errors, &segs))
      for (const RowError& e : row_errors) fail(n, e.field, e.key, e.arg);
    out->keys.push_back(key);
    out->params.push_back(std::move(params));
  }
}

// The segments the backup's rules may name: its own time segment table.
TimeSegList SegsOf(const json& tables) {
  TimeSegList segs;
  auto it = tables.find("timesegs");
  if (it == tables.end() || !it->is_array()) return segs;
  for (const json& r : *it)
    if (r.is_object() && r.contains("seg_id"))
      segs.emplace_back(KeyText(r["seg_id"]), r.value("seg_name", json("")).is_string() ? r.value("seg_name", "") : "");
  return segs;
}

bool CheckDocument(const json& doc, std::vector<Checked>* out, std::vector<BackupError>* errors) {
  auto fail = [&](const std::string& field, const std::string& key, const std::string& arg = "") {
    errors->push_back({"", 0, field, key, arg});
  };
  if (!doc.is_object()) {
    fail("", "bad_backup");
    return false;
  }
  if (!doc.contains("format") || doc["format"] != kBackupFormat) fail("format", "bad_backup");
  if (!doc.contains("format_version") || !doc["format_version"].is_number_integer() ||
      doc["format_version"].get<long long>() != kBackupFormatVersion)
    fail("format_version", "backup_format_version", std::to_string(kBackupFormatVersion));
  std::string schema = doc.contains("schema_version") && doc["schema_version"].is_string()
                           ? doc["schema_version"].get<std::string>() : "";
  if (schema.empty()) fail("schema_version", "required");
  else if (VersionNewer(schema, kLastDbVersion)) fail("schema_version", "backup_newer", schema);
  if (!doc.contains("tables") || !doc["tables"].is_object()) {
    fail("tables", "required");
    return false;
  }
  if (!errors->empty()) return false;
  const json& tables = doc["tables"];
  for (auto it = tables.begin(); it != tables.end(); ++it)
    if (!FindTable(it.key())) errors->push_back({it.key(), 0, "", "unknown_table", ""});
  TimeSegList segs = SegsOf(tables);
  for (const TableDef& t : RuleTables()) {
    auto it = tables.find(t.name);
    if (it == tables.end()) {
      errors->push_back({t.name, 0, "", "missing_table", ""});
      continue;
    }
    Checked c{&t, {}, {}};
    CheckTable(t, *it, segs, &c, errors);
    out->push_back(std::move(c));
  }
  return errors->empty();
}

std::string ColumnList(const TableDef& t, bool with_key) {
  std::string cols = with_key && !t.single_row() ? t.key : "";
  for (const FieldDef& f : t.fields) cols += std::string(cols.empty() ? "" : ", ") + f.column;
  return cols;
}

std::string Marks(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m += i ? ", ?" : "?";
  return m;
}

// Every row of one table as stored, to put back after a failed write.
struct Snapshot {
  const TableDef* t;
  DbRows rows;
  long long top_version = 0;
};

bool PutBack(const Snapshot& s) {
  if (StmtExec(std::string("DELETE FROM ") + s.t->table, {}) != 0) return false;
  bool ok = true;
  for (const auto& r : s.rows.rows) {
    std::string cols;
    std::vector<SqlParam> params;
    for (size_t i = 0; i < s.rows.names.size(); ++i) {
      cols += (i ? ", " : "") + s.rows.names[i];
      if (r[i]) params.push_back(*r[i]);
      else params.push_back(nullptr);
    }
    ok = StmtExec(std::string("INSERT INTO ") + s.t->table + " (" + cols + ") VALUES (" + Marks(params.size()) + ")",
                  params) == 0 && ok;
  }
  return ok;
}

// Replaces the rows of one table. Versions go above every stored one, so that
// an editor who opened a row before the restore is refused, not obeyed.
bool Write(const Checked& c, const Snapshot& now, long long version, const std::string& editor) {
  const TableDef& t = *c.t;
  if (t.single_row()) {
    if (!c.present) return true;
    std::vector<SqlParam> params = c.params[0];
    params.push_back(version);
    params.push_back(editor);
    // The columns the console does not edit (the pause switch among them) stay as they are.
    if (now.rows.rows.empty())
      return StmtExec(std::string("INSERT INTO ") + t.table + " (" + ColumnList(t, false) +
                          ", row_version, row_changed_by) VALUES (" + Marks(t.fields.size() + 2) + ")",
                      params) == 0;
    std::string sets;
    for (const FieldDef& f : t.fields) sets += std::string(sets.empty() ? "" : ", ") + f.column + " = ?";
    return StmtExec(std::string("UPDATE ") + t.table + " SET " + sets + ", row_version = ?, row_changed_by = ? LIMIT 1",
                    params) == 0;
  }
  if (StmtExec(std::string("DELETE FROM ") + t.table, {}) != 0) return false;
  for (size_t i = 0; i < c.keys.size(); ++i) {
    std::vector<SqlParam> params;
    if (t.key_is_auto) params.push_back(std::stoll(c.keys[i]));
    else params.push_back(c.keys[i]);
    params.insert(params.end(), c.params[i].begin(), c.params[i].end());
    params.push_back(version);
    params.push_back(editor);
    if (StmtExec(std::string("INSERT INTO ") + t.table + " (" + ColumnList(t, true) +
                     ", row_version, row_changed_by) VALUES (" + Marks(params.size()) + ")",
                 params) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool MakeBackup(json* out) {
  if (!DbUsable()) return false;
  DbRows v;
  std::string schema = kLastDbVersion;
  if (StmtQuery("SELECT version FROM t_version LIMIT 1", {}, &v) == 0 && !v.rows.empty() && v.Get(0, "version"))
    schema = *v.Get(0, "version");
  json tables = json::object();
  for (const TableDef& t : RuleTables()) {
    json rows;
    if (ListRows(t, &rows) != Outcome::kOk) return false;
    auto strip = [](json& r) {
      for (const char* k : {"row_version", "changed_by", "loaded"}) r.erase(k);
    };
    if (t.single_row()) strip(rows);
    else
      for (json& r : rows) strip(r);
    tables[t.name] = rows;
  }
  *out = {{"format", kBackupFormat}, {"format_version", kBackupFormatVersion}, {"schema_version", schema},
          {"created", LocalTimeText()}, {"tables", tables}};
  return true;
}

RestoreResult RestoreBackup(const json& doc, const std::string& editor) {
  RestoreResult res;
  std::vector<Checked> checked;
  if (!DbUsable()) {
    res.outcome = Outcome::kDbError;
    return res;
  }
  // The checks read the stored rows of nothing: a backup stands on its own.
  if (!CheckDocument(doc, &checked, &res.errors)) {
    res.outcome = Outcome::kInvalid;
    return res;
  }
  RowChange who;
  who.editor = editor;
  std::string editor_gbk = EditorGbk(who);

  // This process's statements wait on the connection lock, other processes on the table locks.
  auto db = LockDb();
  std::string lock = "LOCK TABLES ";
  for (const TableDef& t : RuleTables()) lock += std::string(&t == &RuleTables().front() ? "" : ", ") + t.table + " WRITE";
  if (DbExec(lock) != 0) {
    res.outcome = Outcome::kDbError;
    return res;
  }
  std::vector<Snapshot> before;
  bool ok = true;
  for (const TableDef& t : RuleTables()) {
    Snapshot s{&t, {}, 0};
    ok = ok && StmtQuery(std::string("SELECT * FROM ") + t.table, {}, &s.rows) == 0;
    for (size_t r = 0; ok && r < s.rows.rows.size(); ++r)
      s.top_version = std::max<long long>(s.top_version, s.rows.Num(r, "row_version", 0));
    before.push_back(std::move(s));
  }
  size_t touched = 0;  // tables written or tried, the failing one too
  while (ok && touched < checked.size()) {
    ok = Write(checked[touched], before[touched], before[touched].top_version + 1, editor_gbk);
    ++touched;
  }
  if (!ok)
    for (size_t i = 0; i < touched; ++i) PutBack(before[i]);
  DbExec("UNLOCK TABLES");
  if (!ok) {
    res.outcome = Outcome::kDbError;
    return res;
  }
  for (const Checked& c : checked) {
    if (!res.summary.empty()) res.summary += ", ";
    res.summary += std::string(c.t->name) + " " + std::to_string(c.t->single_row() ? (c.present ? 1 : 0) : c.keys.size());
  }
  return res;
}

json BackupErrorsJson(const std::vector<BackupError>& errors) {
  json out = json::array();
  for (const BackupError& e : errors)
    out.push_back({{"table", e.table}, {"row", e.row}, {"field", e.field}, {"error", e.key}, {"arg", e.arg}});
  return out;
}

}  // namespace web
