// zel_web: the gateway's management console over HTTPS.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "cert.h"
#include "daemon_conf.h"
#include "db/db_access.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "web_server.h"
#include "zel_cmdline.h"

namespace {

// Non-owning pointer to the server on main's stack, so the signal handler can reach it; null
// except while main is serving.
web::WebServer* g_server = nullptr;

// Stop makes the blocked Listen in main return, so shutdown continues there; with no server set,
// the signal has no effect.
void OnSignal(int) {
  if (g_server) g_server->Stop();
}

// Keeps what precedes the last slash: "/etc/zel/web.crt" gives "/etc/zel", while a bare "web.crt"
// gives ".".
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  zel::CommandLine line("zel_web", "usage: zel_web [--config FILE]\n       zel_web --help | --version",
                        {{"--config", 1, "FILE", "the configuration file (default /etc/zel/zel.conf)"},
                         zel::kHelpOption, zel::kVersionOption});
  // A value here means the run ends now with that exit code, before any configuration is read.
  if (auto exit = line.Parse(argc, argv)) return *exit;
  zel::Conf conf;
  try {
    conf = zel::Conf::Load(line.Value("--config", zel::kDefaultConfPath));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel_web: %s\n", e.what());
    return 2;
  }
  SetZelConf(conf);
  InitDebugParm();
  web::WebSettings settings = web::WebSettingsFromConf(conf);
  // The schema ladder, as the daemons run it: the console needs its own steps (1.21 on).
  if (OpenMysql() != 0)
    std::fprintf(stderr, "zel_web: database not ready (error %u); retrying with every request\n", GetMysqlErrno());
  // Generation is skipped only when both paths are configured; if either is empty, the pair named
  // in settings is ensured.
  if (conf.Str("web", "cert_file").empty() || conf.Str("web", "key_file").empty()) {
    ::mkdir(Folder(settings.cert_file).c_str(), 0700);
    std::string err = web::EnsureSelfSignedCert(settings.cert_file, settings.key_file, "zel-gateway", web::HostName(),
                                                web::HostIPv4Addresses());
    if (!err.empty()) {
      std::fprintf(stderr, "zel_web: %s\n", err.c_str());
      return 1;
    }
  }
  web::WebServer server(settings);
  std::string err;
  if (!server.Start(&err)) {
    std::fprintf(stderr, "zel_web: %s\n", err.c_str());
    return 1;
  }
  // Set before the handlers are installed, so the first signal they catch already finds a started
  // server.
  g_server = &server;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "zel_web: listening on https://%s:%d/\n", settings.listen_address.c_str(), server.BoundPort());
  std::fflush(stderr);
  server.Listen();
  // Cleared before the server is destroyed at return, so a late signal can't reach a dead object.
  g_server = nullptr;
  CloseMysql();
  return 0;
}
