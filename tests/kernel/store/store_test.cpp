// Rule intake, frame handling and the event logs, driven in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "event_log.h"
#include "hash_list.h"
#include "kernel_to_usr.h"
#include "rules_check.h"
#include "rule_store.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "system_uk.h"
#include "unjudged_policy.h"
#include "judge_packet.h"
#include "zel_test_frames.h"

using namespace zeltest;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    close_netlink();  // forget any peer
    ResetAllRulesParam();
    Apply(FramePause(0));
    Apply(FrameDebugSwitch(0));
    ResetEventLogs();
    SetFrameSink([this](const ChannelFrame& f) { sent.push_back(f); });
    SetEngineWallClock(1767225600);
    setenv("TZ", "CST-8", 1);  // the host's zone: UTC+8
    RefreshLocalZone();
  }
  void TearDown() override {
    SetFrameSink({});
    SetEngineWallClock(-1);
    close_netlink();
  }
  static void Apply(const ChannelFrame& f, size_t len = sizeof(ChannelFrame)) {
    kernel_receive(reinterpret_cast<const unsigned char*>(&f), len);
  }
  std::vector<ChannelFrame> sent;
};

const uint32_t kA = 0x0101a8c0;  // 192.168.1.1 in network order
const uint32_t kB = 0x1401a8c0;  // 192.168.1.20

}  // namespace

TEST_F(Store, AppendAndReplaceKinds) {
  Apply(FrameFirewallRule(MakeFirewallRule(0, "UDP")));
  Apply(FrameFirewallRule(MakeFirewallRule(1, "TCP")));
  ChannelFrame empty_rule = FrameFirewallRule(MakeFirewallRule(1, "ICMP"));
  // For a firewall rule a count of 0 adds nothing and clears nothing: the two rules before it
  // stay.
  empty_rule.payload.count = 0;
  Apply(empty_rule);
  Apply(FrameTerminals({MakeTerminal("10.0.0.1", "", 0), MakeTerminal("10.0.0.2", "", 0)}));
  Apply(FrameLocalNet(MakeLocalNet("192.168.1.1")));
  {
    RuleStoreReader r;
    ASSERT_EQ(r->g_nFirewallRulesCnt, 2);
    EXPECT_STREQ(r->g_FirewallRulesInfos[0].protocol_type, "UDP");
    EXPECT_STREQ(r->g_FirewallRulesInfos[1].protocol_type, "TCP");
    EXPECT_EQ(r->g_nTerminalCnt, 2);
    EXPECT_EQ(r->g_nLocalNetCnt, 1);
  }
  Apply(FrameTerminals({}));
  ChannelFrame no_net = FrameLocalNet(MakeLocalNet("192.168.2.1"));
  // For the local nets a count of 0 empties the table, unlike for firewall rules.
  no_net.payload.count = 0;
  Apply(no_net);
  RuleStoreReader r;
  EXPECT_EQ(r->g_nTerminalCnt, 0);
  EXPECT_EQ(r->g_nLocalNetCnt, 0);
  EXPECT_EQ(r->g_nFirewallRulesCnt, 2);
}

// Everything touched here is set to a non-default value first, so the zeros after the reset show
// clearing and the ones show what was kept.
TEST_F(Store, ResetKeepsPauseAndDebugSwitches) {
  Apply(FramePause(1));
  Apply(FrameDebugSwitch(1));
  Apply(FrameLogParam(LogsOn()));
  Apply(FrameMonitorParam({1, 1, 1, 1, 1, 1, 1}));
  Apply(FrameFileRule(FileRulesInfo{}));
  Apply(FrameNetSegBans({{1, 1, 2}}));
  Apply(FrameReset());
  RuleStoreReader r;
  EXPECT_EQ(r->g_bPauseMonitor, 1);
  EXPECT_EQ(IsPauseMonitor(), 1);
  EXPECT_EQ(r->g_bNetWorkDebug, 1);
  EXPECT_EQ(r->g_LogParam.ifsave_log, 0);
  EXPECT_EQ(r->g_OtherMonitorParam.default_firewallrules_action, 0);
  EXPECT_EQ(r->g_nFileRulesCnt, 0);
  EXPECT_EQ(r->g_nNetSegForbidInfoCnt, 0);
}

namespace {
ChannelFrame FrameWord(int32_t type, uint32_t value) { return MakeFrame(type, 1, &value, sizeof value); }
}  // namespace

