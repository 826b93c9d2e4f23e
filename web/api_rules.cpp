// Rule pages: list, add, edit, delete, enable, and the one "apply".
#include <mutex>

#include "db_stmt.h"
#include "field_check.h"
#include "web_server.h"

namespace web {
namespace {

using nlohmann::json;

// These names go out in /api/tables, so changing one changes what clients receive. The switch has
// no default, which lets the compiler warn about a Kind without a name; a value outside the enum
// is reported as text.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Int: return "int";
    case Kind::Bool: return "bool";
    case Kind::IpScope: return "ipscope";
    case Kind::Ip: return "ip";
    case Kind::Ports: return "ports";
    case Kind::Protocol: return "protocol";
    case Kind::FileTypes: return "filetypes";
    case Kind::FtpCmds: return "ftpcmds";
    case Kind::Mac: return "mac";
    case Kind::ClockTime: return "time";
    case Kind::TimeSegIds: return "timesegs";
    case Kind::IfaceNo: return "iface";
    case Kind::IfaceList: return "ifaces";
    case Kind::LogTypes: return "logtypes";
    case Kind::Weekdays: return "weekdays";
    case Kind::Sha256: return "sha256";
  }
  return "text";
}

// The three 409 cases are requests that were well formed but clash with the stored rows, unlike
// the 400 for bad input. An outcome not listed here falls through to 500.
int StatusOf(Outcome o) {
  switch (o) {
    case Outcome::kOk: return 200;
    case Outcome::kInvalid: return 400;
    case Outcome::kNotFound: return 404;
    case Outcome::kFull:
    case Outcome::kInUse:
    case Outcome::kConflict: return 409;
    case Outcome::kDbError: return 503;
  }
  return 500;
}

// Takes the table name from the first group of the route's pattern, so each route that calls this
// must capture it first. On null the 404 has already been sent and the caller just returns.
const TableDef* TableOf(RequestContext& c) {
  const TableDef* t = FindTable(c.req.matches[1].str());
  if (!t) SendError(c.res, 404, "not_found");
  return t;
}

// Adds take the next key and count the table: one change at a time.
std::mutex g_change_lock;

RowChange ChangeBy(const RequestContext& c) {
  RowChange ch;
  ch.editor = c.session.user_name;
  return ch;
}

// The outcome of a change, answered and written to the operation log with
// the row before and after.
void Finish(RequestContext& c, const TableDef& t, const char* verb, const std::string& key, Outcome o,
            const std::vector<RowError>& errors, const RowChange& change) {
  std::string what = std::string(verb) + " " + t.name + (key.empty() ? "" : " " + key);
  if (o == Outcome::kOk) {
    // Only a successful change is logged with its details; the failures below log a single line
    // with the reason.
    WriteOperLogParts(c.who(), OPER_RULE, true, what, DescribeChange(t, change));
    return SendJson(c.res, 200, {{"ok", true}, {"key", key}});
  }
  // A conflict is named before any field errors, and of those only the first goes into the log;
  // the answer carries them all.
  if (o == Outcome::kConflict) what += " refused: changed by " + change.other_editor;
  else if (!errors.empty()) what += " (" + errors.front().field + ": " + errors.front().key + ")";
  WriteOperLog(c.who(), OPER_RULE, false, what);
  // The current row goes back with the other editor's name, so the client can show what it would
  // overwrite.
  if (o == Outcome::kConflict)
    return SendJson(c.res, 409, {{"error", "changed"}, {"arg", change.other_editor}, {"current", change.current}});
  if (o == Outcome::kInvalid || (o == Outcome::kInUse && !errors.empty())) {
    SendRowErrors(c.res, errors);
    // Set after SendRowErrors so that 409 is the status that stands. An in-use outcome without row
    // errors skips this branch and gets its 409 from StatusOf.
    if (o == Outcome::kInUse) c.res.status = 409;
    return;
  }
  SendError(c.res, StatusOf(o), OutcomeName(o));
}

// The version the editor opened, from the query (deletes) or the body.
bool OpenedVersion(RequestContext& c, const json* body, RowChange* ch) {
  // The query wins over the body when both carry a version.
  std::string v = c.req.has_param("row_version") ? c.req.get_param_value("row_version")
                                                 : (body ? JsonText(*body, "row_version") : "");
  // No version given is not an error: opened_version keeps its initial value and the change goes
  // on.
  if (v.empty()) return true;
  long n = 0;
  // The range is that of a non-negative signed 32-bit integer. On false the 400 has been sent, so
  // callers return without answering.
  if (!CheckInteger(v, 0, 2147483647, &n).ok()) {
    SendError(c.res, 400, "bad_number", "row_version");
    return false;
  }
  ch->opened_version = n;
  return true;
}

}  // namespace

