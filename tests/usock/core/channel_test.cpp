// The refresh as the engine sees it on the channel, and the intake of engine
// frames into the log tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "db/db_access.h"
#include "db/db_log.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "fake_engine.h"
#include "zel_codes.h"
#include "system.h"
#include "test_db.h"
#include "usr_to_kernel.h"

using ztest::FakeEngine;
using ztest::TestDb;

namespace {

// Reads the first four bytes of the body as one number. The copy avoids reading an int through a
// byte pointer, and the result has meaning only for frames whose body starts with a single int32.
int32_t Value(const ChannelFrame& f) {
  int32_t v;
  std::memcpy(&v, f.payload.body, sizeof v);
  return v;
}

// Copies out record number index of a body packed with records of type T, so index 9 starts at
// byte 9 * sizeof(T). Nothing compares index with payload.count: the caller picks T to suit the
// frame type and keeps index inside the body.
template <typename T>
T Body(const ChannelFrame& f, int index = 0) {
  T v;
  std::memcpy(&v, f.payload.body + index * sizeof(T), sizeof v);
  return v;
}

// "type" or "type:value" for the single-value types.
std::vector<std::string> Summary(const std::vector<ChannelFrame>& frames) {
  std::vector<std::string> out;
  for (const ChannelFrame& f : frames) {
    int t = f.payload.type;
    std::string s = std::to_string(t);
    // Only these types get their value appended, so a pause reads "12:1" and a rule just "6".
    // Tests compare these texts, so giving another type a value changes the expected lists.
    if (t == MSG_PAUSE || t == MSG_RESET || t == MSG_DEBUG_SWITCH) s += ":" + std::to_string(Value(f));
    // Terminal frames show their record count instead, which makes the split of a long list
    // visible: twelve terminals give "18x10" and "18x2".
    if (t == MSG_TERMINALS) s += "x" + std::to_string(f.payload.count);
    out.push_back(s);
  }
  return out;
}

// Gives each test its own database folder and engine socket path. Tests create the engine
// themselves, because some need the channel open before an engine exists or after it has gone.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(t.Open("[paths]\ninterfaces_file = " + (t.dir() / "interfaces") + "\n"), 0);
    engine_path = t.dir() / "engine.sock";
  }
  // Runs after an ASSERT has left a test early as well, so one test's open channel does not reach
  // the next.
  void TearDown() override { close_sock_to_kernel(); }

  // Polls up to 250 times with 20 ms between, about five seconds. It is content with more rows
  // than n, so a test that must rule out extra rows counts again afterwards. The table name goes
  // into the SQL as it stands.
  bool WaitRows(const std::string& table, long n) {
    for (int i = 0; i < 250; ++i) {
      if (t.admin().Num("SELECT COUNT(*) FROM " + table) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TestDb t;
  std::string engine_path;
};

}  // namespace

TEST_F(Channel, RefreshSendsTheWholeConfigurationInOrder) {
  auto& db = t.admin();
  db.Exec("INSERT INTO t_time_seg (seg_id, starttime, endtime) VALUES ('00000001', '08:00:00', '18:00:00')");
  // The three rules cover different shapes: a range with two ports and a time segment, a
  // forbidding rule without addresses, and one whose timesegs is NULL. All three must arrive, each
  // as one type 6 frame.
  db.Exec("INSERT INTO t_firewallrules (rulesid, rulesname, control_way, srcip_scopes, destip_scopes, protocol_type,"
          " srcports, destports, timesegs, rules_forbid) VALUES"
          " ('00000001', 'a', 1, '192.168.0.0-255', '192.168.1.9', 'TCP', '', '139;445', '00000001', 0),"
          " ('00000002', 'b', 0, '', '', 'UDP', '53', '', '', 1),"
          " ('00000003', 'c', 0, '', '', 'ICMP', '', '', NULL, 0)");
  db.Exec("INSERT INTO t_ftprules (rulesid, rulesname, control_dir, rulestype, filetypes) VALUES"
          " ('00000001', 'f', 2, 0, 'mxf'), ('00000002', 'g', 0, 2, 'avi')");
  // Twelve terminals are two more than one frame carries, which forces a second frame. The MAC is
  // stored in capitals so that the lower-casing shows.
  for (int i = 1; i <= 12; ++i)
    db.Exec("INSERT INTO t_terminal_list (id, host_name, ip, mac, ifbind, need_client_con, ftp_port) VALUES ('" +
            std::to_string(i) + "', 'h', '10.0.0." + std::to_string(i) + "', 'AA-BB', " + (i > 10 ? "1" : "0") +
            ", 0, 0)");
  db.Exec("INSERT INTO t_systemdebug (seq, if_debug, if_savekernelspace) VALUES (1, 1, 1)");
  db.Exec("INSERT INTO t_log_param (log_save_days, ifsave_log, log_save_types) VALUES (5, 1, '1;7;8')");
  db.Exec("UPDATE t_other_monitor_param SET default_firewallrules_action = 1");
  // Hash rules: digests as stored in either case; a text that is no digest stays out.
  const std::string deny_hex = "00" + std::string(62, 'a'), allow_hex = std::string(64, 'b');
  db.Exec("INSERT INTO t_hash_rule (sha256, hash_action) VALUES ('" + deny_hex + "', 0), ('" + allow_hex +
          "', 1), ('not a digest', 0)");

  // The engine has to exist before the refresh, which returns 1 when nobody receives its frames.
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  ASSERT_EQ(RefreshRules(), 0);
  // One type 16 frame goes out for each local network, and their number depends on the machine.
  // Indexes counted from the front therefore include nets; with two networks the refresh is 17
  // frames.
  int nets = GetLocalNetInfoCnt();
  ASSERT_TRUE(engine.WaitFrames(static_cast<size_t>(15 + nets)));
  std::vector<ChannelFrame> frames = engine.Frames();

  // The order is part of the contract: pause, reset and debug switch first, then networks,
  // terminals, settings, firewall rules, file rules and hash lists. The closing 12:0 puts back the
  // stored pause state after everything else has been sent.
  std::vector<std::string> want = {"12:1", "14:1", "23:1"};
  for (int i = 0; i < nets; ++i) want.push_back("16");
  for (const char* s : {"18x10", "18x2", "9", "10", "6", "6", "6", "7", "7", "30", "30", "12:0"}) want.push_back(s);
  EXPECT_EQ(Summary(frames), want);
  // One frame a list: its header and the digest.
  for (int k : {HASH_LIST_DENY, HASH_LIST_ALLOW}) {
    // The last three frames are the two hash lists and the closing pause. k serves as list number
    // and as offset, so this relies on the list numbers being 0 and 1: of 17 frames, indexes 14
    // and 15.
    const ChannelFrame& f = frames[frames.size() - 3 + static_cast<size_t>(k)];
    HashListHeader head;
    std::memcpy(&head, f.payload.body, sizeof head);
    EXPECT_EQ(head.list, k);
    EXPECT_EQ(head.first, 0u);
    EXPECT_EQ(head.total, 1u);
    ASSERT_EQ(f.payload.count, 1);
    HashDigest want_digest;
    // The stored hex is parsed to raw bytes for the comparison, since the frame carries 32 bytes
    // after its header and not 64 digits.
    ASSERT_TRUE(ParseHashHex(k == HASH_LIST_DENY ? deny_hex : allow_hex, want_digest.b));
    EXPECT_EQ(std::memcmp(f.payload.body + sizeof head, want_digest.b, 32), 0);
  }

  for (const ChannelFrame& f : frames) {
    // Each frame has the full fixed size, however little of its body is used, and carries the pid
    // of the sending process.
    EXPECT_EQ(f.header.nlmsg_len, static_cast<uint32_t>(kFrameSize));
    EXPECT_EQ(f.header.nlmsg_type, 0);
    EXPECT_EQ(f.header.nlmsg_flags, 0);
    EXPECT_EQ(f.header.nlmsg_seq, 0u);
    EXPECT_EQ(f.header.nlmsg_pid, static_cast<uint32_t>(getpid()));
    // The second terminal frame is left out here because its reserved field holds the index at
    // which it continues. It stands at 3 + nets + 1.
    if (&f != &frames[4 + static_cast<size_t>(nets)]) {
      EXPECT_EQ(f.payload.reserved, 0);
    }
  }

  // The first firewall rule, byte for byte.
  FirewallRulesInfo fw{};
  std::strcpy(fw.rulesid, "00000001");
  fw.control_way = 1;
  const int32_t s0[4] = {192, 168, 0, 0}, s1[4] = {192, 168, 0, 255}, d0[4] = {192, 168, 1, 9};
  std::memcpy(fw.src_ip_start, s0, 16);
  std::memcpy(fw.src_ip_end, s1, 16);
  std::memcpy(fw.dst_ip_start, d0, 16);
  std::strcpy(fw.protocol_type, "TCP");
  std::strcpy(fw.destports[0], "139");
  std::strcpy(fw.destports[1], "445");
  fw.destports_cnt = 2;
  // The rule stores the segment id 00000001; the frame carries the times looked up for it, closed
  // with a semicolon.
  std::strcpy(fw.timesegs, "08:00:00-18:00:00;");
  // Skips the three leading frames, the networks, two terminal frames and two settings frames.
  // With two networks the first firewall rule is at index 9.
  size_t first_fw = 3 + static_cast<size_t>(nets) + 4;
  ASSERT_EQ(frames[first_fw].payload.count, 1);
  EXPECT_EQ(std::memcmp(frames[first_fw].payload.body, &fw, sizeof fw), 0);
  EXPECT_EQ(Body<FirewallRulesInfo>(frames[first_fw + 1]).rules_forbid, 1);

  // Terminals: all twelve in table order, ten and then two continuing at index 10.
  const ChannelFrame& terms = frames[3 + static_cast<size_t>(nets)];
  const ChannelFrame& more = frames[4 + static_cast<size_t>(nets)];
  EXPECT_EQ(terms.payload.reserved, 0);
  EXPECT_STREQ(Body<TerminalInfo>(terms, 0).ip, "10.0.0.1");
  EXPECT_STREQ(Body<TerminalInfo>(terms, 9).ip, "10.0.0.10");
  // Ten records of 96 bytes end at byte 960, and everything behind them must be zero.
  for (int i = 10 * 96; i < kPayloadBodySize; ++i) ASSERT_EQ(terms.payload.body[i], 0) << i;
  // The continuation index lets the receiver put these two behind the first ten instead of
  // overwriting entries 0 and 1.
  EXPECT_EQ(more.payload.reserved, 10);
  EXPECT_STREQ(Body<TerminalInfo>(more, 0).ip, "10.0.0.11");
  EXPECT_STREQ(Body<TerminalInfo>(more, 1).ip, "10.0.0.12");
  EXPECT_STREQ(Body<TerminalInfo>(more, 0).mac, "aa-bb");

  // Ifsave_log and the three listed types 1, 7 and 8 account for the four ones, and the five days
  // to keep come last.
  LogParam lp = Body<LogParam>(frames[5 + static_cast<size_t>(nets)]);
  const LogParam want_lp{1, 1, 1, 1, 5};
  EXPECT_EQ(std::memcmp(&lp, &want_lp, sizeof lp), 0);
  EXPECT_EQ(Body<OtherMonitorParam>(frames[6 + static_cast<size_t>(nets)]).default_firewallrules_action, 1);

  // The file rules were kept for the verification.
  FileRulesInfo kept[kMaxFileRules];
  // The stored types "mxf" and "avi" have no separator at the end; the kept copy gets a semicolon
  // added.
  ASSERT_EQ(GetFileRulesCopy(kept), 2);
  EXPECT_STREQ(kept[1].filetypes, "avi;");
  // The refresh itself sends a pause of 1 first, but the process-wide flag must end at the stored
  // value, here 0.
  EXPECT_EQ(g_bPauseMonitor.load(), 0);
}

// With a pause stored as 1 the refresh must end paused, so its last frame repeats the first
// instead of lifting the pause.
TEST_F(Channel, StoredPauseAndBansAreSent) {
  auto& db = t.admin();
  db.Exec("UPDATE t_sys_param SET pause_monitor = 1");
  db.Exec("INSERT INTO t_netseg_forbid (netseg1, netseg2) VALUES (1, 2), (2, 3)");
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  ASSERT_EQ(RefreshRules(), 0);
  // Ten frames besides the networks: three leading ones, three for terminals and settings, the ban
  // frame, two hash lists and the closing pause.
  ASSERT_TRUE(engine.WaitFrames(10 + static_cast<size_t>(GetLocalNetInfoCnt())));
  auto frames = engine.Frames();
  auto s = Summary(frames);
  EXPECT_EQ(s.back(), "12:1");
  // The debug switch is 0 without a debug row; bans follow the monitor settings
  // (then the two empty hash lists).
  EXPECT_EQ(s[2], "23:0");
  // Counted from the end, behind the ban frame come two hash lists and the pause, so the index
  // holds for any number of networks.
  const ChannelFrame& bans = frames[frames.size() - 4];
  ASSERT_EQ(bans.payload.type, MSG_NETSEG_FORBID);
  // Both bans share one frame, unlike firewall rules, which take a frame each.
  EXPECT_EQ(bans.payload.count, 2);
  EXPECT_EQ(Body<NetSegForbidInfo>(bans, 1).netseg1, 2);
  EXPECT_EQ(g_bPauseMonitor.load(), 1);
}

// A lost connection must stop the refresh at once: nothing of the remaining rules, the file rules
// or the closing pause may be counted as sent, and the caller learns it from the result 1.
TEST_F(Channel, SendFailureOnTheThirdFirewallRuleEndsTheRefreshWithOne) {
  auto& db = t.admin();
  for (int i = 1; i <= 12; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08d", i);
    db.Exec(std::string("INSERT INTO t_firewallrules (rulesid, rulesname) VALUES ('") + id + "', 'r')");
  }
  FakeEngine engine(engine_path);
  int fw_seen = 0;
  // The counter rises only on firewall frames, because the type is tested first. The engine closes
  // on the second one, so the send of the third is the first to fail.
  engine.CloseWhen([&](const ChannelFrame& f) { return f.payload.type == MSG_FIREWALL_RULE && ++fw_seen == 2; });
  ASSERT_EQ(create_sock_to_kernel(), 0);
  EXPECT_EQ(RefreshRules(), 1);
  auto s = Summary(engine.Frames());
  EXPECT_EQ(std::count(s.begin(), s.end(), "6"), 2);
  EXPECT_EQ(std::count(s.begin(), s.end(), "7"), 0);
  EXPECT_EQ(s.front(), "12:1");
}

// Fifty rules whose long port lists travel as copies: all of them reach the
// engine. Where the engine's table still cannot hold them, the refresh fails,
// names the rule left out, and sends the rest of the configuration.
TEST_F(Channel, LongPortListsNeverLoseARuleSilently) {
  // Builds a list such as "1;2;3;" for n = 3, with a semicolon after the last port too.
  auto ports = [](int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += std::to_string(i) + ";";
    return list;
  };
  // In the first case rules 10, 20, 30, 40 and 50 are long and take two records each, the other 45
  // take one: 55 records. In the second each rule takes nine, three parts of the source list times
  // three of the destination list. 22 rules make 198 records, and the 23rd would need 207, which
  // is too many.
  struct Case {
    const char* what;
    int src_tokens, dst_tokens, every;  // long lists on every n-th rule
    int result;
    size_t records;
    const char* unfit;  // rule named in the debug log
  } cases[] = {
      {"several rules with 16 source ports", 16, 0, 10, 0, 55, nullptr},
      {"every rule with 31 ports in both lists", 31, 31, 1, kRefreshRuleUnfit, 22 * 9, "00000023"},
  };
  for (const Case& c : cases) {
    auto& db = t.admin();
    // Both cases run in one database, so the rules of the case before have to go first.
    db.Exec("DELETE FROM t_firewallrules");
    db.Exec("DELETE FROM t_ftprules");
    db.Exec("INSERT INTO t_ftprules (rulesid, rulesname, control_dir, rulestype, filetypes) VALUES ('00000001', 'f', 2, 0, 'exe')");
    for (int i = 1; i <= 50; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%08d", i);
      // With every = 10 only multiples of ten get long lists; with every = 1 all fifty do.
      bool long_lists = i % c.every == 0;
      db.Exec(std::string("INSERT INTO t_firewallrules (rulesid, rulesname, control_way, srcports, destports) VALUES ('") +
              id + "', 'r', " + (i == 50 ? "1" : "0") + ", '" + (long_lists ? ports(c.src_tokens) : "") + "', '" +
              (long_lists ? ports(c.dst_tokens) : "") + "')");
    }
    FakeEngine engine(engine_path);
    ASSERT_EQ(create_sock_to_kernel(), 0);
    // An unfit rule has a result of its own, because the refresh went on and the engine did get
    // the rest of the configuration.
    EXPECT_EQ(RefreshRules(), c.result) << c.what;
    size_t nets = static_cast<size_t>(GetLocalNetInfoCnt());
    // Adds up three leading frames, the networks, three for terminals and settings, the rule
    // records, then the file rule, two hash lists and the closing pause.
    ASSERT_TRUE(engine.WaitFrames(3 + nets + 3 + c.records + 4)) << c.what;
    std::vector<ChannelFrame> frames = engine.Frames();
    // Copies of one rule share its rulesid, so the set counts rules while records counts frames. A
    // rule that was dropped shows up as a missing id.
    std::set<std::string> ids;
    size_t records = 0;
    for (const ChannelFrame& f : frames) {
      if (f.payload.type != MSG_FIREWALL_RULE) continue;
      ++records;
      ids.insert(Body<FirewallRulesInfo>(f).rulesid);
    }
    EXPECT_EQ(records, c.records) << c.what;
    auto s = Summary(frames);
    // The closing pause and the file rule must arrive in both cases: a rule that does not fit may
    // not leave the engine paused or without its other settings.
    EXPECT_EQ(s.back(), "12:0") << c.what;
    EXPECT_EQ(std::count(s.begin(), s.end(), "7"), 1) << c.what;
    // Both cases write to the same log, so the case that expects no "does not fit" line has to
    // stay before the one that causes it.
    std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
    if (c.unfit) {
      EXPECT_EQ(ids.size(), 22u) << c.what;
      EXPECT_NE(debug.find(std::string("firewall rule ") + c.unfit + " does not fit the engine's table"),
                std::string::npos) << debug;
    } else {
      EXPECT_EQ(ids.size(), 50u) << c.what;
      // The last rule is the one a full table would push out first, so it is looked for by name.
      EXPECT_TRUE(ids.count("00000050")) << c.what;
      EXPECT_EQ(debug.find("does not fit"), std::string::npos) << debug;
    }
    // The channel is closed before this case's engine goes away, and the next round opens it
    // afresh.
    close_sock_to_kernel();
  }
}

// The connection check: an engine without configuration gets the whole of it
// at once, a silent engine is noted once, a restarted one is noted and filled.
TEST_F(Channel, ConnectionCheckFillsAnEngineThatHoldsNoConfiguration) {
  t.admin().Exec("INSERT INTO t_firewallrules (rulesid, rulesname) VALUES ('00000001', 'a')");
  // Opening the channel works without an engine, which lets the check find one later on the same
  // socket.
  ASSERT_EQ(create_sock_to_kernel(), 0);
  // The engine's probe answers go to the daemon's socket, which this loop reads while the main
  // thread runs the checks.
  std::thread loop([] { receive_from_kernel_loop(); });
  auto debug = [&] { return ztest::ReadFile(t.dir() / "log/zel_debug_log_0"); };
  // Counts how often a text occurs in the whole log so far. The counts grow over the test, so a
  // later stage expects the earlier occurrences as well.
  auto count = [&](const std::string& text) {
    std::string d = debug();
    size_t n = 0;
    for (size_t at = d.find(text); at != std::string::npos; at = d.find(text, at + 1)) ++n;
    return n;
  };
  {
    FakeEngine engine(engine_path);
    engine.AnswerProbes(0x1111, GetDaemonSocketPath());
    // The result 0 does not say that an engine is there, as the silent engine below gives 0 too.
    // EngineAnswering tells the two apart.
    EXPECT_EQ(CheckEngineOnce(2000), 0);
    EXPECT_TRUE(EngineAnswering());
    // Waits up to about five seconds for the handshake frames. They are recorded apart from
    // Frames(), so the summary still starts with the pause.
    for (int i = 0; i < 250 && engine.Handshake().size() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto s = Summary(engine.Frames());
    // EXPECT is used from here on, because leaving the test with the loop thread still joinable
    // would end the whole program. The filler entry keeps front() and back() valid when nothing
    // arrived.
    EXPECT_FALSE(s.empty());
    if (s.empty()) s.push_back("none");
    EXPECT_EQ(s.front(), "12:1");
    EXPECT_EQ(s.back(), "12:0");
    EXPECT_EQ(std::count(s.begin(), s.end(), "6"), 1);
    // A probe, another once no refresh is under way, then one number brackets the refresh.
    auto h = engine.Handshake();
    EXPECT_EQ(h.size(), 4u);
    if (h.size() == 4) {
      EXPECT_EQ(h[1].payload.type, MSG_ENGINE_PROBE);
      EXPECT_EQ(h[2].payload.type, MSG_CONFIG_BEGIN);
      EXPECT_EQ(h[3].payload.type, MSG_CONFIG_DONE);
      // The same number in both frames ties the end of a configuration to its beginning.
      EXPECT_EQ(Value(h[2]), Value(h[3]));
    }
    // The id is logged as sixteen hex digits, with 0x1111 in the first eight.
    EXPECT_EQ(count("engine id=0000111100000000 holds no configuration, pushing it"), 1u) << debug();
    EXPECT_EQ(count("push configuration to engine suc!"), 1u);

    // The pause of 100 ms gives a wrongly repeated push time to show up in the frame count.
    size_t frames = engine.Frames().size();
    EXPECT_EQ(CheckEngineOnce(2000), 0);  // configured now: nothing more is sent
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine.Frames().size(), frames);
  }
  // Gone: noted once, however often it is asked.
  EXPECT_EQ(CheckEngineOnce(200), 0);
  EXPECT_EQ(CheckEngineOnce(200), 0);
  EXPECT_FALSE(EngineAnswering());
  EXPECT_EQ(count("engine not answering!"), 1u);
  {
    // A new engine on the same path with another id stands for a restart. It holds no
    // configuration, so a second full push is expected.
    FakeEngine engine(engine_path);
    engine.AnswerProbes(0x2222, GetDaemonSocketPath());
    EXPECT_EQ(CheckEngineOnce(2000), 0);
    EXPECT_EQ(count("engine answering again!"), 1u);
    EXPECT_EQ(count("engine restarted, id=0000222200000000"), 1u) << debug();
    EXPECT_EQ(count("push configuration to engine suc!"), 2u);
    EXPECT_FALSE(engine.Frames().empty());
  }
  // Closing the socket is what makes the receive loop return; joining first would wait for ever.
  close_sock_to_kernel();
  loop.join();
}

TEST_F(Channel, AnUnusableSocketPathEndsTheChannelThread) {
  // The folder "missing" does not exist, so no socket can be created in it. The call must come
  // back with -1 and leave a line in the debug log instead of going on to receive.
  SetChannelSocketPath(t.dir() / "missing/engine.sock");
  EXPECT_EQ(open_sock_to_kernel(), -1);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel user]:Open kernel channel "), std::string::npos);
}