// A refresh comes into force whole, at its end: its pause and reset never
// leave a moment without the rules in force, and one that never ends leaves
// them as they were.
TEST_F(Store, ARefreshComesIntoForceAtItsEnd) {
  Apply(FrameNetSegBans({{1, 1, 2}}));
  auto bans = [] { return RuleStoreReader()->g_nNetSegForbidInfoCnt; };
  Apply(FrameWord(MSG_CONFIG_BEGIN, 3));
  Apply(FramePause(1));
  Apply(FrameReset());
  EXPECT_EQ(IsPauseMonitor(), 0);
  EXPECT_EQ(bans(), 1);
  Apply(FrameNetSegBans({{1, 1, 2}, {2, 2, 1}}));
  Apply(FramePause(0));
  EXPECT_EQ(bans(), 1);
  Apply(FrameWord(MSG_CONFIG_DONE, 3));
  EXPECT_EQ(bans(), 2);
  EXPECT_EQ(IsPauseMonitor(), 0);

  Apply(FrameWord(MSG_CONFIG_BEGIN, 4));  // the daemon dies in the middle
  Apply(FrameReset());
  EXPECT_EQ(bans(), 2);
  Apply(FrameWord(MSG_CONFIG_BEGIN, 5));  // the next starts over
  Apply(FrameNetSegBans({{1, 1, 2}}));
  Apply(FrameWord(MSG_CONFIG_DONE, 5));
  EXPECT_EQ(bans(), 1);
  Apply(FramePause(1));  // outside a refresh, at once
  EXPECT_EQ(IsPauseMonitor(), 1);
  Apply(FramePause(0));
}

TEST_F(Store, NothingWritesBeyondATable) {
  for (int i = 0; i < kMaxFirewallRecords + 5; ++i) Apply(FrameFirewallRule(MakeFirewallRule(1, "")));
  for (int i = 0; i < kMaxLocalNets + 5; ++i) Apply(FrameLocalNet(MakeLocalNet("10.0.0.1")));
  // Counts larger than the body holds take what the body holds.
  ChannelFrame terms = FrameTerminals({MakeTerminal("10.0.0.1", "", 0)});
  // One body has room for ten terminals, so a claim of 1000 yields 10 entries, the nine after the
  // first coming from the rest of the body.
  terms.payload.count = 1000;
  Apply(terms);
  ChannelFrame bans = FrameNetSegBans({{1, 1, 2}});
  // Multiplied by an entry size of four bytes or more, this count no longer fits in 32 bits, so it
  // has to be limited before a byte size is computed from it.
  bans.payload.count = 1 << 30;
  Apply(bans);
  {
    RuleStoreReader r;
    EXPECT_EQ(r->g_nFirewallRulesCnt, kMaxFirewallRecords);
    EXPECT_EQ(r->g_nLocalNetCnt, kMaxLocalNets);
    EXPECT_EQ(r->g_nTerminalCnt, 10);
    EXPECT_EQ(r->g_nNetSegForbidInfoCnt, kMaxNetSegForbid);
  }
  // Unterminated texts and oversized port counts are cut to their fields.
  FirewallRulesInfo rule;
  // Leaves no terminator in any text field. The two port counts are then set apart, one too high
  // and one negative, to reach both ends of the clamp.
  std::memset(&rule, 'x', sizeof(rule));
  rule.srcports_cnt = 1000;
  rule.destports_cnt = -7;
  Apply(FrameReset());
  Apply(FrameFirewallRule(rule));
  RuleStoreReader r;
  const FirewallRulesInfo& got = r->g_FirewallRulesInfos[0];
  EXPECT_EQ(std::strlen(got.protocol_type), sizeof(got.protocol_type) - 1);
  EXPECT_EQ(std::strlen(got.srcports[14]), 20u);
  EXPECT_EQ(std::strlen(got.timesegs), sizeof(got.timesegs) - 1);
  EXPECT_EQ(got.srcports_cnt, kMaxPortTokens);
  EXPECT_EQ(got.destports_cnt, 0);
}

TEST_F(Store, ThirtyTerminalsArriveInThreeFrames) {
  std::vector<TerminalInfo> all;
  for (int i = 0; i < 30; ++i) all.push_back(MakeTerminal("10.0.0." + std::to_string(i), "", 0));
  Frames f;
  f.AddTerminals(all);
  ASSERT_EQ(f.frames.size(), 3u);
  for (const auto& frame : f.frames) Apply(frame);
  {
    RuleStoreReader r;
    ASSERT_EQ(r->g_nTerminalCnt, 30);
    // Index 29 is the last entry of the third frame (2 * 10 + 9), so this also shows that
    // continuations are appended in order.
    EXPECT_STREQ(r->g_TerminalInfos[29].ip, "10.0.0.29");
  }
  // A continuation that does not follow on is out of sequence: ignored.
  Apply(FrameTerminals({MakeTerminal("10.9.9.9", "", 0)}, 5));
  // A first frame replaces the whole table.
  Apply(FrameTerminals({MakeTerminal("10.1.1.1", "", 0)}));
  RuleStoreReader r;
  EXPECT_EQ(r->g_nTerminalCnt, 1);
  EXPECT_STREQ(r->g_TerminalInfos[0].ip, "10.1.1.1");
}

