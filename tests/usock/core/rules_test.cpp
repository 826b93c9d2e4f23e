// Loaders: table rows to channel records, and the text conversions they use.
#include <gtest/gtest.h>

#include <cstring>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "test_db.h"
#include "time_segments.h"

using ztest::TestDb;

namespace {

// Checks that the loaders turn table rows into the records sent over the channel, and that the
// text conversions beneath them treat odd input in a fixed way. The conversion tests need no
// database; the Loaders fixture opens one, which tests fill over the admin connection before they
// call a loader. Time segments are held in memory once loaded, so they must be loaded before
// segment ids are converted, whether directly or by a rule loader. Address bounds are compared as
// vectors, which lets a failed check print all four numbers.
std::vector<int> Bound(const int32_t* b) { return {b[0], b[1], b[2], b[3]}; }

}  // namespace

// After the dash comes a last number, not a whole address: the end copies the start and replaces
// its fourth part, so "10.1-9" ends at 10.1.0.9. A single address leaves the end at zeros, and a
// dash with nothing after it leaves both bounds at zeros though the result is 1. Parts beyond the
// fourth are ignored.
TEST(Conversions, IpScopes) {
  struct Case {
    const char* text;
    int result;
    std::vector<int> start, end;
  };
  const Case cases[] = {
      {"192.168.0.0-255", 1, {192, 168, 0, 0}, {192, 168, 0, 255}},
      {"10.1.2.3", 1, {10, 1, 2, 3}, {0, 0, 0, 0}},
      {"10.1.2.3-", 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"", 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"10.1-9", 1, {10, 1, 0, 0}, {10, 1, 0, 9}},
      {"1.2.3.4.5.6", 1, {1, 2, 3, 4}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Both bounds are written in every case, also when nothing is converted.
    int32_t start[4] = {7, 7, 7, 7}, end[4] = {7, 7, 7, 7};
    EXPECT_EQ(ConvertIpScopeFromchartoInt(c.text, start, end), c.result) << c.text;
    EXPECT_EQ(Bound(start), c.start) << c.text;
    EXPECT_EQ(Bound(end), c.end) << c.text;
  }
  // The output pointers are null as well, so a null text has to return before the bounds are
  // written.
  EXPECT_EQ(ConvertIpScopeFromchartoInt(nullptr, nullptr, nullptr), 0);
}

TEST(Conversions, NumberSplitting) {
  int32_t out[20];
  // The empty token between the two semicolons takes no slot, while "x" keeps its slot as 0.
  EXPECT_EQ(ConvertCharArraytoIntArray("0;1;;7;x;8;", ';', out, 20), 5);
  EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{0, 1, 7, 0, 8}));
  // The last argument caps the output: five numbers go in, four are stored and four are reported.
  EXPECT_EQ(ConvertCharArraytoIntArray("1.2.3.4.5", '.', out, 4), 4);
  EXPECT_EQ(out[3], 4);
  // Splitting at the carriage return leaves the line feed in front of the next token. "\n6" still
  // reads as 6, and the lone "\n" at the end does not count as a number.
  EXPECT_EQ(ConvertCharArraytoIntArray("5\r\n6\r\n", '\r', out, 20), 2);
  EXPECT_EQ(out[1], 6);
  EXPECT_EQ(ConvertCharArraytoIntArray("", ';', out, 20), 0);
}

class Loaders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(t.Open(), 0); }
  TestDb t;
};