// A null message, a closed channel and an absent engine each give an error result instead of a
// crash or a wait.
TEST_F(Channel, NoEngineMeansAFailedRefreshAndANotOpenSocketToo) {
  EXPECT_EQ(send_to_kernel(nullptr, kPayloadSize), -1);
  close_sock_to_kernel();
  KernelMessage m{};
  EXPECT_EQ(send_to_kernel(&m, kPayloadSize), -1);
  // Creating the socket succeeds with nobody listening, so the missing engine is first noticed by
  // the refresh, as 1.
  ASSERT_EQ(create_sock_to_kernel(), 0);
  EXPECT_EQ(RefreshRules(), 1);
  // A database gone for good gives 2.
  SetDbSettings([] {
    DbSettings s = GetDbSettings();
    s.name = "zt_gone";
    return s;
  }());
  t.admin().Exec("KILL " + std::to_string(GetMysqlID()));
  EXPECT_EQ(RefreshRules(), 2);
}

// Follows frames from the engine's socket through the receive loop into the tables, and mixes in
// frames that must leave no row.
TEST_F(Channel, EngineFramesLandInTheLogTables) {
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  std::thread loop([] { receive_from_kernel_loop(); });
  const std::string daemon = GetDaemonSocketPath();

  MonitorCase cases[3] = {};
  // Case 1 is the blocked one: action 1 with PKT_FIREWALL, stored as stopreason 5. Cases 0 and 2
  // passed and store 0 in both columns.
  for (int i = 0; i < 3; ++i) {
    std::snprintf(cases[i].srcip, sizeof cases[i].srcip, "10.0.0.%d", i + 1);
    std::strcpy(cases[i].dstip, "10.0.1.1");
    std::strcpy(cases[i].packet_type, "TCP");
    cases[i].srcport = static_cast<uint16_t>(60000 + i);
    cases[i].dstport = 445;
    cases[i].packet_size = 60 + i;
    cases[i].action = i % 2;
    cases[i].stopreason = i % 2 ? PKT_FIREWALL : PKT_PASSED;
    std::snprintf(cases[i].time, sizeof cases[i].time, "2026-12-20 08:00:0%d", i);
  }
  ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_MONITOR_CASES, 3, cases, sizeof cases)));

  // A UTF-16LE name, a UTF-8 name and a local name with a quote and a backslash.
  auto file_log = [](const std::string& name, int code, int dir) {
    FileTransLog e{};
    e.log_type = 3;  // forced to 7
    std::strcpy(e.log_content, "1");
    std::strcpy(e.log_datetime, "2026-12-20 08:00:05");
    std::strcpy(e.ftp_src_ip, "10.0.0.1");
    std::strcpy(e.ftp_dst_ip, "10.0.1.1");
    // The name is copied by length because UTF-16 text contains zero bytes. file_name_len tells
    // the receiver where it ends.
    std::memcpy(e.ftp_file_name, name.data(), name.size());
    e.file_name_len = static_cast<int32_t>(name.size());
    e.file_name_code_type = code;
    e.ftp_up_or_down = dir;
    e.ftp_action = 1;
    e.file_protocol_type = FILE_PROTO_SMB;
    return ztest::Message(MSG_FILE_LOG, 1, &e, sizeof e);
  };
  // The length 12 is given because the literal holds zero bytes; without it the string would stop
  // after the dot. Six characters at two bytes each make 12.
  const std::string utf16("\x2d\x4e\x87\x65.\0m\0x\0f\0", 12);  // "中文.mxf"
  ASSERT_TRUE(engine.Send(daemon, file_log(utf16, NAME_CODE_UTF16LE, 0)));
  ASSERT_TRUE(engine.Send(daemon, file_log("\xe4\xb8\xad.gxf", NAME_CODE_UTF8, 1)));
  ASSERT_TRUE(engine.Send(daemon, file_log("a'b\\c\".mov", NAME_CODE_GBK, 0)));
  const char text[] = "ftp table full";
  ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_DEBUG_TEXT, 1, text, sizeof text)));

  // Not from the engine, too short, or of another type: ignored.
  ASSERT_TRUE(ztest::SendFromStranger(t.dir() / "stranger.sock", daemon,
                                      ztest::Message(MSG_MONITOR_CASES, 1, cases, sizeof cases)));
  ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_MONITOR_CASES, 1, cases, sizeof cases), kFrameSize - 1));
  ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_FIREWALL_RULE, 1, cases, sizeof cases)));
  // A count beyond what the body holds reads ten entries at most.
  MonitorCase ten[10] = {};
  for (auto& c : ten) std::strcpy(c.time, "2026-12-20 09:00:00");
  ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_MONITOR_CASES, 1000, ten, sizeof ten)));

  EXPECT_TRUE(WaitRows("t_datapacketlog", 13));
  EXPECT_TRUE(WaitRows("t_log_info", 3));
  // The rows have been reached, but the wait gives entries that should have been ignored a chance
  // to appear before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close_sock_to_kernel();
  loop.join();

  auto& db = t.admin();
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_datapacketlog"), 13);
  EXPECT_EQ(db.Rows("SELECT srcip, srcport, dstip, dstport, packet_type, packet_size, action, stopreason, time"
                    " FROM t_datapacketlog ORDER BY seq LIMIT 3"),
            (std::vector<std::vector<std::string>>{
                {"10.0.0.1", "60000", "10.0.1.1", "445", "TCP", "60", "0", "0", "2026-12-20 08:00:00"},
                {"10.0.0.2", "60001", "10.0.1.1", "445", "TCP", "61", "1", "5", "2026-12-20 08:00:01"},
                {"10.0.0.3", "60002", "10.0.1.1", "445", "TCP", "62", "0", "0", "2026-12-20 08:00:02"}}));
  // The name is read as hex so that the stored GBK bytes are compared without any character set
  // conversion: D6D0CEC4 are the two Chinese characters. In the third row 27, 5C and 22 show that
  // quote, backslash and double quote came through the SQL unchanged.
  EXPECT_EQ(db.Rows("SELECT log_type, HEX(ftp_file_name), ftp_up_or_down, ftp_action, file_protocol_type,"
                    " log_content, ftp_src_ip, log_datetime FROM t_log_info ORDER BY seq"),
            (std::vector<std::vector<std::string>>{
                {"7", "D6D0CEC42E6D7866", "0", "1", "1", "1", "10.0.0.1", "2026-12-20 08:00:05"},
                {"7", "D6D02E677866", "1", "1", "1", "1", "10.0.0.1", "2026-12-20 08:00:05"},
                {"7", "6127625C63222E6D6F76", "0", "1", "1", "1", "10.0.0.1", "2026-12-20 08:00:05"}}));
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel Kernel]:ftp table full\n"), std::string::npos);
}

