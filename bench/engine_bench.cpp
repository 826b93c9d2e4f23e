// Replay throughput: packets per second through the pipeline on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_to_usr.h"
#include "replay.h"
#include "zel_test_frames.h"

using namespace zeltest;

namespace {

constexpr int kPackets = 1000000;
// ZEL_BENCH_FIXTURES=DIR writes the capture and configurations there and keeps
// them (bench/replay_rate.sh replays them through other builds).
const char* const kKeep = std::getenv("ZEL_BENCH_FIXTURES");
const std::string kDir = kKeep != nullptr ? std::string(kKeep)
                                          : "/tmp/zel_engine_bench." + std::to_string(getpid());

// Streams the capture: ten packets of bulk TCP, UDP, ICMP echo and FTP control
// in a fixed mix, over many flows between two of the gateway's networks.
void WriteCapture(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  Capture header;
  out << header.Bytes();  // the file header alone
  const std::string bulk(1400, 'b');
  auto put = [&](int64_t t, const std::string& ip, const Mac& mac) {
    std::string frame = EthFrame(mac, ip);
    uint32_t rec[4] = {static_cast<uint32_t>(t), 0, static_cast<uint32_t>(frame.size()),
                       static_cast<uint32_t>(frame.size())};
    out.write(reinterpret_cast<const char*>(rec), sizeof(rec));
    out << frame;
  };
  const Mac mac = ParseMac("00-16-3e-00-00-01");
  for (int i = 0; i < kPackets;) {
    int flow = (i / 10) % 64;
    std::string c = "192.168.3." + std::to_string(10 + flow), s = "192.168.4.20";
    int64_t t = 1767225600 + i / 20000;
    uint16_t cport = static_cast<uint16_t>(40000 + flow);
    for (int k = 0; k < 5 && i < kPackets; ++k, ++i)
      put(t, TcpPacket(c, s, cport, 5001, kAck | kPsh, bulk), mac);
    for (int k = 0; k < 2 && i < kPackets; ++k, ++i)
      put(t, UdpPacket(c, s, static_cast<uint16_t>(5000 + k), 53, "query"), mac);
    if (i < kPackets) put(t, IcmpPacket(c, s, 8), mac), ++i;
    if (i < kPackets) put(t, IcmpPacket(s, c, 0), mac), ++i;
    if (i < kPackets) put(t, TcpPacket(c, s, static_cast<uint16_t>(cport + 1000), 21, kAck | kPsh, "NOOP\r\n"), mac), ++i;
  }
}

// 16 interfaces, 30 terminals, 10 bans, 50 firewall rules; none of them
// refuses the generated traffic, so every packet walks the whole pipeline.
void WriteFullConfig(const std::string& path, bool log) {
  Frames f;
  f.Add(FramePause(1)).Add(FrameReset());
  for (int i = 1; i <= 16; ++i) f.Add(FrameLocalNet(MakeLocalNet("192.168." + std::to_string(i) + ".1")));
  std::vector<TerminalInfo> terms;
  for (int i = 0; i < 30; ++i)
    terms.push_back(MakeTerminal("192.168.5." + std::to_string(i + 10),
                                 "00-16-3e-00-01-" + std::to_string(10 + i), 1, 2000 + i, 3000 + i));
  f.AddTerminals(terms);
  f.Add(FrameLogParam(log ? LogsOn() : LogParam{}));
  f.Add(FrameMonitorParam({1, 0, 0, 1, 1, 0, 1}));
  std::vector<NetSegForbidInfo> bans;
  for (int i = 0; i < 10; ++i) bans.push_back({i, 6 + i, 7 + (i % 9)});
  f.Add(FrameNetSegBans(bans));
  for (int i = 0; i < 49; ++i)
    f.Add(FrameFirewallRule(MakeFirewallRule(1, "UDP", "10.9." + std::to_string(i) + ".1",
                                             "10.9." + std::to_string(i) + ".9", "", "", "",
                                             "7000-7100", "01:00:00-02:00:00")));
  f.Add(FrameFirewallRule(MakeFirewallRule(0, "")));  // allow list: the last rule passes all
  f.Add(FramePause(0));
  f.Write(path);
}

void Setup() {
  static bool done = false;
  if (done) return;
  std::filesystem::create_directories(kDir);
  WriteCapture(kDir + "/in.pcap");
  WriteFullConfig(kDir + "/full_log_on", true);
  WriteFullConfig(kDir + "/full_log_off", false);
  Frames().Write(kDir + "/empty");
  done = true;
}

void Run(benchmark::State& state, const char* frames) {
  Setup();
  ReplayOptions opt{kDir + "/in.pcap", kDir + "/" + frames, "", ""};
  for (auto _ : state) {
    ReplayStats stats;
    if (RunReplay(opt, &stats) != 0 || stats.packets != static_cast<unsigned>(kPackets) ||
        stats.dropped != 0) {
      state.SkipWithError("replay failed or dropped packets");
      return;
    }
    state.SetIterationTime(stats.seconds);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

void BM_ReplayFullTablesLogOn(benchmark::State& s) { Run(s, "full_log_on"); }
void BM_ReplayFullTablesLogOff(benchmark::State& s) { Run(s, "full_log_off"); }
void BM_ReplayEmptyConfig(benchmark::State& s) { Run(s, "empty"); }

// Rule intake: one whole refresh applied on the channel thread, with `records`
// firewall records (50 rules, or their copies for long port lists) and 50 file
// rules. Every frame builds a new store snapshot, so this is the cost the
// larger firewall table adds to a refresh.
void BM_RefreshIntake(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Frames f;
  f.Add(FramePause(1)).Add(FrameReset()).Add(FrameLogParam(LogsOn()));
  for (int i = 0; i < records; ++i) f.Add(FrameFirewallRule(MakeFirewallRule(0, "TCP", "", "", "", "1-15")));
  for (int i = 0; i < 50; ++i) f.Add(FrameFileRule(FileRulesInfo{}));
  f.Add(FramePause(0));
  for (auto _ : state)
    for (const ChannelFrame& frame : f.frames)
      kernel_receive(reinterpret_cast<const unsigned char*>(&frame), sizeof frame);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.frames.size()));
}

struct Cleanup {
  ~Cleanup() {
    if (kKeep == nullptr) std::filesystem::remove_all(kDir);
  }
} cleanup;

}  // namespace

BENCHMARK(BM_RefreshIntake)->Arg(kMaxFirewallRules)->Arg(kMaxFirewallRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayEmptyConfig)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayFullTablesLogOff)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayFullTablesLogOn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