// A frame is applied only if its header length fits in what arrived, leaves at least 992 payload
// bytes after the 16-byte header, and its type is one the engine accepts. 1008 - 16 = 992 passes,
// 1007 - 16 = 991 does not.
TEST_F(Store, FrameAcceptance) {
  struct Case {
    const char* name;
    uint32_t nlmsg_len;
    size_t received;
    int32_t type;
    bool applied;
  };
  const Case cases[] = {
      {"full frame", 2064, 2064, MSG_PAUSE, true},
      {"payload of exactly 992", 1008, 2064, MSG_PAUSE, true},
      {"payload of exactly 992, nothing more received", 1008, 1008, MSG_PAUSE, true},
      {"payload of 991", 1007, 2064, MSG_PAUSE, false},
      {"header length beyond what arrived", 2064, 1500, MSG_PAUSE, false},
      {"header length below a header", 8, 2064, MSG_PAUSE, false},
      {"shorter than a header", 2064, 10, MSG_PAUSE, false},
      {"type 8", 2064, 2064, 8, false},
      {"type 21 (engine to daemon)", 2064, 2064, MSG_MONITOR_CASES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the flag before each case; otherwise a 1 left by an accepted frame would make a
    // refused one look applied.
    Apply(FramePause(0));
    ChannelFrame f = FramePause(1);
    f.header.nlmsg_len = c.nlmsg_len;
    f.payload.type = c.type;
    Apply(f, c.received);
    RuleStoreReader r;
    EXPECT_EQ(r->g_bPauseMonitor, c.applied ? 1 : 0);
  }
}

TEST_F(Store, NothingIsSentBeforeTheDaemonSpoke) {
  close_netlink();                    // forget the sender of SetUp's frames
  // With zero bytes received there is no header to learn a sender from, so output stays
  // impossible.
  Apply(FrameLogParam(LogsOn()), 0);  // not even a header: nobody spoke
  EXPECT_EQ(SendDebugInfo("early"), 0);
  EXPECT_TRUE(sent.empty());
  ChannelFrame f = FrameDebugSwitch(1);
  f.header.nlmsg_len = 1007;  // too short to apply, yet the sender is known now
  Apply(f);
  // The frame above was too short to apply, so the debug switch is still 0 from SetUp, and the
  // text goes out all the same.
  SendDebugInfo("hello");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.type, MSG_DEBUG_TEXT);
  EXPECT_EQ(sent[0].payload.count, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sent[0].payload.body), "hello");
  // The debug switch is not consulted, and texts are cut at 255 characters.
  SendDebugInfo(std::string(400, 'd').c_str());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(strnlen(reinterpret_cast<const char*>(sent[1].payload.body), 980), 255u);
  SendDebugInfo(nullptr);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Store, FileLogSuppressesRepeats) {
  Apply(FrameLogParam(LogsOn()));
  const unsigned char a[] = "a.mxf", b[] = "b.mxf";
  auto log = [&](const unsigned char* name, int len, int action, int reason = 1) {
    return WriteFileTransLog(&kA, &kB, name, len, NAME_CODE_UTF8, action, DIR_UPLOAD, reason,
                             FILE_PROTO_FTP);
  };
  EXPECT_EQ(log(a, 5, 1), 1);
  EXPECT_EQ(log(a, 5, 1), 0);  // repeat
  SetEngineWallClock(1767225700);
  EXPECT_EQ(log(a, 5, 1), 0);  // times are not compared
  EXPECT_EQ(log(a, 5, 0), 1);  // passed and refused are different entries
  EXPECT_EQ(log(b, 5, 0), 1);
  EXPECT_EQ(log(a, 5, 0), 1);  // again after another file
  EXPECT_EQ(log(a, 5, 1, 2), 1);  // other reason
  EXPECT_EQ(log(a, 0, 1), 0);
  EXPECT_EQ(log(nullptr, 5, 1), 0);
  EXPECT_EQ(WriteFileTransLog(nullptr, &kB, a, 5, 3, 1, 0, 1, 0), 0);
  ASSERT_EQ(sent.size(), 5u);

  FileTransLog e;
  std::memcpy(&e, sent[0].payload.body, sizeof(e));
  EXPECT_EQ(sent[0].payload.type, MSG_FILE_LOG);
  EXPECT_EQ(e.log_type, 7);
  EXPECT_STREQ(e.log_content, "1");
  EXPECT_STREQ(e.ftp_src_ip, "192.168.1.1");
  EXPECT_STREQ(e.ftp_dst_ip, "192.168.1.20");
  EXPECT_EQ(e.file_name_len, 5);
  EXPECT_EQ(std::memcmp(e.ftp_file_name, "a.mxf", 5), 0);
  EXPECT_STREQ(e.log_datetime, "2026-01-01 08:00:00");
  EXPECT_EQ(e.event_time, 1767225600);
  std::memcpy(&e, sent[1].payload.body, sizeof(e));
  EXPECT_STREQ(e.log_content, "");  // passed: no reason text

  // Names longer than the field keep its 256 bytes.
  std::vector<unsigned char> long_name(600, 'n');
  EXPECT_EQ(log(long_name.data(), 600, 1), 1);
  std::memcpy(&e, sent.back().payload.body, sizeof(e));
  EXPECT_EQ(e.file_name_len, 256);
}

