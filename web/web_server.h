// zel_web's HTTPS server: access control, sessions, CSRF, the operation log,
// and the routes of the pages (api_*.cpp).
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "command_client.h"
#include "console_listener.h"
#include "oper_log.h"
#include "replay_cache.h"
#include "rule_tables.h"
#include "session.h"
#include "zel_conf.h"

namespace web {

struct WebSettings {
  std::string listen_address = "0.0.0.0";
  int port = 443;
  std::string cert_file, key_file;
  std::string static_dir, chartjs_file;
  int idle_seconds = 900;
  size_t max_sessions = 64;
  std::string metrics_url;
  std::string engine_pid_file;
  std::string command_host = "127.0.0.1";
  int command_port = 6060, supervisor_port = 6061;
  int threads = 8;
  ListenerLimits limits;          // connections, deadlines, header limits
  int management_interface = 1;   // manages alone while no management terminal is listed
};
WebSettings WebSettingsFromConf(const zel::Conf& conf);

// What a route handler gets besides the request.
struct RequestContext {
  const httplib::Request& req;
  httplib::Response& res;
  Session session;
  Operator who() const { return {session.user_id, session.user_name, session.ip}; }
};

using Handler = std::function<void(RequestContext&)>;

class ConsoleHttp;

class WebServer {
 public:
  explicit WebServer(WebSettings settings);
  ~WebServer();
  // false with *error when the certificate pair cannot be used.
  bool Start(std::string* error);
  // Blocks until Stop.
  bool Listen();
  void Stop();
  int BoundPort() const { return bound_port_; }

  const WebSettings& settings() const { return settings_; }
  const CommandClient& commands() const { return commands_; }
  SessionStore& sessions() { return sessions_; }

  // Routes behind a session (changes also behind the CSRF token).
  void Get(const std::string& pattern, Handler h);
  void Post(const std::string& pattern, Handler h);
  void Put(const std::string& pattern, Handler h);
  void Delete(const std::string& pattern, Handler h);

 private:
  void Route(const std::string& method, const std::string& pattern, Handler h);
  void AddAuthRoutes();
  void AddStaticRoutes();
  WebSettings settings_;
  CommandClient commands_;
  SessionStore sessions_;
  ReplayCache replays_;
  std::unique_ptr<ConsoleHttp> server_;
  std::unique_ptr<ConsoleListener> listener_;
  int bound_port_ = 0;
};

// Helpers for handlers.
void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
void SendError(httplib::Response& res, int status, const std::string& key, const std::string& field = "",
               const std::string& arg = "");
void SendRowErrors(httplib::Response& res, const std::vector<RowError>& errors);
// The body as a JSON object; false (and a 400 sent) when it is not one.
bool ReadJsonBody(RequestContext& c, nlohmann::json* out);
std::string JsonText(const nlohmann::json& j, const char* key);

void AddOverviewRoutes(WebServer& s);
void AddRuleRoutes(WebServer& s);
void AddLogRoutes(WebServer& s);
void AddSystemRoutes(WebServer& s);

}  // namespace web
