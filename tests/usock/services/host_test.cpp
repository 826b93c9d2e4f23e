/*
 * Checks the functions that change the host: the interfaces file, the table of routes, the clock,
 * time server queries and the power commands. Host programs are replaced by a stub that records
 * each command line and can be told to fail, so the tests compare exact calls and leave the
 * machine alone. Routes are followed both ways, from a record through the route command into the
 * file, and from the file back into records. The route and network tables are global to the
 * process, so their counts are set to zero before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "daemon_conf.h"
#include "db/db_rules.h"
#include "main_u.h"
#include "svc_fixture.h"
#include "system.h"

namespace {

// strncpy writes no terminator for a text of 20 characters or more, so the zero-initialised record
// has to supply it; that takes fields of at least 21 bytes.
RouteInfo Route(const char* dst, const char* mask, const char* gw, const char* dev) {
  RouteInfo r{};
  std::strncpy(r.dst, dst, 20);
  std::strncpy(r.netmask, mask, 20);
  std::strncpy(r.gateway, gw, 20);
  std::strncpy(r.device, dev, 20);
  return r;
}

LocalNetInfo Net(const char* name, const char* ip, const char* mask, const char* gw, const char* dns) {
  LocalNetInfo n{};
  std::strncpy(n.name, name, sizeof n.name - 1);
  std::strncpy(n.ip, ip, 20);
  std::strncpy(n.netmask, mask, 20);
  std::strncpy(n.gateway, gw, 20);
  std::strncpy(n.dns, dns, 20);
  return n;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRouteInfoCnt(0);
    SetLocalNetInfoCnt(0);
  }
  // gtest builds a new fixture object for each test, so recorded calls and the stub's directory
  // are not carried from one test to the next.
  svc::StubHost host;
};

TEST_F(HostTest, InterfacesFileIsWrittenInItsExactFormat) {
  // A blank DNS text and an empty gateway both leave their line out: eth0 gets no dns line and
  // eth1 no gateway line.
  LocalNetInfo nets[] = {Net("eth0", "192.168.0.98", "255.255.255.0", "192.168.0.1", " "),
                         Net("eth1", "10.1.2.3", "255.0.0.0", "", "8.8.8.8")};
  RouteInfo routes[] = {Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1"),
                        Route("172.16.0.0", "255.255.0.0", "192.168.0.254", "eth0")};
  ASSERT_EQ(WriteInterfaceFile(nets, 2, routes, 2), 1);
  // Route lines start with a line break instead of ending with one, so the file ends right after
  // the last device name.
  EXPECT_EQ(host.Interfaces(),
            "auto lo\niface lo inet loopback\n"
            "\nauto eth0\niface eth0 inet static\naddress 192.168.0.98\nnetmask 255.255.255.0"
            "\ngateway 192.168.0.1\n"
            "\nauto eth1\niface eth1 inet static\naddress 10.1.2.3\nnetmask 255.0.0.0\ndns 8.8.8.8\n"
            "\nup route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1 eth1"
            "\nup route add -net 172.16.0.0 netmask 255.255.0.0 gw 192.168.0.254 eth0");
  struct stat st;
  ASSERT_EQ(stat((host.dir / "interfaces").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RouteInfo back[kMaxRoutes];
  ASSERT_EQ(GetRouteFromInterfaces(back), 2);
  EXPECT_STREQ(back[1].dst, "172.16.0.0");
  EXPECT_STREQ(back[1].gateway, "192.168.0.254");
  EXPECT_STREQ(back[1].device, "eth0");
}

TEST_F(HostTest, WriteRefusesLineBreaksAndUnwritablePaths) {
  // A line break inside a field would start a new line in the file, here "up reboot", which is run
  // when the interface comes up. The refusal comes before the file is created, as the exists check
  // shows.
  LocalNetInfo bad[] = {Net("eth0", "1.2.3.4\nup reboot", "255.0.0.0", "", "")};
  EXPECT_EQ(WriteInterfaceFile(bad, 1, nullptr, 0), 0);
  RouteInfo badr[] = {Route("10.0.0.0", "255.0.0.0", "1.1.1.1", "eth0\nup reboot")};
  EXPECT_EQ(WriteInterfaceFile(nullptr, 0, badr, 1), 0);
  EXPECT_FALSE(std::filesystem::exists(host.dir / "interfaces"));
  host.conf.Set("paths", "interfaces_file", host.dir / "no/such/dir/interfaces");
  SetHostConf(host.conf);
  EXPECT_EQ(WriteInterfaceFile(nullptr, 0, nullptr, 0), 0);
}

TEST_F(HostTest, RoutesAreParsedFromUpLines) {
  std::string text =
      "# up route add -net 9.0.0.0 netmask 255.0.0.0 gw 1.1.1.1 eth0\n"
      "auto eth1\n"
      "up route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1 eth1\r\n"
      "   UP ROUTE ADD -NET 11.0.0.0 NETMASK 255.0.0.0 GW 192.168.1.2 ETH0  \n"
      "up route add -net 12.0.0.0 netmask 255.0.0.0 gw 192.168.1.3\n"
      "up route add -net 13.0.0.0 netmask 255.0.0.0 gw 192.168.1.4 ens3\n"
      "up route add -net 14.0.0.0 gw 192.168.1.5 eth0\n"
      "down route del -net 15.0.0.0 netmask 255.0.0.0 gw 192.168.1.6 eth0\n";
  // Past the first 2048 bytes too: a long file keeps all its routes.
  text += std::string(3000, '#') + "\n";
  text += "up route add -net 16.0.0.0 netmask 255.0.0.0 gw 192.168.1.7 eth2\n";
  svc::WriteFile(host.dir / "interfaces", text);
  struct Want {
    const char *dst, *mask, *gw, *dev;
  } want[] = {{"10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1"},
              {"11.0.0.0", "255.0.0.0", "192.168.1.2", "eth0"},
              {"12.0.0.0", "255.0.0.0", "192.168.1.3", ""},
              {"13.0.0.0", "255.0.0.0", "192.168.1.4", "ens3"},
              {"16.0.0.0", "255.0.0.0", "192.168.1.7", "eth2"}};
  // The reader is given no array length, so the caller must provide room for kMaxRoutes entries.
  RouteInfo got[kMaxRoutes];
  ASSERT_EQ(GetRouteFromInterfaces(got), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(got[i].dst, want[i].dst) << i;
    EXPECT_STREQ(got[i].netmask, want[i].mask) << i;
    EXPECT_STREQ(got[i].gateway, want[i].gw) << i;
    EXPECT_STREQ(got[i].device, want[i].dev) << i;
    EXPECT_STREQ(got[i].reserved, "");
  }
}

TEST_F(HostTest, AtMostFiftyRoutesAreRead) {
  std::string text;
  // Sixty routes are written and the first fifty are kept in file order, so index 49 holds
  // 10.49.0.0. The surplus is ignored and GetRouteCfg still returns 0.
  for (int i = 0; i < 60; ++i)
    text += "up route add -net 10." + std::to_string(i) + ".0.0 netmask 255.255.0.0 gw 192.168.1.1 eth1\n";
  svc::WriteFile(host.dir / "interfaces", text);
  ASSERT_EQ(GetRouteCfg(), 0);
  EXPECT_EQ(GetRouteInfoCnt(), kMaxRoutes);
  EXPECT_STREQ(GetRouteInfoObj()[49].dst, "10.49.0.0");
}

TEST_F(HostTest, AddRouteRunsRouteAndRewritesTheFile) {
  RouteInfo r = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  ASSERT_NE(AddOneRouteInfo(&r), 0);
  // The command line leaves the device out, while the line in the interfaces file carries it.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{
                              "route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1"}));
  EXPECT_NE(host.Interfaces().find("\nup route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1 eth1"),
            std::string::npos);
  EXPECT_EQ(GetRouteInfoCnt(), 1);
}

TEST_F(HostTest, FailedAddKeepsTheRouteForTheNextWrite) {
  host.FailWith(7);
  RouteInfo r1 = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  EXPECT_EQ(AddOneRouteInfo(&r1), 0);
  EXPECT_EQ(GetRouteInfoCnt(), 1);
  EXPECT_FALSE(std::filesystem::exists(host.dir / "interfaces"));
  host.FailWith(0);
  RouteInfo r2 = Route("11.0.0.0", "255.0.0.0", "192.168.1.1", "");
  ASSERT_NE(AddOneRouteInfo(&r2), 0);
  std::string file = host.Interfaces();
  EXPECT_NE(file.find("-net 10.0.0.0 "), std::string::npos);
  EXPECT_NE(file.find("-net 11.0.0.0 "), std::string::npos);
}

TEST_F(HostTest, RouteTextsThatAreNotAddressesAreRefusedBeforeAnythingRuns) {
  // Each text would do harm or change the meaning if it were passed on: "-v" reads as an option,
  // ";reboot" as a second shell command and a line break as a new line of the file. "default" is a
  // word route knows, but it is not an address.
  RouteInfo cases[] = {
      Route("", "255.0.0.0", "192.168.1.1", "eth1"),
      Route("10.0.0.0", "255.0.0.0", "", "eth1"),
      Route("default", "255.0.0.0", "192.168.1.1", "eth1"),
      Route("10.0.0.0", "-v", "192.168.1.1", "eth1"),
      Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1;reboot"),
      Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1\nup x"),
      Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth 1"),
  };
  for (const auto& r : cases)
    EXPECT_EQ(AddOneRouteInfo(&r), 0) << r.dst << "|" << r.netmask << "|" << r.device;
  // Only the first four cases, those with bad address texts, are tried on delete here; the device
  // texts have their own test.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(deleteOneRouteInfo(&cases[i]), 0) << i;
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(GetRouteInfoCnt(), 0);
}

// Deleting holds the device text to the check of adding: a text that add
// refuses runs nothing on delete either.
TEST_F(HostTest, DeleteRefusesTheDeviceTextsThatAddRefuses) {
  RouteInfo a = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  ASSERT_NE(AddOneRouteInfo(&a), 0);
  host.ClearCalls();
  // The last name has 17 characters, more than the 15 that Linux allows for an interface name.
  for (const char* dev : {"eth1;reboot", "eth1\nup x", "eth 1", "eth1234567890abcd"}) {
    RouteInfo r = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", dev);
    EXPECT_EQ(AddOneRouteInfo(&r), 0) << dev;
    EXPECT_EQ(deleteOneRouteInfo(&r), 0) << dev;
  }
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(GetRouteInfoCnt(), 1);
  // An empty device is accepted and still removes the eth1 route, because the match goes by
  // destination, netmask and gateway.
  RouteInfo no_dev = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "");
  EXPECT_EQ(deleteOneRouteInfo(&no_dev), 1);
  EXPECT_EQ(GetRouteInfoCnt(), 0);
}

// A time server that reads as an option never reaches ntpdate, whether it came
// with a request or from the database (the stored settings the periodic run uses).
TEST_F(HostTest, TimeServerThatReadsAsAnOptionIsNotRun) {
  host.conf.Set("database", "socket", host.dir / "no-database.sock");
  SetZelConf(host.conf);
  svc::WriteFile(host.rec + ".out", "adjust time server\n");
  EXPECT_EQ(NTPDateTimetoServer("-q"), -1);
  EXPECT_EQ(NTPDateTimetoServer("--debug"), -1);
  // The settings are global to the process, so they are saved here and put back at the end for the
  // tests that follow.
  NtpSettings saved = GetNtpSettings();
  NtpSettings stored{};
  stored.enabled = 1;
  std::strcpy(stored.server, "-dq");
  stored.interval = 1;
  SetNtpSettings(stored);
  // Clears the time of the last run so that a query is due now; otherwise the empty call list
  // would prove nothing about the server text.
  ResetLastNtpTime();
  ConnectCheckOnce(1766200000);
  EXPECT_TRUE(host.Calls().empty());
  std::strcpy(stored.server, "10.1.1.1");
  SetNtpSettings(stored);
  // The same path with a plain address and a time 60 later does run ntpdate, which shows that the
  // silence before came from the text "-dq".
  ConnectCheckOnce(1766200000 + 60);
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"ntpdate 10.1.1.1"}));
  SetNtpSettings(saved);
}

TEST_F(HostTest, DeleteRemovesTheFirstMatchOrFollowsRouteForUnknownOnes) {
  RouteInfo a = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  RouteInfo b = Route("11.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  ASSERT_NE(AddOneRouteInfo(&a), 0);
  ASSERT_NE(AddOneRouteInfo(&b), 0);
  host.ClearCalls();

  // Differs from the stored route only in the device, and the stored one is removed all the same.
  RouteInfo a_other_dev = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth0");
  EXPECT_EQ(deleteOneRouteInfo(&a_other_dev), 1);
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{
                              "route del -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1"}));
  EXPECT_EQ(GetRouteInfoCnt(), 1);
  EXPECT_STREQ(GetRouteInfoObj()[0].dst, "11.0.0.0");
  EXPECT_EQ(host.Interfaces().find("-net 10.0.0.0 "), std::string::npos);

  // Not in the table: the outcome of route decides.
  RouteInfo unknown = Route("12.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  // A route that is not in the table is still passed to route: success gives 1, failure gives 0,
  // and the table keeps its one entry either way.
  EXPECT_EQ(deleteOneRouteInfo(&unknown), 1);
  host.FailWith(2);
  EXPECT_EQ(deleteOneRouteInfo(&unknown), 0);
  EXPECT_EQ(GetRouteInfoCnt(), 1);
}

TEST_F(HostTest, RouteResetDeletesEveryRoute) {
  RouteInfo a = Route("10.0.0.0", "255.0.0.0", "192.168.1.1", "eth1");
  RouteInfo b = Route("11.0.0.0", "255.0.0.0", "192.168.1.2", "eth1");
  AddOneRouteInfo(&a);
  AddOneRouteInfo(&b);
  host.ClearCalls();
  host.FailWith(1);  // results are ignored
  RouteReset();
  // One delete per route in table order, each with its own gateway. The table ends up empty
  // although every command failed.
  EXPECT_EQ(host.Calls(),
            (std::vector<std::string>{"route del -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.1.1",
                                      "route del -net 11.0.0.0 netmask 255.0.0.0 gw 192.168.1.2"}));
  EXPECT_EQ(GetRouteInfoCnt(), 0);
}

time_t g_set_time = 0;
int g_set_calls = 0;
int g_set_result = 0;
// Takes the place of the real clock setter. It is a plain function, so what it records and the
// result it returns live in globals.
int RecordClock(time_t t) {
  g_set_time = t;
  ++g_set_calls;
  return g_set_result;
}

TEST_F(HostTest, SetSystemTimeNeedsSixNumbersThatMakeADate) {
  SetClockSetter(RecordClock);
  // All six numbers are required, but leading zeros are not. Month 13 and hour 24 are refused,
  // while 31 February is accepted although the month is shorter.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"2026-12-20 03:04:05", 0},  {"2026-1-2 3:4:5", 0},     {"2026-12-20 03:04", -1},
      {"2026-12-20", -1},          {"", -1},                  {"2026-13-01 00:00:00", -1},
      {"2026-02-31 00:00:00", 0},  {"2026-12-20 24:00:00", -1}, {"noon", -1},
  };
  for (const auto& c : cases) {
    host.ClearCalls();
    g_set_calls = 0;
    EXPECT_EQ(SetSystemTime(c.text), c.result) << c.text;
    // An accepted text calls the clock setter twice and runs one command; a refused one does
    // neither.
    EXPECT_EQ(g_set_calls, c.result == 0 ? 2 : 0) << c.text;
    EXPECT_EQ(host.Calls().size(), c.result == 0 ? 1u : 0u) << c.text;
  }
  SetSystemTime("2026-12-20 03:04:05");
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 126 and 11 stand for December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 20;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // With -1 mktime works out daylight saving itself, so the expected value follows the local time
  // zone of the machine.
  tm.tm_isdst = -1;
  EXPECT_EQ(g_set_time, std::mktime(&tm));
  EXPECT_EQ(host.Calls().back(), "hwclock ");
  // Makes the setter report failure, which SetSystemTime must pass on as -1. Result and setter are
  // then reset, because both outlive this test.
  g_set_result = -1;
  EXPECT_EQ(SetSystemTime("2026-12-20 03:04:05"), -1);
  g_set_result = 0;
  SetClockSetter(nullptr);
}

TEST_F(HostTest, PowerCommandsRunTheirSettings) {
  ShutdownSystem();
  RestartSystem();
  // The trailing space is what a command run without arguments leaves in the record, as with
  // hwclock above.
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"shutdown ", "reboot "}));
}

}  // namespace
