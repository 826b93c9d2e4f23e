// The packet pipeline and its checks, judged through zel_module --replay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <cstring>
#include <string>
#include <vector>

#include "zel_test_frames.h"

using namespace zeltest;

namespace {

// On the engine's clock, UTC+8, this is exactly 08:00:00. The time segments in the rules below are
// written around that second.
constexpr int64_t kT = 1767225600;  // 2026-01-01 00:00:00 UTC

// What one packet must give. With action -1 the reason is not looked at.
struct Expect {
  const char* verdict;  // "accept" / "drop"
  int action;           // log entry action, -1: no entry
  int reason;
};

// Ten packets of distinct flows from a host no rule names, so that the
// entries before them leave the buffer in one type 21 frame.
const char* kFillerSrc = "172.31.0.1";
// Entries leave in batches of ten, so ten more push out whatever was waiting: after 3 entries of a
// test, the first batch holds those 3 and 7 of these. The source ports differ because packets of
// one flow in a row would merge into one entry. Call it after the test's own packets.
void AddFlush(Capture& cap, int64_t t) {
  for (uint16_t i = 0; i < 10; ++i) cap.Add(t, UdpPacket(kFillerSrc, "172.31.0.2", 5000 + i, 53));
}

// Part of the filler may still sit in the engine's buffer at the end, so its entries are removed
// rather than counted. A test packet sent from the filler's address would vanish here too.
std::vector<MonitorCase> WithoutFiller(const std::vector<MonitorCase>& log) {
  std::vector<MonitorCase> out;
  for (const auto& e : log)
    if (std::strcmp(e.srcip, kFillerSrc) != 0) out.push_back(e);
  return out;
}

// Without the log settings no entry would be sent, and a test that expects one would fail even
// where the verdict is right.
Frames BaseConfig() {
  Frames f;
  f.Add(FrameLogParam(LogsOn()));
  return f;
}

// Runs the packets (one flow each, so every logged one keeps its entry) and
// checks verdicts and entries packet by packet.
void ExpectRun(const Frames& config, const std::vector<std::string>& packets,
               const std::vector<Expect>& expect, const Mac& mac = Mac{}) {
  // A failed ASSERT leaves this helper but not the test that called it, so later runs of the same
  // test still take place.
  ASSERT_EQ(packets.size(), expect.size());
  Capture cap;
  for (const auto& p : packets) cap.Add(kT, p, mac);
  AddFlush(cap, kT);
  ReplayRun run = Replay(cap, config);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Refused packets have a verdict line as well, so the count is the test's packets plus the ten
  // of the filler.
  ASSERT_EQ(run.verdicts.size(), packets.size() + 10);
  auto log = WithoutFiller(run.PacketLog());
  // The log has its own index because silent packets leave no entry. For drop, silent, silent,
  // silent, drop, packet 1 is compared with entry 0 and packet 5 with entry 1, and the index ends
  // at 2.
  size_t entry = 0;
  for (size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(run.verdicts[i], expect[i].verdict);
    if (expect[i].action < 0) continue;
    ASSERT_LT(entry, log.size());
    EXPECT_EQ(log[entry].action, expect[i].action);
    EXPECT_EQ(log[entry].stopreason, expect[i].reason);
    ++entry;
  }
  // A packet that should have been silent but was logged shows up here as a surplus entry, if the
  // comparisons above have not caught it.
  EXPECT_EQ(entry, log.size()) << "more log entries than expected";
}

// An accepted packet normally leaves an entry with action 0; the silent pass is for a paused
// engine and for the engine's own addresses. The three refusals differ in the stop reason, which
// tells which check refused: 1 for a segment ban, 2 for an address and MAC binding, 5 for the
// firewall or its default action.
const Expect kPass{"accept", 0, 0};
const Expect kSilentPass{"accept", -1, 0};
const Expect kBan{"drop", 1, 1};
const Expect kBind{"drop", 1, 2};
const Expect kFirewall{"drop", 1, 5};

// An IPv6 TCP segment in an Ethernet frame (no extension headers).
std::string Ipv6TcpFrame(uint8_t last_src_byte, uint16_t sport, uint16_t dport) {
  // Twelve equal bytes stand for both MAC addresses; the type 0x86dd after them marks the frame as
  // IPv6.
  std::string f(12, '\x02');
  f += "\x86\xdd";
  std::string ip(40, '\0');
  ip[0] = 0x60;
  ip[5] = 20;  // payload length
  ip[6] = 6;   // TCP
  ip[7] = 64;
  // The source address fills bytes 8 to 23 and the destination bytes 24 to 39, so ip[23] and
  // ip[39] are their last bytes. A last byte of 0x10 gives fd00::10.
  const unsigned char fd00[] = {0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(&ip[8], fd00, 16);
  std::memcpy(&ip[24], fd00, 16);
  ip[23] = static_cast<char>(last_src_byte);
  ip[39] = 0x20;
  std::string tcp(20, '\0');
  tcp[0] = static_cast<char>(sport >> 8);
  tcp[1] = static_cast<char>(sport & 0xff);
  tcp[2] = static_cast<char>(dport >> 8);
  tcp[3] = static_cast<char>(dport & 0xff);
  // The header length is counted in 32-bit words in the upper four bits: 5 words are the 20 bytes
  // built here.
  tcp[12] = 5 << 4;
  tcp[13] = kSyn;
  return f + ip + tcp;
}

// Forwarded IPv6 is refused and logged, also while paused: no rule table
// judges it.
TEST(PipelineReplay, ForwardedIPv6IsRefusedAndLogged) {
  for (int paused : {0, 1}) {
    SCOPED_TRACE(paused);
    Frames cfg = BaseConfig();
    cfg.Add(FramePause(paused));
    Capture cap;
    cap.AddRaw(kT, Ipv6TcpFrame(0x10, 40000, 445));
    // An IPv4 packet beside it shows that the refusal falls on IPv6 and not on everything: it
    // passes in both rounds.
    cap.Add(kT, UdpPacket("10.0.0.1", "10.0.1.1", 1, 2));
    AddFlush(cap, kT);
    ReplayRun run = Replay(cap, cfg);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.verdicts[0], "drop");
    EXPECT_EQ(run.verdicts[1], "accept");
    // While paused the IPv4 filler is not logged, so no batch of ten fills up and an entry could
    // not be seen here.
    if (paused) continue;
    auto log = WithoutFiller(run.PacketLog());
    ASSERT_GE(log.size(), 1u);
    EXPECT_STREQ(log[0].srcip, "fd00::10");
    EXPECT_STREQ(log[0].dstip, "fd00::20");
    EXPECT_STREQ(log[0].packet_type, "IPV6");
    EXPECT_EQ(log[0].srcport, 40000);
    EXPECT_EQ(log[0].dstport, 445);
    EXPECT_EQ(log[0].action, 1);
    EXPECT_EQ(log[0].stopreason, PKT_IPV6_FORWARD);
  }
}

}  // namespace

