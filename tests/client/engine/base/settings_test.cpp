/*
 * Covers what the client keeps on disk: settings, stored sites and the passwords in both. The
 * fixtures first point the process-wide data folder at a temporary one, because the classes and
 * the ini functions find their files there by themselves. A typical test saves through one object,
 * looks at the raw file text, then loads through a fresh object, so nothing can pass merely
 * because it was still in memory. The remaining tests check the input rules that keep bad values
 * out of those files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "activity_log.h"
#include "client_settings.h"
#include "notices.h"
#include "platform/data_dir.h"
#include "platform/profile_file.h"
#include "platform/protected_password.h"
#include "site_list.h"
#include "temp_dir.h"

namespace hadlex {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

class SettingsTest : public ::testing::Test {
 protected:
  // Has to run before a test touches settings or sites, or they would use whatever folder was set
  // before.
  void SetUp() override { ASSERT_TRUE(SetDataFolder(dir.Path())); }
  TempDir dir;
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  ClientSettings s;
  s.LoadSettings();
  EXPECT_EQ(s.maxTasks, 1);
  EXPECT_EQ(s.autoStart, 1);
  EXPECT_EQ(s.maxLogDays, 5);
  EXPECT_EQ(s.showCreated, 1);
  EXPECT_EQ(s.showAccessed, 0);
  EXPECT_EQ(s.smartOverwrite, 1);
  EXPECT_EQ(s.gatewayAddress, "");
  EXPECT_EQ(s.File(), dir / "Setting.ini");
}

TEST_F(SettingsTest, RoundTripKeepsEveryFieldAndUsesOneSectionPerKey) {
  ClientSettings s;
  // Where the defaults are known from the test above, these values differ from them, so a field
  // lost in saving or loading shows up.
  s.maxTasks = 3;
  s.doubleClickAdds = 1;
  s.afterAll = 2;
  s.autoStart = 0;
  s.maxLogDays = 12;
  s.showWar = 0;
  s.showAccessed = 1;
  s.startWithSystem = 1;
  s.smartOverwrite = 0;
  s.gatewayAddress = "192.168.1.98";
  s.hideQuickConnect = 1;
  s.localAddress = "192.168.0.10";
  s.last = {"news", "192.168.1.20", "", std::string(60, 'p')};
  s.localPath = "/home/u/" + std::string(120, 'f');
  ASSERT_TRUE(s.SaveSettings());

  std::string text = ReadText(s.File());
  EXPECT_NE(text.find("[MAXTASKCOUNT]\nVALUE=3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ZELIP]\nVALUE=192.168.1.98\n"), std::string::npos);
  // The empty user is written as NULL and must come back as an empty string, not as the word.
  EXPECT_NE(text.find("USER=NULL"), std::string::npos);
  EXPECT_EQ(text.find(std::string(60, 'p')), std::string::npos) << "LAST password stored in the clear";

  ClientSettings r;
  r.LoadSettings();
  EXPECT_EQ(r.maxTasks, 3);
  EXPECT_EQ(r.doubleClickAdds, 1);
  EXPECT_EQ(r.afterAll, 2);
  EXPECT_EQ(r.autoStart, 0);
  EXPECT_EQ(r.maxLogDays, 12);
  EXPECT_EQ(r.showWar, 0);
  EXPECT_EQ(r.showAccessed, 1);
  EXPECT_EQ(r.startWithSystem, 1);
  EXPECT_EQ(r.smartOverwrite, 0);
  EXPECT_EQ(r.gatewayAddress, "192.168.1.98");
  EXPECT_EQ(r.hideQuickConnect, 0) << "each start shows the quick-connect bar";
  EXPECT_EQ(r.localAddress, "192.168.0.10");
  EXPECT_EQ(r.localPath, "/home/u/" + std::string(120, 'f')) << "long values are read whole";
  EXPECT_EQ(r.last.name, "news");
  EXPECT_EQ(r.last.user, "");
  EXPECT_EQ(r.last.password, std::string(60, 'p'));
}

TEST_F(SettingsTest, HandWrittenFileIsReadAndOtherLinesSurviveAWrite) {
  // Mixes what a person may type: a comment, "\r\n" line ends, a section and key in lower case and
  // spaces around the equals sign. LoadSettings must still find 2 and 9.
  WriteText(dir / "Setting.ini",
            "; kept\r\n[MAXTASKCOUNT]\r\nVALUE=2\r\n[OTHER]\r\nX=1\r\n[maxlogdays]\r\nvalue = 9\r\n");
  ClientSettings s;
  s.LoadSettings();
  EXPECT_EQ(s.maxTasks, 2);
  EXPECT_EQ(s.maxLogDays, 9);
  // Replaces a value in the middle of the file. The checks after it show that the new value is
  // found, and that the other section and the comment are still there.
  ASSERT_TRUE(WriteIniInt("MAXTASKCOUNT", "VALUE", 5));
  EXPECT_EQ(ReadIniInt("MAXTASKCOUNT", "VALUE"), 5);
  EXPECT_EQ(ReadIni("OTHER", "X"), "1");
  EXPECT_NE(ReadText(dir / "Setting.ini").find("; kept"), std::string::npos);
  EXPECT_FALSE(WriteIni("A", "B", "two\nlines")) << "a line end would forge entries";
}

TEST_F(SettingsTest, ResetKeepsDoubleClick) {
  ClientSettings s;
  s.doubleClickAdds = 1;
  s.maxTasks = 5;
  s.gatewayAddress = "10.0.0.1";
  // maxTasks goes from 5 back to 1 and the address is emptied, but doubleClickAdds stays, so a
  // reset cannot simply assign a fresh object.
  s.ResetSettings();
  EXPECT_EQ(s.doubleClickAdds, 1);
  EXPECT_EQ(s.maxTasks, 1);
  EXPECT_EQ(s.gatewayAddress, "");
}

TEST(Ipv4Test, OnlyCanonicalDottedQuadsPass) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {
      {"192.168.0.2", 1}, {"0.0.0.0", 1},   {"255.255.255.255", 1}, {"192.168.000.2", 0},
      {"10.0.0.256", 0},  {"host", 0},      {"", 0},                {"1.2.3", 0},
      {"1.2.3.4 ", 0},    {" 1.2.3.4", 0},  {"0x7f.0.0.1", 0},      {"1.2.3.4.5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidIPv4(c.text), c.valid) << c.text;
}

TEST(SettingsInputTest, DialogChecks) {
  EXPECT_EQ(CheckSettingsInput(5, "10.0.0.1"), nullptr);
  EXPECT_STREQ(CheckSettingsInput(32, "10.0.0.1"), kMsgLogDaysRange);
  EXPECT_STREQ(CheckSettingsInput(-1, "10.0.0.1"), kMsgLogDaysRange);
  // Getting the address message here shows that 0 days passed the first check, while 32 and -1
  // above fall outside the range. A null result means the input is accepted.
  EXPECT_STREQ(CheckSettingsInput(0, "10.0.0.256"), kMsgBadGatewayAddress);
}

class SitesTest : public SettingsTest {
 protected:
  // Sets only these four fields; the others keep what SiteRecord gives them.
  SiteRecord Site(std::string name, std::string host, std::string user = "", std::string pass = "") {
    SiteRecord s;
    s.siteName = std::move(name);
    s.host = std::move(host);
    s.user = std::move(user);
    s.password = std::move(pass);
    return s;
  }
};

TEST_F(SitesTest, RoundTripWithNullFieldsAndSealedPassword) {
  RecordingNoticeSink sink;
  SiteList list({}, nullptr, &sink);
  // AddSite returns null on success and a message otherwise. It saves at once, which is why the
  // file can be read below without a separate call.
  ASSERT_EQ(list.AddSite(Site("open", "10.0.0.1")), nullptr);
  ASSERT_EQ(list.AddSite(Site("media", "192.168.1.20", "editor", "pa55word")), nullptr);
  ASSERT_EQ(list.AddSite(Site("长名称站点", "192.168.1.21", "editor", std::string(200, 'q'))), nullptr);
  EXPECT_EQ(sink.Count(kNoticeSitesChanged), 3);

  std::string text = ReadText(dir / "Sites.ini");
  // Fields are separated by spaces, so an empty user or password needs the word NULL to hold its
  // place.
  EXPECT_NE(text.find("open 10.0.0.1 NULL NULL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("media 192.168.1.20 editor SBX1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55word"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat((dir / "Hadlex.key").c_str(), &st), 0);
  // Whoever can read the key can open the stored passwords, so only the owner may have access. The
  // mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SiteList back;
  back.LoadSites();
  ASSERT_EQ(back.Sites().size(), 3u);
  EXPECT_EQ(back.Sites()[2].siteName, "长名称站点");
  EXPECT_EQ(back.Sites()[2].password, std::string(200, 'q'));
  EXPECT_EQ(back.Sites()[0].user, "");
  EXPECT_EQ(back.Sites()[0].password, "");
  EXPECT_EQ(back.Sites()[1].user, "editor");
  EXPECT_EQ(back.Sites()[1].password, "pa55word");
  EXPECT_EQ(back.Sites()[1].siteType, kSiteTypeSmb);
}

TEST_F(SitesTest, OlderBase64PasswordsAreRead) {
  // "password" and a 60-byte one whose older form breaks after 76 characters.
  std::string longPass(60, 'k');
  // Sixty bytes become 80 Base64 characters, so the older form has one break, with four characters
  // after it. PlainPassword must join the two parts.
  std::string older = Base64Encode(longPass, true);
  ASSERT_NE(older.find("\r\n"), std::string::npos);
  EXPECT_EQ(PlainPassword(older), longPass);
  // The middle line has two fields instead of four. It is skipped without ending the read, so
  // "new" becomes the second site.
  WriteText(dir / "Sites.ini", "old 10.1.1.1 bob cGFzc3dvcmQ=\r\nshort line\nnew 10.1.1.2 NULL NULL\n");
  SiteList list;
  list.LoadSites();
  ASSERT_EQ(list.Sites().size(), 2u);
  EXPECT_EQ(list.Sites()[0].password, "password");
  EXPECT_EQ(list.Sites()[1].siteName, "new");
}

TEST_F(SitesTest, SealedValueNeedsItsOwnKey) {
  auto sealed = ProtectPassword("x1", dir / "a.key");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(UnprotectPassword(*sealed, dir / "a.key").value_or("?"), "x1");
  // Sealing something creates b.key, so the next check fails because the key is a different one
  // and not because the file is missing.
  ASSERT_TRUE(ProtectPassword("y", dir / "b.key"));
  EXPECT_FALSE(UnprotectPassword(*sealed, dir / "b.key"));
  std::string tampered = *sealed;
  // The swap picks 'B' when the character is already 'A', so the text is changed in every case.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnprotectPassword(tampered, dir / "a.key"));
  EXPECT_NE(*ProtectPassword("x1", dir / "a.key"), *sealed) << "nonce reused";
}

TEST_F(SitesTest, SiteManagerRefusals) {
  // Each case breaks a single rule and is otherwise valid, so the message shows which check
  // refused it. A line end in the password gets the same message as a space, since either would
  // break up the stored line.
  struct Case {
    SiteRecord site;
    const char* message;
  } cases[] = {
      {Site("a b", "10.0.0.1"), kMsgSiteNameSpace},
      {Site("a", "10.0.0.256"), kMsgSiteBadAddress},
      {Site("a", "host"), kMsgSiteBadAddress},
      {Site("", "10.0.0.1"), kMsgSiteNoName},
      {Site("a", "10.0.0.1", "x y"), kMsgSiteUserSpace},
      {Site("a", "10.0.0.1", "x", "p q"), kMsgSitePasswordSpace},
      {Site("a", "10.0.0.1", "x", "p\nq"), kMsgSitePasswordSpace},
  };
  SiteList list;
  for (const auto& c : cases) EXPECT_STREQ(list.AddSite(c.site), c.message) << c.site.siteName;
  EXPECT_TRUE(list.Sites().empty());

  for (int i = 0; i < kMaxSites; ++i) ASSERT_EQ(list.AddSite(Site("s" + std::to_string(i), "10.0.0.1")), nullptr);
  EXPECT_STREQ(list.AddSite(Site("eleventh", "10.0.0.1")), kMsgSiteListFull);
  // Positions count from zero, so with ten sites 10 is one past the last and is refused.
  EXPECT_STREQ(list.ModifySite(10, Site("x", "10.0.0.1")), kMsgSiteSelectToModify);
  EXPECT_EQ(list.ModifySite(2, Site("renamed", "10.0.0.9")), nullptr);

  SiteList back;
  back.LoadSites();
  ASSERT_EQ(back.Sites().size(), 10u);
  EXPECT_EQ(back.Sites()[2].siteName, "renamed");
}

TEST_F(SitesTest, DeleteLogsAndSaves) {
  ActivityLog log(dir / "log");
  RecordingNoticeSink sink;
  log.SetNoticeSink(&sink);
  SiteList list({}, &log, &sink);
  ASSERT_EQ(list.AddSite(Site("one", "10.0.0.1")), nullptr);
  ASSERT_EQ(list.AddSite(Site("two", "10.0.0.2")), nullptr);
  EXPECT_FALSE(list.DeleteSite(5));
  // The log text names the site, so the name has to be taken before the record is removed. The
  // file is rewritten by the same call and keeps only "two".
  ASSERT_TRUE(list.DeleteSite(0));
  auto texts = sink.LogTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "[SYS]用户执行删除站点[one]操作");
  EXPECT_EQ(ReadText(dir / "Sites.ini"), "two 10.0.0.2 NULL NULL\n");
}

}  // namespace
}  // namespace hadlex
