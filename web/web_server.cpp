/*
 * Runs the console's HTTPS service: it reads the settings, sets up TLS, registers the routes and
 * hands accepted connections to a listener, which calls back into the httplib server for each
 * request. A request first passes the pre-routing handler, which sets the headers and checks the
 * address, and then its route. Routes added through Get, Post, Put and Delete share the checks in
 * Route, while login, session, logout and password register directly and check for themselves.
 * Start must succeed before Listen, because it creates both the server and the listener.
 */
#include "web_server.h"

#include <sodium.h>

#include <ctime>
#include <fstream>
#include <semaphore>

#include "access.h"
#include "cert.h"
#include "login.h"
#include "password.h"

namespace web {
namespace {

using nlohmann::json;

constexpr const char* kCookie = "zel_session";
// Given both to the httplib server and to the listener in Start, so the two refuse bodies at the
// same size.
constexpr size_t kMaxBody = 64 * 1024;
// TLS 1.2 with forward secrecy and AEAD only; TLS 1.3 keeps its own suites.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Each hash takes 64 MiB for a moment; a burst of logins waits its turn.
std::counting_semaphore<2> g_hash_slots(2);

// Walks the header one ';' at a time. For "a=1; zel_session=ab" the first part "a=1" does not
// match, the second loses its leading space and gives "ab". Matching the name together with "="
// keeps a longer name such as zel_session2 from being taken; no match gives an empty string.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  std::string h = req.get_header_value("Cookie");
  size_t i = 0;
  while (i < h.size()) {
    size_t semi = h.find(';', i);
    std::string part = h.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    if (semi == std::string::npos) break;
    i = semi + 1;
  }
  return {};
}

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// sides; its time does not tell where they differ. An empty token matches nothing, so a missing
// header is refused.
bool SameToken(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An IPv4 client on an IPv6 socket shows up with the prefix "::ffff:" (7 characters). Sessions are
// bound to the address text, so login and later lookups must both use this form.
std::string PeerIp(const httplib::Request& req) {
  const std::string& a = req.remote_addr;
  return a.rfind("::ffff:", 0) == 0 ? a.substr(7) : a;
}

void SetSecurityHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Strict-Transport-Security", "max-age=31536000");
  // Without 'unsafe-inline' the browser runs no inline script and applies no inline style block,
  // so the pages must load both from this server's own paths.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'");
}

// Clearing sends the same name and path with Max-Age=0, which makes the browser drop the cookie it
// holds. Otherwise no lifetime is given: the browser keeps it until it closes, and the idle limit
// of the session store decides how long it is worth anything.
void SetSessionCookie(httplib::Response& res, const std::string& value, bool clear) {
  std::string c = std::string(kCookie) + "=" + value + "; Path=/; HttpOnly; Secure; SameSite=Strict";
  if (clear) c += "; Max-Age=0";
  res.set_header("Set-Cookie", c);
}

// How management opens beyond the management interface, in both languages.
std::string FactoryLockdownPage(const std::string& where) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ZEL</title></head><body>"
         "<h2>\u51fa\u5382\u72b6\u6001\uff1a\u53ea\u80fd\u4ece\u7ba1\u7406\u63a5\u53e3\u7ba1\u7406\u7f51\u5173"
         " / Factory state: only the management interface may manage</h2>"
         "<p>\u7ba1\u7406\u63a5\u53e3 / management interface: " + where + "</p>"
         "<p>\u4ece\u7ba1\u7406\u63a5\u53e3\u6240\u5728\u7684\u7f51\u7edc\u767b\u5f55\uff0c\u8be5\u5730\u5740\u5373"
         "\u6210\u4e3a\u7b2c\u4e00\u4e2a\u7ba1\u7406\u7ec8\u7aef\uff1b\u518d\u5728\u201c\u89c4\u5219 &gt; "
         "\u7ba1\u7406\u7ec8\u7aef\u201d\u4e2d\u6dfb\u52a0\u5176\u4ed6\u5730\u5740\u3002</p>"
         "<p>Log in from the management interface's network: that address becomes the first management terminal; "
         "add more under Rules &gt; Management terminals.</p><p>factory_lockdown</p></body></html>";
}

