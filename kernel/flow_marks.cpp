#include "flow_marks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "rule_store.h"
#include "zel_conf.h"
#include "zel_proc.h"

namespace {

using Clock = std::chrono::steady_clock;
// A refresh is a burst of messages: a generation is installed only once the
// rules have stood this long, so a burst costs one emptying of the chain.
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr uint32_t kMaxGeneration = 0x3fff;
const char* const kChain = "zel_final";

FlowMarkSettings g_Settings;
std::thread g_Keeper;
std::mutex g_Lock;  // installing and emptying; the wait below
std::condition_variable g_Wake;
bool g_Stop = false;
bool g_Installed = false;  // zel_final holds an accept rule
uint32_t g_Generation = 0;
// Store version (upper 48 bits) and generation (lower 16) in one word, so a
// queue thread reads a matching pair; 0: no mark.
std::atomic<uint64_t> g_Current{0};
std::atomic<bool> g_Replay{false};

// Segments that can change an SMB flow's decision: bytes 4..7 of the TCP
// payload are an SMB1, SMB2 or sealed SMB3 signature (the analyser reads
// nothing else; a shorter payload fails the match). u32: IHL, then the TCP data offset, then
// the payload word at 4. Kept equal to SmbMessageStart below.
const char* const kSmbMessageU32 = "0>>22&0x3C@12>>26&0x3C@4=0xFF534D42,0xFE534D42,0xFD534D42";

bool SmbMessageStart(const unsigned char* ip, uint32_t len) {
  uint32_t ihl = (ip[0] & 0x0fu) * 4;
  if (len < ihl + 16) return false;
  uint32_t doff = (ip[ihl + 12] >> 4) * 4u;
  uint32_t at = ihl + doff + 4;
  if (len < at + 4) return false;
  uint32_t word = static_cast<uint32_t>(ip[at]) << 24 | ip[at + 1] << 16 | ip[at + 2] << 8 | ip[at + 3];
  return word == 0xFF534D42 || word == 0xFE534D42 || word == 0xFD534D42;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

int Iptables(std::vector<std::string> args, bool quiet = false) {
  std::vector<std::string> argv = zel::SplitCommand(g_Settings.iptables);
  argv.insert(argv.end(), args.begin(), args.end());
  zel::ProcOptions opts;
  opts.capture_limit = 4096;
  zel::ProcResult r = zel::RunProgram(argv, opts);
  if (r.status != 0 && !quiet) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    std::fprintf(stderr, "zel_module: '%s' failed (%d): %s\n", text.c_str(), r.status,
                 r.output.c_str());
  }
  return r.status == 0 ? 0 : -1;
}

std::vector<std::string> SaveRule(const char* op) {
  const std::string mask = Hex(kFlowMarkMask);
  return {"-t",    "mangle",        op,          "POSTROUTING", "-m",       "mark",
          "!",     "--mark",        "0/" + mask, "-j",          "CONNMARK", "--save-mark",
          "--nfmask", mask,         "--ctmask",  mask};
}

uint32_t ReadLastGeneration() {
  std::ifstream in(g_Settings.generation_file);
  unsigned long v = 0;
  return (in >> v) && v <= kMaxGeneration ? static_cast<uint32_t>(v) : 0;
}

void WriteLastGeneration(uint32_t g) {
  std::string tmp = g_Settings.generation_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << g << "\n";
    if (!out) return;
  }
  std::rename(tmp.c_str(), g_Settings.generation_file.c_str());
}

// Under g_Lock.
void EmptyChainLocked() {
  g_Current.store(0, std::memory_order_release);
  if (!g_Installed) return;
  Iptables({"-F", kChain});
  g_Installed = false;
}

void InstallLocked(uint64_t version) {
  uint32_t g = NextFlowGeneration(g_Generation);
  // Kept before use: a crash right after must not let the next engine reuse it.
  WriteLastGeneration(g);
  g_Generation = g;
  const std::string mask = "/" + Hex(kFlowMarkMask);
  if (Iptables({"-A", kChain, "-m", "connmark", "--mark", Hex(FlowMarkOf(g)) + mask, "-j",
                "ACCEPT"}) != 0 ||
      Iptables({"-A", kChain, "-p", "tcp", "-m", "connmark", "--mark",
                Hex(FlowMarkOf(g) | kFlowMarkSmb) + mask, "-m", "u32", "!", "--u32",
                kSmbMessageU32, "-j", "ACCEPT"}) != 0) {
    Iptables({"-F", kChain}, true);
    return;
  }
  g_Installed = true;
  g_Current.store(version << 16 | g, std::memory_order_release);
}

// Rule store hook: runs on the channel thread before a snapshot is published.
void BeforePublish() {
  std::lock_guard<std::mutex> lock(g_Lock);
  EmptyChainLocked();
}

