// The kernel's final-flow rules (flow keys in sets, SMB stream windows) applied
// before the pipeline change no verdict and no event: every capture of the
// replay suites, and corner cases, give byte-identical verdicts and frames
// through zel_module --replay with and without --kernel-marks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "flow_marks.h"
#include "zel_test_frames.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

struct Config {
  const char* name;
  OtherMonitorParam monitor;
  bool packet_log;
};

OtherMonitorParam Monitor(int head, int illegal) {
  OtherMonitorParam p{};
  p.ftpcheckfiletype = 1;
  p.ftpcheckfilehead = head;
  p.ftpcheckfileillegalchar = illegal;
  return p;
}

FileRulesInfo Rule(int kind, int stop, const char* types) {
  FileRulesInfo r{};
  std::snprintf(r.rulesid, sizeof r.rulesid, "k%d", kind);
  r.rulestype = kind;
  r.control_way = stop;
  r.control_dir = DIR_BOTH;
  std::snprintf(r.filetypes, sizeof r.filetypes, "%s", types);
  return r;
}

Frames Frame(const Config& c, const std::vector<TerminalInfo>& terminals = {}) {
  LogParam logs = LogsOn();
  logs.save_packetlog = c.packet_log ? 1 : 0;
  Frames f;
  f.Add(FrameLogParam(logs)).Add(FrameMonitorParam(c.monitor));
  f.Add(FrameFileRule(Rule(RULES_FTP_FILE, 1, "exe")));
  f.Add(FrameFileRule(Rule(RULES_SMB_FILE, 0, "mxf;mov;txt;null;")));
  if (!terminals.empty()) f.AddTerminals(terminals);
  return f;
}

const Config kConfigs[] = {
    {"checks on", Monitor(1, 1), false},
    {"head only", Monitor(1, 0), false},
    {"checks off", Monitor(0, 0), false},
    {"packet log on", Monitor(1, 1), true},
};

unsigned long long KernelAccepted(const ReplayRun& run) {
  auto at = run.stderr_text.find(" accepted by the kernel");
  if (at == std::string::npos) return 0;
  auto start = run.stderr_text.rfind(' ', at - 1);
  return std::stoull(run.stderr_text.substr(start + 1, at - start - 1));
}

// Same verdicts, same frames; the number of packets the kernel took.
unsigned long long ExpectEquivalent(const ReplayRun& plain, const ReplayRun& marked) {
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_text;
  EXPECT_EQ(marked.exit_code, 0) << marked.stderr_text;
  EXPECT_EQ(plain.verdicts, marked.verdicts);
  EXPECT_EQ(plain.events.size(), marked.events.size());
  for (size_t i = 0; i < std::min(plain.events.size(), marked.events.size()); ++i)
    EXPECT_EQ(std::memcmp(&plain.events[i], &marked.events[i], sizeof(ChannelFrame)), 0)
        << "frame " << i << " (type " << plain.events[i].payload.type << ")";
  return KernelAccepted(marked);
}