// A followed file's entries carry its hash as it stood: the decision entry
// gives the hash its number, the end entry names it; end entries repeat only
// among themselves, so decisions are suppressed as before.
TEST_F(Store, FileLogCarriesTheHash) {
  Apply(FrameLogParam(LogsOn()));
  const unsigned char a[] = "a.mxf";
  const unsigned char data[] = "abc";
  FileHash h{};
  FileHashAdd(h, 0, data, 3);
  auto entry = [&](size_t i) {
    FileTransLog e;
    std::memcpy(&e, sent.at(i).payload.body, sizeof(e));
    return e;
  };
  auto end = [&] {
    return WriteFileEndLog(&kA, &kB, a, 5, NAME_CODE_UTF8, DIR_UPLOAD, FILE_PROTO_SMB, h);
  };
  ASSERT_EQ(WriteFileTransLog(&kA, &kB, a, 5, NAME_CODE_UTF8, 0, DIR_UPLOAD, 0, FILE_PROTO_SMB, &h), 1);
  FileHashEnd(h);
  ASSERT_EQ(end(), 1);
  EXPECT_EQ(end(), 0);  // repeat of the end entry
  EXPECT_EQ(WriteFileTransLog(&kA, &kB, a, 5, NAME_CODE_UTF8, 0, DIR_UPLOAD, 0, FILE_PROTO_SMB), 0);
  EXPECT_EQ(WriteFileTransLog(&kA, &kB, a, 5, NAME_CODE_UTF8, 1, DIR_UPLOAD, 3, FILE_PROTO_SMB), 1);
  ASSERT_EQ(sent.size(), 3u);

  // SHA-256 of "abc".
  const unsigned char abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  FileTransLog decision = entry(0), ended = entry(1), plain = entry(2);
  EXPECT_EQ(decision.entry_kind, FILE_ENTRY_DECISION);
  EXPECT_EQ(decision.hash_state, HASH_PARTIAL);
  EXPECT_EQ(int64_t{decision.file_size}, 3);  // packed: read by value
  EXPECT_EQ(std::memcmp(decision.sha256, abc, 32), 0);
  EXPECT_NE(decision.entry_no, 0u);
  EXPECT_EQ(decision.entry_no, h.entry_no);
  EXPECT_EQ(ended.entry_kind, FILE_ENTRY_END);
  EXPECT_EQ(ended.hash_state, HASH_WHOLE);
  EXPECT_EQ(ended.entry_no, decision.entry_no);
  EXPECT_EQ(ended.ftp_action, 0);
  EXPECT_EQ(std::memcmp(ended.sha256, abc, 32), 0);
  EXPECT_EQ(std::memcmp(ended.ftp_file_name, "a.mxf", 5), 0);
  // An entry without a followed transfer has no hash and no number.
  EXPECT_EQ(plain.hash_state, HASH_NONE);
  EXPECT_EQ(plain.entry_no, 0u);
  EXPECT_EQ(int64_t{plain.file_size}, 0);
}

