#include "main_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "com.h"
#include "db/db_rules.h"
#include "db/db_schema.h"
#include "db/db_access.h"
#include "debuglog.h"
#include "frame_stream.h"
#include "gateway_watch.h"
#include "listen_port.h"
#include "system.h"
#include "zel_cmdline.h"
#include "zel_proc.h"

namespace zel_server {
namespace {

zel::Conf g_conf;
// Starts and stops of the gateway, from requests, the console and the watch,
// one at a time; the watch exists when [supervisor] watch is on.
std::recursive_mutex g_gateway_mu;
std::unique_ptr<GatewayWatch> g_watch;

void Log(const std::string& text) { WriteServerDebugLog(text.c_str()); }

int RunCommand(const char* key, bool wait = true) {
  zel::ProcOptions o;
  o.wait = wait;
  o.quiet = true;
  return zel::RunProgram(g_conf.Argv("commands", key), o).status;
}

// Starts a program in the background without keeping it as our child: an
// intermediate process starts it and ends at once, so the program belongs to
// init and an ended daemon does not linger here as a zombie.
void RunDetached(const char* key) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Does not wait, so the intermediate process can end at once. It leaves through _exit, which
    // skips the exit handlers and buffered output inherited from the parent.
    RunCommand(key, false);
    ::_exit(0);
  }
  if (pid < 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A stat that fails for whatever reason, not just a missing file, counts as not there.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Moves one file of the upgrade drop into dir, then sets its mode. Only a file
// no other user could have written is installed; others are logged and left.
bool InstallFile(const std::string& name, const std::string& dir, mode_t mode, bool pause) {
  const std::string from = g_conf.Str("paths", "upgrade_dir") + "/" + name;
  std::string why;
  if (!IfInstallableFile(from, &why)) {
    Log(DebugText("updatesoft,skip file %s: %s!", name.c_str(), why.c_str()));
    return false;
  }
  // The configured entry supplies the program and its leading arguments; source and target are
  // appended last.
  std::vector<std::string> argv = g_conf.Argv("commands", "mv");
  argv.push_back(from);
  argv.push_back(dir + "/" + name);
  zel::RunProgram(argv, {.wait = true, .capture_limit = 0, .stdin_data = {}, .quiet = true});
  if (pause) sleep(1);
  ::chmod((dir + "/" + name).c_str(), mode);
  if (pause) sleep(1);
  return true;
}

}  // namespace

void SetServerConf(const zel::Conf& conf) { g_conf = conf; }
const zel::Conf& ServerConf() { return g_conf; }

int OpenDB() {
  if (OpenMysql() != 0) {
    Log(DebugText("Open Database Fail! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()));
    return -1;
  }
  Log(DebugText("Open db ok! id =%u", GetMysqlID()));
  return 0;
}

int GetLogParam() {
  if (GetLogParamFromDB() != 0) {
    Log(DebugText("get log param fail! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()));
    return -1;
  }
  return 0;
}

// Works on a copy of the current settings, so a failed read leaves the stored ones unchanged.
int GetDebugParam() {
  SystemDebugParam info = GetDebugInfo();
  if (GetDebugParamFromDB(&info) != 0) {
    Log(DebugText("get systerm debug param fail!  db id=%u,error code=%u", GetMysqlID(),
                  GetMysqlErrno()));
    return -1;
  }
  SetDebugInfo(info);
  return 0;
}

int StopZEL() {
  std::lock_guard<std::recursive_mutex> lock(g_gateway_mu);
  if (g_watch) g_watch->SetWanted(false);
  RunCommand("daemon_kill");
  Log("stop zel,stop zel_usock!");
  RunCommand("module_remove");
  Log("stop zel,remove zel_module !");
  return 1;
}

int StartZEL() {
  std::lock_guard<std::recursive_mutex> lock(g_gateway_mu);
  RunCommand("module_insert");
  RunDetached("daemon_start");
  if (g_watch) {
    g_watch->Started(GatewayWatch::Clock::now());
    g_watch->SetWanted(true);
  }
  return 1;
}

int RestartZEL() {
  std::lock_guard<std::recursive_mutex> lock(g_gateway_mu);
  StopZEL();
  return StartZEL();
}

namespace {

void MakeGatewayWatch() {
  if (g_conf.Num("supervisor", "watch") == 0) return;
  g_watch = std::make_unique<GatewayWatch>(
      std::vector<GatewayWatch::Program>{
          {"zel_module", g_conf.Str("paths", "engine_pid_file"), [] { return RunCommand("module_insert") == 0; }},
          {"zel_usock", g_conf.Str("paths", "daemon_pid_file"),
           [] {
             RunDetached("daemon_start");
             return true;
           }}},
      [](const std::string& line) { Log(line); });
}

void WatchGateway() {
  for (;;) {
    // A death is seen within this step, so a restart begins well within 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::recursive_mutex> lock(g_gateway_mu);
    g_watch->Pass(GatewayWatch::Clock::now());
  }
}

}  // namespace

// Each file is optional: one that is not in the drop is skipped without a log line. The script
// goes to bin_dir as executable, the SQL files to etc_dir as plain data.
void UpdateConfigureFile() {
  const std::string drop = g_conf.Str("paths", "upgrade_dir") + "/";
  const std::string& bin = g_conf.Str("paths", "bin_dir");
  const std::string& etc = g_conf.Str("paths", "etc_dir");
  if (Exists(drop + "pf2.sh")) InstallFile("pf2.sh", bin, 0755, false);
  if (Exists(drop + "zeldefault.sql")) InstallFile("zeldefault.sql", etc, 0644, false);
  if (Exists(drop + "zel_user_right.sql")) InstallFile("zel_user_right.sql", etc, 0644, false);
}

// Acts on the upgrade_flag held in memory, so GetDebugParam must have run before. The gateway is
// down from StopZEL until StartZEL at the end, which runs whether or not a file was replaced.
int UpgradeSystem() {
  SystemDebugParam info = GetDebugInfo();
  if (info.upgrade_flag == 0) return -1;
  Log("start updatesoft...");
  StopZEL();
  // Nobody else may swap a file between its check and its move.
  MakeOwnerOnlyFolder(g_conf.Str("paths", "upgrade_dir"));
  UpdateConfigureFile();
  const std::string drop = g_conf.Str("paths", "upgrade_dir") + "/";
  const std::string& bin = g_conf.Str("paths", "bin_dir");
  if (Exists(drop + kModuleFile)) {
    if (InstallFile(kModuleFile, bin, 0755, true)) Log("updatesoft,replace kernel module file suc!");
  } else {
    Log("updatesoft,not found kernel module file !");
  }
  if (Exists(drop + kDaemonFile)) {
    if (InstallFile(kDaemonFile, bin, 0755, true)) Log("updatesoft,replace file zel_usock!");
  } else {
    Log("updatesoft,not found zel_usock file!");
  }
  // The database is updated first and the settings in memory follow only on success, so after a
  // failure upgrade_flag stays set here as well.
  if (CancelUpgradeState(static_cast<int>(info.watchdog_back)) != 0) {
    Log(DebugText("Cancel upgrade flag fail! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()));
  } else {
    Log("Cancel upgrade flag suc!");
    info.ifsetup_watchdog = static_cast<int32_t>(info.watchdog_back);
    info.upgrade_flag = 0;
    SetDebugInfo(info);
  }
  StartZEL();
  return 0;
}

char HandleSupervisorRequest(const unsigned char* data, long len, unsigned peer_addr) {
  if (len < kSupervisorRequestSize) return 0;
  uint32_t type = DecodeSupervisorRequest(reinterpret_cast<const char*>(data));
  if (type == kSupervisorTest) return '1';
  if (type != kSupervisorRestart) return 0;
  // Restarting the gateway is for the gateway host itself.
  if (!IfLocalHostIP(peer_addr)) return '0';
  Log("receive software restart command");
  return RestartZEL() == 1 ? '1' : '0';
}

namespace {

// A connection whose request has not arrived yet. Peers are served in the
// order their bytes arrive, so one that says nothing holds only its own slot
// until its deadline and never delays the next peer's request.
struct PendingPeer {
  int fd;
  uint32_t addr;
  std::chrono::steady_clock::time_point deadline;
  zel::FrameStream request{kSupervisorRequestSize};  // the type; what follows it is not read
};
constexpr size_t kMaxPendingPeers = 64;
constexpr auto kRequestWait = std::chrono::seconds(5);

// Reads what arrived; true when the peer is done with (answered or gone). The
// type may come in pieces: the peer waits for the rest until its deadline.
bool ServePeer(PendingPeer& p) {
  char buf[2048];
  ssize_t n;
  do {
    n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n > 0) p.request.Append(buf, static_cast<size_t>(n));
  const char* type = p.request.Next();
  if (!type && n > 0) return false;
  char reply =
      type ? HandleSupervisorRequest(reinterpret_cast<const unsigned char*>(type), kSupervisorRequestSize, p.addr) : 0;
  if (reply) ::send(p.fd, &reply, 1, MSG_NOSIGNAL);
  ::close(p.fd);
  return true;
}

// Gives poll the time until the earliest deadline, or -1 to wait without limit when nobody is
// pending. The cast cuts fractions, so 1 is added: 1200.7 ms left becomes 1201 and poll does not
// wake just short of the deadline. A deadline 300 ms past gives -299, clamped to 0.
int PollTimeoutMs(const std::vector<PendingPeer>& pending) {
  if (pending.empty()) return -1;
  auto first = pending.front().deadline;
  for (const PendingPeer& p : pending) first = std::min(first, p.deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
}

}  // namespace

int OpenSupervisorPort(std::string* why) {
  const int port = static_cast<int>(g_conf.Num("network", "supervisor_port"));
  // Room for a burst of connections while a request is served.
  constexpr int kListenBacklog = 1024;
  zel::ListenResult r = zel::OpenListeningPort(port, kListenBacklog, true);
  if (r.fd >= 0) return r.fd;
  const char* text = r.failed == zel::ListenStep::kSocket ? "create port socket error!"
                     : r.failed == zel::ListenStep::kBind ? "bind port error!"
                                                           : "listen port error!";
  Log(text);
  if (why) *why = DebugText("%s port=%d,errno=%d", text, port, r.err);
  return -1;
}

int open_sock_to_terminal() {
  int fd = OpenSupervisorPort(nullptr);
  return fd < 0 ? -1 : ServeSupervisorPort(fd);
}

int ServeSupervisorPort(int fd) {
  std::vector<PendingPeer> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{fd, POLLIN, 0});
    for (const PendingPeer& p : pending) fds.push_back(pollfd{p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollTimeoutMs(pending)) < 0 && errno != EINTR) {
      Log("accept terminal info error,exit sock to terminal!");
      break;
    }
    // Requests that arrived (or connections that ended) are served in turn;
    // a restart among them runs here and holds the port until it is done.
    auto now = std::chrono::steady_clock::now();
    std::vector<PendingPeer> waiting;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 1].revents != 0 && ServePeer(pending[i])) continue;
      if (now >= pending[i].deadline) ::close(pending[i].fd);
      else waiting.push_back(std::move(pending[i]));
    }
    pending.swap(waiting);
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      Log("accept terminal info error,exit sock to terminal!");
      break;
    }
    // The slots are bounded: a flood of idle peers gives up its oldest member,
    // a remote one before any of the gateway host's own.
    if (pending.size() >= kMaxPendingPeers) {
      auto victim = std::find_if(pending.begin(), pending.end(),
                                 [](const PendingPeer& p) { return !IfLocalHostIP(p.addr); });
      if (victim == pending.end()) victim = pending.begin();
      ::close(victim->fd);
      pending.erase(victim);
    }
    pending.push_back({c, peer.sin_addr.s_addr, std::chrono::steady_clock::now() + kRequestWait, zel::FrameStream(kSupervisorRequestSize)});
  }
  for (const PendingPeer& p : pending) ::close(p.fd);
  ::close(fd);
  return -1;
}

int ServerMain(int argc, char** argv) {
  zel::CommandLine line("zel_server", "usage: zel_server [--config FILE]\n       zel_server --help | --version",
                        {{"--config", 1, "FILE", "the configuration file (default /etc/zel/zel.conf)"},
                         zel::kHelpOption, zel::kVersionOption});
  if (auto exit = line.Parse(argc, argv)) return *exit;
  try {
    SetServerConf(zel::Conf::Load(line.Value("--config", zel::kDefaultConfPath)));
  } catch (const zel::ConfError& e) {
    std::fprintf(stderr, "zel_server: %s\n", e.what());
    return 2;
  }
  SetHostConf(g_conf);
  DbSettings db = DbSettingsFromConf(g_conf);
  db.spool_file.clear();  // the spool is zel_usock's; the supervisor writes few rows
  SetDbSettings(db);
  SetDebugLogDir(g_conf.Str("paths", "debug_log_dir"));

  InitDebugParm();
  Log("Server Starting...");
  OpenDB();
  ResetAllSystemParam();
  GetLogParam();
  GetDebugParam();
  MakeGatewayWatch();
  // Without an upgrade the watch's first pass starts what is not running.
  if (UpgradeSystem() != 0 && g_watch) g_watch->SetWanted(true);

  // A supervisor without its port does not report a start.
  std::string why;
  int port_fd = OpenSupervisorPort(&why);
  if (port_fd < 0) zel::EndFailedStart("zel_server", why, zel::kExitUnavailable);

  std::thread server, console;
  auto fail_thread = [](const char* text) {
    Log(text);
    zel::EndFailedStart("zel_server", text, zel::kExitOsError);
  };
  try {
    server = std::thread([port_fd] { ServeSupervisorPort(port_fd); });
  } catch (const std::system_error&) {
    fail_thread("create terminal thread fail,exit!");
  }
  try {
    console = std::thread([] { open_zel_com(); });
  } catch (const std::system_error&) {
    fail_thread("create com thread fail,exit!");
  }
  if (g_watch) {
    try {
      std::thread(WatchGateway).detach();
    } catch (const std::system_error&) {
      fail_thread("create watch thread fail,exit!");
    }
  }
  Log("Server Start Success,Running...");
  server.join();
  console.join();
  return 0;
}

}  // namespace zel_server