TEST_F(Loaders, TimeSegmentsResolveByIdAndUnknownIdsDrop) {
  char out[204];
  // No segments are loaded yet, so the id is unknown: the result is 0 with an empty text, not an
  // error.
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000001", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  t.admin().Exec("INSERT INTO t_time_seg (seg_id, seg_name, starttime, endtime) VALUES "
                 "('00000001', 'day', '08:00:00', '18:00:00'), ('00000002', 'night', '20:00:00', '23:00:00')");
  // The conversion works on the segments in memory, so the rows just inserted have no effect
  // before this call.
  ASSERT_EQ(GetAllTimeSegmentFromDB(), 0);
  EXPECT_EQ(GetAllTimeSegmentCnt(), 2);
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000001;00000003", out, sizeof out), 0);
  EXPECT_STREQ(out, "08:00:00-18:00:00;");
  // The pairs follow the order of the ids in the list, not the order of the table.
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000002;00000001", out, sizeof out), 0);
  EXPECT_STREQ(out, "20:00:00-23:00:00;08:00:00-18:00:00;");
  // "0" and an empty list give -1, unlike an id that is merely unknown. The output is emptied too,
  // so the pairs from the call before do not linger.
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("0", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("", out, sizeof out), -1);
  // Fifteen ids at most, and the text stops at 200 characters.
  std::string many;
  // Fifteen pairs would need 270 characters, so here the limit on the text applies before the
  // limit on ids.
  for (int i = 0; i < 20; ++i) many += "00000001;";
  EXPECT_EQ(ConvertTimeIDsToTimeSegs(many.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::strlen(out), 198u);  // 11 whole pairs of 18 characters

  // The second kind: a night as today's two pairs; a segment of tomorrow alone rests today, and its rule
  // with it (not "always", as no pair would read).
  std::string tomorrow = std::to_string(TodayWeekday() % 7 + 1);
  t.admin().Exec("INSERT INTO t_time_seg (seg_id, seg_name, starttime, endtime, seg_kind, weekdays) VALUES "
                 "('00000004', 'night', '22:00:00', '06:00:00', 1, ''), ('00000005', 'tomorrow', '09:00:00', '18:00:00', 1, '" +
                 tomorrow + "')");
  ASSERT_EQ(GetAllTimeSegmentFromDB(), 0);
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000004", out, sizeof out), 0);
  // The night from 22:00 to 06:00 is split at midnight, so that neither pair runs backwards.
  EXPECT_STREQ(out, "22:00:00-24:00:00;00:00:00-06:00:00;");
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000005", out, sizeof out), 0);
  EXPECT_STREQ(out, kNeverPair);
  // As soon as another segment applies today, its pair stands alone and the never pair is left
  // out.
  EXPECT_EQ(ConvertTimeIDsToTimeSegs("00000005;00000001", out, sizeof out), 0);
  EXPECT_STREQ(out, "08:00:00-18:00:00;");
}