// The host's UTC offset now ("+0800"): the pages name the zone of every time.
std::string HostZone() {
  // localtime_r is not required to read the time zone setting itself, so tzset does it first. If
  // the conversion fails, the zone stays empty.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char zone[16] = "";
  if (localtime_r(&now, &local) != nullptr) std::strftime(zone, sizeof zone, "%z", &local);
  return zone;
}

// This is how the page learns its CSRF token, at login and again from /api/session after a reload.
// The session id is left out, since the cookie is HttpOnly and scripts have no need of it.
json SessionJson(const Session& s) {
  return {{"user", s.user_name}, {"user_id", s.user_id}, {"csrf", s.csrf}, {"must_change", s.must_change},
          {"role", RoleName(s.role)}, {"zone", HostZone()}};
}

}  // namespace

// The routes and their answers; requests come from the console listener one at a time.
class ConsoleHttp : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
  // True when the connection stays open for another request.
  bool ServeOne(httplib::Stream& strm, SSL* ssl) {
    bool closed = false;
    // The request arrives over our own stream, so the callback fills in req.ssl. Either a failed
    // request or httplib's wish to close ends the connection.
    bool ok = process_request(strm, false, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    return ok && !closed;
  }
};

// Turns the configuration into settings and lifts numbers that would stop the console from
// working: an idle time of 0 becomes 1 second, and 1 thread becomes 2.
WebSettings WebSettingsFromConf(const zel::Conf& conf) {
  WebSettings s;
  s.listen_address = conf.Str("web", "listen_address");
  s.port = static_cast<int>(conf.Num("web", "port"));
  s.cert_file = conf.Str("web", "cert_file");
  s.key_file = conf.Str("web", "key_file");
  // Certificate and key fall back separately, so naming just one of them in the configuration
  // pairs it with the default file for the other.
  if (s.cert_file.empty()) s.cert_file = conf.Str("web", "cert_dir") + "/zel_web.crt";
  if (s.key_file.empty()) s.key_file = conf.Str("web", "cert_dir") + "/zel_web.key";
  s.static_dir = conf.Str("web", "static_dir");
  s.chartjs_file = conf.Str("web", "chartjs_file");
  s.idle_seconds = static_cast<int>(std::max(1L, conf.Num("web", "session_idle_seconds")));
  s.max_sessions = static_cast<size_t>(std::max(1L, conf.Num("web", "max_sessions")));
  s.metrics_url = conf.Str("web", "metrics_url");
  s.engine_pid_file = conf.Str("paths", "engine_pid_file");
  try {
    // zel_usock's own endpoint, in builds whose zel.conf knows [metrics].
    if (s.metrics_url.empty() && conf.Num("metrics", "enabled") != 0) {
      std::string host = conf.Str("metrics", "listen");
      // An address that means "all interfaces" is good for listening but not for connecting, so
      // the loopback address takes its place.
      if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
      s.metrics_url = "http://" + host + ":" + std::to_string(conf.Num("metrics", "port")) + "/metrics";
    }
  } catch (const std::out_of_range&) {
  }
  s.command_host = conf.Str("web", "command_host");
  s.command_port = static_cast<int>(conf.Num("network", "command_port"));
  s.supervisor_port = static_cast<int>(conf.Num("network", "supervisor_port"));
  s.threads = static_cast<int>(std::max(2L, conf.Num("web", "threads")));
  s.management_interface = static_cast<int>(conf.Num("web", "management_interface"));
  s.limits.max_connections = static_cast<size_t>(std::max(1L, conf.Num("web", "max_connections")));
  s.limits.per_address = static_cast<int>(std::max(1L, conf.Num("web", "connections_per_address")));
  return s;
}

// commands_ and sessions_ are built from settings_, not from the parameter, which has been moved
// from by then. settings_ must therefore stay declared before them in the class, as members are
// initialized in that order.
WebServer::WebServer(WebSettings settings)
    : settings_(std::move(settings)),
      commands_(settings_.command_host, settings_.command_port, settings_.supervisor_port),
      sessions_(settings_.idle_seconds, settings_.max_sessions) {}

