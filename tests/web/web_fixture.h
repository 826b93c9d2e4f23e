// A whole console for tests: a test database at factory state, zel_usock on
// loopback with a recording engine socket, and zel_web over HTTPS; an HTTPS
// client that keeps the session cookie and the CSRF token.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <memory>
#include <string>

#include "fake_engine.h"
#include "test_db.h"

namespace wtest {

using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
  std::string text;
  std::string set_cookie;
};

class Browser {
 public:
  explicit Browser(int port);
  // Another connection with the same session (a second tab).
  Browser(const Browser& other);
  Reply Call(const std::string& method, const std::string& path, const json& body = nullptr,
             bool with_csrf = true, const std::string& idempotency_key = "");
  Reply Login(const std::string& user, const std::string& password);
  std::string cookie, csrf;

 private:
  int port_;
  std::unique_ptr<httplib::SSLClient> cli_;
};

class Console {
 public:
  // extra_web: more [web] lines (e.g. "session_idle_seconds = 3\n").
  explicit Console(const std::string& extra_web = "", bool with_daemon = true);
  ~Console();
  ztest::TestDb& db() { return db_; }
  ztest::FakeEngine& engine() { return *engine_; }
  int web_port() const { return web_port_; }
  const std::string& conf_path() const { return conf_; }
  // A browser logged in as admin with the factory password changed to kAdminPassword.
  Browser Admin();
  bool ok() const { return ok_; }
  std::string Log(const std::string& name);

 private:
  pid_t Spawn(const std::string& prog, const std::string& out);
  ztest::TestDb db_;
  std::unique_ptr<ztest::FakeEngine> engine_;
  std::string conf_;
  int web_port_ = 0, cmd_port_ = 0;
  pid_t usock_ = -1, web_ = -1;
  bool ok_ = false;
};

inline constexpr const char* kAdminPassword = "Gate-keeper-7";

// One request written as given (no header added) over TLS to 127.0.0.1:port; the whole reply.
std::string RawHttps(int port, const std::string& request);

// A TLS connection to 127.0.0.1:port from a chosen loopback address, driven by hand.
class RawTls {
 public:
  RawTls(int port, const std::string& from = "127.0.0.1");
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;
  // False when the server closed the connection instead.
  bool Handshake();
  bool Send(const std::string& bytes);
  // One reply (its header and a body of its Content-Length); "" when the connection ended first.
  std::string ReadReply();
  // Reads until the server ends the connection (true) or 30 s pass (false).
  bool WaitClosed();

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
};

// POST /api/login from a chosen loopback address, on a connection of its own.
Reply LoginFrom(int port, const std::string& from, const std::string& user, const std::string& password);

}  // namespace wtest