// The configuration grows from step to step, and each run replays it from its first frame, so what
// counts is the state after the last one. While paused the filler is unlogged too, and the empty
// log agrees with the silent pass.
TEST(PipelineReplay, PauseAcceptsUncheckedAndUnlogged) {
  Frames cfg = BaseConfig();
  cfg.Add(FrameFirewallRule(MakeFirewallRule(1, "")));
  ExpectRun(cfg, {UdpPacket("10.0.0.1", "10.0.1.1", 1000, 2000)}, {kFirewall});
  cfg.Add(FramePause(1));
  ExpectRun(cfg, {UdpPacket("10.0.0.1", "10.0.1.1", 1000, 2000)}, {kSilentPass});
  // A reset keeps the pause; only a pause message lifts it.
  cfg.Add(FrameReset()).Add(FrameLogParam(LogsOn())).Add(FrameFirewallRule(MakeFirewallRule(1, "")));
  ExpectRun(cfg, {UdpPacket("10.0.0.1", "10.0.1.1", 1000, 2000)}, {kSilentPass});
  // The refusal can be seen in the log again because the log settings were sent once more after
  // the reset.
  cfg.Add(FramePause(0));
  ExpectRun(cfg, {UdpPacket("10.0.0.1", "10.0.1.1", 1000, 2000)}, {kFirewall});
}