// Defined here, where ConsoleHttp is a complete type, as deleting the server needs.
WebServer::~WebServer() = default;

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Texts that are not valid UTF-8 get replacement characters; with the default handler dump would
  // throw and the client would lose the whole answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// field and arg appear in the answer only when they are not empty, so a client must not count on
// them.
void SendError(httplib::Response& res, int status, const std::string& key, const std::string& field,
               const std::string& arg) {
  json e = {{"error", key}};
  if (!field.empty()) e["field"] = field;
  if (!arg.empty()) e["arg"] = arg;
  SendJson(res, status, e);
}

// Lists each refused field and repeats the first one at the top level, where a client that shows a
// single error finds it. There the reason key is called "detail", because "error" already holds
// "invalid".
void SendRowErrors(httplib::Response& res, const std::vector<RowError>& errors) {
  json list = json::array();
  for (const RowError& e : errors) list.push_back({{"field", e.field}, {"error", e.key}, {"arg", e.arg}});
  json body = {{"error", "invalid"}, {"fields", list}};
  if (!errors.empty()) {
    body["field"] = errors.front().field;
    body["detail"] = errors.front().key;
    body["arg"] = errors.front().arg;
  }
  SendJson(res, 400, body);
}

// Parsing reports failure as a discarded value instead of throwing. Valid JSON that is not an
// object, such as [1], is refused too. On false the 400 answer is already written and the caller
// just returns.
bool ReadJsonBody(RequestContext& c, json* out) {
  *out = json::parse(c.req.body, nullptr, false);
  if (out->is_discarded() || !out->is_object()) {
    SendError(c.res, 400, "bad_request");
    return false;
  }
  return true;
}

// Brings a value to the text form that fields are handled in: 5 gives "5" and true gives "1". A
// missing key, null, a fraction such as 1.5, an array or an object all give an empty string, so
// the caller cannot tell these apart.
std::string JsonText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  return {};
}