// File names in every code the engine sends, each stored readably in the GBK
// column and never empty: GB2312 and GBK text byte for byte, UTF-8 and UTF-16
// converted, what GBK cannot hold escaped.
TEST_F(Channel, FileNamesStoredReadablyInGbk) {
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  std::thread loop([] { receive_from_kernel_loop(); });
  const std::string daemon = GetDaemonSocketPath();
  struct Case {
    const char* what;
    std::string name;
    int32_t code;
    std::string stored;  // hex of the column
  };
  // The unsigned char matters: as a negative char, D6 would be printed as FFFFFFD6 and cut to FF
  // by the three-byte buffer.
  auto hex = [](const std::string& text) {
    std::string h;
    char b[3];
    for (unsigned char c : text) std::snprintf(b, sizeof b, "%02X", c), h += b;
    return h;
  };
  const std::vector<Case> cases = {
      {"GB2312", "\xd6\xd0\xce\xc4.exe", NAME_CODE_GBK, "D6D0CEC42E657865"},
      {"GBK only", "\xe9\x46\x81\x40.exe", NAME_CODE_GBK, "E94681402E657865"},
      {"UTF-8, GBK only", "\xe9\x95\x95\xe4\xb8\x82.exe", NAME_CODE_UTF8, "E94681402E657865"},
      {"UTF-16, GBK only", std::string("\x55\x95\x02\x4e.\0e\0x\0e\0", 12), NAME_CODE_UTF16LE, "E94681402E657865"},
      {"UTF-8 without OPTS UTF8", "\xe9\x95\x95.exe", NAME_CODE_GBK, "E9462E657865"},
      {"UTF-8 without OPTS UTF8, even bytes", "\xe6\xb5\x8b\xe8\xaf\x95.exe", NAME_CODE_GBK, "B2E2CAD42E657865"},
      {"invalid UTF-8", "\xff\xfe.exe", NAME_CODE_UTF8, hex("\\xFF\\xFE.exe")},
      {"invalid GBK", "\x80\xe9.exe", NAME_CODE_GBK, hex("\\x80\\xE9.exe")},
      {"UTF-16 outside GBK", std::string("\x3d\xd8\x00\xde.\0e\0x\0e\0", 12), NAME_CODE_UTF16LE, hex("\\u1F600.exe")},
      {"UTF-16 lone surrogate, odd length", std::string("\x00\xd8x\0\x41", 5), NAME_CODE_UTF16LE, hex("\\uD800x\\x41")},
      {"control character", "a\nb.exe", NAME_CODE_GBK, hex("a\\x0Ab.exe")},
      {"embedded NUL", std::string("a\0b.exe", 7), NAME_CODE_GBK, hex("a\\x00b.exe")},
      {"UTF-16 Chinese", std::string("\x2d\x4e\x87\x65.\0e\0x\0e\0", 12), NAME_CODE_UTF16LE, "D6D0CEC42E657865"},
  };
  for (const Case& c : cases) {
    FileTransLog e{};
    std::strcpy(e.log_content, "1");
    std::strcpy(e.log_datetime, "2026-12-20 08:00:05");
    std::memcpy(e.ftp_file_name, c.name.data(), c.name.size());
    e.file_name_len = static_cast<int32_t>(c.name.size());
    e.file_name_code_type = c.code;
    e.ftp_action = 1;
    e.file_protocol_type = FILE_PROTO_SMB;
    ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_FILE_LOG, 1, &e, sizeof e)));
  }
  EXPECT_TRUE(WaitRows("t_log_info", static_cast<long>(cases.size())));
  close_sock_to_kernel();
  loop.join();
  // One sender and one receiver keep the order, so row i belongs to case i. The size is asserted
  // first because the loop indexes both lists.
  auto rows = t.admin().Rows("SELECT HEX(ftp_file_name) FROM t_log_info ORDER BY seq");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i][0], cases[i].stored) << cases[i].what;
}

