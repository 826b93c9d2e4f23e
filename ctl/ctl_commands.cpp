/*
 * Runs one zelctl command line and turns its result into an exit code. RunCommand settles who is
 * acting, refuses changes to a user who is not an administrator, then passes the options to the
 * function for the command. Those functions take the arguments apart, leave the real work to the
 * web library or to the daemon and supervisor behind the CommandClient, and report through shared
 * helpers as text or JSON. The identity in g_me and the password in g_login_password are
 * process-wide and must be set before a command runs. Standard input is consumed a line at a time,
 * the login password first and any new password after it.
 */
#include "ctl_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cert.h"
#include "config_backup.h"
#include "daemon_conf.h"
#include "engine_control.h"
#include "field_check.h"
#include "log_query.h"
#include "login.h"
#include "messages.h"
#include "oper_log.h"
#include "rule_tables.h"
#include "web_server.h"

namespace ctl {
namespace {

using nlohmann::json;
using web::Outcome;

const char* kSynopsisText = "usage: zelctl [--config FILE] [--json] [--host HOST] [--user NAME] COMMAND [ARGS]";
// Shown after the synopsis on a usage error. It is plain text that nothing checks against the
// code, so a new command, a changed default such as the 60 s wait, or a new exit code has to be
// written here by hand as well.
const char* kCommandsText =
    "commands:\n"
    "  tables                          the tables and their columns\n"
    "  list TABLE [TEXT]               rows of a table (hashes: those holding TEXT)\n"
    "  add TABLE COLUMN=VALUE...       a new row (one-row tables: change it)\n"
    "  edit TABLE KEY COLUMN=VALUE...  change a row\n"
    "  delete TABLE KEY                remove a row\n"
    "  enable|disable TABLE KEY        switch a rule on or off\n"
    "  apply                           push the stored rules to the engine (refresh)\n"
    "  pause | resume                  pause or resume inspection\n"
    "  tail event|packet [-n N] [--follow] [FILTER=VALUE...]\n"
    "                                  last log rows (filters: from to src dst ip protocol action reason file log_type)\n"
    "  verify KEY=VALUE... [headfile=PATH]\n"
    "                                  ask the daemon to verify one file (exit 0 passed, 1 refused)\n"
    "  export event|packet --csv [FILTER=VALUE...]\n"
    "                                  log rows as CSV, newest first (the filters of tail)\n"
    "  users                           the console's users\n"
    "  users add NAME [admin|auditor]  a new user (password on standard input; changed at the first login)\n"
    "  users delete ID                 remove a user\n"
    "  passwd [NAME]                   set NAME's password (standard input; changed at the next login);\n"
    "                                  without NAME, with --user: your own (the new one on the line after the old)\n"
    "  cert                            the console's certificate\n"
    "  cert install CERT KEY           install your own certificate (PEM, a chain may follow) and its key\n"
    "                                  (PEM, not encrypted), checked first; zel_web takes it at the next connection\n"
    "  backup FILE                     every rule table and setting into FILE (JSON; - : standard output;\n"
    "                                  no user rows)\n"
    "  restore FILE                    take FILE back: checked whole first, then stored and applied at once\n"
    "  restart [--wait SECONDS]        restart the gateway through the supervisor and wait (default 60 s)\n"
    "                                  until its daemon answers again\n"
    "tables: filerules firewall terminals segbans timesegs manterminals monitor hashes logparam sysparam\n"
    "  (hashes: sha256=HEX hash_action=0 deny|1 allow comment=TEXT)\n"
    "exit codes: 0 done, 1 refused or failed, 3 invalid value, 4 database unavailable,\n"
    "            5 daemon or supervisor unreachable, 6 not allowed for the user, 64 bad command line";

// Who the operation rows name: the shell user, or the console user of --user.
web::Operator g_me;
// The password --user logged in with: the old one of the user's own passwd.
std::string g_login_password;

// Returns a copy of the current operator for the operation rows. RunCommand first sets it to the
// shell user, and a successful LogIn replaces it.
web::Operator Me() { return g_me; }

// The user id stays empty because a shell user has no console row. For the account root the name
// becomes "zelctl:root".
web::Operator ShellUser() {
  std::string name = "zelctl";
  // getpwuid returns null for a uid without a passwd entry; the name is then plain "zelctl".
  if (passwd* pw = ::getpwuid(::getuid())) name += std::string(":") + pw->pw_name;
  return {"", name, "local"};
}

// Commands that change something: the administrators' alone (one's own password aside).
bool IsChange(const Options& o) {
  // Needs at least one argument, which RunCommand has checked before calling.
  const std::string& cmd = o.args[0];
  // A command missing from this list and from the tests below counts as read-only and is open to
  // auditors, so every new command that changes something must be added here.
  for (const char* c : {"add", "edit", "delete", "enable", "disable", "apply", "pause", "resume", "restart", "restore"})
    if (cmd == c) return true;
  // Alone, these two only show the users or the certificate; with any further argument they count
  // as a change.
  if (cmd == "users" || cmd == "cert") return o.args.size() > 1;
  // "--user ann passwd" is the one form that is not a change, so an auditor can renew their own
  // password. "passwd bob" sets someone else's, and without --user there is no console user whose
  // own password could be meant.
  if (cmd == "passwd") return o.args.size() > 1 || o.user.empty();
  return false;
}

// One line of standard input (a password), without its line end.
std::string ReadLine() {
  // At end of input the line stays empty and is returned as an empty password. Each call takes the
  // next line, so the order of calls decides which password is which.
  std::string line;
  std::getline(std::cin, line);
  // getline removes only the line feed, so text with CR LF line ends would otherwise leave a
  // carriage return in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// --user: the password from standard input, checked as a login (with its
// lockout). A user who must change the password may do that alone.
int LogIn(const Options& o, int* role) {
  // Kept after the login because CmdPasswd needs it as the old password; by then its line is gone
  // from standard input.
  g_login_password = ReadLine();
  web::LoginResult r = web::Login(o.user, g_login_password, "local");
  // Only kOk gets past this switch. The other results return with g_me still naming the shell
  // user, which is why the refusals are logged under the name given with --user instead.
  switch (r.kind) {
    case web::LoginResult::kOk: break;
    case web::LoginResult::kDbError: std::cerr << "zelctl: database unavailable\n"; return EXIT_DB;
    case web::LoginResult::kLocked:
      web::WriteOperLog({"", o.user, "local"}, web::OPER_LOGIN, false, "zelctl login refused: address locked");
      std::cerr << "zelctl: too many failed logins; try again in " << r.wait_minutes << " minutes\n";
      return EXIT_DENIED;
    case web::LoginResult::kBadCredentials:
      web::WriteOperLog({"", o.user, "local"}, web::OPER_LOGIN, false, "zelctl login failed");
      std::cerr << "zelctl: wrong user name or password\n";
      return EXIT_DENIED;
  }
  // From here on operation rows carry the console user's id, with a prefix that tells zelctl work
  // from work in the console.
  g_me = {r.user_id, "zelctl:" + r.user_name, "local"};
  *role = r.role;
  // The length test matters: "passwd" alone renews the user's own password, while "passwd NAME"
  // sets one by name and stays refused until the user's own has been changed.
  if (r.must_change && !(o.args[0] == "passwd" && o.args.size() == 1)) {
    std::cerr << "zelctl: " << r.user_name << " must change the password first (zelctl --user " << r.user_name
              << " passwd, or in the console)\n";
    return EXIT_DENIED;
  }
  return EXIT_OK;
}

// Prints the reason and the whole help to standard error and returns the exit code, so callers can
// write "return Usage(...)".
int Usage(const std::string& why) {
  std::cerr << "zelctl: " << why << "\n" << kSynopsisText << "\n" << kCommandsText << "\n";
  return EXIT_USAGE;
}

// Collects COLUMN=VALUE arguments from index `from` on into a JSON object whose values are all
// strings. On a malformed argument it stops and hands that argument back in `bad`.
bool ParseAssignments(const std::vector<std::string>& args, size_t from, json* out, std::string* bad) {
  *out = json::object();
  // The split is at the first '=', so "comment=a=b" gives the column comment the value "a=b", and
  // "comment=" gives an empty string. A column given twice keeps its last value.
  for (size_t i = from; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    // An '=' in first place would mean an empty column name, so "=5" is refused like an argument
    // with no '=' at all.
    if (eq == std::string::npos || eq == 0) {
      *bad = args[i];
      return false;
    }
    (*out)[args[i].substr(0, eq)] = args[i].substr(eq + 1);
  }
  return true;
}

// The common end of most commands that work on the database. Success prints the key if there is
// one and "ok" otherwise; with --json one object on standard output carries success and errors
// alike, and standard error stays empty.
int ReportOutcome(const Options& o, Outcome r, const std::vector<web::RowError>& errors, const std::string& key) {
  if (o.json) {
    json j = {{"ok", r == Outcome::kOk}, {"result", web::OutcomeName(r)}};
    if (!key.empty()) j["key"] = key;
    json e = json::array();
    for (const auto& x : errors) e.push_back({{"field", x.field}, {"error", x.key}, {"arg", x.arg}});
    if (!errors.empty()) j["errors"] = e;
    std::cout << j.dump() << "\n";
  } else if (r == Outcome::kOk) {
    std::cout << (key.empty() ? "ok" : key) << "\n";
  }
  // "zelctl: FIELD: what is wrong [key]": words for people, the key for scripts.
  if (r != Outcome::kOk && !o.json) {
    for (const auto& x : errors)
      std::cerr << "zelctl: " << (x.field.empty() ? "" : x.field + ": ") << Describe(x.key, x.arg) << " [" << x.key << "]\n";
    // An outcome without field errors still needs a line, so the name of the outcome itself serves
    // as the key to describe.
    if (errors.empty()) std::cerr << "zelctl: " << Describe(web::OutcomeName(r), "") << " [" << web::OutcomeName(r) << "]\n";
  }
  // Only invalid input and database trouble have exit codes of their own; the others, such as a
  // conflict or a row not found, end as EXIT_FAILED.
  switch (r) {
    case Outcome::kOk: return EXIT_OK;
    case Outcome::kInvalid: return EXIT_INVALID;
    case Outcome::kDbError: return EXIT_DB;
    default: return EXIT_FAILED;
  }
}

// Tells three cases apart: no answer gives EXIT_UNREACHABLE, an answer that is not ok gives
// EXIT_FAILED, and an ok answer gives EXIT_OK. The error text belongs to the first case, the reply
// text to the other two.
int ReportReply(const Options& o, const char* what, const web::CommandReply& r) {
  if (o.json) {
    json j = {{"ok", r.ok()}, {"reply", r.text}};
    if (!r.answered) j["error"] = r.error;
    std::cout << j.dump() << "\n";
  } else if (r.ok()) {
    std::cout << what << ": ok\n";
  }
  if (!r.answered) {
    if (!o.json) std::cerr << "zelctl: " << what << ": " << r.error << "\n";
    return EXIT_UNREACHABLE;
  }
  if (!r.ok() && !o.json) std::cerr << "zelctl: " << what << ": the gateway refused it (reply '" << r.text << "')\n";
  return r.ok() ? EXIT_OK : EXIT_FAILED;
}

// Prints rows as tab-separated lines in the order of `columns`. With no rows only the header
// appears, or nothing when `header` is false.
void PrintRows(const json& rows, const std::vector<std::string>& columns, bool header = true) {
  // The last column is recognised by its address, not its text, so a name that occurs twice would
  // not end the line early.
  if (header)
    for (const std::string& c : columns) std::cout << c << (&c == &columns.back() ? "\n" : "\t");
  for (const json& r : rows) {
    for (const std::string& c : columns) {
      // A column the row lacks prints as an empty cell, which keeps the later cells under their
      // headings. The const reference keeps the temporary alive until the cell is printed.
      const json& v = r.contains(c) ? r[c] : json("");
      // Strings are printed bare because dump would put them in quotes; numbers, booleans and null
      // go through dump.
      std::cout << (v.is_string() ? v.get<std::string>() : v.dump()) << (&c == &columns.back() ? "\n" : "\t");
    }
  }
}

// A log filter argument, FILTER=VALUE; false when it is not one.
bool TakeFilter(const std::string& arg, std::map<std::string, std::string>* params) {
  // Looks at the form only: "=x" passes with an empty name. The collected names and values are
  // judged together in ParseLogFilter; a repeated name keeps its last value.
  size_t eq = arg.find('=');
  if (eq == std::string::npos) return false;
  (*params)[arg.substr(0, eq)] = arg.substr(eq + 1);
  return true;
}

// The JSON list is built in both modes but printed only with --json; the text lines are written as
// the loop goes.
int CmdTables(const Options& o) {
  json out = json::array();
  for (const web::TableDef& t : web::RuleTables()) {
    json cols = json::array();
    for (const web::FieldDef& f : t.fields) cols.push_back(f.column);
    out.push_back({{"name", t.name}, {"table", t.table}, {"key", t.key}, {"columns", cols}});
    if (!o.json) {
      std::cout << t.name << " (" << t.table << ")" << (t.single_row() ? " one row" : std::string(" key ") + t.key) << ":";
      for (const web::FieldDef& f : t.fields) std::cout << " " << f.column;
      std::cout << "\n";
    }
  }
  if (o.json) std::cout << out.dump() << "\n";
  return EXIT_OK;
}

// Finds the table named by argument i. A null result means the usage text is already printed and
// *code holds the exit code, so callers just return it; *code is not touched on success.
const web::TableDef* TableArg(const Options& o, size_t i, int* code) {
  if (o.args.size() <= i) {
    *code = Usage("which table?");
    return nullptr;
  }
  const web::TableDef* t = web::FindTable(o.args[i]);
  if (!t) *code = Usage("no table '" + o.args[i] + "'");
  return t;
}

int CmdList(const Options& o) {
  int code = 0;
  const web::TableDef* t = TableArg(o, 1, &code);
  if (!t) return code;
  json rows;
  // A search text is accepted only for tables with a list limit. The others are always listed
  // whole, and dropping the text silently would pass the full list off as a search result.
  if (o.args.size() > 2 && t->list_limit == 0) return Usage("'" + std::string(t->name) + "' is listed whole");
  Outcome r = web::ListRows(*t, &rows, o.args.size() > 2 ? o.args[2] : "");
  if (r != Outcome::kOk) return ReportOutcome(o, r, {}, "");
  if (o.json) {
    std::cout << rows.dump() << "\n";
    return EXIT_OK;
  }
  std::vector<std::string> cols;
  // The key is not assumed to be among the fields, so it gets a column of its own in front; a
  // one-row table has no key to show.
  if (!t->single_row()) cols.push_back(t->key);
  for (const web::FieldDef& f : t->fields) cols.push_back(f.column);
  if (t->stamped) cols.insert(cols.end(), {"added_by", "added_at"});
  // For a one-row table the result is a single object, not an array, so it is wrapped before
  // PrintRows loops over it.
  PrintRows(t->single_row() ? json::array({rows}) : rows, cols);
  return EXIT_OK;
}

// One path for add, edit, delete, enable and disable: find the table, call the library, write the
// operation row, report. `change` is filled by the library call and supplies the text of the
// operation row.
int CmdChange(const Options& o, const std::string& verb) {
  int code = 0;
  const web::TableDef* t = TableArg(o, 1, &code);
  if (!t) return code;
  // Adding has no key yet, and editing a one-row table needs none. Every other form takes the key
  // as its third argument.
  bool keyed = verb != "add" && !(verb == "edit" && t->single_row());
  if (keyed && o.args.size() < 3) return Usage(verb + " needs the row's key");
  std::string key = keyed ? o.args[2] : "";
  std::vector<web::RowError> errors;
  Outcome r;
  web::RowChange change;
  change.editor = Me().user_name;
  if (verb == "delete") {
    r = web::DeleteRow(*t, key, &errors, &change);
  } else if (verb == "enable" || verb == "disable") {
    r = web::SetRowEnabled(*t, key, verb == "enable", &change);
  } else {
    json values;
    std::string bad;
    // Assignments start behind the key when there is one: "edit firewall 7 control_way=1" is read
    // from index 3, "edit logparam log_save_days=30" from index 2.
    if (!ParseAssignments(o.args, keyed ? 3 : 2, &values, &bad)) return Usage("expected COLUMN=VALUE, got '" + bad + "'");
    r = verb == "add" ? web::AddRow(*t, values, &key, &errors, &change)
                      : web::UpdateRow(*t, key, values, &errors, &change);
  }
  // Built only after the call, because AddRow fills in the key of the new row and the operation
  // row should name it.
  std::string what = verb + " " + t->name + (key.empty() ? "" : " " + key);
  if (r == Outcome::kOk) {
    // The row is written for success and refusal alike, but not for a database error.
    web::WriteOperLogParts(Me(), web::OPER_RULE, true, what, web::DescribeChange(*t, change));
  } else if (r != Outcome::kDbError) {
    if (r == Outcome::kConflict) what += " refused: changed by " + change.other_editor;
    else if (!errors.empty()) what += " (" + errors.front().field + ": " + errors.front().key + ")";
    web::WriteOperLog(Me(), web::OPER_RULE, false, what);
  }
  // Gives the report a line naming the other editor. The exit code still follows from the outcome
  // and is EXIT_FAILED.
  if (r == Outcome::kConflict) errors.push_back({"row_version", "changed", change.other_editor});
  // Only add prints a key, since there the caller cannot know it; the other verbs print "ok".
  return ReportOutcome(o, r, errors, verb == "add" ? key : "");
}

// Shows the last rows of a log, oldest first, and with --follow asks again every second until the
// process is stopped or a query fails.
int CmdTail(const Options& o) {
  if (o.args.size() < 2 || (o.args[1] != "event" && o.args[1] != "packet")) return Usage("tail event|packet");
  web::LogKind kind = o.args[1] == "event" ? web::LogKind::kEvent : web::LogKind::kPacket;
  std::map<std::string, std::string> params;
  bool follow = false;
  int n = 20;
  for (size_t i = 2; i < o.args.size(); ++i) {
    const std::string& a = o.args[i];
    if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "-n" && i + 1 < o.args.size()) {
      // The count travels as an ordinary "limit" parameter, so ParseLogFilter handles it together
      // with the filters. A trailing "-n" without a number ends up at TakeFilter and is refused.
      params["limit"] = o.args[++i];
    } else {
      if (!TakeFilter(a, &params)) return Usage("expected FILTER=VALUE, got '" + a + "'");
    }
  }
  web::LogFilter f;
  std::vector<web::RowError> errors;
  if (!web::ParseLogFilter(kind, params, &f, &errors)) return ReportOutcome(o, Outcome::kInvalid, errors, "");
  n = f.limit;
  const std::vector<std::string> cols =
      kind == web::LogKind::kPacket
          ? std::vector<std::string>{"seq", "time", "srcip", "srcport", "dstip", "dstport", "packet_type", "action",
                                     "stopreason"}
          : std::vector<std::string>{"seq", "log_datetime", "log_type", "log_content", "oper_user_name", "ftp_src_ip",
                                     "ftp_dst_ip", "ftp_file_name", "ftp_action", "file_size", "whole", "sha256",
                                     "signature"};
  // Highest sequence number shown so far; it is what keeps rows from being printed twice while
  // following.
  long long last = 0;
  bool header = !o.json;
  for (;;) {
    // Each round asks for the newest page afresh. With a limit of 3 the first page 9, 8, 7 prints
    // as 7, 8, 9 and sets `last` to 9; the next page 11, 10, 9 then prints only 10 and 11.
    web::LogPage page;
    f.limit = n;
    f.before = 0;
    if (!web::QueryLogPage(kind, f, &page)) return ReportOutcome(o, Outcome::kDbError, {}, "");
    // Newest first from the query; oldest first on the screen, only rows not shown yet.
    json rows = json::array();
    for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
      long long seq = std::stoll((*it)["seq"].get<std::string>());
      if (seq > last) rows.push_back(*it);
    }
    // The rows are now in ascending order, so the last one has the highest number. In a round
    // without new rows `last` must stay as it is.
    if (!rows.empty()) last = std::stoll(rows.back()["seq"].get<std::string>());
    if (o.json) {
      for (const json& r : rows) std::cout << r.dump() << "\n";
    } else if (header) {
      PrintRows(rows, cols);
      header = false;
    } else {
      PrintRows(rows, cols, false);
    }
    // When standard output is a pipe it is buffered, and without the flush a reader would see new
    // rows late.
    std::cout.flush();
    if (!follow) return EXIT_OK;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Builds a request of KEY=VALUE lines from the arguments, sends it as one command and reads the
// answer in the same form. Keys are passed on unchecked, except headfile, which is replaced by the
// contents it points to.
int CmdVerify(const Options& o, const web::CommandClient& commands) {
  std::string body;
  for (size_t i = 1; i < o.args.size(); ++i) {
    const std::string& a = o.args[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return Usage("expected KEY=VALUE, got '" + a + "'");
    std::string key = a.substr(0, eq), value = a.substr(eq + 1);
    if (key == "headfile") {
      std::ifstream in(value, std::ios::binary);
      if (!in) {
        std::cerr << "zelctl: cannot read " << value << "\n";
        return EXIT_INVALID;
      }
      char head[128];
      // A file shorter than the buffer makes read report a failure, which is expected here; gcount
      // gives the bytes actually read, and 0 for an empty file.
      in.read(head, sizeof head);
      std::streamsize got = in.gcount();
      static const char* hex = "0123456789abcdef";
      std::string hx;
      for (std::streamsize k = 0; k < got; ++k) {
        // The cast comes first because char may be signed: shifting a negative value would give an
        // index outside the digit table. The byte 0xAF becomes "af".
        unsigned char c = static_cast<unsigned char>(head[k]);
        hx += hex[c >> 4];
        hx += hex[c & 15];
      }
      // One argument turns into two request lines. headlen counts bytes, so a full buffer sends
      // headlen=128 followed by 256 hex digits.
      body += (body.empty() ? "" : "\n") + std::string("headlen=") + std::to_string(got) + "\nheaddata=" + hx;
    } else {
      body += (body.empty() ? "" : "\n") + key + "=" + value;
    }
  }
  // Checked on the finished request, since the hex digits of a headfile count too and can take up
  // to 256 bytes of it.
  if (body.size() > 1024) {
    std::cerr << "zelctl: the request is longer than 1024 bytes\n";
    return EXIT_INVALID;
  }
  web::CommandReply r = commands.Command(CMD_FILE_TRANS, body);
  if (!r.answered) return ReportReply(o, "verify", r);
  std::map<std::string, std::string> fields;
  size_t i = 0;
  // Splits the reply into lines at each '\n', where the last line may lack one. Lines without '='
  // are skipped, and a repeated name keeps its last value.
  while (i < r.text.size()) {
    size_t nl = r.text.find('\n', i);
    std::string line = r.text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  bool passed = fields["result"] == "0";
  if (o.json) {
    std::cout << json({{"id", fields["id"]}, {"result", fields["result"]}, {"reason", fields["reason"]},
                       {"passed", passed}, {"reply", r.text}})
                     .dump()
              << "\n";
  } else {
    std::cout << r.text << "\n";
  }
  if (fields.count("result") == 0) {
    if (!o.json) std::cerr << "zelctl: verify: unexpected reply\n";
    return EXIT_FAILED;
  }
  return passed ? EXIT_OK : EXIT_FAILED;
}

// A reason key of the console library as an outcome, for the report.
int ReportKey(const Options& o, const std::string& key, const std::string& field, const std::string& done) {
  // An empty key means success throughout the calls reported here. Otherwise db_error and
  // not_found get their own outcomes and every other key counts as invalid input, attached to
  // `field`.
  if (key.empty()) {
    if (o.json) std::cout << json({{"ok", true}, {"result", "ok"}}).dump() << "\n";
    else std::cout << done << "\n";
    return EXIT_OK;
  }
  Outcome r = key == "db_error" ? Outcome::kDbError : key == "not_found" ? Outcome::kNotFound : Outcome::kInvalid;
  return ReportOutcome(o, r, {{field, key, ""}}, "");
}

int CmdExport(const Options& o) {
  if (o.args.size() < 2 || (o.args[1] != "event" && o.args[1] != "packet")) return Usage("export event|packet --csv");
  web::LogKind kind = o.args[1] == "event" ? web::LogKind::kEvent : web::LogKind::kPacket;
  std::map<std::string, std::string> params;
  for (size_t i = 2; i < o.args.size(); ++i) {
    const std::string& a = o.args[i];
    if (a == "--csv") continue;  // the one format
    if (!TakeFilter(a, &params)) return Usage("expected FILTER=VALUE, got '" + a + "'");
  }
  web::LogFilter f;
  std::vector<web::RowError> errors;
  if (!web::ParseLogFilter(kind, params, &f, &errors)) return ReportOutcome(o, Outcome::kInvalid, errors, "");
  // Chunks go to standard output as they are delivered instead of being gathered first, so a large
  // export needs no memory for its whole text here.
  if (!web::ExportLogCsv(kind, f, 1000000, [](const std::string& chunk) { std::cout << chunk; }))
    return ReportOutcome(o, Outcome::kDbError, {}, "");
  std::cout.flush();
  return EXIT_OK;
}

// Without arguments lists the users; otherwise adds or deletes one. Any other combination of words
// and counts falls through to the usage line at the end.
int CmdUsers(const Options& o) {
  if (o.args.size() == 1) {
    std::vector<web::UserRow> users;
    if (!web::ListUsers(&users)) return ReportOutcome(o, Outcome::kDbError, {}, "");
    json rows = json::array();
    for (const web::UserRow& u : users)
      rows.push_back({{"user_id", u.user_id}, {"user_name", u.user_name}, {"role", web::RoleName(u.role)},
                      {"password", u.factory_password ? "factory" : u.must_change ? "change at next login" : "set"}});
    if (o.json) std::cout << rows.dump() << "\n";
    else PrintRows(rows, {"user_id", "user_name", "role", "password"});
    return EXIT_OK;
  }
  const std::string& verb = o.args[1];
  if (verb == "add" && (o.args.size() == 3 || o.args.size() == 4)) {
    // Without a role argument the new user becomes an administrator. ParseRole signals an unknown
    // word with a negative number, which is caught before a password is read.
    int role = o.args.size() == 4 ? web::ParseRole(o.args[3]) : web::kRoleAdmin;
    if (role < 0) return ReportKey(o, "bad_role", "role", "");
    // `id` is declared first in the same statement, so its address is already valid when AddUser
    // is called for `err`.
    std::string id, err = web::AddUser(o.args[2], ReadLine(), role, &id);
    web::WriteOperLog(Me(), web::OPER_USER, err.empty(),
                      "add user " + o.args[2] + " (" + web::RoleName(role) + ")" + (err.empty() ? "" : " refused: " + err));
    // rfind with position 0 is a prefix test: keys starting with "password_" are blamed on the
    // password, the rest on the user name. On success the new id is printed.
    return ReportKey(o, err, err.rfind("password_", 0) == 0 ? "password" : "user_name", id);
  }
  if (verb == "delete" && o.args.size() == 3) {
    // The caller's own id goes along with the id to delete; it is empty when the shell user is
    // acting.
    std::string err = web::DeleteUser(o.args[2], g_me.user_id);
    web::WriteOperLog(Me(), web::OPER_USER, err.empty(), "delete user " + o.args[2] + (err.empty() ? "" : " refused: " + err));
    return ReportKey(o, err, "user_id", "ok");
  }
  return Usage("users [add NAME [admin|auditor] | delete ID]");
}

// Two separate paths: without a name the logged-in user's own password, with a name that of any
// user. The second counts as a change in IsChange, so only administrators reach it, even when the
// name is their own.
int CmdPasswd(const Options& o) {
  if (o.args.size() > 2) return Usage("passwd [NAME]");
  if (o.args.size() == 1) {
    if (o.user.empty()) return Usage("passwd NAME, or --user NAME passwd for your own");
    // Your own: the login gave the old password, the next line is the new one.
    std::string err = web::ChangePassword(g_me.user_id, g_login_password, ReadLine(), true);
    web::WriteOperLog(Me(), web::OPER_PASSWORD, err.empty(), err.empty() ? "password changed" : "password change refused: " + err);
    // Only wrong_password concerns the old password; every other refusal is about the new one.
    return ReportKey(o, err, err == "wrong_password" ? "old" : "new", "ok");
  }
  std::vector<web::UserRow> users;
  // Names are what people type, but ChangePassword wants an id, so the list is searched for an
  // exact match. The new password is read only once the user is found.
  if (!web::ListUsers(&users)) return ReportOutcome(o, Outcome::kDbError, {}, "");
  std::string id;
  for (const web::UserRow& u : users)
    if (u.user_name == o.args[1]) id = u.user_id;
  if (id.empty()) return ReportKey(o, "not_found", "user_name", "");
  std::string err = web::ChangePassword(id, "", ReadLine(), false);
  web::WriteOperLog(Me(), web::OPER_PASSWORD, err.empty(),
                    "set password of user " + id + (err.empty() ? "" : " refused: " + err));
  return ReportKey(o, err, "password", "ok");
}

void PrintCert(const Options& o, const web::CertInfo& i) {
  if (o.json) {
    std::cout << json({{"subject", i.subject}, {"issuer", i.issuer}, {"not_before", i.not_before},
                       {"not_after", i.not_after}, {"names", i.names}, {"key", i.key}})
                     .dump()
              << "\n";
    return;
  }
  std::string names;
  for (const std::string& n : i.names) names += (names.empty() ? "" : ", ") + n;
  std::cout << "subject\t" << i.subject << "\nnames\t" << names << "\nvalid\t" << i.not_before << " .. " << i.not_after
            << "\nkey\t" << i.key << "\n";
}

// Reads a whole file byte for byte. False means it could not be opened; an empty file gives true
// and an empty text.
bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int CmdCert(const Options& o) {
  // This local shares its name with the namespace. Before "::" the compiler looks only for
  // namespaces, types and templates, so web::CertInfo and the like still resolve below.
  web::WebSettings web = web::WebSettingsFromConf(ZelConf());
  web::CertInfo info;
  if (o.args.size() == 1) {
    if (!web::ReadCertificateInfo(web.cert_file, &info)) {
      std::cerr << "zelctl: cannot read the certificate " << web.cert_file << "\n";
      return EXIT_FAILED;
    }
    PrintCert(o, info);
    return EXIT_OK;
  }
  if (o.args.size() != 4 || o.args[1] != "install") return Usage("cert [install CERT KEY]");
  std::string cert, key, detail;
  // Pairs each path with the string it fills, so both files are read, and a missing one reported,
  // before anything is installed.
  for (const auto& [path, text] : {std::pair{o.args[2], &cert}, std::pair{o.args[3], &key}})
    if (!ReadText(path, text)) {
      std::cerr << "zelctl: cannot read " << path << "\n";
      return EXIT_INVALID;
    }
  // An empty reason means installed. `info` may be filled even on a refusal, so the operation row
  // names subject and expiry whenever they are known.
  std::string why = web::InstallCertificatePair(cert, key, web.cert_file, web.key_file, &info, &detail);
  std::string what = "install certificate" + (info.subject.empty() ? "" : " " + info.subject) +
                     (info.not_after.empty() ? "" : " (valid until " + info.not_after + ")");
  web::WriteOperLog(Me(), web::OPER_SYSTEM, why.empty(), what + (why.empty() ? "" : " refused: " + why));
  // A failed write is no fault of the files given, so it ends as EXIT_FAILED with its detail; the
  // other reasons are reported as invalid input.
  if (why == "write_failed") {
    std::cerr << "zelctl: cert install: " << detail << "; the old certificate stays\n";
    return EXIT_FAILED;
  }
  if (!why.empty()) {
    // Reasons starting with "key_" point at the key file. key_mismatch has that prefix too but
    // concerns the pair, and is reported under cert.
    bool on_key = why.rfind("key_", 0) == 0 && why != "key_mismatch";
    return ReportOutcome(o, Outcome::kInvalid, {{on_key ? "key" : "cert", why, ""}}, "");
  }
  PrintCert(o, info);
  return EXIT_OK;
}

int CmdBackup(const Options& o) {
  if (o.args.size() != 2) return Usage("backup FILE");
  json doc;
  bool ok = web::MakeBackup(&doc);
  web::WriteOperLog(Me(), web::OPER_SYSTEM, ok, ok ? "configuration backup" : "configuration backup failed");
  if (!ok) return ReportOutcome(o, Outcome::kDbError, {}, "");
  std::string text = doc.dump(1) + "\n";
  // With "-" the document alone goes to standard output, without a closing message that would
  // spoil the JSON for a reader behind a pipe.
  if (o.args[1] == "-") {
    std::cout << text;
    return EXIT_OK;
  }
  std::ofstream out(o.args[1], std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test because the stream buffers: an error such as a full disk may show only
  // when the last bytes are flushed.
  out.close();
  if (!out) {
    std::cerr << "zelctl: cannot write " << o.args[1] << "\n";
    return EXIT_FAILED;
  }
  if (o.json) std::cout << json({{"ok", true}, {"file", o.args[1]}}).dump() << "\n";
  else std::cout << "backup: " << o.args[1] << "\n";
  return EXIT_OK;
}

// "zelctl: TABLE row N FIELD: what is wrong [key]" per problem of the file.
void PrintBackupErrors(const std::vector<web::BackupError>& errors) {
  for (const web::BackupError& e : errors) {
    std::string where = e.table;
    // Row 0 stands for a problem that belongs to no particular row, so no row number is printed.
    if (e.row) where += " row " + std::to_string(e.row);
    if (!e.field.empty()) where += (where.empty() ? "" : " ") + e.field;
    std::cerr << "zelctl: restore: " << (where.empty() ? "" : where + ": ") << Describe(e.key, e.arg) << " [" << e.key
              << "]\n";
  }
}

// Works in two stages: the backup is stored first, then the daemon is told to refresh. A failure
// in the second stage leaves the restored rows in the database, so `apply` is enough to finish.
int CmdRestore(const Options& o, const web::CommandClient& commands) {
  if (o.args.size() != 2) return Usage("restore FILE");
  std::ifstream in(o.args[1], std::ios::binary);
  if (!in) {
    std::cerr << "zelctl: cannot read " << o.args[1] << "\n";
    return EXIT_INVALID;
  }
  // The third argument turns exceptions off; a file that is not JSON gives a discarded value
  // instead, which is tested next.
  json doc = json::parse(in, nullptr, false);
  web::RestoreResult r;
  if (doc.is_discarded()) {
    r.outcome = Outcome::kInvalid;
    // The refusal below reads errors.front() for an invalid outcome, so the list must not be empty
    // here.
    r.errors.push_back({"", 0, "", "bad_backup", ""});
  } else {
    r = web::RestoreBackup(doc, Me().user_name);
  }
  if (r.outcome != Outcome::kOk) {
    web::WriteOperLog(Me(), web::OPER_SYSTEM, false,
                      r.outcome == Outcome::kInvalid ? "configuration restore refused (" + r.errors.front().table + " " +
                                                           r.errors.front().field + ": " + r.errors.front().key + ")"
                                                     : std::string("configuration restore failed: nothing changed"));
    if (o.json)
      std::cout << json({{"ok", false}, {"result", web::OutcomeName(r.outcome)}, {"errors", web::BackupErrorsJson(r.errors)}})
                       .dump()
                << "\n";
    else if (r.outcome == Outcome::kInvalid) PrintBackupErrors(r.errors);
    else std::cerr << "zelctl: restore: " << Describe("db_error", "") << " [db_error]; nothing changed\n";
    return r.outcome == Outcome::kInvalid ? EXIT_INVALID : EXIT_DB;
  }
  web::CommandReply applied = commands.Command(CMD_REFRESH_RULES, "");
  // Logged as a success even if the refresh fails, because the configuration has been stored; the
  // failed refresh is added to the text.
  web::WriteOperLog(Me(), web::OPER_SYSTEM, true,
                    "configuration restored (" + r.summary + ")" + (applied.ok() ? "" : "; apply rules failed"));
  if (o.json) {
    std::cout << json({{"ok", true}, {"restored", r.summary}, {"applied", applied.ok()}}).dump() << "\n";
  } else {
    std::cout << "restore: " << r.summary << "\n";
    if (!applied.ok())
      std::cerr << "zelctl: restore: stored, but the engine was not refreshed (" << (applied.answered ? "reply '" + applied.text + "'" : applied.error)
                << "); run zelctl apply\n";
  }
  // Three endings: refreshed, answered but refused (EXIT_FAILED), and no answer
  // (EXIT_UNREACHABLE).
  return applied.ok() ? EXIT_OK : (applied.answered ? EXIT_FAILED : EXIT_UNREACHABLE);
}

// The supervisor answers once it has started the gateway again; the daemon
// then needs a moment before its command port answers.
int CmdRestart(const Options& o, const web::CommandClient& commands) {
  long wait_s = 60;
  if (o.args.size() == 3 && o.args[1] == "--wait") {
    // 0 is allowed and means not waiting at all; the supervisor's own reply is then the result.
    if (!web::CheckInteger(o.args[2], 0, 3600, &wait_s).ok()) return Usage("--wait takes seconds (0..3600)");
  } else if (o.args.size() != 1) {
    return Usage("restart [--wait SECONDS]");
  }
  web::CommandReply r = commands.Supervisor(kSupervisorRestart);
  web::WriteOperLog(Me(), web::OPER_SYSTEM, r.ok(), r.ok() ? "restart gateway" : "restart gateway failed");
  if (!r.ok() || wait_s == 0) return ReportReply(o, "restart", r);
  // The steady clock is used because setting the system time during a restart must not stretch or
  // cut the wait.
  auto start = std::chrono::steady_clock::now(), deadline = start + std::chrono::seconds(wait_s);
  // A separate client with its own timeout, so that one unanswered try does not use up the wait.
  web::CommandClient quick = commands.WithTimeout(1000);
  for (;;) {
    if (quick.Command(CMD_TERMINAL_CON, "").ok()) {
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (o.json) std::cout << json({{"ok", true}, {"reply", r.text}, {"answering_after_s", took}}).dump() << "\n";
      else std::printf("restart: ok (the gateway answers again after %.1f s)\n", took);
      return EXIT_OK;
    }
    // Tested after a try, so at least one is made however short the wait. The last try may run
    // past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (o.json) std::cout << json({{"ok", false}, {"reply", r.text}, {"error", "not answering"}}).dump() << "\n";
  else std::cerr << "zelctl: restart: the gateway did not answer again within " << wait_s << " s\n";
  return EXIT_UNREACHABLE;
}

}  // namespace

// These two stand outside the unnamed namespace and so can be used from other source files, while
// the texts themselves stay private to this one.
const char* kSynopsis = kSynopsisText;
const char* kCommands = kCommandsText;

// The order is fixed: arguments present, operator known, login, permission, dispatch. Each step
// relies on the one before, and a command is started only after all of them.
int RunCommand(const Options& o, const web::CommandClient& commands) {
  if (o.args.empty()) return Usage("no command");
  const std::string& cmd = o.args[0];
  // Set before the login, so that g_me names somebody even if --user is absent.
  g_me = ShellUser();
  // Without --user this is the gateway's own shell, which holds the database password anyway.
  int role = web::kRoleAdmin;
  if (!o.user.empty())
    if (int code = LogIn(o, &role); code != EXIT_OK) return code;
  // The one permission check for all commands; the functions below do not repeat it. Without
  // --user the role is still the administrator's and the check passes.
  if (IsChange(o) && role != web::kRoleAdmin) {
    web::WriteOperLog(Me(), web::OPER_SYSTEM, false, "refused for a read-only user: zelctl " + cmd);
    std::cerr << "zelctl: " << cmd << ": not allowed: " << o.user << " is a read-only auditor\n";
    return EXIT_DENIED;
  }
  if (cmd == "tables") return CmdTables(o);
  if (cmd == "list") return CmdList(o);
  if (cmd == "add" || cmd == "edit" || cmd == "delete" || cmd == "enable" || cmd == "disable") return CmdChange(o, cmd);
  if (cmd == "tail") return CmdTail(o);
  if (cmd == "verify") return CmdVerify(o, commands);
  if (cmd == "apply") {
    // What the engine gets: the saved rows, counted before the refresh.
    json applied;
    std::string counts;
    // The counts only decorate the message, as in "apply (firewall 12, hashes 3): ok". If they
    // cannot be read the refresh goes ahead without them.
    if (web::StoredRuleCounts(&applied) == Outcome::kOk)
      for (const json& a : applied)
        counts += (counts.empty() ? "" : ", ") + a["table"].get<std::string>() + " " + std::to_string(a["loaded"].get<long>());
    web::CommandReply r = commands.Command(CMD_REFRESH_RULES, "");
    web::WriteOperLog(Me(), web::OPER_APPLY, r.ok(), r.ok() ? "apply rules" : "apply rules failed");
    // The joined text is a temporary that lives until the call returns, so handing on its c_str is
    // valid.
    int code = ReportReply(o, ("apply" + (counts.empty() ? "" : " (" + counts + ")")).c_str(), r);
    return code;
  }
  if (cmd == "pause" || cmd == "resume") {
    int v = cmd == "pause" ? 1 : 0;
    web::PauseResult p = web::SetInspectionPause(commands, v);
    // When the pause value could not be stored, this returns with EXIT_DB before any operation row
    // is written and without looking at the reply.
    if (!p.stored) {
      std::cerr << "zelctl: database unavailable\n";
      return EXIT_DB;
    }
    const web::CommandReply& r = p.reply;
    web::WriteOperLog(Me(), web::OPER_SYSTEM, r.ok(), cmd + " inspection" + (r.ok() ? "" : " failed"));
    return ReportReply(o, cmd.c_str(), r);
  }
  if (cmd == "restart") return CmdRestart(o, commands);
  if (cmd == "export") return CmdExport(o);
  if (cmd == "users") return CmdUsers(o);
  if (cmd == "passwd") return CmdPasswd(o);
  if (cmd == "backup") return CmdBackup(o);
  if (cmd == "cert") return CmdCert(o);
  if (cmd == "restore") return CmdRestore(o, commands);
  return Usage("unknown command '" + cmd + "'");
}

}  // namespace ctl