// Wraps a handler in the shared checks, in this order: session, CSRF token, pending password
// change, role, repeated request. The handler runs only when all have passed. server_ must exist
// already, so routes can be added only from within Start.
void WebServer::Route(const std::string& method, const std::string& pattern, Handler h) {
  auto wrapped = [this, method, h](const httplib::Request& req, httplib::Response& res) {
    std::string ip = PeerIp(req);
    // Touch also renews the idle time, so a request that is refused further down still keeps the
    // session alive.
    auto s = sessions_.Touch(CookieValue(req, kCookie), ip, std::time(nullptr));
    if (!s) {
      SendError(res, 401, "no_session");
      return;
    }
    // GET needs neither a token nor the administrator role, so a handler registered with Get must
    // not change anything.
    if (method != "GET" && !SameToken(req.get_header_value("X-CSRF-Token"), s->csrf)) {
      SendError(res, 403, "bad_csrf");
      return;
    }
    // This stops reads as well. The password route still works in this state because it is not
    // registered through Route.
    if (s->must_change) {
      SendError(res, 403, "must_change");
      return;
    }
    // An auditor reads and exports; every change is the administrators'.
    if (method != "GET" && s->role != kRoleAdmin) {
      WriteOperLog({s->user_id, s->user_name, s->ip}, OPER_SYSTEM, false, "refused for a read-only user: " + method + " " + req.path);
      SendError(res, 403, "read_only");
      return;
    }
    RequestContext c{req, res, *s};
    std::string once = req.get_header_value("Idempotency-Key");
    if (method == "GET" || once.empty()) return h(c);
    // Up to 64 hex digits and hyphens, which leaves room for a UUID in its usual 36-character
    // form.
    if (once.size() > 64 || once.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
      return SendError(res, 400, "bad_request", "Idempotency-Key");
    // The same change sent again is answered as the first time, not made twice.
    once = s->id + ":" + once;
    // The session id in front keeps equal keys from two sessions apart, so nobody is given an
    // answer made for somebody else.
    if (auto done = replays_.Begin(once, std::time(nullptr))) {
      res.status = done->status;
      res.set_content(done->body, done->type.c_str());
      return;
    }
    // Hands the finished answer to the cache when the lambda is left, whichever way h ends. It is
    // declared after once and so destroyed before it, which keeps the key reference valid inside
    // Finish.
    struct Finisher {
      ReplayCache& cache;
      const std::string& key;
      httplib::Response& res;
      ~Finisher() { cache.Finish(key, {res.status, res.body, res.get_header_value("Content-Type")}); }
    } finisher{replays_, once, res};
    h(c);
  };
  // A method other than GET, POST or PUT is registered as DELETE.
  if (method == "GET") server_->Get(pattern, wrapped);
  else if (method == "POST") server_->Post(pattern, wrapped);
  else if (method == "PUT") server_->Put(pattern, wrapped);
  else server_->Delete(pattern, wrapped);
}

void WebServer::Get(const std::string& p, Handler h) { Route("GET", p, std::move(h)); }
void WebServer::Post(const std::string& p, Handler h) { Route("POST", p, std::move(h)); }
void WebServer::Put(const std::string& p, Handler h) { Route("PUT", p, std::move(h)); }
void WebServer::Delete(const std::string& p, Handler h) { Route("DELETE", p, std::move(h)); }

// These routes bypass Route: login has no session yet, and the others must work while a password
// change is still pending. Logout and password therefore repeat the session and CSRF checks, but
// not the role check, so auditors can use them too.
void WebServer::AddAuthRoutes() {
  server_->Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    // A JSON body cannot be sent across origins without the browser asking first.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      SendError(res, 415, "bad_request");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      SendError(res, 400, "bad_request");
      return;
    }
    std::string name = JsonText(body, "user"), pw = JsonText(body, "password"), ip = PeerIp(req);
    LoginResult r;
    {
      // Password changes take their slots from the same two, so a third hash of either kind blocks
      // here until one is free. The slot covers the check alone, not the logging and the answer
      // after it.
      g_hash_slots.acquire();
      r = Login(name, pw, ip);
      g_hash_slots.release();
    }
    // After a failed login the log shows the name as it was typed; only a successful one uses the
    // stored name.
    Operator who{r.user_id, r.kind == LoginResult::kOk ? r.user_name : name, ip};
    switch (r.kind) {
      case LoginResult::kOk: {
        Session s = sessions_.Create(r.user_id, r.user_name, ip, r.must_change, std::time(nullptr), r.role);
        WriteOperLog(who, OPER_LOGIN, true, r.must_change ? "login (factory password)" : "login");
        if (ListFirstManager(ip))
          WriteOperLog(who, OPER_SYSTEM, true, "first login: management terminals are now " + ip + " alone");
        SetSessionCookie(res, s.id, false);
        SendJson(res, 200, SessionJson(s));
        return;
      }
      // arg carries the number of tries left, as text, for the page to show.
      case LoginResult::kBadCredentials:
        WriteOperLog(who, OPER_LOGIN, false, "login failed");
        SendJson(res, 401, {{"error", "bad_login"}, {"arg", std::to_string(r.retries_left)}});
        return;
      case LoginResult::kLocked:
        // The limit over all logins gives its wait in seconds, the locks by name or address below
        // give theirs in minutes. The different error keys tell the page which unit arg is in.
        if (r.lock == LoginResult::kAllBusy) {
          WriteOperLog(who, OPER_LOGIN, false, "login refused: too many failed logins in all");
          SendJson(res, 429, {{"error", "login_busy"}, {"arg", std::to_string(r.wait_seconds)}});
          return;
        }
        WriteOperLog(who, OPER_LOGIN, false,
                     r.lock == LoginResult::kByName ? "login refused: user name locked" : "login refused: address locked");
        SendJson(res, 429, {{"error", "locked"}, {"arg", std::to_string(r.wait_minutes)}});
        return;
      case LoginResult::kDbError: SendError(res, 503, "db_error"); return;
    }
  });
  // Answers while must_change is set too, so a reloaded page can still learn that the password has
  // to be changed.
  server_->Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
    auto s = sessions_.Touch(CookieValue(req, kCookie), PeerIp(req), std::time(nullptr));
    if (!s) return SendError(res, 401, "no_session");
    SendJson(res, 200, SessionJson(*s));
  });
  server_->Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = CookieValue(req, kCookie);
    // Looked up before the removal, because the log entry below needs the user's name and address.
    auto s = sessions_.Touch(id, PeerIp(req), std::time(nullptr));
    if (!s) return SendError(res, 401, "no_session");
    if (!SameToken(req.get_header_value("X-CSRF-Token"), s->csrf)) return SendError(res, 403, "bad_csrf");
    sessions_.Remove(id);
    WriteOperLog({s->user_id, s->user_name, s->ip}, OPER_LOGOUT, true, "logout");
    SetSessionCookie(res, "", true);
    SendJson(res, 200, {{"ok", true}});
  });
  // The one change allowed while the factory password is still in use.
  server_->Post("/api/password", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = CookieValue(req, kCookie);
    auto s = sessions_.Touch(id, PeerIp(req), std::time(nullptr));
    if (!s) return SendError(res, 401, "no_session");
    if (!SameToken(req.get_header_value("X-CSRF-Token"), s->csrf)) return SendError(res, 403, "bad_csrf");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return SendError(res, 400, "bad_request");
    std::string err;
    {
      g_hash_slots.acquire();
      err = ChangePassword(s->user_id, JsonText(body, "old"), JsonText(body, "new"), true);
      g_hash_slots.release();
    }
    Operator who{s->user_id, s->user_name, s->ip};
    WriteOperLog(who, OPER_PASSWORD, err.empty(), err.empty() ? "password changed" : "password change refused: " + err);
    // An empty err means success. "wrong_password" gives 400 and points at the field "old"; other
    // refusals of the input point at "new", and a database fault gives 503.
    if (!err.empty()) return SendError(res, err == "db_error" ? 503 : 400, err, err == "wrong_password" ? "old" : "new");
    // The session that made the change goes on without the must_change block, while the user's
    // other sessions end and have to log in with the new password.
    sessions_.SetMustChange(id, false);
    sessions_.RemoveUser(s->user_id, id);
    SendJson(res, 200, {{"ok", true}});
  });
}