std::vector<fs::path> Captures() {
  std::vector<fs::path> out;
  for (const char* dir : {"ftp", "smb"})
    for (const auto& e : fs::directory_iterator(fs::path(ZEL_SOURCE_DIR) / "tests/kernel" / dir / "captures"))
      if (e.path().extension() == ".pcap") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(KernelFilter, EveryCaptureSameVerdictsAndEvents) {
  auto captures = Captures();
  ASSERT_GE(captures.size(), 20u);
  unsigned long long in_kernel = 0, with_log = 0;
  for (const Config& c : kConfigs) {
    char path[] = "/tmp/zel_kfilter_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    Frame(c).Write(path);
    for (const auto& cap : captures) {
      SCOPED_TRACE(cap.filename().string() + ", " + c.name);
      auto n = ExpectEquivalent(ReplayFiles(cap, path), ReplayFiles(cap, path, {"--kernel-marks"}));
      (c.packet_log ? with_log : in_kernel) += n;
    }
    std::remove(path);
  }
  // Not vacuous: the rules did take packets, and none while the packet log is on.
  EXPECT_GT(in_kernel, 0u);
  EXPECT_EQ(with_log, 0u);
}

// Corner cases: a plain connection, a reused one, SMB segments with and
// without a message start, a bound terminal whose MAC changes mid-flow, UDP
// flows (marked only once both directions passed on rules that no hour
// changes).
TEST(KernelFilter, CornerCasesSameVerdictsAndEvents) {
  const std::string c = "192.168.0.10", s = "192.168.1.20";
  // A message whose data run on in the next segment (smb_msg) or the next
  // two (smb_msg2): what the kernel may take.
  const std::string smb_msg = std::string("\0\0\x01\x08", 4) + "\xfeSMB" + std::string(60, '\0');
  const std::string smb_msg2 = std::string("\0\0\x01\xd0", 4) + "\xfeSMB" + std::string(60, '\0');
  const std::string smb_cont = std::string(200, 'd');
  const Mac good = ParseMac("00-16-3e-00-00-01"), bad = ParseMac("00-16-3e-00-00-02");
  struct Corner {
    const char* name;
    Capture capture;
    bool bound;
    bool kernel_takes;
    std::vector<FirewallRulesInfo> rules;
  };
  auto tcp = [&](uint16_t dport, bool with_reuse) {
    Capture cap;
    int64_t t = 1767225600;
    cap.Add(t, TcpPacket(c, s, 40000, dport, kSyn));
    cap.Add(t, TcpPacket(s, c, dport, 40000, kSyn | kAck));
    for (int i = 0; i < 5; ++i) {
      cap.Add(t, TcpPacket(c, s, 40000, dport, kAck | kPsh, i % 2 ? smb_msg : smb_cont));
      cap.Add(t, TcpPacket(s, c, dport, 40000, kAck));
    }
    if (with_reuse) {
      cap.Add(t, TcpPacket(c, s, 40000, dport, kRst));
      cap.Add(t + 1, TcpPacket(c, s, 40000, dport, kSyn));
      cap.Add(t + 1, TcpPacket(c, s, 40000, dport, kAck, "again"));
    }
    return cap;
  };
  // A sealed message after settled segments must still reach the analyser,
  // on SMB's port and on one only the content names.
  const std::string sealed = std::string("\0\0\0\x40", 4) + "\xfdSMB" + std::string(60, '\0');
  auto sealed_late = [&](uint16_t dport) {
    Capture cap;
    int64_t t = 1767225600;
    cap.Add(t, TcpPacket(c, s, 40002, dport, kSyn));
    cap.Add(t, TcpPacket(s, c, dport, 40002, kSyn | kAck));
    cap.Add(t, TcpPacket(c, s, 40002, dport, kAck));  // no payload yet: nothing named
    for (const std::string* p : {&smb_msg2, &smb_cont, &smb_cont, &sealed, &smb_cont}) {
      cap.Add(t, TcpPacket(c, s, 40002, dport, kAck | kPsh, *p));
      cap.Add(t, TcpPacket(s, c, dport, 40002, kAck));
    }
    return cap;
  };
  auto udp = [&](bool replies) {
    Capture cap;
    for (int i = 0; i < 6; ++i) {
      cap.Add(1767225600, UdpPacket(c, s, 40003, 7000, "ask"));
      if (replies) cap.Add(1767225600, UdpPacket(s, c, 7000, 40003, "answer"));
    }
    return cap;
  };
  const FirewallRulesInfo timed =
      MakeFirewallRule(0, "UDP", "10.1.1.1", "", "10.1.1.2", "", "", "", "08:00:00-18:00:00;");
  const FirewallRulesInfo stop_replies = MakeFirewallRule(1, "UDP", s);
  Capture mac_change;
  mac_change.Add(0, TcpPacket(c, s, 40001, 8080, kSyn), good);
  mac_change.Add(0, TcpPacket(c, s, 40001, 8080, kAck, "one"), good);
  mac_change.Add(0, TcpPacket(c, s, 40001, 8080, kAck, "two"), bad);
  std::vector<Corner> corners = {
      {"plain TCP", tcp(8080, false), false, true, {}},
      {"reused connection", tcp(8080, true), false, true, {}},
      {"SMB segments", tcp(445, false), false, true, {}},
      {"bound terminal, MAC changes", mac_change, true, false, {}},
      {"sealed SMB after settled segments", sealed_late(445), false, true, {}},
      {"SMB named by content, sealed later", sealed_late(8445), false, true, {}},
      {"UDP both ways", udp(true), false, true, {}},
      {"UDP one way only", udp(false), false, false, {}},
      {"UDP replies stopped by a rule", udp(true), false, false, {stop_replies}},
      {"UDP under a rule limited to hours", udp(true), false, false, {timed}},
  };
  for (auto& k : corners) {
    SCOPED_TRACE(k.name);
    std::vector<TerminalInfo> terms;
    if (k.bound) terms.push_back(MakeTerminal(c, "00-16-3e-00-00-01", 1));
    Frames cfg = Frame(kConfigs[0], terms);
    for (const auto& r : k.rules) cfg.Add(FrameFirewallRule(r));
    auto n = ExpectEquivalent(Replay(k.capture, cfg), Replay(k.capture, cfg, {"--kernel-marks"}));
    EXPECT_EQ(n > 0, k.kernel_takes);
  }
}

// The kernel's rules in code, which the replays above apply: both directions
// of a final flow pass, never a segment that opens or closes a connection,
// nor a later fragment; a closing segment judged withdraws the keys; an SMB
// direction passes only segments whose data lie wholly within its window
// (and those without data), the other direction nothing of its own.
TEST(KernelFilter, FlowKeysFollowTheConnection) {
  const std::string c = "192.168.0.10", s = "192.168.1.20";
  const std::string smb_msg = std::string("\0\0\0\x40", 4) + "\xfeSMB" + std::string(60, '\0');
  auto bytes = [](const std::string& p) { return reinterpret_cast<const unsigned char*>(p.data()); };
  auto accepts = [&](const ReplayFlowSets& sets, const std::string& p) {
    return sets.KernelAccepts(bytes(p), static_cast<uint32_t>(p.size()));
  };
  const FinalFlow final_tcp{1, FlowKind::Final, {6, inet_addr(c.c_str()), inet_addr(s.c_str()), 40000, 8080}};
  ReplayFlowSets sets;
  const std::string data = TcpPacket(c, s, 40000, 8080, kAck | kPsh, "data");
  UpdateFlowSets(sets, bytes(data), static_cast<uint32_t>(data.size()), true, final_tcp);
  EXPECT_TRUE(accepts(sets, data));
  EXPECT_TRUE(accepts(sets, TcpPacket(s, c, 8080, 40000, kAck)));
  EXPECT_FALSE(accepts(sets, TcpPacket(c, s, 40001, 8080, kAck)));  // another connection
  for (uint8_t flags : {kSyn, uint8_t(kSyn | kAck), uint8_t(kFin | kAck), kRst})
    EXPECT_FALSE(accepts(sets, TcpPacket(c, s, 40000, 8080, flags))) << int(flags);
  std::string fragment = data;
  fragment[7] = 1;  // offset 8 bytes: no transport header to read
  EXPECT_FALSE(accepts(sets, fragment));
  const std::string fin = TcpPacket(s, c, 8080, 40000, kFin | kAck);
  UpdateFlowSets(sets, bytes(fin), static_cast<uint32_t>(fin.size()), true, final_tcp);
  EXPECT_FALSE(accepts(sets, data));
  EXPECT_FALSE(accepts(sets, TcpPacket(s, c, 8080, 40000, kAck)));

  // The client's window [1000, 1100), then [1100, 1200) replacing it.
  auto at = [](std::string p, uint32_t seq) {
    for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<char>(seq >> (24 - 8 * i));
    return p;
  };
  FinalFlow smb = final_tcp;
  smb.kind = FlowKind::Smb;
  smb.seq_start = 1000;
  smb.seq_end = 1100;
  UpdateFlowSets(sets, bytes(data), static_cast<uint32_t>(data.size()), true, smb);
  const std::string reply = TcpPacket(s, c, 8080, 40000, kAck | kPsh, "data");
  struct Case {
    const char* what;
    std::string packet;
    bool accepted;
  } cases[] = {
      {"inside", at(data, 1010), true},
      {"at its end", at(data, 1096), true},
      {"straddling its end", at(data, 1098), false},
      {"straddling its start", at(data, 998), false},
      {"a message header after it", at(TcpPacket(c, s, 40000, 8080, kAck | kPsh, smb_msg), 1100), false},
      {"no data", at(TcpPacket(c, s, 40000, 8080, kAck), 5000), true},
      {"the other direction", at(reply, 1010), false},
      {"the other direction, no data", TcpPacket(s, c, 8080, 40000, kAck), false},
  };
  for (const Case& k : cases) EXPECT_EQ(accepts(sets, k.packet), k.accepted) << k.what;
  smb.seq_start = 1100;
  smb.seq_end = 1200;
  UpdateFlowSets(sets, bytes(data), static_cast<uint32_t>(data.size()), true, smb);
  EXPECT_FALSE(accepts(sets, at(data, 1010))) << "the window replaced";
  EXPECT_TRUE(accepts(sets, at(data, 1100)));
  UpdateFlowSets(sets, bytes(fin), static_cast<uint32_t>(fin.size()), true, final_tcp);
  EXPECT_FALSE(accepts(sets, at(data, 1100))) << "withdrawn at the close";
  // Refused or changed packets add nothing.
  ReplayFlowSets none;
  UpdateFlowSets(none, bytes(data), static_cast<uint32_t>(data.size()), false, final_tcp);
  EXPECT_FALSE(accepts(none, data));
}

}  // namespace
