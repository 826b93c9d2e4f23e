// The compiled rules (hash tables of terminals and interfaces, the ban
// matrix, port ranges, address scopes, protocol names as bitmasks, time
// segments as clock ranges) judge exactly as the texts do: random tables and
// packets in process, and every capture of the replay suites through
// zel_module --replay with and without --text-rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "compiled_rules.h"
#include "kernel_to_usr.h"
#include "main_k.h"
#include "rules_check.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_test_frames.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

void Apply(const Frames& f) {
  for (const ChannelFrame& frame : f.frames)
    kernel_receive(reinterpret_cast<const unsigned char*>(&frame), sizeof(frame));
}

struct Table {
  std::mt19937 rng;
  explicit Table(unsigned seed) : rng(seed) {}
  int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  std::string Host() { return "10.0." + std::to_string(Pick(5)) + "." + std::to_string(1 + Pick(6)); }
  std::string MacText() { return "00-16-3e-00-00-0" + std::to_string(Pick(4)); }
  uint16_t Port() {
    static const uint16_t ports[] = {80, 1500, 2121, 2222, 5001, 53, 7000, 21, 445, 23};
    return ports[Pick(10)];
  }

  Frames Config() {
    Frames f;
    f.Add(FramePause(1)).Add(FrameReset()).Add(FrameLogParam(LogsOn()));
    int locals = Pick(8);
    for (int i = 0; i < locals; ++i) {
      // Now and then a text only the primitives read: the texts decide then.
      std::string ip = Pick(12) == 0 ? "10.0.1.01" : "10.0." + std::to_string(Pick(6)) + ".1";
      f.Add(FrameLocalNet(MakeLocalNet(ip)));
    }
    std::vector<TerminalInfo> terms;
    for (int i = 0, n = Pick(31); i < n; ++i)
      terms.push_back(MakeTerminal(Pick(20) == 0 ? "10.0.2.3x" : Host(), MacText(), Pick(2),
                                   Pick(3) == 0 ? 2121 : 0, Pick(3) == 0 ? 2222 : 0));
    if (!terms.empty()) f.AddTerminals(terms);
    std::vector<NetSegForbidInfo> bans;
    for (int i = 0, n = Pick(4); i < n; ++i) bans.push_back({i, 1 + Pick(6), 1 + Pick(6)});
    if (!bans.empty()) f.Add(FrameNetSegBans(bans));
    OtherMonitorParam m{};
    m.default_firewallrules_action = Pick(2);
    f.Add(FrameMonitorParam(m));
    // Names in other cases, of applications, of no protocol; time segments
    // across midnight, of one second, cut short, with odd texts; scopes
    // with octets no address has.
    static const char* protos[] = {"", "TCP", "UDP", "ICMP", "FTP/TCP", "SFT/TCP", "tcp", "IGMP",
                                   "GRE", "HTTP/TCP", "NETBIOS_SMB/TCP", "ftp/tcp", "XYZ"};
    static const char* ports[] = {"", "80", "1000-2000", "2300-2100", "x", "5001;53", "7000-"};
    static const char* times[] = {"", "00:00:00-23:59:59", "01:00:00-02:00:00",
                                  "23:00:00-01:30:00", "01:02:00-01:02:00", "01:02:00-01:02:01",
                                  "01:01:59-01:02:00", "1:00-2:00", "x", "01:00:00",
                                  ";;00:00:00-00:00:01;01:02:00-01:03:00", "01:02:00-", "-01:03:00",
                                  "23:59:59-24:00:00", "00:00:00-00:00:00;23:59:00-23:59:59"};
    static const int32_t octets[] = {-1, 0, 10, 255, 256, 1};
    // Now and then more records than the database's 50 rules: copies of long
    // port lists fill the table beyond them.
    for (int i = 0, n = Pick(10) == 0 ? 51 + Pick(150) : Pick(20); i < n; ++i) {
      std::string a = Pick(2) ? Host() : "", b = a.empty() || Pick(2) ? a : Host();
      FirewallRulesInfo r = MakeFirewallRule(Pick(2), protos[Pick(13)], a, b, Pick(2) ? Host() : "",
                                             "", ports[Pick(7)], ports[Pick(7)], times[Pick(15)],
                                             Pick(8) == 0);
      if (Pick(8) == 0)
        for (int32_t* bound : {r.src_ip_start, r.src_ip_end, r.dst_ip_start, r.dst_ip_end})
          for (int k = 0; k < 4; ++k) bound[k] = Pick(3) ? bound[k] : octets[Pick(6)];
      f.Add(FrameFirewallRule(r));
    }
    f.Add(FramePause(0));
    return f;
  }

