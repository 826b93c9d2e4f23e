#include "main_u.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>

#include "db/db_access.h"
#include "db/db_log.h"
#include "db/db_rules.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "export.h"
#include "metrics.h"
#include "feed_dog.h"
#include "file_scan.h"
#include "system.h"
#include "system_uk.h"
#include "time_segments.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"
#include "watch_dog.h"
#include "zel_cmdline.h"
#include "zel_proc.h"

namespace {

std::atomic<long> g_tmLastNTP{0};
std::atomic<bool> exiting{false};

void Log(const std::string& text) { WriteUserDebugLog(text.c_str()); }

// One line on the virus scanner: off, or whether clamd answers now.
void LogScannerAtStart() {
  zel::ScannerSettings s = GetScannerSettings();
  if (!s.on) {
    Log("virus scanner off");
    return;
  }
  bool answers = zel::VirusScan::Ping(s.socket, s.timeout);
  Log(DebugText("virus scanner clamd at %s %s, fail_closed=%d", s.socket.c_str(),
                answers ? "answers" : "does not answer", s.fail_closed ? 1 : 0));
}

// What a thread starter logs when it fails; start-up also says it on standard error.
constexpr const char* kFeeddogThreadFail = "Create Feeddog Thread Fail,Exit!";
constexpr const char* kTerminalThreadFail = "Create Terminal Thread Fail,Exit!";
constexpr const char* kKernelThreadFail = "Create Kernel Thread  Fail,Exit!";
constexpr const char* kConnCheckThreadFail = "Create Connect Check Thread Fail,Exit!";

std::string Path(const char* key) { return ZelConf().Str("paths", key); }

// Runs `fn` on a new thread stored in *handle; false when it cannot be created.
template <typename Fn>
bool StartThread(std::thread* handle, Fn fn) {
  // *handle must not hold a running thread, because assigning over a joinable std::thread
  // terminates the process.
  if (!handle) return false;
  try {
    *handle = std::thread(fn);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// SIGTERM and SIGINT are taken by one thread, which shuts down in order.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  // New threads inherit this mask, so it has to be set before the first one is created; otherwise
  // a signal could end the process without passing through ExitZEL.
  pthread_sigmask(SIG_BLOCK, set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

void GetDebugParam() {
  SystemDebugParam p{};
  // Set before the database is read, so the watchdog stays on if the read leaves the field alone.
  p.ifsetup_watchdog = 1;
  if (GetDebugParamFromDB(&p) != 0)
    Log(DebugText("Get systerm debug param fail!db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()));
  SetDebugInfo(p);
}

// The supervisor watches this file; written whole (renamed into place).
void WritePidFile(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && dir != path) ::mkdir(dir.c_str(), 0755);
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  bool ok = f && std::fprintf(f, "%d\n", static_cast<int>(::getpid())) > 0;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    Log(DebugText("write pid file %s fail! errno=%d", path.c_str(), errno));
  }
}

void InitLogParam() {
  if (GetLogParamFromDB() != 0)
    Log(DebugText("Get log param fail! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()));
}

}  // namespace

std::atomic<int> g_HardwareVersion{0};

void ChangeFileRight() {
  std::string upgrade = Path("upgrade_dir");
  // The upgrade installs what the drop holds as root: no other user may write there.
  for (const std::string& d : {Path("web_root"), upgrade, upgrade + "/im_export"}) MakeOwnerOnlyFolder(d);
  std::string bin = Path("bin_dir");
  ::chmod(bin.c_str(), 0755);
  for (const char* f : {"zel_module.ko", "zel_module", "zel_server", "zel_usock"})
    ::chmod((bin + "/" + f).c_str(), 0755);
  ::chmod(Path("board_script").c_str(), 0755);
  ::chmod(Path("interfaces_file").c_str(), 0644);
}

void UpdateConfigureFile() {
  std::string dropped = Path("upgrade_dir") + "/php.ini";
  if (::access(dropped.c_str(), F_OK) == 0) {
    // The configured command may carry arguments of its own; source and target are appended after
    // them.
    std::vector<std::string> argv = ZelConf().Argv("commands", "mv");
    argv.push_back(dropped);
    argv.push_back(Path("php_ini"));
    zel::ProcOptions o;
    o.quiet = true;
    zel::RunProgram(argv, o);
  }
  ::unlink(Path("web_error_log").c_str());
}

void ExitZEL() {
  // A second caller waits for the first to end the process.
  if (exiting.exchange(true))
    for (;;) pause();
  close_sock_to_kernel();
  close_sock_to_terminal();
  FlushExport(std::chrono::seconds(1));
  // Taking the lock waits for a use in progress; nothing holds it afterwards.
  CloseMysql();
  zel::ProcOptions o;
  o.quiet = true;
  zel::RunProgram(ZelConf().Argv("commands", "module_remove"), o);
  // Skips static destructors and exit handlers, which could otherwise run while other threads
  // still use the same objects. The status is 1 for an ordinary stop as well.
  std::_Exit(1);
}

void thread_feeddog() {
  switch (g_HardwareVersion.load()) {
    case HW_G41: feed_dog_func_g41(); break;
    case HW_Q67: feed_dog_func_q67(); break;
    // With an unknown board the thread ends at once, so joining it does not block.
    default: break;
  }
}

void thread_sock_to_terminal() { open_sock_to_terminal(); }
void thread_sock_to_kernel() { open_sock_to_kernel(); }
void thread_con_check() { connect_check(); }

int StartWatchdogThread(std::thread* handle) {
  if (!handle) return -1;
  if (GetDebugInfo().ifsetup_watchdog == 0) return 0;
  if (!StartThread(handle, thread_feeddog)) {
    Log(kFeeddogThreadFail);
    return -1;
  }
  switch (g_HardwareVersion.load()) {
    case HW_G41: watch_dog_func_g41(); break;
    case HW_Q67: watch_dog_func_q67(); break;
    default:
      Log("Unknow hardware version,start Watchdog fail!");
      return 0;
  }
  Log("Start Watchdog Suc!");
  return 0;
}

int StartSockTerminalThread(std::thread* handle) {
  if (StartThread(handle, thread_sock_to_terminal)) return 0;
  Log(kTerminalThreadFail);
  return -1;
}

int StartSockKernelThread(std::thread* handle) {
  if (StartThread(handle, thread_sock_to_kernel)) return 0;
  Log(kKernelThreadFail);
  return -1;
}

int StartConnCheckThread(std::thread* handle) {
  if (StartThread(handle, thread_con_check)) return 0;
  Log(kConnCheckThreadFail);
  return -1;
}

int ProcessSystemCommand(const std::vector<std::string>& argv, char* out, size_t out_len) {
  if (!out || out_len == 0) return -1;
  out[0] = '\0';
  zel::ProcOptions o;
  o.capture_limit = 64 * 1024;
  o.stdout_only = true;  // what a program reports as an error is not its output
  zel::ProcResult r = zel::RunProgram(argv, o);
  // Only a program that could not be run gives -1; its own exit status is not looked at.
  if (r.status == -1) return -1;
  size_t total = 0, pos = 0;
  while (pos < r.output.size()) {
    // A piece ends after 127 characters or just behind a newline, whichever comes first: a line of
    // 300 characters gives pieces of 127, 127 and 46.
    size_t end = std::min(r.output.size(), pos + 127);
    size_t nl = r.output.find('\n', pos);
    if (nl != std::string::npos && nl < end) end = nl + 1;
    size_t n = end - pos;
    // The >= keeps one byte for the terminator: with out_len 256 and 254 bytes stored, one more
    // character fits but two do not. The first piece that does not fit ends the copy, even if a
    // later one is shorter.
    if (total + n >= out_len) break;
    std::memcpy(out + total, r.output.data() + pos, n);
    total += n;
    out[total] = '\0';
    pos = end;
  }
  return 0;
}

int NTPDateTimetoServer(const char* server) {
  // The server may come from the database: a leading '-' would reach ntpdate as an option.
  if (!server || !*server || *server == '-') return -1;
  std::vector<std::string> argv = ZelConf().Argv("commands", "ntpdate");
  argv.push_back(server);
  char out[256];
  int res = ProcessSystemCommand(argv, out, sizeof out);
  Log(DebugText("NTP Datetime:res=%d,content=%s", res, out));
  // Success means that the program printed something to its standard output, whatever its exit
  // status.
  return out[0] ? 0 : -1;
}

int AutoNTPDateTime() {
  // Starts from the current settings, which stay in force when the database read fails.
  NtpSettings s = GetNtpSettings();
  if (GetNTPDateFromDB(&s.enabled, s.server, &s.interval) != 0) return -1;
  // Stored even when disabled, so that ConnectCheckOnce sees the switch as well.
  SetNtpSettings(s);
  if (!s.enabled) return -1;
  return NTPDateTimetoServer(s.server);
}

void ResetLastNtpTime() { g_tmLastNTP = 0; }

void ConnectCheckOnce(long now) {
  NtpSettings s = GetNtpSettings();
  // The interval is in minutes, so 30 means 1800 seconds. The absolute difference also triggers a
  // synchronisation after the clock has been set back a long way.
  if (s.enabled && std::labs(now - g_tmLastNTP.load()) >= static_cast<long>(s.interval) * 60) {
    NTPDateTimetoServer(s.server);
    // Recorded whether or not the synchronisation worked, so a failed try also waits a full
    // interval.
    g_tmLastNTP = now;
  }
}

int connect_check() {
  // The engine is probed often, so that a restarted one gets its rules at
  // once; the time synchronisation keeps its 15-second step.
  const auto probe_every = std::chrono::milliseconds(std::max(100L, ZelConf().Num("engine", "probe_interval_ms")));
  constexpr int kEngineAnswerMs = 1000;
  auto next_ntp = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_ntp) {
      ConnectCheckOnce(static_cast<long>(GetClockSeconds()));
      next_ntp = now + std::chrono::seconds(15);
    }
    CheckEngineOnce(kEngineAnswerMs);
    // Segments naming weekdays stand for other pairs on the new day.
    if (RulesOutdated(TodayNumber())) {
      WriteUserDebugLog("a new day: the rules' time segments are resolved again");
      RefreshRules();
    }
    // Rows kept while the database was away go in even when no new ones come.
    DrainSpooledRows();
    std::this_thread::sleep_for(probe_every);
  }
}

int UsockMain(int argc, char** argv) {
  zel::CommandLine line("zel_usock", "usage: zel_usock [--config FILE]\n       zel_usock --help | --version",
                        {{"--config", 1, "FILE", "the configuration file (default /etc/zel/zel.conf)"},
                         zel::kHelpOption, zel::kVersionOption});
  if (auto exit = line.Parse(argc, argv)) return *exit;
  sigset_t stop_signals;
  BlockStopSignals(&stop_signals);
  try {
    SetZelConf(zel::Conf::Load(line.Value("--config", zel::kDefaultConfPath)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel_usock: %s\n", e.what());
    return 1;
  }
  std::thread stopper([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    ExitZEL();
  });
  stopper.detach();

  InitDebugParm();
  Log("Starting...");
  ChangeFileRight();
  UpdateConfigureFile();

  if (OpenMysql() != 0) {
    std::string why = DebugText("open database fail,exit! db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno());
    Log(why);
    zel::EndFailedStart("zel_usock", why, zel::kExitUnavailable);
  }
  Log(DebugText("open db ok! id =%u", GetMysqlID()));

  GetDebugParam();
  GetLocalNetCfg();
  GetRouteCfg();
  InitLogParam();
  AutoCleanlog();

  char info[21] = {};
  g_HardwareVersion = CheckHardwareVersion(info, 20);
  Log(DebugText("Hardware Version =%d,info=%s", g_HardwareVersion.load(), info));
  WriteHardwareVersion(info);

  AutoNTPDateTime();

  StartExport(ZelConf());
  StartMetricsServer(ZelConf());
  LogScannerAtStart();

  // The port is taken before any thread, so that a daemon without it never
  // reports a start.
  std::string why;
  if (create_sock_to_terminal(&why) != 0) zel::EndFailedStart("zel_usock", why, zel::kExitUnavailable);
  WritePidFile(Path("daemon_pid_file"));

  std::thread watchdog, terminal, kernel, conncheck;
  struct Starter {
    int (*start)(std::thread*);
    std::thread* handle;
    const char* message;  // as the starter logged it
  } starters[] = {
      {StartWatchdogThread, &watchdog, kFeeddogThreadFail},
      {StartSockTerminalThread, &terminal, kTerminalThreadFail},
      {StartSockKernelThread, &kernel, kKernelThreadFail},
      {StartConnCheckThread, &conncheck, kConnCheckThreadFail},
  };
  for (const Starter& s : starters)
    if (s.start(s.handle) != 0) zel::EndFailedStart("zel_usock", s.message, zel::kExitOsError);
  Log("Start Success,Running...");
  Log(ClockNote());

  if (GetDebugInfo().ifsetup_watchdog != 0 && watchdog.joinable()) watchdog.join();
  for (std::thread* t : {&terminal, &kernel, &conncheck})
    if (t->joinable()) t->join();
  ExitZEL();
}