void KeeperLoop() {
  uint64_t seen = ~0ull;
  Clock::time_point changed = Clock::now();
  std::unique_lock<std::mutex> lock(g_Lock);
  while (!g_Stop) {
    g_Wake.wait_for(lock, kPoll);
    if (g_Stop) break;
    uint64_t version = RuleStoreReader()->version;
    if (version != seen) {
      seen = version;
      changed = Clock::now();
      continue;
    }
    uint64_t current = g_Current.load(std::memory_order_relaxed);
    if (current >> 16 == version || Clock::now() - changed < kQuiet) continue;
    // Still the newest: a publication waits for g_Lock before it goes out.
    InstallLocked(version);
  }
}

// One slot per UDP flow end pair, the lower end first; `seen` bit 0: the lower
// end sent, bit 1: the higher end sent.
struct UdpSlot {
  uint64_t version = 0;
  uint64_t low = 0, high = 0;  // address << 16 | port
  uint8_t seen = 0;
};
constexpr size_t kUdpSlots = 1024;

}  // namespace

bool UdpFlowPassedBothWays(uint64_t store_version, uint32_t saddr, uint32_t daddr, uint16_t sport,
                           uint16_t dport) {
  thread_local std::array<UdpSlot, kUdpSlots> slots;
  const uint64_t from = static_cast<uint64_t>(saddr) << 16 | sport;
  const uint64_t to = static_cast<uint64_t>(daddr) << 16 | dport;
  const uint64_t low = std::min(from, to), high = std::max(from, to);
  const uint8_t bit = from == low ? 1 : 2;
  uint64_t h = (low * 0x9e3779b97f4a7c15ull) ^ (high * 0xc2b2ae3d27d4eb4full);
  UdpSlot& slot = slots[(h >> 32) % kUdpSlots];
  if (slot.version != store_version || slot.low != low || slot.high != high)
    slot = {store_version, low, high, 0};
  slot.seen |= bit;
  // A datagram to itself (same address and port) has one end: never marked.
  return slot.seen == 3;
}

uint32_t NextFlowGeneration(uint32_t last) { return last >= kMaxGeneration ? 1 : last + 1; }

uint32_t FlowMark(uint64_t store_version, FlowKind kind) {
  uint32_t mark = 0;
  if (g_Replay.load(std::memory_order_relaxed)) {
    mark = FlowMarkOf(1);
  } else {
    uint64_t current = g_Current.load(std::memory_order_acquire);
    if (current == 0 || current >> 16 != (store_version & 0xffffffffffffull)) return 0;
    mark = FlowMarkOf(static_cast<uint32_t>(current & 0xffff));
  }
  return kind == FlowKind::Smb ? mark | kFlowMarkSmb : mark;
}

bool KernelAcceptsMarked(uint32_t conn_mark, uint32_t generation, const unsigned char* ip,
                         uint32_t len) {
  uint32_t m = conn_mark & kFlowMarkMask;
  if (m == FlowMarkOf(generation)) return true;
  return m == (FlowMarkOf(generation) | kFlowMarkSmb) && len >= 20 && ip[9] == 6 &&
         !SmbMessageStart(ip, len);
}

void SetReplayFlowMarks(bool on) { g_Replay.store(on); }

int StartFlowMarks(const FlowMarkSettings& settings) {
  g_Settings = settings;
  g_Generation = ReadLastGeneration();
  Iptables({"-N", kChain}, true);  // left by an engine that died: kept, emptied below
  if (Iptables({"-F", kChain}) != 0) return -1;
  for (int i = 0; i < 8 && Iptables({"-D", "FORWARD", "-j", kChain}, true) == 0; ++i) {
  }
  for (int i = 0; i < 8 && Iptables(SaveRule("-D"), true) == 0; ++i) {
  }
  if (Iptables({"-I", "FORWARD", "-j", kChain}) != 0 || Iptables(SaveRule("-I")) != 0) {
    StopFlowMarks();
    return -1;
  }
  g_Stop = false;
  SetBeforePublish(&BeforePublish);
  g_Keeper = std::thread(KeeperLoop);
  return 0;
}

void StopFlowMarks() {
  if (g_Settings.iptables.empty()) return;
  SetBeforePublish(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Stop = true;
    g_Current.store(0, std::memory_order_release);
  }
  g_Wake.notify_all();
  if (g_Keeper.joinable()) g_Keeper.join();
  Iptables({"-D", "FORWARD", "-j", kChain}, true);
  Iptables(SaveRule("-D"), true);
  Iptables({"-F", kChain}, true);
  Iptables({"-X", kChain}, true);
  g_Installed = false;
  g_Settings = {};
}
