/*
 * Runs a console for a test and provides the clients that talk to it. Console prepares the
 * database, writes a configuration with free ports, starts a fake engine and then the daemon and
 * web server as child processes, which its destructor stops. Its constructor can return early, so
 * a test has to check ok() before using it. Browser keeps the session cookie and CSRF token
 * between calls, while RawTls drives one TLS connection by hand from a chosen loopback address,
 * for partial requests and for LoginFrom.
 */
#include "web_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <thread>

#include "db/db_access.h"
#include "db/db_schema.h"

namespace wtest {
namespace {

// The probe closes its connection without a TLS handshake or a request, so the server sees a
// client that comes and goes.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Start-up under a loaded machine (sanitizer builds beside) can take a while.
bool WaitListening(int port) {
  // 1500 tries 20 ms apart allow about 30 seconds.
  for (int i = 0; i < 1500; ++i) {
    if (Connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Asks with SIGTERM, polls for about two seconds (100 times 20 ms), then kills. Both ways reap the
// child, so no zombie is left.
void Stop(pid_t pid) {
  // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

Browser::Browser(int port) : port_(port), cli_(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
  cli_->enable_server_certificate_verification(false);
  // When a read takes longer than 60 seconds, Call returns a Reply without a status from the
  // server.
  cli_->set_read_timeout(60, 0);
}

// The HTTP client cannot be copied, so the copy gets its own connection to the same port and takes
// over the session. A later login in one does not change the other.
Browser::Browser(const Browser& other) : Browser(other.port_) {
  cookie = other.cookie;
  csrf = other.csrf;
}

Reply Browser::Call(const std::string& method, const std::string& path, const json& body, bool with_csrf,
                    const std::string& idempotency_key) {
  httplib::Headers h;
  if (!idempotency_key.empty()) h.emplace("Idempotency-Key", idempotency_key);
  if (!cookie.empty()) h.emplace("Cookie", "zel_session=" + cookie);
  if (with_csrf && !csrf.empty()) h.emplace("X-CSRF-Token", csrf);
  // A null body is sent as empty, because dump() would turn it into the text "null".
  std::string b = body.is_null() ? "" : body.dump();
  // Any method other than GET, POST and PUT goes out as DELETE.
  httplib::Result r = method == "GET"      ? cli_->Get(path.c_str(), h)
                      : method == "POST"   ? cli_->Post(path.c_str(), h, b, "application/json")
                      : method == "PUT"    ? cli_->Put(path.c_str(), h, b, "application/json")
                                           : cli_->Delete(path.c_str(), h, b, "application/json");
  Reply rep;
  if (!r) return rep;
  rep.status = r->status;
  rep.text = r->body;
  rep.set_cookie = r->get_header_value("Set-Cookie");
  // Exceptions are off: a body that is not JSON gives a discarded value, and text still holds it.
  rep.body = json::parse(r->body, nullptr, false);
  return rep;
}

Reply Browser::Login(const std::string& user, const std::string& password) {
  Reply r = Call("POST", "/api/login", {{"user", user}, {"password", password}}, false);
  if (r.status == 200) {
    // 12 is the length of "zel_session=". The value runs from there to the next semicolon, so
    // "zel_session=ab12; Path=/" gives "ab12". A refused login leaves cookie and csrf as they
    // were.
    size_t b = r.set_cookie.find("zel_session=") + 12;
    cookie = r.set_cookie.substr(b, r.set_cookie.find(';', b) - b);
    csrf = r.body["csrf"];
  }
  return r;
}

Console::Console(const std::string& extra_web, bool with_daemon) {
  if (db_.Open() != 0) return;
  if (SetDBConfiguretoFactory(1) != 1) return;
  CloseMysql();
  const std::string d = db_.dir().path();
  for (const char* sub : {"www", "bin", "cert"}) ::mkdir((db_.dir() / sub).c_str(), 0700);
  // Ports are picked before the configuration is written, since the child processes learn them
  // from it.
  cmd_port_ = ztest::FreePort();
  web_port_ = ztest::FreePort();
  std::string stub = "true";
  // The system commands are replaced by "true", so a test that asks for a reboot or a route change
  // does not touch the machine it runs on. extra_web comes last and so lands in the [web] section.
  db_.WriteConf("[paths]\ninterfaces_file = " + d + "/interfaces\nupgrade_dir = " + d + "/www\nweb_root = " + d +
                "/www\nbin_dir = " + d + "/bin\nboard_script = " + d + "/bin/none.sh\nphp_ini = " + d +
                "/php.ini\nweb_error_log = " + d + "/error.log\nengine_pid_file = " + d +
                "/zel_module.pid\n[network]\ncommand_port = " +
                std::to_string(cmd_port_) + "\nsupervisor_port = " + std::to_string(ztest::FreePort()) +
                "\n[commands]\nroute = true\nntpdate = true\nhwclock = true\nnetworking_restart = true\n"
                "shutdown = true\nreboot = true\nmodule_insert = true\nmodule_remove = true\n"
                "daemon_kill = true\ndaemon_start = true\n"
                // Its own metrics port: another test's daemon may serve the default one.
                "[metrics]\nport = " + std::to_string(ztest::FreePort()) +
                "\n[web]\nlisten_address = 127.0.0.1\nport = " +
                std::to_string(web_port_) + "\ncert_dir = " + d + "/cert\nstatic_dir = " + ZEL_SOURCE_DIR +
                "/web/static\n" + extra_web);
  conf_ = db_.conf_path();
  engine_ = std::make_unique<ztest::FakeEngine>(db_.dir() / "engine.sock");
  if (with_daemon) {
    // No watchdog board here.
    db_.admin().Exec("UPDATE t_systemdebug SET ifsetup_watchdog = 0, if_debug = 1, if_saveuserspace = 1");
    usock_ = Spawn(std::string(ZEL_BINARY_DIR) + "/usock/zel_usock", d + "/usock.out");
    // The web server is started once the daemon accepts connections. On failure ok_ is not set
    // here, and the destructor still stops the daemon.
    if (!WaitListening(cmd_port_)) return;
  }
  web_ = Spawn(std::string(ZEL_BINARY_DIR) + "/web/zel_web", d + "/web.out");
  ok_ = WaitListening(web_port_);
}

Console::~Console() {
  Stop(web_);
  Stop(usock_);
}

pid_t Console::Spawn(const std::string& prog, const std::string& out) {
  pid_t pid = ::fork();
  // The child sends both its output streams to the file that Log() reads. If the program cannot be
  // run it leaves with _exit, so it does not go on as a second copy of the test; the parent
  // notices when the port stays closed.
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(prog.c_str(), prog.c_str(), "--config", conf_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string Console::Log(const std::string& name) { return ztest::ReadFile(db_.dir() / name); }

// Reads until the server closes, so the request should carry "Connection: close". A failed connect
// or handshake gives an empty string.
std::string RawHttps(int port, const std::string& request) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (ctx && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

RawTls::RawTls(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{}, dst{};
  // The source port stays 0, so the system picks one; only the address is fixed, which lets one
  // machine appear as several clients.
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // WaitClosed relies on this 30-second limit to tell an open but quiet connection from a closed
  // one.
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawTls::~RawTls() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

// Call it once per object, since a second call would replace ctx_ and ssl_ without freeing them.
// Both are stored before connecting, so the destructor frees them after a failure too.
bool RawTls::Handshake() {
  if (fd_ < 0) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  ssl_ = ssl;
  if (!ssl) return false;
  SSL_set_fd(ssl, fd_);
  return SSL_connect(ssl) == 1;
}

bool RawTls::Send(const std::string& bytes) {
  return ssl_ && SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) > 0;
}

std::string RawTls::ReadReply() {
  std::string in;
  char buf[4096];
  // npos means the end of the header has not been seen.
  size_t want = std::string::npos;
  while (ssl_ && in.size() < want) {
    int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    // On a close or time-out an unfinished header gives "", an unfinished body what has arrived.
    if (n <= 0) return want == std::string::npos ? "" : in;
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t at = in.find("Content-Length: ");
      // The connection may stay open, so the length decides when to stop: a header ending at 80
      // with a body of 20 gives 80 + 4 + 20 = 104. A match beyond the header is ignored, and no
      // length counts as 0.
      want = end + 4 + (at != std::string::npos && at < end ? std::stoul(in.substr(at + 16)) : 0);
    }
  }
  return in;
}

bool RawTls::WaitClosed() {
  char buf[4096];
  for (;;) {
    // An orderly close need not set errno, and a leftover EAGAIN would then pass for a time-out.
    errno = 0;
    // Without a handshake there is no TLS state, so the bare socket is read.
    ssize_t n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

Reply LoginFrom(int port, const std::string& from, const std::string& user, const std::string& password) {
  std::string body = json{{"user", user}, {"password", password}}.dump();
  RawTls t(port, from);
  Reply r;
  if (!t.Handshake() || !t.Send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
    return r;
  r.text = t.ReadReply();
  if (r.text.rfind("HTTP/1.1 ", 0) != 0) return r;
  // The status follows the nine characters of "HTTP/1.1 ".
  r.status = std::stoi(r.text.substr(9, 3));
  size_t end = r.text.find("\r\n\r\n");
  r.body = json::parse(r.text.substr(end + 4), nullptr, false);
  return r;
}

// Works while the factory password is still in place; it is changed here, so a second call on the
// same Console would fail at the login.
Browser Console::Admin() {
  Browser b(web_port_);
  EXPECT_EQ(b.Login("admin", "sorbu").status, 200);
  EXPECT_EQ(b.Call("POST", "/api/password", {{"old", "sorbu"}, {"new", kAdminPassword}}).status, 200);
  return b;
}

}  // namespace wtest
