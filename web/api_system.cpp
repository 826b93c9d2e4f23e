// System page: interfaces, routes, time, pause / resume, restart, factory
// reset, the console's certificate, configuration backup and restore, users
// and their passwords.
#include <arpa/inet.h>

#include <cstring>

#include "cert.h"
#include "config_backup.h"
#include "db_stmt.h"
#include "engine_control.h"
#include "debuglog.h"
#include "field_check.h"
#include "login.h"
#include "password.h"
#include "system.h"
#include "web_server.h"

namespace web {
namespace {

using nlohmann::json;

// Accepts only masks whose one bits are contiguous from the top. The inverse must then be a run of
// low ones, and adding 1 to it shares no bit with it: for 0xffffff00 the inverse is 0xff, plus 1
// is 0x100, and the AND is 0. For 0xff00ff00 the AND is 0x00ff0000, so it is refused. A zero mask
// is refused as well.
bool IsNetmask(const std::string& t) {
  if (!CheckIpAddress(t).ok()) return false;
  in_addr a{};
  inet_pton(AF_INET, t.c_str(), &a);
  uint32_t m = ntohl(a.s_addr);
  return m != 0 && ((~m + 1) & ~m) == 0;
}

// Linux interface names hold at most 15 characters plus the terminator. The allowed set also
// leaves out '|' and ';', which separate fields and records in route texts.
bool IsDeviceName(const std::string& t) {
  if (t.empty() || t.size() > 15 || t[0] == '.' || t[0] == '-') return false;
  // The cast matters: isalnum is undefined for negative values, which plain char can hold for
  // non-ASCII bytes.
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The final %c is a trap for trailing text: a seventh conversion makes sscanf return 7, so exactly
// 6 means that nothing follows the seconds. The size of 19 requires the fully padded form.
bool IsDateTime(const std::string& t) {
  int y, mo, d, h, mi, s;
  char tail;
  return t.size() == 19 && std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 &&
         y >= 2000 && y <= 2099 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59;
}

// Answers a command's outcome and writes it to the operation log.
void Reply(RequestContext& c, const std::string& what, const CommandReply& r) {
  // The entry is written before the answer and for both results. A reply other than "1" counts as
  // failed just like no reply.
  WriteOperLog(c.who(), OPER_SYSTEM, r.ok(), what + (r.ok() ? "" : " failed"));
  if (!r.answered) return SendJson(c.res, 502, {{"error", "daemon_unreachable"}, {"arg", r.error}});
  SendJson(c.res, r.ok() ? 200 : 502, {{"ok", r.ok()}, {"reply", r.text}, {"error", r.ok() ? "" : "command_failed"}});
}

// The numbers are table positions counted from 1, the same numbering CheckManagementAccess
// compares with the stored LAN list. The order of GetLocalHostIP must therefore not be changed
// here. A count of zero or less gives an empty array.
json Interfaces() {
  std::vector<LocalNetInfo> table(kMaxLocalNets);
  int n = GetLocalHostIP(table.data());
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    const LocalNetInfo& l = table[static_cast<size_t>(i)];
    out.push_back({{"number", i + 1}, {"name", l.name}, {"ip", l.ip}, {"netmask", l.netmask}, {"gateway", l.gateway},
                   {"dns", l.dns}});
  }
  return out;
}

json CertJson(const CertInfo& i) {
  return {{"subject", i.subject}, {"issuer", i.issuer}, {"not_before", i.not_before}, {"not_after", i.not_after},
          {"names", i.names}, {"key", i.key}};
}

// Splits the daemon's text into records at ';' and fields at '|', in the order destination,
// netmask, gateway, device. No reply and the reply "0" both give an empty list, so the page cannot
// tell a failure from having no routes.
json Routes(const CommandClient& cmd) {
  json out = json::array();
  CommandReply r = cmd.Command(CMD_ROUTE_LIST, "");
  if (!r.answered || r.text == "0") return out;
  size_t i = 0;
  // A ';' at the very end leaves i equal to the size, which ends the loop without an empty record.
  while (i < r.text.size()) {
    size_t semi = r.text.find(';', i);
    std::string one = r.text.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
    std::vector<std::string> f;
    size_t j = 0;
    // Empty fields are kept, so in "a||c|d" the gateway is still field 2. The loop adds the piece
    // after the last bar before it stops.
    while (true) {
      size_t bar = one.find('|', j);
      f.push_back(one.substr(j, bar == std::string::npos ? std::string::npos : bar - j));
      if (bar == std::string::npos) break;
      j = bar + 1;
    }
    // Records with fewer than four fields are dropped, and fields beyond the fourth are ignored.
    if (f.size() >= 4) out.push_back({{"dst", f[0]}, {"netmask", f[1]}, {"gateway", f[2]}, {"device", f[3]}});
    if (semi == std::string::npos) break;
    i = semi + 1;
  }
  return out;
}

}  // namespace

void AddSystemRoutes(WebServer& s) {
  s.Get("/api/system", [&s](RequestContext& c) {
    json out;
    out["interfaces"] = Interfaces();
    out["routes"] = Routes(s.commands());
    out["time"] = LocalTimeText();
    CertInfo cert;
    if (ReadCertificateInfo(s.settings().cert_file, &cert)) out["certificate"] = CertJson(cert);
    DbRows rows;
    if (DbUsable() && StmtQuery("SELECT pause_monitor, ntpdate, ntpdateip, intervaltime FROM t_sys_param LIMIT 1", {},
                                &rows) == 0 &&
        !rows.rows.empty()) {
      out["paused"] = rows.Num(0, "pause_monitor", 0) != 0;
      out["ntpdate"] = rows.Num(0, "ntpdate", 0);
      out["ntpdateip"] = rows.Get(0, "ntpdateip") ? *rows.Get(0, "ntpdateip") : "";
      out["intervaltime"] = rows.Num(0, "intervaltime", 1440);
    }
    SendJson(c.res, 200, out);
  });
  s.Post("/api/system/pause", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    int v = JsonText(body, "paused") == "1" ? 1 : 0;
    PauseResult r = SetInspectionPause(s.commands(), v);
    if (!r.stored) return SendError(c.res, 503, "db_error");
    Reply(c, v ? "pause inspection" : "resume inspection", r.reply);
  });
  s.Post("/api/system/restart", [&s](RequestContext& c) {
    Reply(c, "restart gateway", s.commands().Supervisor(kSupervisorRestart));
  });
  s.Post("/api/system/factory-reset", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    if (JsonText(body, "confirm") != "RESET") return SendError(c.res, 400, "confirm_needed", "confirm");
    CommandReply r = s.commands().Command(CMD_RESET_FACTORY, "");
    Reply(c, "factory reset", r);
    // The admin password is the factory one again: everybody logs in anew.
    if (r.ok()) s.sessions().RemoveAll();
  });
  s.Post("/api/system/time", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    std::string t = JsonText(body, "time");
    if (!IsDateTime(t)) return SendError(c.res, 400, "bad_datetime", "time");
    Reply(c, "set time " + t, s.commands().Command(CMD_SET_TIME, t));
  });
  s.Post("/api/system/ntp", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    std::string server = JsonText(body, "server");
    if (!CheckIpAddress(server).ok()) return SendError(c.res, 400, "bad_address", "server");
    Reply(c, "time sync with " + server, s.commands().Command(CMD_NTP_TIME, server));
  });
  s.Post("/api/system/routes", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    std::string dst = JsonText(body, "dst"), mask = JsonText(body, "netmask"), gw = JsonText(body, "gateway"),
                dev = JsonText(body, "device"), action = JsonText(body, "action");
    if (!CheckIpAddress(dst).ok()) return SendError(c.res, 400, "bad_address", "dst");
    if (!IsNetmask(mask)) return SendError(c.res, 400, "bad_netmask", "netmask");
    if (!CheckIpAddress(gw).ok()) return SendError(c.res, 400, "bad_address", "gateway");
    if (!IsDeviceName(dev)) return SendError(c.res, 400, "bad_device", "device");
    if (action != "add" && action != "delete") return SendError(c.res, 400, "bad_request", "action");
    std::string text = dst + "|" + mask + "|" + gw + "|" + dev;
    Reply(c, action + " route " + text,
          s.commands().Command(action == "add" ? CMD_ROUTE_ADD : CMD_ROUTE_DEL, text));
  });
  s.Post("/api/system/interface", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    LocalNetInfo rec{};
    std::string name = JsonText(body, "name"), ip = JsonText(body, "ip"), mask = JsonText(body, "netmask"),
                gw = JsonText(body, "gateway"), dns = JsonText(body, "dns");
    if (!IsDeviceName(name)) return SendError(c.res, 400, "bad_device", "name");
    if (!CheckIpAddress(ip).ok()) return SendError(c.res, 400, "bad_address", "ip");
    if (!IsNetmask(mask)) return SendError(c.res, 400, "bad_netmask", "netmask");
    if (!gw.empty() && !CheckIpAddress(gw).ok()) return SendError(c.res, 400, "bad_address", "gateway");
    if (!dns.empty() && !CheckIpAddress(dns).ok()) return SendError(c.res, 400, "bad_address", "dns");
    std::snprintf(rec.name, sizeof rec.name, "%s", name.c_str());
    std::snprintf(rec.ip, sizeof rec.ip, "%s", ip.c_str());
    std::snprintf(rec.netmask, sizeof rec.netmask, "%s", mask.c_str());
    std::snprintf(rec.gateway, sizeof rec.gateway, "%s", gw.c_str());
    std::snprintf(rec.dns, sizeof rec.dns, "%s", dns.c_str());
    Reply(c, "modify interface " + name + " " + ip,
          s.commands().Command(CMD_MODIFY_NET, std::string(reinterpret_cast<const char*>(&rec), sizeof rec)));
  });
  // The administrator's own pair, checked whole before it replaces the files;
  // the server takes it at the next handshake.
  s.Post("/api/system/certificate", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    CertInfo info;
    std::string detail;
    std::string why = InstallCertificatePair(JsonText(body, "cert"), JsonText(body, "key"), s.settings().cert_file,
                                             s.settings().key_file, &info, &detail);
    std::string what = "install certificate" + (info.subject.empty() ? "" : " " + info.subject) +
                       (info.not_after.empty() ? "" : " (valid until " + info.not_after + ")");
    WriteOperLog(c.who(), OPER_SYSTEM, why.empty(), what + (why.empty() ? "" : " refused: " + why));
    if (why == "write_failed") {
      WriteUserDebugLog(("certificate not installed: " + detail).c_str());
      return SendError(c.res, 500, why);
    }
    if (!why.empty()) return SendError(c.res, 400, why, why.rfind("key_", 0) == 0 && why != "key_mismatch" ? "key" : "cert");
    SendJson(c.res, 200, {{"ok", true}, {"certificate", CertJson(info)}});
  });
  // Rules and settings, no user rows: an auditor reads all of it anyway.
  s.Get("/api/backup", [](RequestContext& c) {
    json doc;
    bool ok = MakeBackup(&doc);
    WriteOperLog(c.who(), OPER_SYSTEM, ok, ok ? "configuration backup" : "configuration backup failed");
    if (!ok) return SendError(c.res, 503, "db_error");
    std::string stamp = doc["created"].get<std::string>();
    for (char& ch : stamp)
      if (ch == ' ' || ch == ':') ch = '-';
    c.res.set_header("Content-Disposition", "attachment; filename=\"zel-config-" + stamp + ".json\"");
    SendJson(c.res, 200, doc);
  });
  s.Post("/api/restore", [&s](RequestContext& c) {
    json doc;
    if (!ReadJsonBody(c, &doc)) return;
    RestoreResult r = RestoreBackup(doc, c.session.user_name);
    if (r.outcome == Outcome::kInvalid) {
      const BackupError& e = r.errors.front();
      WriteOperLog(c.who(), OPER_SYSTEM, false,
                   "configuration restore refused (" + e.table + (e.row ? " row " + std::to_string(e.row) : "") +
                       (e.field.empty() ? "" : " " + e.field) + ": " + e.key + ")");
      return SendJson(c.res, 400, {{"error", "invalid_backup"}, {"errors", BackupErrorsJson(r.errors)}});
    }
    if (r.outcome != Outcome::kOk) {
      WriteOperLog(c.who(), OPER_SYSTEM, false, "configuration restore failed: nothing changed");
      return SendError(c.res, 503, "db_error");
    }
    // One refresh for the whole file.
    CommandReply applied = s.commands().Command(CMD_REFRESH_RULES, "");
    WriteOperLog(c.who(), OPER_SYSTEM, true,
                 "configuration restored (" + r.summary + ")" + (applied.ok() ? "" : "; apply rules failed"));
    SendJson(c.res, 200, {{"ok", true}, {"restored", r.summary}, {"applied", applied.ok()},
                          {"error", applied.ok() ? "" : (applied.answered ? "apply_failed" : "daemon_unreachable")}});
  });
  s.Get("/api/users", [](RequestContext& c) {
    std::vector<UserRow> users;
    if (!ListUsers(&users)) return SendError(c.res, 503, "db_error");
    json out = json::array();
    for (const UserRow& u : users)
      out.push_back({{"user_id", u.user_id}, {"user_name", u.user_name}, {"factory_password", u.factory_password},
                     {"role", RoleName(u.role)}, {"must_change", u.must_change}});
    SendJson(c.res, 200, {{"rows", out}});
  });
  s.Post("/api/users", [](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    std::string id, name = JsonText(body, "user_name"), role_text = JsonText(body, "role");
    int role = role_text.empty() ? kRoleAdmin : ParseRole(role_text);
    std::string err = role < 0 ? "bad_role" : AddUser(name, JsonText(body, "password"), role, &id);
    WriteOperLog(c.who(), OPER_USER, err.empty(),
                 "add user " + name + " (" + RoleName(role) + ")" + (err.empty() ? "" : " refused: " + err));
    if (err == "bad_role") return SendError(c.res, 400, err, "role");
    // A password problem is the password field's, the rest the name's.
    if (!err.empty())
      return SendError(c.res, err == "db_error" ? 503 : 400, err, err.rfind("password_", 0) == 0 ? "password" : "user_name");
    SendJson(c.res, 200, {{"ok", true}, {"key", id}});
  });
  s.Delete(R"(/api/users/([0-9]{1,8}))", [&s](RequestContext& c) {
    std::string id = c.req.matches[1].str();
    std::string err = DeleteUser(id, c.session.user_id);
    WriteOperLog(c.who(), OPER_USER, err.empty(), "delete user " + id + (err.empty() ? "" : " refused: " + err));
    if (!err.empty()) return SendError(c.res, err == "not_found" ? 404 : 400, err);
    s.sessions().RemoveUser(id, "");
    SendJson(c.res, 200, {{"ok", true}});
  });
  s.Post(R"(/api/users/([0-9]{1,8})/password)", [&s](RequestContext& c) {
    json body;
    if (!ReadJsonBody(c, &body)) return;
    std::string id = c.req.matches[1].str();
    std::string err = ChangePassword(id, "", JsonText(body, "password"), false);
    WriteOperLog(c.who(), OPER_PASSWORD, err.empty(), "set password of user " + id + (err.empty() ? "" : " refused: " + err));
    if (!err.empty()) return SendError(c.res, err == "not_found" ? 404 : 400, err, "password");
    s.sessions().RemoveUser(id, "");
    SendJson(c.res, 200, {{"ok", true}});
  });
}

}  // namespace web