void WebServer::AddStaticRoutes() {
  const std::string dir = settings_.static_dir;
  // Reads the file afresh for each request, so a replaced file is served without a restart. A
  // missing one leaves a 404 with no body, which the error handler set in Start turns into JSON.
  auto file = [](const std::string& path, const char* type, httplib::Response& res) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(body, type);
  };
  server_->Get("/", [dir, file](const httplib::Request&, httplib::Response& res) {
    file(dir + "/index.html", "text/html; charset=utf-8", res);
  });
  // Only the console's own files, by name: no path from the request reaches the file system.
  for (auto [name, type] : {std::pair{"app.js", "text/javascript; charset=utf-8"},
                            {"texts.js", "text/javascript; charset=utf-8"},
                            {"style.css", "text/css; charset=utf-8"}}) {
    // Each handler keeps its own copies, since it runs long after this loop has ended.
    std::string n = name, t = type;
    server_->Get("/static/" + n, [dir, n, t, file](const httplib::Request&, httplib::Response& res) {
      file(dir + "/" + n, t.c_str(), res);
    });
  }
  // Has a setting of its own, so the chart library may lie outside static_dir.
  std::string chart = settings_.chartjs_file;
  server_->Get("/static/chart.js", [chart, file](const httplib::Request&, httplib::Response& res) {
    file(chart, "text/javascript; charset=utf-8", res);
  });
}