TEST_F(Store, FileLogOffSendsNothing) {
  const unsigned char a[] = "a.mxf";
  // Each row zeroes one value, the fifth, the first or the second; one zero among these is enough
  // to stop file entries.
  for (const LogParam& p : {LogParam{1, 1, 1, 1, 0}, LogParam{0, 1, 1, 1, 30}, LogParam{1, 0, 1, 1, 30}}) {
    Apply(FrameLogParam(p));
    EXPECT_EQ(WriteFileTransLog(&kA, &kB, a, 5, 3, 1, 0, 1, 0), 0);
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(Store, ClockAndNames) {
  char buf[32];
  EXPECT_EQ(GetCurrentTime(nullptr), 0);
  EXPECT_EQ(GetCurrentTime(buf), 19);
  EXPECT_STREQ(buf, "2026-01-01 08:00:00");
  EXPECT_EQ(GetCurrentSecTime(), 1767225600);

  // The engine's log time is the text the daemon's own rows get for the same
  // instant (localtime_r), whatever the host's zone, across DST changes too;
  // a changed zone applies from the next refresh.
  uint32_t refresh = 10;
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    setenv("TZ", tz, 1);
    Apply(FrameWord(MSG_CONFIG_BEGIN, refresh));
    Apply(FrameWord(MSG_CONFIG_DONE, refresh++));
    tzset();  // the daemon's side reads the zone itself
    for (int64_t t : {int64_t{1767225600}, int64_t{1772953199}, int64_t{1772953200},
                      int64_t{1793512799}, int64_t{1793512800}}) {
      SCOPED_TRACE(std::string(tz) + " " + std::to_string(t));
      SetEngineWallClock(t);
      const time_t tt = static_cast<time_t>(t);
      struct tm local {};
      localtime_r(&tt, &local);
      char daemon[32];
      std::strftime(daemon, sizeof daemon, "%Y-%m-%d %H:%M:%S", &local);
      GetCurrentTime(buf);
      EXPECT_STREQ(buf, daemon);
    }
  }
  SetEngineWallClock(-1);
  EXPECT_GT(GetCurrentSecTime(), 1767225600);

  const std::pair<int, const char*> protocols[] = {{1, "ICMP"}, {6, "TCP"}, {17, "UDP"},
                                                   {136, "UDPLITE"}, {255, "RAW"}, {200, ""},
                                                   {0, ""}};
  for (const auto& [n, name] : protocols) {
    char out[21] = "junk";
    EXPECT_EQ(GetProtocolNameByType(n, out), 0);
    EXPECT_STREQ(out, name) << n;
  }
  EXPECT_EQ(GetProtocolNameByType(6, nullptr), -1);
  char app[31];
  GetAppProtocolName(6, 21, 1218, app);
  EXPECT_STREQ(app, "FTP/TCP");
  GetAppProtocolName(6, 40000, 139, app);
  EXPECT_STREQ(app, "NETBIOS_SMB/TCP");
  GetAppProtocolName(17, 21, 21, app);
  EXPECT_STREQ(app, "");
  EXPECT_EQ(GetAppProtocolNamebyPort(6, 21, nullptr), -1);

  // Dotted texts as "%d.%d.%d.%d" gives them, the longest filling all 16 bytes.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.100.9", "192.168.1.20", "1.22.133.4"}) {
    uint32_t addr = 0;
    ASSERT_EQ(inet_pton(AF_INET, text, &addr), 1);
    char out[16];
    std::memset(out, 'x', sizeof out);
    FormatDottedAddress(addr, out);
    EXPECT_STREQ(out, text);
  }
}