// The tables are set so that a ban, a broken binding and a stop rule for everything could each
// refuse a packet; the verdicts then show the order of the checks. The ban is judged first and
// holds even for an own address. After it, an own address at either end skips the binding and the
// firewall.
TEST(PipelineReplay, OwnAddressesExemptAfterSegmentBan) {
  Frames cfg = BaseConfig();
  // Each interface has two roles here: its address is one of the engine's own, and its place in
  // the order is the segment number that the ban uses.
  cfg.Add(FrameLocalNet(MakeLocalNet("192.168.1.1")));
  cfg.Add(FrameLocalNet(MakeLocalNet("192.168.2.1")));
  cfg.Add(FrameNetSegBans({{1, 1, 2}}));
  cfg.Add(FrameTerminals({MakeTerminal("192.168.1.20", "00-11-22-33-44-55", 1)}));
  cfg.Add(FrameFirewallRule(MakeFirewallRule(1, "")));
  ExpectRun(cfg,
            {
                UdpPacket("192.168.1.1", "192.168.2.7", 1, 2),   // own address, banned pair
                UdpPacket("192.168.1.1", "10.0.0.5", 1, 2),      // own address: no firewall
                UdpPacket("10.0.0.5", "192.168.2.1", 1, 2),      // to own address
                UdpPacket("192.168.1.20", "192.168.1.1", 1, 2),  // broken binding, to own address
                UdpPacket("10.0.0.5", "10.0.0.6", 1, 2),         // anyone else: firewall
            },
            {kBan, kSilentPass, kSilentPass, kSilentPass, kFirewall}, ParseMac("00-11-22-33-44-66"));
}