void AddRuleRoutes(WebServer& s) {
  // Describes the rule tables and their fields from the same definitions the other routes work on,
  // so a client can build its forms from this answer.
  s.Get("/api/tables", [](RequestContext& c) {
    json out = json::array();
    for (const TableDef& t : RuleTables()) {
      json fields = json::array();
      for (const FieldDef& f : t.fields)
        fields.push_back({{"column", f.column}, {"kind", KindName(f.kind)}, {"max", f.max_chars}, {"lo", f.lo},
                          {"hi", f.hi}, {"required", f.required}});
      out.push_back({{"name", t.name}, {"key", t.key}, {"single", t.single_row()}, {"capacity", t.capacity},
                     {"enable", t.enable_column}, {"fields", fields}, {"searchable", t.list_limit > 0},
                     {"stamped", t.stamped}});
    }
    SendJson(c.res, 200, out);
  });
  s.Get(R"(/api/rules/([a-z]+))", [](RequestContext& c) {
    const TableDef* t = TableOf(c);
    if (!t) return;
    json rows;
    bool more = false;
    const std::string search = c.req.has_param("q") ? c.req.get_param_value("q") : "";
    Outcome o = ListRows(*t, &rows, search, t->list_limit, &more);
    if (o != Outcome::kOk) return SendError(c.res, StatusOf(o), OutcomeName(o));
    SendJson(c.res, 200, {{"rows", rows}, {"more", more}});
  });
  s.Post(R"(/api/rules/([a-z]+))", [](RequestContext& c) {
    const TableDef* t = TableOf(c);
    json body;
    // The order matters: with an unknown table the 404 is already sent, and the body is not read.
    if (!t || !ReadJsonBody(c, &body)) return;
    std::string key;
    std::vector<RowError> errors;
    RowChange ch = ChangeBy(c);
    // Held until Finish returns, so the operation log lists changes in the order they were made.
    std::lock_guard<std::mutex> g(g_change_lock);
    Outcome o = AddRow(*t, body, &key, &errors, &ch);
    // A table with a single row is saved through this route too, and is logged as an edit.
    Finish(c, *t, t->single_row() ? "edit" : "add", key, o, errors, ch);
  });
  // The key may be empty here, while delete and enable need at least one character.
  s.Put(R"(/api/rules/([a-z]+)/([0-9A-Za-z]{0,20}))", [](RequestContext& c) {
    const TableDef* t = TableOf(c);
    json body;
    if (!t || !ReadJsonBody(c, &body)) return;
    std::string key = c.req.matches[2].str();
    std::vector<RowError> errors;
    RowChange ch = ChangeBy(c);
    std::lock_guard<std::mutex> g(g_change_lock);
    Outcome o = UpdateRow(*t, key, body, &errors, &ch);
    Finish(c, *t, "edit", key, o, errors, ch);
  });
  s.Delete(R"(/api/rules/([a-z]+)/([0-9A-Za-z]{1,20}))", [](RequestContext& c) {
    const TableDef* t = TableOf(c);
    if (!t) return;
    std::string key = c.req.matches[2].str();
    std::vector<RowError> errors;
    RowChange ch = ChangeBy(c);
    // Only the query is looked at for a delete. A bad version is turned away before the lock is
    // taken.
    if (!OpenedVersion(c, nullptr, &ch)) return;
    std::lock_guard<std::mutex> g(g_change_lock);
    Outcome o = DeleteRow(*t, key, &errors, &ch);
    Finish(c, *t, "delete", key, o, errors, ch);
  });
  s.Post(R"(/api/rules/([a-z]+)/([0-9A-Za-z]{1,20})/enable)", [](RequestContext& c) {
    const TableDef* t = TableOf(c);
    json body;
    if (!t || !ReadJsonBody(c, &body)) return;
    std::string key = c.req.matches[2].str();
    // Only the text 1 enables; any other value disables the row.
    bool on = JsonText(body, "enabled") == "1";
    RowChange ch = ChangeBy(c);
    if (!OpenedVersion(c, &body, &ch)) return;
    std::lock_guard<std::mutex> g(g_change_lock);
    Outcome o = SetRowEnabled(*t, key, on, &ch);
    Finish(c, *t, on ? "enable" : "disable", key, o, {}, ch);
  });
  s.Post("/api/apply", [&s](RequestContext& c) {
    // Counted under the change lock, so that no save lands between the count and the refresh.
    json applied;
    std::unique_lock<std::mutex> g(g_change_lock);
    // A failed count does not stop the refresh; the answer then carries an empty list.
    if (StoredRuleCounts(&applied) != Outcome::kOk) applied = json::array();
    CommandReply r = s.commands().Command(CMD_REFRESH_RULES, "");
    // Released once the daemon has replied or failed to, so that logging and answering do not hold
    // up other editors.
    g.unlock();
    WriteOperLog(c.who(), OPER_APPLY, r.ok(), r.ok() ? "apply rules" : "apply rules failed");
    // Both failures give 502 but differ in the error key: here no reply came and arg holds the
    // connection's error, below the daemon replied with a failure and its text is passed on.
    if (!r.answered) return SendJson(c.res, 502, {{"error", "daemon_unreachable"}, {"arg", r.error}});
    if (!r.ok()) return SendJson(c.res, 502, {{"ok", false}, {"reply", r.text}, {"error", "apply_failed"}});
    SendJson(c.res, 200, {{"ok", true}, {"reply", r.text}, {"error", ""}, {"applied", applied}});
  });
}

}  // namespace web
