// zel_module: the inspection engine.
//
//   zel_module [--config FILE] [--daemon]   attach and run until SIGTERM/SIGINT
//   zel_module [--config FILE] --stop       stop the running engine, wait until detached
//   zel_module --replay IN.pcap [--config FRAMES] [--events OUT] [--verdicts OUT] [--resets OUT]
//              [--kernel-marks] [--text-rules]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "channel.h"
#include "counters.h"
#include "file_hash.h"
#include "main_k.h"
#include "nfqueue.h"
#include "replay.h"
#include "unjudged_policy.h"
#include "zel_cmdline.h"
#include "zel_conf.h"

namespace {

constexpr const char* kUsage =
    "usage: zel_module [--config FILE] [--daemon | --stop]\n"
    "       zel_module --replay IN.pcap [--config FRAMES] [--events OUT] [--verdicts OUT] [--resets OUT]\n"
    "                  [--kernel-marks] [--text-rules]\n"
    "       zel_module --help | --version";

pid_t ReadPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return 0;
  return static_cast<pid_t>(pid);
}

// A live engine: a pid file left by a crash may name a reused process id, so
// the process must also be this program. A killed engine is a zombie until it
// is reaped, and the supervisor starts the next one by then.
bool Alive(pid_t pid) {
  if (pid <= 1 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "zel_module") return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

void MakeParentDir(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && dir != path) mkdir(dir.c_str(), 0755);
}