// The name given to a packet is not visible in its verdict, so it is found through a stop rule for
// one name, without addresses or ports: the packet is dropped exactly when it was given that name.
TEST(PipelineReplay, ApplicationNaming) {
  struct Case {
    const char* name;
    std::string rule_protocol;
    std::vector<TerminalInfo> terminals;
    std::string packet;
    bool dropped;
  };
  const std::string c = "192.168.0.10", s = "192.168.1.20";
  // The first two cases send the same packet under two rules, to show that it gets one name, from
  // its source port. A terminal's own port counts just for traffic to or from that terminal's
  // address, and after the well-known ports: with 80 set as the custom SFT port, a packet to port
  // 80 is still not SFT.
  std::vector<Case> cases = {
      {"source port wins", "FTP/TCP", {}, TcpPacket(c, s, 21, 1218, kSyn), true},
      {"source port wins (not SFT)", "SFT/TCP", {}, TcpPacket(c, s, 21, 1218, kSyn), false},
      {"destination port", "HTTP/TCP", {}, TcpPacket(c, s, 40000, 8080, kSyn), true},
      {"SMB port", "NETBIOS_SMB/TCP", {}, TcpPacket(c, s, 40000, 445, kSyn), true},
      {"custom FTP port to terminal", "FTP/TCP", {MakeTerminal(s, "", 0, 2121)},
       TcpPacket(c, s, 40000, 2121, kSyn), true},
      {"custom FTP port from terminal", "FTP/TCP", {MakeTerminal(s, "", 0, 2121)},
       TcpPacket(s, c, 2121, 40000, kSyn), true},
      {"custom port of another terminal", "FTP/TCP", {MakeTerminal("192.168.1.21", "", 0, 2121)},
       TcpPacket(c, s, 40000, 2121, kSyn), false},
      {"terminal without custom port", "FTP/TCP", {MakeTerminal(s, "", 0, 0)},
       TcpPacket(c, s, 40000, 2121, kSyn), false},
      {"custom SFT port", "SFT/TCP", {MakeTerminal(s, "", 0, 0, 3000)},
       TcpPacket(c, s, 40000, 3000, kSyn), true},
      {"well-known port beats custom port", "SFT/TCP", {MakeTerminal(s, "", 0, 0, 80)},
       TcpPacket(c, s, 40000, 80, kSyn), false},
      {"UDP gets no application name", "FTP/TCP", {}, UdpPacket(c, s, 40000, 21), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Frames cfg = BaseConfig();
    cfg.AddTerminals(k.terminals);
    cfg.Add(FrameFirewallRule(MakeFirewallRule(1, k.rule_protocol)));
    ExpectRun(cfg, {k.packet}, {k.dropped ? kFirewall : kPass});
  }
}

// The second and fourth packets go to the address the rule stops and still pass, because they do
// not open a connection. The third goes the other way and the last to another host, so the rule
// does not cover them. Each packet has its own ports and so its own log entry.
TEST(PipelineReplay, FirewallJudgesTcpOnlyAtSyn) {
  Frames cfg = BaseConfig();
  cfg.Add(FrameFirewallRule(MakeFirewallRule(1, "TCP", "", "", "192.168.1.20")));
  const std::string c = "192.168.0.10", s = "192.168.1.20";
  ExpectRun(cfg,
            {TcpPacket(c, s, 40000, 5001, kSyn), TcpPacket(c, s, 40001, 5001, kAck),
             TcpPacket(s, c, 5001, 40002, kSyn | kAck), TcpPacket(c, s, 40003, 5001, kPsh | kAck),
             TcpPacket(c, "192.168.1.21", 40004, 5001, kSyn)},
            {kFirewall, kPass, kPass, kPass, kPass});
}

TEST(PipelineReplay, IcmpEchoAndDefaultAction) {
  const std::string a = "10.0.0.1", b = "10.0.1.1";
  Frames stop = BaseConfig();
  // The echo request, type 8, is refused while the reply, type 0, passes under the same rule.
  stop.Add(FrameFirewallRule(MakeFirewallRule(1, "ICMP")));
  ExpectRun(stop, {IcmpPacket(a, b, 8), IcmpPacket(b, a, 0), UdpPacket(a, b, 7, 7)},
            {kFirewall, kPass, kPass});

  Frames deny = BaseConfig();
  // The leading 1 makes refusal the default, with no rule at all. It spares the same packets as a
  // stop rule does: a TCP segment without SYN and an echo reply. Protocol 200, which has no name,
  // is refused.
  deny.Add(FrameMonitorParam({1, 0, 0, 0, 0, 0, 0}));
  ExpectRun(deny,
            {UdpPacket(a, b, 1, 2), TcpPacket(a, b, 3, 4, kSyn), TcpPacket(a, b, 5, 6, kAck),
             IcmpPacket(a, b, 8), IcmpPacket(b, a, 0), IPv4Packet(a, b, 200, "xxxxxxxx")},
            {kFirewall, kFirewall, kPass, kFirewall, kPass, kFirewall});
}

TEST(PipelineReplay, LogEntryFieldsOfRefusedEchoAndUnknownProtocol) {
  Frames cfg = BaseConfig();
  cfg.Add(FrameMonitorParam({1, 0, 0, 0, 0, 0, 0}));
  Capture cap;
  cap.Add(kT, IcmpPacket("10.0.0.1", "10.0.1.1", 8));
  cap.Add(kT + 3661, IPv4Packet("10.0.0.2", "10.0.1.1", 200, std::string(30, 'x')));  // other flow: ports 0 merge
  AddFlush(cap, kT);
  ReplayRun run = Replay(cap, cfg);
  auto log = WithoutFiller(run.PacketLog());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_STREQ(log[0].srcip, "10.0.0.1");
  EXPECT_STREQ(log[0].dstip, "10.0.1.1");
  EXPECT_STREQ(log[0].packet_type, "ICMP");
  EXPECT_EQ(log[0].srcport, 0);
  EXPECT_EQ(log[0].dstport, 0);
  EXPECT_EQ(log[0].packet_size, 14 + 28);  // the captured length
  EXPECT_EQ(log[0].action, 1);
  EXPECT_EQ(log[0].stopreason, 5);
  EXPECT_STREQ(log[0].time, "2026-01-01 08:00:00");  // the replays' zone: UTC+8
  EXPECT_STREQ(log[1].packet_type, "");
  EXPECT_STREQ(log[1].time, "2026-01-01 09:01:01");
}

TEST(PipelineReplay, RuleWalk) {
  const std::string a = "10.0.0.1", b = "10.0.1.1";
  auto pass_udp = MakeFirewallRule(0, "UDP");
  auto stop_udp = MakeFirewallRule(1, "UDP");
  // The last argument, 1, switches the rule off.
  auto disabled_stop = MakeFirewallRule(1, "UDP", "", "", "", "", "", "", "", 1);
  // The rule names port 2121 while its packet goes to port 21: it can match just because ports are
  // not compared for an application name.
  auto ftp_pass = MakeFirewallRule(0, "FTP/TCP", "", "", "", "", "", "2121");
  // The packets come at 08:00:00, the first second of this segment, so the case also shows that
  // the start belongs to it.
  auto stop_in_window = MakeFirewallRule(1, "UDP", "", "", "", "", "", "", "08:00:00-09:00:00");
  auto stop_out_of_window =
      MakeFirewallRule(1, "UDP", "", "", "", "", "", "", "09:00:00-10:00:00");
  auto stop_port_range = MakeFirewallRule(1, "UDP", "", "", "", "", "", "1000-2000");
  struct Case {
    const char* name;
    std::vector<FirewallRulesInfo> rules;
    int default_action;
    std::string packet;
    Expect expect;
  };
  // A matching stop rule refuses whether it stands before or after a matching pass rule, so a pass
  // does not end the walk. A pass rule matters when the default is to refuse: it then lets its own
  // traffic through, and TCP beside a UDP pass rule is refused. A rule for plain TCP also covers a
  // segment to port 21, which bears an application name.
  std::vector<Case> cases = {
      {"pass then stop", {pass_udp, stop_udp}, 0, UdpPacket(a, b, 1, 2), kFirewall},
      {"stop then pass", {stop_udp, pass_udp}, 0, UdpPacket(a, b, 1, 2), kFirewall},
      {"pass rule is an allow list", {pass_udp}, 1, UdpPacket(a, b, 1, 2), kPass},
      {"allow list refuses others", {pass_udp}, 1, TcpPacket(a, b, 1, 2, kSyn), kFirewall},
      {"disabled stop rule", {disabled_stop}, 0, UdpPacket(a, b, 1, 2), kPass},
      {"application name ignores destination ports", {ftp_pass}, 1,
       TcpPacket(a, b, 40000, 21, kSyn), kPass},
      {"application name with protocol TCP rule", {MakeFirewallRule(1, "TCP")}, 0,
       TcpPacket(a, b, 40000, 21, kSyn), kFirewall},
      {"time segment now", {stop_in_window}, 0, UdpPacket(a, b, 1, 2), kFirewall},
      {"time segment later", {stop_out_of_window}, 0, UdpPacket(a, b, 1, 2), kPass},
      {"destination port range", {stop_port_range}, 0,
       UdpPacket(a, b, 1, 1500), kFirewall},
      {"outside port range", {stop_port_range}, 0, UdpPacket(a, b, 1, 2500), kPass},
      {"source scope", {MakeFirewallRule(1, "", "10.0.0.1", "10.0.0.9")}, 0,
       UdpPacket("10.0.0.5", b, 1, 2), kFirewall},
      {"outside source scope", {MakeFirewallRule(1, "", "10.0.0.1", "10.0.0.9")}, 0,
       UdpPacket("10.0.0.10", b, 1, 2), kPass},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Frames cfg = BaseConfig();
    cfg.Add(FrameMonitorParam({k.default_action, 0, 0, 0, 0, 0, 0}));
    for (const auto& r : k.rules) cfg.Add(FrameFirewallRule(r));
    ExpectRun(cfg, {k.packet}, {k.expect});  // kT is 08:00 on the engine clock
  }
}

TEST(PipelineReplay, SegmentBans) {
  // Builds n networks in order, so that network 192.168.i.x is segment i in the bans.
  auto nets = [](int n) {
    Frames cfg = BaseConfig();
    for (int i = 1; i <= n; ++i)
      cfg.Add(FrameLocalNet(MakeLocalNet("192.168." + std::to_string(i) + ".1")));
    return cfg;
  };
  // One record bans the pair in both directions. Traffic inside a segment passes, and so does
  // traffic with an address that belongs to no segment.
  Frames pair = nets(2);
  pair.Add(FrameNetSegBans({{1, 1, 2}}));
  ExpectRun(pair,
            {UdpPacket("192.168.1.5", "192.168.2.7", 1, 2), UdpPacket("192.168.2.7", "192.168.1.5", 2, 1),
             UdpPacket("10.0.0.1", "192.168.2.7", 1, 2), UdpPacket("192.168.1.5", "192.168.1.6", 1, 2)},
            {kBan, kBan, kPass, kPass});

  // A pair of equal numbers cuts that segment off from the other segments: 1 to 2 and 3 to 2 are
  // refused, 1 to 3 passes. An address outside the known networks is still reachable from segment
  // 2.
  Frames hub = nets(3);
  hub.Add(FrameNetSegBans({{1, 2, 2}}));
  ExpectRun(hub,
            {UdpPacket("192.168.1.5", "192.168.2.7", 1, 2), UdpPacket("192.168.3.5", "192.168.2.7", 1, 2),
             UdpPacket("192.168.1.5", "192.168.3.7", 1, 2), UdpPacket("192.168.2.5", "10.1.1.1", 1, 2)},
            {kBan, kBan, kPass, kPass});

  // With no interface known, the numbers in a ban stand for no network and nothing is refused.
  Frames none = BaseConfig();
  none.Add(FrameNetSegBans({{1, 1, 2}}));
  ExpectRun(none, {UdpPacket("192.168.1.5", "192.168.2.7", 1, 2)}, {kPass});
}

// A binding is checked from both sides: the bound address with another MAC is refused, and so is
// the bound MAC with another address. A packet with neither of them passes, as does the right
// pair. With the binding switched off, the same four packets all pass.
TEST(PipelineReplay, IpMacBindings) {
  const Mac bound = ParseMac("00-11-22-33-44-55"), other = ParseMac("00-11-22-33-44-66");
  for (int bind : {1, 0}) {
    SCOPED_TRACE(bind ? "bound" : "unbound");
    Frames cfg = BaseConfig();
    cfg.Add(FrameTerminals({MakeTerminal("192.168.1.20", "00-11-22-33-44-55", bind)}));
    const Expect refused = bind ? kBind : kPass;
    // One packet a run, because ExpectRun gives a single MAC to the packets of a call.
    ExpectRun(cfg, {UdpPacket("192.168.1.20", "10.0.0.1", 1, 2)}, {refused}, other);
    ExpectRun(cfg, {UdpPacket("192.168.1.21", "10.0.0.1", 1, 2)}, {refused}, bound);
    ExpectRun(cfg, {UdpPacket("192.168.1.21", "10.0.0.1", 1, 2)}, {kPass}, other);
    ExpectRun(cfg, {UdpPacket("192.168.1.20", "10.0.0.1", 1, 2)}, {kPass}, bound);
  }
}

TEST(PipelineReplay, PacketLogMergingAndBatches) {
  const std::string a = "10.0.0.1", b = "10.0.1.1";
  {
    SCOPED_TRACE("one flow, a hundred packets: one buffered entry, nothing sent");
    Capture cap;
    for (int i = 0; i < 100; ++i) cap.Add(kT, UdpPacket(a, b, 1, 2));
    ReplayRun run = Replay(cap, BaseConfig());
    // The hundred packets merged into one entry, and a batch goes out at ten.
    EXPECT_TRUE(run.events.empty());
    // Nine more flows complete the batch: the hundred packets were one entry.
    for (uint16_t i = 0; i < 9; ++i) cap.Add(kT, UdpPacket(a, b, 100 + i, 2));
    run = Replay(cap, BaseConfig());
    ASSERT_EQ(run.EventTypes(), std::vector<int32_t>{MSG_MONITOR_CASES});
    EXPECT_EQ(run.events[0].payload.count, 10);
    EXPECT_EQ(run.events[0].header.nlmsg_len, 2064u);
    EXPECT_EQ(run.events[0].header.nlmsg_pid, 0u);
  }
  {
    SCOPED_TRACE("A B A gives three entries; the merged entry keeps the latest decision");
    Frames cfg = BaseConfig();
    // The segment opens five seconds after kT, so the same flow passes at 08:00:00 and is refused
    // at 08:00:10.
    cfg.Add(FrameFirewallRule(MakeFirewallRule(1, "UDP", "", "", "", "", "", "", "08:00:05-09:00:00")));
    Capture cap;
    cap.Add(kT, UdpPacket(a, b, 1, 2)).Add(kT + 10, UdpPacket(a, b, 1, 2));  // passed, then refused
    // A packet is merged just with the entry right before it. The flow 3 to 4 comes between, so
    // the last packet opens a third entry although its flow was logged before.
    cap.Add(kT, UdpPacket(a, b, 3, 4)).Add(kT, UdpPacket(a, b, 1, 2));
    AddFlush(cap, kT);
    ReplayRun run = Replay(cap, cfg);
    auto log = WithoutFiller(run.PacketLog());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].action, 1);
    EXPECT_EQ(log[0].stopreason, 5);
    EXPECT_STREQ(log[0].time, "2026-01-01 08:00:10");
    EXPECT_EQ(log[1].srcport, 3);
    EXPECT_EQ(log[2].srcport, 1);
  }
  {
    SCOPED_TRACE("log switches");
    struct Sw {
      LogParam p;
      bool on;
    };
    // The first three settings each have a single zero, in the first, third or fifth field, and
    // each silences the packet log. The last has zeros in the second and fourth fields and still
    // logs, so those two do not matter here.
    for (const Sw& sw : {Sw{{1, 1, 1, 1, 0}, false}, Sw{{0, 1, 1, 1, 30}, false},
                         Sw{{1, 1, 0, 1, 30}, false}, Sw{{1, 0, 1, 0, 1}, true}}) {
      Frames cfg;
      cfg.Add(FrameLogParam(sw.p));
      Capture cap;
      AddFlush(cap, kT);
      // The filler alone makes exactly one batch, so a log that is on gives one frame.
      EXPECT_EQ(Replay(cap, cfg).events.size(), sw.on ? 1u : 0u);
    }
    // A reset turns the logs off until the settings come again.
    Frames cfg = BaseConfig();
    cfg.Add(FrameReset());
    Capture cap;
    AddFlush(cap, kT);
    EXPECT_TRUE(Replay(cap, cfg).events.empty());
  }
}