// The checks compare parsed addresses and MACs kept with the snapshot; for
// any text they must decide exactly as the matching primitives do.
TEST_F(Store, ParsedFormsDecideAsThePrimitives) {
  // Malformed texts are included on purpose. What they match is not written down here; the
  // expected results come from the primitives, so a parser that is stricter or looser than those
  // fails.
  const char* ip_texts[] = {"192.168.1.20", " 192.168.1.20", "192.168.001.020", "192.168.1.20x",
                            "192.168.1", "", "300.1.1.1", "192.168.1.20.5", "0x10.1.1.1"};
  const char* mac_texts[] = {"00-11-22-33-44-55", "00-11-22-33-44-5", "00:11:22:33:44:55",
                             "00-11-22-33-44-55-", "AA-bb-CC-dd-EE-ff", ""};
  // Some addresses are what a different reading of the texts would give: 300 cut to one byte is
  // 44, 0x10 read as hex is 16, and a missing last part read as zero gives 192.168.1.0.
  const unsigned char addrs[][4] = {{192, 168, 1, 20}, {192, 168, 1, 0}, {0, 0, 0, 0},
                                    {192, 168, 1, 21}, {16, 1, 1, 1}, {44, 1, 1, 1}};
  const unsigned char macs[][6] = {{0, 0x11, 0x22, 0x33, 0x44, 0x55},
                                   {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {0, 0, 0, 0, 0, 0}};
  for (const char* ip : ip_texts) {
    for (const char* mac : mac_texts) {
      Apply(FrameTerminals({MakeTerminal(ip, mac, 1)}));
      // Filling, clearing and filling again checks that the parsed forms follow the table when it
      // is rebuilt.
      Apply(FrameReset());
      Apply(FrameTerminals({MakeTerminal(ip, mac, 1)}));
      Apply(FrameLocalNet(MakeLocalNet(ip)));
      for (const auto& a : addrs) {
        for (const auto& m : macs) {
          SCOPED_TRACE(std::string("ip '") + ip + "' mac '" + mac + "'");
          // A violation is exactly one of the two matching: the right address with another MAC, or
          // the right MAC with another address. Both or neither gives 0.
          int expect_bind = IfIPMatch2(ip, a) ? (IfMacMatch2(mac, m) ? 0 : 1)
                                              : (IfMacMatch2(mac, m) ? 1 : 0);
          EXPECT_EQ(CheckIpMacBindMatch(a, m), expect_bind);
          char text[16];
          std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
          Apply(FrameReset());
          Apply(FrameTerminals({MakeTerminal(ip, mac, 0, 2121)}));
          EXPECT_EQ(CheckIfCustomFtpProtocol(6, text, "10.0.0.1", 2121, 1),
                    IfIPMatch3(ip, text) ? 0 : -1);
          Apply(FrameLocalNet(MakeLocalNet(ip)));
          Apply(FrameLocalNet(MakeLocalNet("10.0.0.1")));
          Apply(FrameNetSegBans({{1, 1, 1}}));
          const unsigned char other[4] = {10, 0, 0, 9};
          // 0 means the ban applies. The other address shares its first three parts with the
          // second local net, and no address tested does, so the result depends on whether a falls
          // into the segment of the first net.
          EXPECT_EQ(CheckNetSegForbid(a, other), IfIPSegMatch(ip, a) ? 0 : 1);
          Apply(FrameReset());
          // The checks above replaced the terminal, so the one for the binding check is put back
          // for the next pair.
          Apply(FrameTerminals({MakeTerminal(ip, mac, 1)}));
        }
      }
    }
  }
}

namespace {

int Judge(const std::string& packet) { return JudgePacket(packet); }

}  // namespace

// An attached engine starts waiting for its first whole refresh: file
// transfers are refused and logged meanwhile, other traffic judged as before;
// only a refresh whose begin and done frames both arrived ends the wait.
TEST_F(Store, FileTransfersRefusedUntilAWholeRefreshArrived) {
  close_netlink();  // a fresh engine: no daemon has spoken
  AwaitConfiguration();
  const std::string smb = TcpPacket("192.168.0.10", "192.168.1.20", 40000, 445, 0x02);
  const std::string ftp = TcpPacket("192.168.0.10", "192.168.1.20", 40001, 21, 0x02);
  const std::string sft = TcpPacket("192.168.0.10", "192.168.1.20", 40002, 1218, 0x02);
  const std::string web = TcpPacket("192.168.0.10", "192.168.1.20", 40003, 80, 0x02);
  const std::string dns = UdpPacket("192.168.0.10", "192.168.1.20", 40004, 53);

  // Before the daemon spoke the refusals are held; its first message lets them out.
  EXPECT_EQ(Judge(smb), kVerdictDrop);
  EXPECT_EQ(Judge(smb), kVerdictDrop);  // a retransmission: logged once
  EXPECT_TRUE(sent.empty());
  Apply(FrameWord(MSG_ENGINE_PROBE, 7));
  // The held refusal comes first, then the answer to the probe. Its count of 1 shows that the
  // retransmitted SYN was not held twice.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload.type, MSG_MONITOR_CASES);
  ASSERT_EQ(sent[0].payload.count, 1);
  MonitorCase held;
  std::memcpy(&held, sent[0].payload.body, sizeof held);
  EXPECT_EQ(held.stopreason, PKT_NOT_CONFIGURED);
  EXPECT_EQ(held.action, 1);
  EXPECT_EQ(held.dstport, 445);
  EngineState st;
  ASSERT_EQ(sent[1].payload.type, MSG_ENGINE_STATE);
  std::memcpy(&st, sent[1].payload.body, sizeof st);
  EXPECT_EQ(st.configured, 0);
  EXPECT_EQ(st.probe, 7u);
  // Kept to show at the end that a refresh does not change the engine's start id.
  const uint32_t id0 = st.start_id[0], id1 = st.start_id[1];

  sent.clear();
  EXPECT_EQ(Judge(ftp), kVerdictDrop);
  EXPECT_EQ(Judge(sft), kVerdictDrop);
  EXPECT_EQ(Judge(web), kVerdictAccept);
  EXPECT_EQ(Judge(dns), kVerdictAccept);
  EXPECT_EQ(sent.size(), 2u);  // one entry per refused flow, sent at once
  Apply(FramePause(1));        // paused, yet still no configuration
  EXPECT_EQ(Judge(smb), kVerdictDrop);
  EXPECT_EQ(Judge(web), kVerdictAccept);
  Apply(FramePause(0));

  // The tail of a refresh begun before this engine started, a mismatched
  // pair, a zero number: none ends the wait.
  for (auto [begin, done] : {std::pair<uint32_t, uint32_t>{0, 5}, {6, 9}, {0, 0}}) {
    if (begin != 0) Apply(FrameWord(MSG_CONFIG_BEGIN, begin));
    Apply(FrameFirewallRule(MakeFirewallRule(0, "")));
    Apply(FrameWord(MSG_CONFIG_DONE, done));
    EXPECT_EQ(CurrentEngineState().configured, 0) << begin << "/" << done;
    EXPECT_EQ(Judge(smb), kVerdictDrop);
  }
  // A whole one does, and a later reset keeps it.
  Apply(FrameWord(MSG_CONFIG_BEGIN, 11));
  // The reset falls between begin and done, as in a real refresh, and must not lose the pending
  // number 11.
  Apply(FrameReset());
  Apply(FrameWord(MSG_CONFIG_DONE, 11));
  Apply(FrameReset());
  EXPECT_EQ(Judge(smb), kVerdictAccept);
  sent.clear();
  Apply(FrameWord(MSG_ENGINE_PROBE, 8));
  // Nothing was refused since the wait ended, so the probe brings only the state frame.
  ASSERT_EQ(sent.size(), 1u);
  std::memcpy(&st, sent[0].payload.body, sizeof st);
  EXPECT_EQ(st.configured, 1);
  EXPECT_EQ(st.generation, 11u);
  EXPECT_EQ(st.probe, 8u);
  EXPECT_EQ(st.start_id[0], id0);
  EXPECT_EQ(st.start_id[1], id1);
}

namespace {

// A forwarded IPv6 SYN (fixed header and TCP, no extension headers).
std::string Ipv6Syn() {
  // 40 bytes of IPv6 header and 20 of TCP. Bytes not set below stay zero, among them the high byte
  // of destination port 80.
  std::string p(60, '\0');
  p[0] = 0x60;
  p[5] = 20;  // payload length
  p[6] = 6;   // TCP
  p[7] = 64;
  p[8] = p[24] = static_cast<char>(0xfd);
  p[23] = 0x10;
  p[39] = 0x20;
  // 40000 is 0x9C40, so the two port bytes are 9C and 40, high byte first.
  p[40] = static_cast<char>(40000 >> 8);
  p[41] = static_cast<char>(40000 & 0xff);
  p[43] = 80;
  // The header length sits in the upper four bits, in units of four bytes: 5 stands for 20.
  p[52] = 5 << 4;
  p[53] = kSyn;
  return p;
}

// A failed ASSERT returns from this helper only; the calling test goes on with whatever file is
// there.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

}  // namespace

// The allow settings come from zel.conf whenever a refresh begins and survive
// the refresh's reset. A file that does not load keeps the policy in force.
TEST_F(Store, RefreshRereadsTheAllowSettings) {
  char dir[] = "/tmp/zel_policy_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/zel.conf";
  const std::string v6 = Ipv6Syn();
  // Sends the frames of one whole refresh: the reset happens while paused, and begin and done
  // carry the same number.
  auto refresh = [&](uint32_t number) {
    Apply(FrameWord(MSG_CONFIG_BEGIN, number));
    Apply(FramePause(1));
    Apply(FrameReset());
    Apply(FramePause(0));
    Apply(FrameWord(MSG_CONFIG_DONE, number));
  };
  SetUnjudgedPolicyFile(conf);
  struct Step {
    const char* what;
    std::string text;  // empty: no file
    bool ipv6, ftp_tls;
  };
  // The order matters, since each step starts from the policy the previous one left. The two files
  // that do not load expect true only because the first step set it. A file that loads replaces
  // the whole policy: the fourth leaves out allow_ipv6, which falls back to false.
  const Step steps[] = {
      {"both allowed", "[engine]\nallow_ipv6 = 1\nallow_ftp_tls = 1\n", true, true},
      {"a malformed value keeps them", "[engine]\nallow_ipv6 = no\n", true, true},
      {"an unknown key keeps them", "[engine]\nallow_ipv7 = 0\n", true, true},
      {"one taken back", "[engine]\nallow_ftp_tls = 1\n", false, true},
      {"no file: the defaults", "", false, false},
  };
  // Incremented before each use, so every refresh gets its own nonzero number.
  uint32_t number = 20;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.text.empty())
      std::remove(conf.c_str());
    else
      WriteFile(conf, s.text);
    refresh(++number);
    EXPECT_EQ(GetUnjudgedPolicy().allow_ipv6, s.ipv6);
    EXPECT_EQ(GetUnjudgedPolicy().allow_ftp_tls, s.ftp_tls);
    // Sends a real packet through as well, so the setting is seen to reach the verdict and not
    // just the stored policy.
    EXPECT_EQ(Judge(v6), s.ipv6 ? kVerdictAccept : kVerdictDrop);
  }
  SetUnjudgedPolicyFile("");
  // The policy is now false and this file would make it true, so a refresh that still read the
  // file would show.
  WriteFile(conf, "[engine]\nallow_ipv6 = 1\n");
  refresh(++number);
  EXPECT_FALSE(GetUnjudgedPolicy().allow_ipv6) << "no file set: a refresh keeps the policy";
  std::remove(conf.c_str());
  rmdir(dir);
}