  struct Packet {
    std::string ip;
    zeltest::Mac mac;
  };
  std::vector<Packet> Packets(int n) {
    std::vector<Packet> out;
    for (int i = 0; i < n; ++i) {
      std::string s = Host(), d = Host();
      std::string ip;
      switch (Pick(5)) {
        case 0: ip = TcpPacket(s, d, Port(), Port(), kSyn); break;
        case 1: ip = TcpPacket(s, d, Port(), Port(), kAck, "data"); break;
        case 2: ip = UdpPacket(s, d, Port(), Port(), "q"); break;
        case 3: {
          // Another IP protocol: named (IGMP, GRE) or not (200).
          static const unsigned char others[] = {2, 47, 200};
          ip = UdpPacket(s, d, Port(), Port(), "q");
          ip[9] = static_cast<char>(others[Pick(3)]);
          break;
        }
        default: ip = IcmpPacket(s, d, 8); break;
      }
      out.push_back({ip, ParseMac(MacText())});
    }
    // Distinct flows at the end: the last packet log batch goes out too.
    for (uint16_t p = 0; p < 10; ++p) out.push_back({UdpPacket("10.9.9.1", "10.9.9.2", 9000 + p, 9), {}});
    return out;
  }
};

struct Outcome {
  std::vector<int> verdicts;
  std::vector<ChannelFrame> frames;
};

Outcome Judge(const std::vector<Table::Packet>& packets, bool compiled) {
  Outcome out;
  UnInit();
  ResetEventLogs();
  SetCompiledRules(compiled);
  SetFrameSink([&](const ChannelFrame& f) { out.frames.push_back(f); });
  for (const auto& p : packets) {
    ZelPacket skb;
    skb.network = reinterpret_cast<const unsigned char*>(p.ip.data());
    skb.length = static_cast<uint32_t>(p.ip.size());
    skb.buffer_size = static_cast<int32_t>(p.ip.size());
    std::memcpy(skb.src_mac, p.mac.b, 6);
    out.verdicts.push_back(RulesMatch(&skb, 0));
  }
  SetFrameSink({});
  SetCompiledRules(true);
  return out;
}

TEST(CompiledRules, RandomTablesJudgeAsTheTexts) {
  // The host's clock (a zone of UTC+8) at the segments' edges: seconds before,
  // on and after their bounds, midnight and the last second of the day.
  static const int kClocks[] = {0, 1, 3600 + 119, 3600 + 120, 3600 + 121, 3600 + 180, 5400,
                                82800 - 1, 82800, 86399, 43200};
  SetClockSource(&GetCurrentSecTime);  // the engine's clock, as init_module sets it
  setenv("TZ", "CST-8", 1);
  RefreshLocalZone();
  long drops = 0, frames = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int clock = kClocks[seed % std::size(kClocks)];
    SetEngineWallClock(1767225600 - 28800 + clock);
    SCOPED_TRACE("clock " + std::to_string(clock));
    Table t(seed);
    Apply(t.Config());
    auto packets = t.Packets(60);
    Outcome compiled = Judge(packets, true), text = Judge(packets, false);
    ASSERT_EQ(compiled.verdicts, text.verdicts);
    ASSERT_EQ(compiled.frames.size(), text.frames.size());
    for (size_t i = 0; i < text.frames.size(); ++i)
      ASSERT_EQ(std::memcmp(&compiled.frames[i], &text.frames[i], sizeof(ChannelFrame)), 0) << "frame " << i;
    drops += std::count(text.verdicts.begin(), text.verdicts.end(), kVerdictDrop);
    frames += static_cast<long>(text.frames.size());
  }
  SetEngineWallClock(-1);
  ResetAllRulesParam();
  // The tables did refuse traffic and log it: the comparison is not vacuous.
  EXPECT_GT(drops, 1000);
  EXPECT_GT(frames, 300);
}

TEST(CompiledRules, EveryCaptureAsTheTexts) {
  std::vector<fs::path> captures;
  for (const char* dir : {"ftp", "smb"})
    for (const auto& e : fs::directory_iterator(fs::path(ZEL_SOURCE_DIR) / "tests/kernel" / dir / "captures"))
      captures.push_back(e.path());
  ASSERT_GE(captures.size(), 20u);
  Frames cfg;
  cfg.Add(FrameLogParam(LogsOn()));
  cfg.Add(FrameLocalNet(MakeLocalNet("192.168.0.98"))).Add(FrameLocalNet(MakeLocalNet("192.168.1.98")));
  cfg.AddTerminals({MakeTerminal("192.168.0.10", "00-16-3e-00-00-01", 0, 2121),
                    MakeTerminal("192.168.1.20", "00-16-3e-00-00-02", 0)});
  cfg.Add(FrameFirewallRule(MakeFirewallRule(0, "TCP", "", "", "", "", "", "21;445;1024-65535")));
  char path[] = "/tmp/zel_compiled_XXXXXX";
  close(mkstemp(path));
  cfg.Write(path);
  for (const auto& cap : captures) {
    SCOPED_TRACE(cap.filename().string());
    ReplayRun compiled = ReplayFiles(cap, path), text = ReplayFiles(cap, path, {"--text-rules"});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.stderr_text;
    EXPECT_EQ(compiled.verdicts, text.verdicts);
    ASSERT_EQ(compiled.events.size(), text.events.size());
    for (size_t i = 0; i < text.events.size(); ++i)
      EXPECT_EQ(std::memcmp(&compiled.events[i], &text.events[i], sizeof(ChannelFrame)), 0);
  }
  std::remove(path);
}

}  // namespace