// The engine's file hashes in the log table: a passed file's end entry
// completes its decision row; an end entry whose row is not known, or names
// another file, gets a row of its own; entries without a hash leave the
// columns NULL.
TEST_F(Channel, FileHashesLandInTheirRows) {
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  std::thread loop([] { receive_from_kernel_loop(); });
  const std::string daemon = GetDaemonSocketPath();
  // One file log entry in short form. The number in no ties an end entry to the decision entry
  // sent earlier, and the name has to agree as well.
  struct Entry {
    const char* name;
    int32_t action;
    int32_t kind;
    int32_t state;
    uint32_t no;
    unsigned char fill;  // every byte of the hash
    int64_t size;
    const char* signature;  // the scanner's name, "" none
  };
  // Seven entries make six rows. The end entry with number 5 updates the row of a.mxf; number 99
  // matches no row, and number 7 belongs to d.mxf, not x.mxf, so both get new rows.
  const Entry entries[] = {
      {"a.mxf", 0, FILE_ENTRY_DECISION, HASH_PARTIAL, 5, 0x11, 100, ""},
      {"b.exe", 1, FILE_ENTRY_DECISION, HASH_PARTIAL, 6, 0x22, 4096, "Zel.Test.Sig"},
      {"c.mxf", 0, FILE_ENTRY_DECISION, HASH_NONE, 0, 0, 0, ""},
      {"d.mxf", 0, FILE_ENTRY_DECISION, HASH_PARTIAL, 7, 0x33, 10, ""},
      {"a.mxf", 0, FILE_ENTRY_END, HASH_WHOLE, 5, 0xab, 1234567890123, ""},
      {"e.mxf", 0, FILE_ENTRY_END, HASH_WHOLE, 99, 0x44, 5, ""},    // its row is not known
      {"x.mxf", 0, FILE_ENTRY_END, HASH_PARTIAL, 7, 0x55, 20, ""},  // names another file than row 7
  };
  for (const Entry& x : entries) {
    FileTransLog e{};
    std::strcpy(e.log_datetime, "2026-12-20 08:00:05");
    std::strcpy(e.ftp_src_ip, "10.0.0.1");
    std::strcpy(e.ftp_dst_ip, "10.0.1.1");
    e.file_name_len = static_cast<int32_t>(std::strlen(x.name));
    std::memcpy(e.ftp_file_name, x.name, e.file_name_len);
    e.file_name_code_type = NAME_CODE_UTF8;
    e.ftp_action = x.action;
    if (x.action == 1) std::strcpy(e.log_content, "3");
    e.file_protocol_type = FILE_PROTO_SMB;
    e.entry_kind = x.kind;
    e.hash_state = x.state;
    e.entry_no = x.no;
    // An entry without a hash keeps its zeros, and the columns are expected to be NULL rather than
    // a digest of zeros.
    if (x.state != HASH_NONE) std::memset(e.sha256, x.fill, sizeof e.sha256);
    e.file_size = x.size;
    std::snprintf(e.signature, sizeof e.signature, "%s", x.signature);
    ASSERT_TRUE(engine.Send(daemon, ztest::Message(MSG_FILE_LOG, 1, &e, sizeof e)));
  }
  EXPECT_TRUE(WaitRows("t_log_info", 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close_sock_to_kernel();
  loop.join();
  auto rep = [](const char* two) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += two;
    return s;
  };
  using Rows = std::vector<std::vector<std::string>>;
  // The first row must show the end entry's hash, size and whole = 1 in place of the partial
  // values 11 and 100. The size 1234567890123 does not fit in 32 bits, so a narrower column or
  // variable would show. IFNULL turns NULL into a text that differs from an empty one.
  EXPECT_EQ(t.admin().Rows("SELECT ftp_file_name, ftp_action, IFNULL(sha256, 'NULL'), IFNULL(file_size, 'NULL'),"
                           " IFNULL(whole, 'NULL'), IFNULL(signature, 'NULL') FROM t_log_info ORDER BY seq"),
            (Rows{{"a.mxf", "0", rep("ab"), "1234567890123", "1", "NULL"},
                  {"b.exe", "1", rep("22"), "4096", "0", "Zel.Test.Sig"},
                  {"c.mxf", "0", "NULL", "NULL", "NULL", "NULL"},
                  {"d.mxf", "0", rep("33"), "10", "0", "NULL"},
                  {"e.mxf", "0", rep("44"), "5", "1", "NULL"},
                  {"x.mxf", "0", rep("55"), "20", "0", "NULL"}}));
}

// Two threads share the one channel. Frames of the two types may mix in any order, but each must
// be complete and each thread's own frames must stay in sequence.
TEST_F(Channel, SendsFromTwoThreadsArriveWhole) {
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  constexpr int kEach = 200;
  auto sender = [](int type) {
    // The value names its sender and its place: pause frames run from 12000 to 12199, debug switch
    // frames from 23000 to 23199. kEach must stay below 1000 for this to read clearly.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(SendKernelValue(type, type * 1000 + i), 0);
  };
  std::thread a(sender, MSG_PAUSE), b(sender, MSG_DEBUG_SWITCH);
  a.join();
  b.join();
  ASSERT_TRUE(engine.WaitFrames(2 * kEach));
  int next[2] = {0, 0};
  for (const ChannelFrame& f : engine.Frames()) {
    int which = f.payload.type == MSG_PAUSE ? 0 : 1;
    // A lost, doubled or reordered frame breaks the count of its type at the first wrong value.
    ASSERT_EQ(Value(f), f.payload.type * 1000 + next[which]);
    ++next[which];
    ASSERT_EQ(f.payload.count, 1);
    ASSERT_EQ(f.header.nlmsg_len, static_cast<uint32_t>(kFrameSize));
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

// Runs two refreshing threads and the log intake at once, to show that neither refreshes nor
// incoming batches disturb each other.
TEST_F(Channel, LogIntakeWhileRefreshing) {
  t.admin().Exec("INSERT INTO t_firewallrules (rulesid, rulesname) VALUES ('00000001', 'a'), ('00000002', 'b')");
  FakeEngine engine(engine_path);
  ASSERT_EQ(create_sock_to_kernel(), 0);
  std::thread loop([] { receive_from_kernel_loop(); });
  constexpr int kBatches = 40;
  std::thread feeder([&] {
    MonitorCase c[2] = {};
    std::strcpy(c[0].time, "2026-12-20 08:00:00");
    std::strcpy(c[1].time, "2026-12-20 08:00:01");
    for (int i = 0; i < kBatches; ++i) {
      engine.Send(GetDaemonSocketPath(), ztest::Message(MSG_MONITOR_CASES, 2, c, sizeof c));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // This refresh competes with the three on the main thread, four in all, which is the number of
  // resets expected at the end.
  std::thread other_refresh([] { EXPECT_EQ(RefreshRules(), 0); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RefreshRules(), 0);
  other_refresh.join();
  feeder.join();
  EXPECT_TRUE(WaitRows("t_datapacketlog", 2 * kBatches));
  close_sock_to_kernel();
  loop.join();
  // Each refresh is whole: pause, reset, ..., stored pause, never interleaved.
  auto s = Summary(engine.Frames());
  // Goes up at the opening pause and down at the closing one, so an overlap of two refreshes would
  // reach 2. This works because the stored pause is 0; with 1 stored, a refresh would also end in
  // 12:1.
  int depth = 0;
  for (const std::string& x : s) {
    if (x == "12:1") ++depth;
    if (x == "12:0") --depth;
    ASSERT_GE(depth, 0);
    ASSERT_LE(depth, 1);
  }
  EXPECT_EQ(std::count(s.begin(), s.end(), "14:1"), 4);
}