TEST(PipelineReplay, MalformedPacketsNeverReachTheChecks) {
  const std::string good = UdpPacket("10.0.0.1", "10.0.1.1", 1, 2, "data");
  std::string short_ip = good.substr(0, 19);
  std::string big_ihl = good;
  big_ihl[0] = 0x4f;  // 60-byte header in a 32-byte packet
  // A header length of 4 words is 16 bytes, less than the 20 that IPv4 needs at least.
  std::string small_ihl = good;
  small_ihl[0] = 0x44;
  // Version 6 inside a frame whose type says IPv4.
  std::string v6 = good;
  v6[0] = 0x65;
  // The IPv4 header is whole, but just 10 of the 20 bytes of the TCP header are left.
  std::string tcp_short = TcpPacket("10.0.0.1", "10.0.1.1", 1, 2, kSyn).substr(0, 30);
  std::string tcp_doff = TcpPacket("10.0.0.1", "10.0.1.1", 1, 2, kSyn);
  // Byte 32 is byte 12 of the TCP header, after 20 bytes of IPv4; its upper four bits hold the
  // length in words.
  tcp_doff[32] = static_cast<char>(0xf0);  // 60-byte TCP header claimed, 20 present
  std::string total_short = TcpPacket("10.0.0.1", "10.0.1.1", 21, 2, kAck, "USER x\r\n");
  total_short[2] = 0;
  total_short[3] = 10;  // total length below the IPv4 header
  std::string total_long = TcpPacket("10.0.0.1", "10.0.1.1", 21, 2, kAck, "USER x\r\n");
  // A total length above what was captured does not refuse a packet, while one below the header
  // does.
  total_long[2] = static_cast<char>(0xff);  // claims more than was captured
  std::string fragment = UdpPacket("10.0.0.1", "10.0.1.1", 1, 2, "data");
  // The offset counts units of 8 bytes, so this fragment would start at byte 64. The bytes in the
  // place of a UDP header still hold source port 1, which the rule below stops: that the packet
  // passes shows that no ports are read from it.
  fragment[7] = 8;  // a later fragment: no UDP header in it
  std::string arp(28, '\0');

  Frames cfg = BaseConfig();
  cfg.Add(FrameFirewallRule(MakeFirewallRule(1, "", "", "", "", "", "1")));  // stop source port 1
  Capture cap;
  for (const auto* p : {&short_ip, &big_ihl, &small_ihl, &v6, &tcp_short, &tcp_doff, &total_short})
    cap.Add(kT, *p);
  // The packet that total_short was made from, unchanged, to show that its length field alone
  // caused the refusal.
  cap.Add(kT, TcpPacket("10.0.0.1", "10.0.1.1", 21, 2, kAck, "USER x\r\n"));
  cap.Add(kT, total_long);
  cap.Add(kT, fragment);
  std::string eth_arp = EthFrame(Mac{}, arp);
  eth_arp[12] = 0x08;
  eth_arp[13] = 0x06;
  cap.AddRaw(kT, eth_arp);
  cap.AddRaw(kT, std::string(5, '\0'));  // shorter than an Ethernet header
  ReplayRun run = Replay(cap, cfg);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // In the order of the capture: seven damaged packets, then the whole one, the overlong one and
  // the fragment, then ARP and the stub. A frame that is not IP is refused, not let through.
  std::vector<std::string> expect = {"drop", "drop", "drop", "drop", "drop", "drop", "drop",
                                     "accept", "accept", "accept", "drop", "drop"};
  EXPECT_EQ(run.verdicts, expect);
}