bool WritePidFile(const std::string& path) {
  MakeParentDir(path);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << getpid() << "\n";
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

int StopEngine(const zel::Conf& conf) {
  const std::string& pid_file = conf.Str("paths", "engine_pid_file");
  pid_t pid = ReadPidFile(pid_file);
  if (pid == 0 || !Alive(pid)) {
    std::fprintf(stderr, "zel_module: not running (%s)\n", pid_file.c_str());
    return 0;
  }
  kill(pid, SIGTERM);
  // The engine removes its FORWARD rule before it exits.
  for (int i = 0; i < 300 && Alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Alive(pid)) {
    std::fprintf(stderr, "zel_module: pid %d did not stop within 15 s\n", static_cast<int>(pid));
    return 1;
  }
  return 0;
}

int RunEngine(const zel::Conf& conf, bool daemonize) {
  // Before anything starts: a wrong value stops the engine with its reason.
  if (const std::string& path = conf.Str("engine", "final_flow_path"); path != "bpf" && path != "sets")
    throw zel::ConfError("[engine] final_flow_path: '" + path + "' is neither bpf nor sets");
  if (const std::string& how = conf.Str("engine", "final_flow_attach"); how != "link" && how != "filter")
    throw zel::ConfError("[engine] final_flow_attach: '" + how + "' is neither link nor filter");
  const std::string& pid_file = conf.Str("paths", "engine_pid_file");
  if (pid_t other = ReadPidFile(pid_file); other != 0 && other != getpid() && Alive(other)) {
    std::fprintf(stderr, "zel_module: already running as pid %d\n", static_cast<int>(other));
    return 1;
  }
  int ready[2] = {-1, -1};
  if (daemonize) {
    if (pipe(ready) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      // The parent returns once the engine is attached (or has failed).
      close(ready[1]);
      char status = 1;
      if (read(ready[0], &status, 1) != 1) status = 1;
      return status;
    }
    close(ready[0]);
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  auto report = [&](char status) {
    if (ready[1] >= 0) {
      (void)!write(ready[1], &status, 1);
      close(ready[1]);
      ready[1] = -1;
    }
  };

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ModuleParams params;
  params.attach = true;
  params.channel_socket = conf.Str("paths", "channel_socket");
  params.first_queue = static_cast<int>(conf.Num("engine", "first_queue"));
  long queues = conf.Num("engine", "queues");
  if (queues <= 0) queues = std::max(1u, std::thread::hardware_concurrency());
  params.queues = static_cast<int>(queues);
  params.hook_add = conf.Str("engine", "hook_add");
  params.hook_remove = conf.Str("engine", "hook_remove");
  params.hook6_add = conf.Str("engine", "hook6_add");
  params.hook6_remove = conf.Str("engine", "hook6_remove");
  params.reset_refused = conf.Num("engine", "reset_refused") != 0;
  SetUnjudgedPolicy(ReadUnjudgedPolicy(conf));
  SetFileHashing(conf.Num("engine", "file_hash") != 0);
  SetHeldFrameLimit(static_cast<size_t>(std::max(0L, conf.Num("engine", "held_log_frames"))));
  SetUnjudgedPolicyFile(conf.Path());
  if (conf.Num("engine", "final_flow_marks") != 0) {
    params.marks_bpf = conf.Str("engine", "final_flow_path") == "bpf";
    params.marks_bpf_links = conf.Str("engine", "final_flow_attach") == "link";
    params.marks_iptables = conf.Str("engine", "marks_iptables");
    params.marks_nft = conf.Str("engine", "marks_nft");
  }
  MakeParentDir(pid_file);
  if (init_module(params) != 0) {
    report(1);
    return 1;
  }
  StartCounterPage(EngineCountersPath(params.channel_socket));
  if (!WritePidFile(pid_file))
    std::fprintf(stderr, "zel_module: cannot write %s: %s\n", pid_file.c_str(),
                 std::strerror(errno));
  std::fprintf(stderr, "zel_module: attached to queues %d..%d\n", params.first_queue,
               params.first_queue + params.queues - 1);
  report(0);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  cleanup_module();
  StopCounterPage();
  if (ReadPidFile(pid_file) == getpid()) unlink(pid_file.c_str());
  QueueCounters c = GetQueueCounters();
  std::fprintf(stderr,
               "zel_module: detached after %llu packets, %llu dropped (%llu malformed), "
               "%llu receive overruns\n",
               c.packets, c.dropped, static_cast<unsigned long long>(MalformedPacketCount()),
               c.overruns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zel::CommandLine line(
      "zel_module", kUsage,
      {{"--config", 1, "FILE",
        "the configuration file (default /etc/zel/zel.conf); with --replay,\n"
        "the configuration frames applied before the first packet"},
       {"--daemon", 0, nullptr, "run in the background; return once the engine is attached"},
       {"--stop", 0, nullptr, "stop the running engine and wait until it has detached"},
       {"--replay", 1, "IN.pcap", "judge the packets of a capture instead of the forwarding path"},
       {"--events", 1, "OUT", "with --replay: write the frames the engine sends to the daemon"},
       {"--verdicts", 1, "OUT", "with --replay: write one line per packet, N accept or N drop; held bytes the replay sent again add \"joined M\" to the line of the packet they went with, or a line \"resent M accept|drop\" where sent alone"},
       {"--resets", 1, "OUT", "with --replay: write one line per TCP reset the engine would send"},
       {"--kernel-marks", 0, nullptr, "with --replay: apply the kernel's final-flow rules first"},
       {"--text-rules", 0, nullptr, "with --replay: judge on the rule texts, not their compiled form"},
       zel::kHelpOption, zel::kVersionOption});
  if (auto exit = line.Parse(argc, argv)) return *exit;
  std::string config = line.Value("--config"), replay = line.Value("--replay");
  std::string events = line.Value("--events"), verdicts = line.Value("--verdicts");
  std::string resets = line.Value("--resets");
  bool daemonize = line.Has("--daemon"), stop = line.Has("--stop");
  bool kernel_marks = line.Has("--kernel-marks"), text_rules = line.Has("--text-rules");
  if (!replay.empty()) {
    if (daemonize || stop) return line.UsageError("--replay runs alone");
    return RunReplay(
        ReplayOptions{replay, config, events, verdicts, kernel_marks, text_rules, resets});
  }
  if (!events.empty() || !verdicts.empty() || !resets.empty() || kernel_marks || text_rules)
    return line.UsageError(
        "--events, --verdicts, --resets, --kernel-marks and --text-rules need --replay");
  if (daemonize && stop) return line.UsageError("--daemon or --stop, not both");
  try {
    zel::Conf conf = zel::Conf::Load(config.empty() ? zel::kDefaultConfPath : config);
    return stop ? StopEngine(conf) : RunEngine(conf, daemonize);
  } catch (const zel::ConfError& e) {
    std::fprintf(stderr, "zel_module: %s\n", e.what());
    return 2;
  }
}