namespace {

std::vector<HashDigest> RandomDigests(size_t n, uint32_t seed) {
  std::vector<HashDigest> out(n);
  uint32_t x = seed;
  for (HashDigest& d : out)
    for (unsigned char& c : d.b) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<unsigned char>(x >> 24);
    }
  return out;
}

void ApplyMessages(const std::vector<KernelMessage>& msgs) {
  for (const KernelMessage& m : msgs) {
    ChannelFrame f = MakeFrame(m.type, m.count, m.body, sizeof m.body, kDaemonPid, m.reserved);
    kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
  }
}

}  // namespace

// A list of 100 000 digests arrives in pieces and costs one snapshot; the
// judge finds its entries through the snapshot being read.
TEST_F(Store, HashListArrivesWholeAsOneSnapshot) {
  std::vector<HashDigest> deny = RandomDigests(100000, 1);
  deny.push_back(deny[10]);  // a repeat is kept once
  const std::vector<HashDigest> allow = RandomDigests(3, 2);
  uint64_t before = 0;
  {
    RuleStoreReader r;
    before = r->version;
  }
  ApplyMessages(HashListMessages(HASH_LIST_DENY, deny));
  ApplyMessages(HashListMessages(HASH_LIST_ALLOW, allow));
  {
    RuleStoreReader r;
    EXPECT_EQ(r->version, before + 2);
    EXPECT_EQ(r->hashes.deny.count, 100000u);
    EXPECT_EQ(r->hashes.allow.count, 3u);
    EXPECT_TRUE(r->hashes.deny.Contains(deny[99999].b));
    EXPECT_FALSE(r->hashes.deny.Contains(allow[0].b));
    EXPECT_TRUE(CurrentHashLists().allow.Contains(allow[2].b));
  }
  // Out of sequence: the gathered part is dropped, the list in force stays.
  std::vector<KernelMessage> next = HashListMessages(HASH_LIST_DENY, RandomDigests(90, 3));
  ApplyMessages({next[0], next[2]});
  ApplyMessages({next[1]});
  {
    RuleStoreReader r;
    EXPECT_EQ(r->hashes.deny.count, 100000u);
  }
  // Headers that do not fit are ignored.
  for (auto bad : {HashListHeader{7, 0, 1}, HashListHeader{HASH_LIST_DENY, 0, kMaxHashRules + 1u},
                   HashListHeader{HASH_LIST_DENY, 0, 2}}) {
    KernelMessage m = next[0];
    std::memcpy(m.body, &bad, sizeof bad);
    m.count = bad.total == 2 ? 3 : 1;  // more digests than the list holds
    ApplyMessages({m});
  }
  {
    RuleStoreReader r;
    EXPECT_EQ(r->hashes.deny.count, 100000u);
  }
  // An empty list replaces the list; a reset empties both.
  ApplyMessages(HashListMessages(HASH_LIST_DENY, {}));
  {
    RuleStoreReader r;
    EXPECT_TRUE(r->hashes.deny.empty());
    EXPECT_EQ(r->hashes.allow.count, 3u);
  }
  Apply(FrameReset());
  RuleStoreReader r;
  EXPECT_TRUE(r->hashes.allow.empty());
  EXPECT_TRUE(CurrentHashLists().allow.empty());
}