TEST(PipelineReplay, RawIPv4CapturesAndBadInputs) {
  // Link type 101 is raw IP: the records start with the IP header, without an Ethernet header.
  Capture raw(101);
  raw.Add(kT, UdpPacket("10.0.0.1", "10.0.1.1", 1, 2));
  Frames cfg = BaseConfig();
  // The terminal has another address than the packet's source, so the refusal can come just from
  // the MAC.
  cfg.Add(FrameTerminals({MakeTerminal("10.0.0.9", "00-00-00-00-00-00", 1)}));
  ReplayRun run = Replay(raw, cfg);
  // A raw capture has no MAC: all zero, which here is a bound terminal's MAC.
  EXPECT_EQ(run.verdicts, std::vector<std::string>{"drop"});

  ReplayRun missing = ReplayFiles("/nonexistent/in.pcap", "");
  // Exit code 2 means that an input could not be opened, 3 that a capture broke off while it was
  // read.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.stderr_text.find("/nonexistent/in.pcap"), std::string::npos);

  // A capture cut inside its second record: the first verdict stands, the run fails.
  Capture two(101);
  two.Add(kT, UdpPacket("10.0.0.1", "10.0.1.1", 1, 2)).Add(kT, UdpPacket("10.0.0.1", "10.0.1.1", 3, 4));
  std::string bytes = two.Bytes();
  char dir[] = "/tmp/zelcutXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cut = std::string(dir) + "/cut.pcap";
  {
    std::ofstream out(cut, std::ios::binary);
    // Five bytes less leave the first record whole and take the end of the second record's packet.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 5));
  }
  ReplayRun damaged = ReplayFiles(cut, "");
  EXPECT_EQ(damaged.exit_code, 3);
  // No verdict is given for the damaged record, not even a drop.
  EXPECT_EQ(damaged.verdicts, std::vector<std::string>{"accept"});
  EXPECT_NE(damaged.stderr_text.find("damaged record after packet 1"), std::string::npos);
  std::filesystem::remove_all(dir);
}