// Sets up everything up to the bound port, while serving starts with Listen. On false, *error
// tells about the certificate, or holds what Bind put there.
bool WebServer::Start(std::string* error) {
  server_ = std::make_unique<ConsoleHttp>(settings_.cert_file.c_str(), settings_.key_file.c_str());
  SSL_CTX* ctx = server_->is_valid() ? server_->ssl_context() : nullptr;
  // OpenSSL applies this cipher list to TLS 1.2 and below only, so the minimum version and the
  // list are needed together.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    *error = "cannot use the certificate " + settings_.cert_file + " and key " + settings_.key_file;
    return false;
  }
  // An installed pair is taken at the next handshake: no restart, no session lost.
  FollowCertificateFiles(ctx, settings_.cert_file, settings_.key_file);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  server_->set_payload_max_length(kMaxBody);
  // Answers the server makes itself (a malformed request, an unknown path) are JSON too.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        // An answer that already has a body came from a route or from the access check and is left
        // as it is.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        SendError(res, res.status, res.status == 404 ? "not_found" : "bad_request");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Runs ahead of the routes for each request. The headers come first so that refusals carry them
  // too. The address is checked here as well as at accept, because one open connection can bring
  // many requests.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    SetSecurityHeaders(res);
    std::string why = CheckManagementAccess(req.remote_addr, req.local_addr, settings_.management_interface);
    if (why.empty()) {
      // A change without a body length would be refused as malformed before
      // its route runs: without a session it is told so here. (One with a
      // body is answered by its route, after the body was read, so that the
      // connection stays in step.)
      if (req.path.rfind("/api/", 0) == 0 && req.path != "/api/login" && req.method != "GET" &&
          !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
          !sessions_.Touch(CookieValue(req, kCookie), PeerIp(req), std::time(nullptr))) {
        SendError(res, 401, "no_session");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // A database fault is a passing condition and gives 503; the other reasons mean that this
    // address may not manage and give 403.
    int status = why == "db_error" ? 503 : 403;
    std::string where = why == "factory_lockdown" ? InterfaceText(settings_.management_interface) : "";
    // Scripts calling the API get the reason as JSON, with the management interface in arg in the
    // factory state. Other paths get a page to read.
    if (req.path.rfind("/api/", 0) == 0) {
      SendError(res, status, why, "", where);
    } else if (why == "factory_lockdown") {
      res.status = status;
      res.set_content(FactoryLockdownPage(where), "text/html; charset=utf-8");
    } else {
      // A person at a browser gets words, in both languages, and the reason key.
      res.status = status;
      res.set_content(std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ZEL</title></head><body>"
                                  "<h2>") +
                          (status == 403 ? "\xe6\x97\xa0\xe6\x9d\x83\xe7\xae\xa1\xe7\x90\x86\xe7\xbd\x91\xe5\x85\xb3"
                                           " / Not allowed to manage the gateway"
                                         : "\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93\xe4\xb8\x8d\xe5\x8f\xaf\xe7\x94\xa8"
                                           " / Database unavailable") +
                          "</h2><p>" + why + "</p></body></html>",
                      "text/html; charset=utf-8");
    }
    // Handled ends the request here, so no route sees it.
    return httplib::Server::HandlerResponse::Handled;
  });
  // Routes go in after server_ is created and before the listener can pass on a first request.
  AddStaticRoutes();
  AddAuthRoutes();
  AddOverviewRoutes(*this);
  AddRuleRoutes(*this);
  AddLogRoutes(*this);
  AddSystemRoutes(*this);
  // Works on a copy: the connection limits come from the settings, and the worker count and body
  // size are added here.
  ListenerLimits limits = settings_.limits;
  limits.workers = settings_.threads;
  limits.head.max_body = kMaxBody;
  int management = settings_.management_interface;
  listener_ = std::make_unique<ConsoleListener>(
      limits,
      // Before any TLS, an address that may not manage gets nothing; the
      // factory state and a database fault are answered by their pages.
      [management](const std::string& peer, const std::string& local) {
        // Lets through an empty reason, "factory_lockdown" and "db_error", so the pre-routing
        // handler can explain the last two over HTTPS. "not_manager" and "not_on_lan" are turned
        // away at once.
        std::string why = CheckManagementAccess(peer, local, management);
        return why != "not_manager" && why != "not_on_lan";
      },
      [this](httplib::Stream& strm, SSL* ssl) { return server_->ServeOne(strm, ssl); });
  // bound_port_ is above 0 only when the bind worked, and that is what Start returns.
  bound_port_ = listener_->Bind(settings_.listen_address, settings_.port, error);
  return bound_port_ > 0;
}

// Uses listener_ and server_ without checking them, so it may be called only after Start has
// returned true.
bool WebServer::Listen() {
  listener_->Run(server_->ssl_context());
  return true;
}

void WebServer::Stop() {
  // Does nothing when Start never got as far as creating the listener.
  if (listener_) listener_->Stop();
}

}  // namespace web