TEST_F(Loaders, FirewallRulesInIdOrderAtMostFifty) {
  auto& db = t.admin();
  db.Exec("INSERT INTO t_time_seg (seg_id, starttime, endtime) VALUES ('00000001', '08:00:00', '18:00:00')");
  // Rows go in from 51 down to 1, so a loader that kept the order of insertion would fail. With
  // one row over the limit, the rule that drops out is the one with the highest id.
  for (int i = 51; i >= 1; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08d", i);
    db.Exec(std::string("INSERT INTO t_firewallrules (rulesid, rulesname, control_dir, control_way, srcip_scopes,"
                        " destip_scopes, protocol_type, srcports, destports, timesegs, rules_forbid) VALUES ('") +
            id + "', 'r', 2, 1, '192.168.0.0-255', '10.0.0.7', 'TCP', '20-21;;80', '', " +
            (i == 1 ? "'00000001;00000009'" : "NULL") + ", 0)");
  }
  // Has to come before the rules are read, as the rule loader replaces the segment ids by the
  // times in memory.
  ASSERT_EQ(GetAllTimeSegmentFromDB(), 0);
  // Sized in records, not rules, because a rule with long port lists fills several.
  std::vector<FirewallRulesInfo> out(kMaxFirewallRecords);
  ASSERT_EQ(GetAllFirewallRulesFromDB(out.data()), 50);
  EXPECT_STREQ(out[0].rulesid, "00000001");
  EXPECT_STREQ(out[49].rulesid, "00000050");
  const FirewallRulesInfo& r = out[0];
  EXPECT_EQ(r.control_way, 1);
  EXPECT_EQ(Bound(r.src_ip_start), (std::vector<int>{192, 168, 0, 0}));
  EXPECT_EQ(Bound(r.src_ip_end), (std::vector<int>{192, 168, 0, 255}));
  EXPECT_EQ(Bound(r.dst_ip_start), (std::vector<int>{10, 0, 0, 7}));
  EXPECT_EQ(Bound(r.dst_ip_end), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_STREQ(r.protocol_type, "TCP");
  // "20-21;;80" holds two ports: a range stays one token and the empty token is skipped.
  EXPECT_EQ(r.srcports_cnt, 2);
  EXPECT_STREQ(r.srcports[0], "20-21");
  EXPECT_STREQ(r.srcports[1], "80");
  EXPECT_EQ(r.destports_cnt, 0);
  // Id 00000009 does not exist and drops out; the known segment remains.
  EXPECT_STREQ(r.timesegs, "08:00:00-18:00:00;");
  // A NULL column gives an empty text.
  EXPECT_STREQ(out[1].timesegs, "");
}

TEST_F(Loaders, LongPortListsBecomeCopiesOfTheRule) {
  std::string src, dst;
  for (int i = 1; i <= 17; ++i) src += std::to_string(i) + ";";
  for (int i = 100; i < 116; ++i) dst += std::to_string(i) + ";";
  t.admin().Exec("INSERT INTO t_firewallrules (rulesid, rulesname, srcports, destports) VALUES ('00000001', 'a', '" +
                 src + "', '" + dst + "'), ('00000002', 'b', '', '')");
  std::vector<FirewallRulesInfo> out(kMaxFirewallRecords);
  // Each chunk of source ports is paired with each chunk of destination ports, 2 x 2 = 4 records,
  // and the second rule adds one.
  ASSERT_EQ(GetAllFirewallRulesFromDB(out.data()), 5);
  // 17 source tokens in chunks of 15 + 2, 16 destination tokens in 15 + 1.
  const int expect[4][2] = {{15, 15}, {15, 1}, {2, 15}, {2, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(out[i].rulesid, "00000001");
    EXPECT_EQ(out[i].srcports_cnt, expect[i][0]) << i;
    EXPECT_EQ(out[i].destports_cnt, expect[i][1]) << i;
  }
  // The source chunk changes last: records 0 and 1 share ports 1 to 15, and record 2 starts with
  // the 16th token. The 16th destination token, 115, stands alone in record 3.
  EXPECT_STREQ(out[2].srcports[0], "16");
  EXPECT_STREQ(out[3].destports[0], "115");
  EXPECT_STREQ(out[4].rulesid, "00000002");
  // Empty lists still give one record, with counts of 0, so the rule is not lost.
  EXPECT_EQ(out[4].srcports_cnt, 0);
}

// The built-in and the custom types end up in one list with a semicolon after each entry. An empty
// first list adds no stray separator, so rule 1 gives "gxf;".
TEST_F(Loaders, FileRulesJoinTheTwoTypeLists) {
  auto& db = t.admin();
  db.Exec("INSERT INTO t_ftprules (rulesid, rulesname, control_dir, control_way, srcip_scopes, destip_scopes, rulestype,"
          " filetypes, ftpcmds, filekeywords, file_max_size, timesegs, rules_forbid, filename_days, customfiletypes)"
          " VALUES ('00000002', 'b', 1, 1, '10.0.0.1', '', 2, 'mxf;avi', 'STOR', 'k', 99, '', 1, 3, 'dyclp'),"
          " ('00000001', 'a', 0, 0, '', '', 0, '', '', NULL, 0, NULL, 0, NULL, 'gxf')");
  std::vector<FileRulesInfo> out(kMaxFileRules);
  ASSERT_EQ(GetAllFtpRulesFromDB(out.data()), 2);
  EXPECT_STREQ(out[0].rulesid, "00000001");
  EXPECT_STREQ(out[0].filetypes, "gxf;");
  const FileRulesInfo& r = out[1];
  EXPECT_STREQ(r.filetypes, "mxf;avi;dyclp;");
  EXPECT_EQ(r.control_dir, 1);
  EXPECT_EQ(r.control_way, 1);
  EXPECT_EQ(r.rulestype, 2);
  EXPECT_EQ(r.rules_forbid, 1);
  EXPECT_EQ(r.filename_days, 3);
  int64_t max_size = r.file_max_size;
  // The row holds 99, yet the record carries 0: the stored size limit is not passed on.
  EXPECT_EQ(max_size, 0);
  EXPECT_STREQ(r.ftpcmds, "STOR");
  EXPECT_EQ(Bound(r.src_ip_start), (std::vector<int>{10, 0, 0, 1}));
}

TEST_F(Loaders, TerminalsBansAndPause) {
  auto& db = t.admin();
  db.Exec("INSERT INTO t_terminal_list (id, host_name, ip, mac, ifbind, need_client_con, ftp_port, sft_port) VALUES"
          " ('00000001', 'edit-1', '192.168.1.20', '00-1A-2B-3C-4D-5E', 1, 1, 2121, NULL)");
  TerminalInfo terms[kMaxTerminals];
  ASSERT_EQ(GetAllTerminalLstFromDB(terms), 1);
  EXPECT_STREQ(terms[0].host_name, "edit-1");
  // The address was stored in upper case; the loader turns it into lower case.
  EXPECT_STREQ(terms[0].mac, "00-1a-2b-3c-4d-5e");
  EXPECT_EQ(terms[0].ifbind, 1);
  EXPECT_EQ(terms[0].ftp_port, 2121);
  // A NULL port becomes 0.
  EXPECT_EQ(terms[0].sft_port, 0);

  NetSegForbidInfo bans[kMaxNetSegForbid];
  EXPECT_EQ(GetAllNetSegForbidFromDB(bans), 0);
  db.Exec("INSERT INTO t_netseg_forbid (netseg1, netseg2) VALUES (1, 2)");
  ASSERT_EQ(GetAllNetSegForbidFromDB(bans), 1);
  // The INSERT names no seq, so this value depends on the schema that the fixture sets up.
  EXPECT_EQ(bans[0].seq, 14);
  EXPECT_EQ(bans[0].netseg2, 2);

  EXPECT_EQ(GetPauseMonitorFromDB(), 0);
  db.Exec("UPDATE t_sys_param SET pause_monitor = 1");
  EXPECT_EQ(GetPauseMonitorFromDB(), 1);
  // Without a settings row, monitoring counts as not paused.
  db.Exec("DELETE FROM t_sys_param");
  EXPECT_EQ(GetPauseMonitorFromDB(), 0);
}

TEST_F(Loaders, MonitorAndLogSettings) {
  auto& db = t.admin();
  ResetAllSystemParam();
  db.Exec("DELETE FROM t_other_monitor_param");
  // An empty table is not an error: the call returns 0 and the defaults stay in force.
  ASSERT_EQ(GetOtherMonitorParamFromDB(), 0);
  OtherMonitorParam m = GetAllOtherMonitorParam();
  EXPECT_EQ(m.default_ftpfiletype_action, 1);
  EXPECT_EQ(m.ftpcheckfilehead, 1);
  db.Exec("INSERT INTO t_other_monitor_param (seq, default_firewallrules_action, default_ftpcmd_action,"
          " default_ftpfiletype_action, ftpcheckfiletype, ftpcheckfilehead, ftpcheckfilesize, ftpcheckfileillegalchar)"
          " VALUES (0, 1, 1, 0, 0, 0, 1, 1)");
  ASSERT_EQ(GetOtherMonitorParamFromDB(), 0);
  m = GetAllOtherMonitorParam();
  const int32_t want[7] = {1, 1, 0, 0, 0, 0, 1};  // the size check is never read
  // Compares raw memory, so it also pins the order of the fields: seven 32-bit values without
  // gaps. The sixth is the size check, which stays 0 though the row holds 1.
  EXPECT_EQ(std::memcmp(&m, want, sizeof want), 0);

  struct Case {
    const char* types;
    LogParam want;
  };
  const Case cases[] = {
      {"0;1;2;3;4;5;6;7;", {0, 1, 0, 1, 3}},
      {"0;1;2;3;4;5;6;7;8;", {0, 1, 1, 1, 3}},
      {"2;3", {0, 1, 0, 1, 3}},  // nothing listed clears a switch
  };
  for (const Case& c : cases) {
    // Needed because a list does not clear switches: the third value, set by the 8 in the second
    // case, would otherwise carry over into the third.
    ResetAllSystemParam();
    db.Exec("DELETE FROM t_log_param");
    db.Exec(std::string("INSERT INTO t_log_param (log_save_days, ifsave_log, log_save_types) VALUES (3, 0, '") +
            c.types + "')");
    ASSERT_EQ(GetLogParamFromDB(), 0);
    LogParam p = GetAllLogParam();
    EXPECT_EQ(std::memcmp(&p, &c.want, sizeof p), 0) << c.types;
  }
}

TEST_F(Loaders, DebugRowFollowsTheConsistencyRuleAndIsCreatedWhenMissing) {
  auto& db = t.admin();
  SystemDebugParam p{};
  // A value the loader would not produce, which shows below whether the record was written to.
  p.if_debug = 7;
  ASSERT_EQ(GetDebugParamFromDB(&p), 0);
  EXPECT_EQ(p.if_debug, 7u);  // no row: record untouched, default row inserted
  EXPECT_EQ(db.Rows("SELECT seq, if_debug, if_saveuserspace, if_savekernelspace, if_savelocal, if_sendnetwork,"
                    " ifsetup_watchdog, watchdog_back, upgrade_flag FROM t_systemdebug"),
            (std::vector<std::vector<std::string>>{{"1", "1", "1", "0", "1", "0", "1", "1", "0"}}));

  struct Case {
    int stored[5];  // if_debug, user, kernel, local, network
    uint32_t want[5];
  };
  // Debugging stays on if at least one source (user or kernel) and one target (local or network)
  // are set. If either is missing, if_debug is cleared and the other switches keep their values,
  // as in the second and third cases. If it is off in the row, the other four are cleared as well.
  const Case cases[] = {
      {{0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
      {{1, 0, 0, 1, 0}, {0, 0, 0, 1, 0}},
      {{1, 1, 0, 0, 0}, {0, 1, 0, 0, 0}},
      {{1, 0, 1, 0, 1}, {1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    // Updates the row that the first read created; without that insert there would be nothing to
    // change and the loop would read no row.
    db.Exec("UPDATE t_systemdebug SET if_debug = " + std::to_string(c.stored[0]) + ", if_saveuserspace = " +
            std::to_string(c.stored[1]) + ", if_savekernelspace = " + std::to_string(c.stored[2]) +
            ", if_savelocal = " + std::to_string(c.stored[3]) + ", if_sendnetwork = " + std::to_string(c.stored[4]) +
            ", network_ip = '10.9.8.7', ifsetup_watchdog = 0");
    ASSERT_EQ(GetDebugParamFromDB(&p), 0);
    uint32_t got[5] = {p.if_debug, p.if_saveuserspace, p.if_savekernelspace, p.if_savelocal, p.if_sendnetwork};
    EXPECT_EQ(std::vector<uint32_t>(got, got + 5), std::vector<uint32_t>(c.want, c.want + 5)) << c.stored[0];
    EXPECT_STREQ(p.network_ip, "10.9.8.7");
    EXPECT_EQ(p.ifsetup_watchdog, 0);
  }
}

TEST_F(Loaders, ManagementReadsAndTimeSync) {
  auto& db = t.admin();
  db.Exec("INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('10.0.0.1'), ('10.0.0.2')");
  std::vector<std::string> ips;
  // The return values differ between these readers: the number of addresses here, 1 for the LAN
  // text, and 0 for the time settings.
  EXPECT_EQ(GetManTerminalFromDB(&ips), 2);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  char lans[21];
  EXPECT_EQ(GetManLansFromDB(lans, sizeof lans), 1);
  EXPECT_STREQ(lans, "1;2;3;4");
  db.Exec("UPDATE t_sys_param SET ntpdate = 1, ntpdateip = '10.0.0.123', intervaltime = 30");
  int on = 0, interval = 0;
  // The loader gets no size for this buffer, so the caller has to provide enough room for the
  // server text.
  char server[21] = {};
  ASSERT_EQ(GetNTPDateFromDB(&on, server, &interval), 0);
  EXPECT_EQ(on, 1);
  EXPECT_STREQ(server, "10.0.0.123");
  EXPECT_EQ(interval, 30);
}

TEST_F(Loaders, DeadConnectionFailsPlainReadsAndTheReconnectingOnesRecover) {
  // The server drops the daemon's connection.
  t.admin().Exec("KILL " + std::to_string(GetMysqlID()));
  std::vector<FirewallRulesInfo> out(kMaxFirewallRecords);
  // This loader does not reconnect. It has to be called before GetManLansFromDB, which restores
  // the connection within its own call.
  EXPECT_EQ(GetAllFirewallRulesFromDB(out.data()), -1);
  char lans[21];
  EXPECT_EQ(GetManLansFromDB(lans, sizeof lans), 1);
  std::string debug = ztest::ReadFile(t.dir() / "log/zel_debug_log_0");
  EXPECT_NE(debug.find("[zel server]:re-connect db ok! db ID="), std::string::npos) << debug;
  EXPECT_NE(debug.find(",case=getmanlans"), std::string::npos);
  // The loaders share one connection, so the recovery serves this one too. 0 now means an empty
  // table, where -1 meant a failed read.
  EXPECT_EQ(GetAllFirewallRulesFromDB(out.data()), 0);
}
