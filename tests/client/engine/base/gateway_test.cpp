/*
 * Tests the gateway client against a TestGateway on the loopback address. The fixture builds a
 * client with two made-up adapters and recording sinks; a typical test calls Fill to open the
 * three pooled connections, passes a request from Upload to VerifyFile, and then checks the return
 * value, state, verdict, received frames and log. Handlers given to TestGateway script refusals,
 * wrong ids and dropped connections. The heartbeat tests call StartHeartbeat instead, which works
 * on another thread, so they wait for its effects with WaitFor.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "notices.h"
#include "temp_dir.h"
#include "test_gateway.h"

namespace hadlex {
namespace {

using namespace std::chrono_literals;
using test::RefusingPort;
using test::TempDir;
using test::TestGateway;
using test::WriteText;

// The data field need not end in a zero byte, so the length is bounded by the field's size.
std::string Body(const TerminalFrame& f) { return std::string(f.data, strnlen(f.data, sizeof f.data)); }

// The value of one "key=value" line of a request body.
std::string Field(const std::string& body, const std::string& key) {
  // A hit counts only at the start of a line: asking for "name" must not find "username=" or
  // "pathname=".
  size_t at = body.find(key + "=");
  while (at != std::string::npos && at != 0 && body[at - 1] != '\n') at = body.find(key + "=", at + 1);
  // Keeps a missing key apart from a key with an empty value, which several tests expect.
  if (at == std::string::npos) return "<none>";
  size_t from = at + key.size() + 1;
  // For the last line find returns npos; the count is then far too large and substr cuts it to the
  // end of the body.
  return body.substr(from, body.find('\n', from) - from);
}

// Returns as soon as the condition holds, so the limit costs time only in a failing test. The
// condition is checked at least once, whatever the limit.
template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : log(dir / "log", &logSink), client(settings, log, &mainWindow) {
    settings.gatewayAddress = "127.0.0.1";
    // Fixed adapters keep the expected addresses independent of the machine that runs the tests.
    client.SetAdapterSource([] {
      return std::vector<AdapterAddress>{{"eth0", "192.168.1.20", {192, 168, 1, 20}},
                                         {"wlan0", "10.9.8.7", {10, 9, 8, 7}}};
    });
    // Must be set before InitLocalAddress, which picks the adapter with this address.
    settings.localAddress = "192.168.1.20";
    client.InitLocalAddress();
  }

  // Connects the pool to `gw` as the first heartbeat tick would.
  void Fill(TestGateway& gw) {
    client.SetGatewayPort(gw.Port());
    int s = -1;
    // This connection is closed again but the gateway has counted it, so a filled pool shows four
    // connections, not three. A failing ASSERT leaves only Fill; the calling test goes on.
    ASSERT_EQ(client.Connect(s), 1);
    ::close(s);
    client.FillPool();
    ASSERT_EQ(client.SlotStates(), (std::array<int, 3>{kSlotFree, kSlotFree, kSlotFree}));
  }

  // The id 42 is the one the scripted replies carry. The size is a separate argument so that a
  // test can claim a size the file does not have.
  VerifyRequest Upload(const std::filesystem::path& file, int64_t size) {
    VerifyRequest r;
    r.id = 42;
    r.direction = kDirectionUpload;
    r.fileName = file.filename().string();
    r.sourcePath = file.string();
    r.sourceHost = "localhost";
    r.destHost = "10.0.0.5";
    r.destFolder = "\\\\10.0.0.5\\media\\news";
    r.destUser = "editor";
    r.destPassword = "NULL";
    r.sourceUser = "nobody";
    r.fileSize = size;
    return r;
  }

  bool Logged(const std::string& text) {
    for (const auto& t : logSink.LogTexts()) {
      if (t == text) return true;
    }
    return false;
  }

  // The order matters: log uses dir and logSink, and client uses settings, log and mainWindow.
  // Members are destroyed in reverse, so the client goes before what it refers to.
  TempDir dir;
  RecordingNoticeSink logSink, mainWindow;
  ClientSettings settings;
  ActivityLog log;
  CGatewayClient client;
};

TEST_F(GatewayTest, ReplyParsing) {
  struct Case {
    const char* reply;
    int verdict;
  } cases[] = {
      {"id=42\nresult=0\nreason=0", 0}, {"id=42\nresult=1\nreason=5", 5}, {"id=42\nresult=1\nreason=14", -1},
      {"id=42\nresult=1\nreason=1", 1}, {"id=42\nresult=1\nreason=8", 8}, {"id=42\nresult=1", -1},
      {"id=4\nresult=0\nreason=0", -1}, {"id=420\nresult=0\nreason=0", -1}, {"", -1},
      {"id=42\nresult=0\r\nreason=0", -1},
      // The gateway's hash lists and virus scanner.
      {"id=42\nresult=1\nreason=9", 9}, {"id=42\nresult=1\nreason=10", 10}, {"id=42\nresult=1\nreason=11", 11}, {"id=42\nresult=1\nreason=12", 12},
      {"id=42\nresult=1\nreason=13", -1},
  };
  // The id must match as a whole, so 4 and 420 both fail against 42. A refusal gives its reason as
  // the verdict; a missing reason, an unlisted one such as 13, or a stray carriage return gives
  // -1.
  for (const auto& c : cases) EXPECT_EQ(client.ParseReply(42, c.reply, 1), c.verdict) << c.reply;
  EXPECT_TRUE(Logged("[WAR][CURTHREAD:42,LASTHREAD:id=4,SOCKETID:1]接收的消息ID值不匹配!"));
  EXPECT_STREQ(VerdictMessage(5), "ZEL文件策略:文件大小阻止");
  EXPECT_STREQ(VerdictMessage(-1), "文件策略验证失败,已做容错处理");
  EXPECT_STREQ(VerdictLabel(7), "文件命名规则限制");
  EXPECT_STREQ(VerdictMessage(10), "ZEL文件策略:发现病毒");
  EXPECT_STREQ(VerdictLabel(11), "病毒扫描不可用");
}

TEST_F(GatewayTest, LocalAddressFromSettingsAndNoAdapter) {
  EXPECT_EQ(client.LocalAddress(), "192.168.1.20");
  EXPECT_EQ(client.RequestAddress(), (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(settings.adapterIndex, 0);
  settings.localAddress = "10.9.8.7";
  client.InitLocalAddress();
  EXPECT_EQ(settings.adapterIndex, 1);
  EXPECT_EQ(client.LocalAddress(), "10.9.8.7");

  EXPECT_TRUE(client.ChooseAdapter(0));
  EXPECT_EQ(settings.localAddress, "192.168.1.20");
  EXPECT_EQ(client.RequestAddress(), (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_TRUE(Logged("[LOG]用户选择了网卡[eth0-192.168.1.20]"));
  // Two adapters have the indexes 0 and 1, so 2 is just past the end.
  EXPECT_FALSE(client.ChooseAdapter(2));

  // Without an adapter the name falls back to "localhost" and the frame address to zeros, although
  // settings still holds an address.
  CGatewayClient bare(settings, log, &mainWindow);
  bare.SetAdapterSource([] { return std::vector<AdapterAddress>{}; });
  bare.InitLocalAddress();
  EXPECT_EQ(bare.LocalAddress(), "localhost");
  EXPECT_EQ(bare.RequestAddress(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(GatewayTest, UploadOfHundredByteFile) {
  std::string data;
  // Gives 1, 8, 15 and so on, the "01080f" checked below. Multiplying by an odd number modulo 256
  // repeats no value within 100 bytes, so a shifted or swapped byte would show.
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7 + 1);
  WriteText(dir / "clip.mxf", data);
  TestGateway gw;
  Fill(gw);
  int state = 1, verdict = 3;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "clip.mxf", 100), state, verdict), 1);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(gw.Count(CMD_FILE_TRANS), 1);
  TerminalFrame f = gw.Frames().back();
  EXPECT_EQ(f.type, 16);
  EXPECT_EQ(std::vector<uint8_t>(f.sender_ip, f.sender_ip + 4), (std::vector<uint8_t>{192, 168, 1, 20}));
  std::string body = Body(f);
  EXPECT_EQ(Field(body, "id"), "42");
  EXPECT_EQ(Field(body, "srcip"), "192.168.1.20");
  EXPECT_EQ(Field(body, "dstip"), "10.0.0.5");
  EXPECT_EQ(Field(body, "username"), "editor");
  // The password "NULL" in the request means none and is sent as an empty value.
  EXPECT_EQ(Field(body, "passwd"), "");
  EXPECT_EQ(Field(body, "protocol"), "smb");
  EXPECT_EQ(Field(body, "upordown"), "0");
  EXPECT_EQ(Field(body, "pathname"), "\\media\\news\\clip.mxf");
  // \media is 6 characters, \news 5 and \clip.mxf 9, together 20.
  EXPECT_EQ(Field(body, "pathlen"), "20");
  EXPECT_EQ(Field(body, "filesize"), "100");
  EXPECT_EQ(Field(body, "headlen"), "256");
  std::string hex = Field(body, "headdata");
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "01080f");
  // 100 bytes make 200 hex digits; the remaining 312 of the 512 are zero padding. headlen says 256
  // even for this shorter file.
  EXPECT_EQ(hex.substr(200), std::string(312, '0'));
  size_t first = body.find("\nheaddata=");
  EXPECT_EQ(body.substr(0, first),
            "id=42\nsrcip=192.168.1.20\ndstip=10.0.0.5\nusername=editor\npasswd=\nprotocol=smb\n"
            "upordown=0\npathlen=20\npathname=\\media\\news\\clip.mxf\nfilesize=100\nheadlen=256");
  // The frame length counts the text before the headdata line plus 256, the number of head bytes,
  // not the 512 digits that stand for them.
  EXPECT_EQ(f.len, static_cast<int>(first) + 256);
  EXPECT_TRUE(Logged("[LOG][clip.mxf] ZEL文件策略:验证通过,执行传输..."));
}

TEST_F(GatewayTest, UploadOfEmptyFileAndDownload) {
  WriteText(dir / "empty.txt", "");
  TestGateway gw;
  Fill(gw);
  int state = 1, verdict = 0;
  ASSERT_EQ(client.VerifyFile(Upload(dir / "empty.txt", 0), state, verdict), 1);
  std::string body = Body(gw.Frames().back());
  EXPECT_EQ(Field(body, "headlen"), "0");
  EXPECT_EQ(Field(body, "headdata"), std::string(512, '0'));
  // With headlen 0 the length stops before the headdata line, though the 512 zeros are still in
  // the body.
  EXPECT_EQ(gw.Frames().back().len, static_cast<int>(body.find("\nheaddata=")));

  VerifyRequest down;
  down.id = 7;
  down.direction = kDirectionDownload;
  down.fileName = "文件.mxf";
  down.sourcePath = "\\\\10.0.0.5\\media\\文件.mxf";
  down.sourceHost = "10.0.0.5";
  down.sourceUser = "reader";
  down.sourcePassword = "pw";
  down.destHost = "localhost";
  down.destFolder = "/home/u";
  down.fileSize = 5000;
  ASSERT_EQ(client.VerifyFile(down, state, verdict), 1);
  body = Body(gw.Frames().back());
  EXPECT_EQ(Field(body, "srcip"), "192.168.1.20");
  // In a download the server is the source, so dstip, username and passwd come from the source
  // side, while srcip remains this machine's address.
  EXPECT_EQ(Field(body, "dstip"), "10.0.0.5");
  EXPECT_EQ(Field(body, "username"), "reader");
  EXPECT_EQ(Field(body, "passwd"), "pw");
  EXPECT_EQ(Field(body, "upordown"), "1");
  // The gateway reads the path as GBK.
  EXPECT_EQ(Field(body, "pathname"), "\\media\\\xCE\xC4\xBC\xFE.mxf");
  EXPECT_EQ(Field(body, "pathlen"), "15");
  EXPECT_EQ(Field(body, "headlen"), "256");
  // No local file exists to read from, so the head data is empty although headlen still says 256.
  EXPECT_EQ(Field(body, "headdata"), "");
}

TEST_F(GatewayTest, RefusalsAndMismatchedReplies) {
  WriteText(dir / "a.exe", std::string(300, 'M'));
  int next = 0;
  const char* replies[] = {"id=42\nresult=1\nreason=5", "id=99\nresult=0\nreason=0", "id=99\nresult=0\nreason=0"};
  TestGateway gw([&](const TerminalFrame& f) -> std::optional<std::string> {
    // Connection frames are answered apart, so that only file requests use up the three scripted
    // replies.
    if (f.type == CMD_TERMINAL_CON) return std::string("1");
    return std::string(replies[next++]);
  });
  Fill(gw);

  int state = 1, verdict = 0;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.exe", 300), state, verdict), 0);
  EXPECT_EQ(verdict, 5);
  // A refusal by a rule is final, while the unmatched reply further down ends in kStateRetry with
  // verdict -1.
  EXPECT_EQ(state, kStateError);
  EXPECT_TRUE(Logged("[ERR][a.exe] ZEL文件策略:文件大小阻止"));

  // The reply names another id: the previous reply carried ours, so its verdict counts.
  state = 1;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.exe", 300), state, verdict), 0);
  EXPECT_EQ(verdict, 5);
  EXPECT_TRUE(Logged("[SYS]开始重新匹配,THREAD:[42],SOCKETID:[0]"));

  // Now the previous reply is for id 99 too: no match at all.
  state = 1;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.exe", 300), state, verdict), 0);
  EXPECT_EQ(verdict, -1);
  EXPECT_EQ(state, kStateRetry);
  EXPECT_TRUE(Logged("[ERR][a.exe] 文件策略验证失败,已做容错处理"));
}

TEST_F(GatewayTest, PassesWithoutRequest) {
  TestGateway gw;
  WriteText(dir / "short.bin", std::string(100, 'x'));
  // The verdict starts at 4, a value none of these calls should write, so the check at the end
  // proves that it was left alone.
  int state = 1, verdict = 4;
  // Not connected: nothing is asked.
  EXPECT_EQ(client.VerifyFile(Upload(dir / "short.bin", 100), state, verdict), 1);
  Fill(gw);
  // Same network: 192.168.1.20 (the adapter standing for localhost) and 192.168.1.7.
  VerifyRequest same = Upload(dir / "short.bin", 100);
  same.destHost = "192.168.1.7";
  same.destFolder = "\\\\192.168.1.7\\share";
  EXPECT_EQ(client.VerifyFile(same, state, verdict), 1);
  // A 1000-byte file of which fewer than 256 bytes can be read.
  EXPECT_EQ(client.VerifyFile(Upload(dir / "short.bin", 1000), state, verdict), 1);
  // A source that cannot be opened.
  EXPECT_EQ(client.VerifyFile(Upload(dir / "missing.bin", 10), state, verdict), 1);
  EXPECT_TRUE(Logged("[WAR]无法打开预读[missing.bin]文件,已做容错处理"));
  EXPECT_EQ(gw.Count(CMD_FILE_TRANS), 0);
  EXPECT_EQ(verdict, 4);
  EXPECT_EQ(state, 1);
}

TEST_F(GatewayTest, AllSlotsBrokenWithGatewayDown) {
  RefusingPort gone;
  client.SetGatewayPort(gone.Port());
  // Without this the client would count as not connected and let the file pass unasked; set by
  // hand, it makes VerifyFile go on to a pool that holds no open connection.
  client.SetConnected(true);
  WriteText(dir / "a.mxf", std::string(300, 'a'));
  int state = 1, verdict = 0;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.mxf", 300), state, verdict), 0);
  EXPECT_EQ(verdict, -1);
  EXPECT_EQ(state, kStateRetry);
  EXPECT_TRUE(Logged("[WAR]当前SOCET池中无可用的SOCKET,开始清理无用SOCKET..."));
  EXPECT_TRUE(Logged("[ERR]清理无用SOCKET失败!"));
  EXPECT_TRUE(Logged("[ERR]与ZEL建立连接失败!"));
  // The failed repair clears the flag that the test had set.
  EXPECT_FALSE(client.Connected());
}

TEST_F(GatewayTest, DroppedConnectionIsRepairedAndRearmsHeartbeat) {
  WriteText(dir / "a.mxf", std::string(300, 'a'));
  bool drop = true;
  TestGateway gw([&](const TerminalFrame& f) -> std::optional<std::string> {
    if (f.type == CMD_FILE_TRANS && drop) {
      // Only the first file request meets the drop; the second verification gets a normal pass.
      drop = false;
      return std::string("\x01close");
    }
    return TestGateway::PassAll(f);
  });
  Fill(gw);
  int state = 1, verdict = 0;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.mxf", 300), state, verdict), 0);
  EXPECT_EQ(state, kStateRetry);
  EXPECT_TRUE(client.HeartbeatArmed());
  EXPECT_EQ(client.SlotStates()[0], kSlotFree) << "the slot reconnects after a failed exchange";
  state = 1;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.mxf", 300), state, verdict), 1);
  EXPECT_EQ(verdict, 0);
}

TEST_F(GatewayTest, PooledConnectionsClosedWhileIdleAreOpenedAgainBeforeUse) {
  WriteText(dir / "a.mxf", std::string(300, 'a'));
  TestGateway gw;
  Fill(gw);
  gw.SetIdleClose(50);
  // A connect can succeed before the gateway has accepted it, so the test waits until all four are
  // counted: the one from Connect and the three slots.
  ASSERT_TRUE(WaitFor([&] { return gw.Connections() >= 4; }));
  std::this_thread::sleep_for(300ms);  // every pooled connection is closed by now
  // Starting at -1, the verdict can become 0 only if VerifyFile writes it.
  int state = 1, verdict = -1;
  EXPECT_EQ(client.VerifyFile(Upload(dir / "a.mxf", 300), state, verdict), 1);
  EXPECT_NE(state, kStateRetry) << "a connection the gateway closed must not cost the file a retry";
  EXPECT_EQ(verdict, 0);
}

TEST_F(GatewayTest, OverlongRequestIsNotSent) {
  WriteText(dir / "a.mxf", std::string(300, 'a'));
  TestGateway gw;
  Fill(gw);
  VerifyRequest r = Upload(dir / "a.mxf", 300);
  // 700 characters of path and 512 digits of head data already make 1212, above the limit of 1024.
  // Without the head data the same path fits, as the download below shows.
  r.destFolder = "\\\\10.0.0.5\\media\\" + std::string(700, 'd');
  int state = 1, verdict = 0;
  VerifyOutcome how;
  EXPECT_EQ(client.VerifyFile(r, state, verdict, &how), 0);
  // Final at once: the same path never fits, so it is not retried.
  EXPECT_EQ(how, VerifyOutcome::kPathTooLong);
  EXPECT_EQ(verdict, kVerdictPathTooLong);
  EXPECT_EQ(state, kStateError);
  EXPECT_TRUE(Logged(std::string("[ERR][a.mxf]验证请求超出1024字节,") + kMsgPathTooLong));
  EXPECT_EQ(gw.Count(CMD_FILE_TRANS), 0);
  // A download of the same path still fits: it carries no head data.
  VerifyBody down = client.BuildVerifyBody([&] {
    VerifyRequest d = r;
    d.direction = kDirectionDownload;
    d.sourceHost = "10.0.0.5";
    d.sourcePath = r.destFolder + "\\a.mxf";
    d.destHost = "localhost";
    return d;
  }(), "");
  EXPECT_TRUE(down.fits);
  EXPECT_LE(down.len, kTerminalDataSize);
}

TEST_F(GatewayTest, NoGatewayAddressConfigured) {
  settings.gatewayAddress.clear();
  int s = -1;
  // Connect reports 1 here although it opened nothing, so a caller has to check the descriptor too
  // before using or closing it.
  EXPECT_EQ(client.Connect(s), 1);
  EXPECT_EQ(s, -1);
  EXPECT_TRUE(Logged("[WAR]未配置ZEL网关地址，已做容错处理"));
}

TEST_F(GatewayTest, HeartbeatReportsAndStartsAgainAfterItsRun) {
  TestGateway gw;
  // A run lasts 300 ms with a beat every 20 ms, short enough to see it end and long enough for
  // several beats.
  client.SetHeartbeatTiming(300ms, 20ms);
  client.SetGatewayPort(gw.Port());
  client.StartHeartbeat("127.0.0.1", gw.Port(), &mainWindow);
  ASSERT_TRUE(WaitFor([&] { return mainWindow.Count(kNoticeGatewayReachable) > 0; }));
  EXPECT_TRUE(client.Connected());
  TerminalFrame beat = gw.Frames().front();
  EXPECT_EQ(beat.type, CMD_TERMINAL_CON);
  EXPECT_EQ(beat.len, 0);
  // A run ends after its limit; it stays armed, so the next tick starts a
  // fresh one and the status keeps following the gateway.
  ASSERT_TRUE(WaitFor([&] { return !client.HeartbeatRunning(); }));
  EXPECT_TRUE(client.HeartbeatArmed());
  int beats = gw.Count(CMD_TERMINAL_CON);
  EXPECT_GT(beats, 2);
  EXPECT_EQ(gw.Connections(), 1) << "one connection serves every beat";
  client.StartHeartbeat("127.0.0.1", gw.Port(), &mainWindow);
  ASSERT_TRUE(WaitFor([&] { return gw.Count(CMD_TERMINAL_CON) > beats; }));
  // Ends the heartbeat before the log is counted, so that no line is added meanwhile.
  client.Shutdown();
  // One line for the heartbeat, not one per run.
  int started = 0;
  for (const auto& t : logSink.LogTexts()) started += t.find("心跳监测线程运行") != std::string::npos;
  EXPECT_EQ(started, 1);
}

TEST_F(GatewayTest, HeartbeatLosesTheGateway) {
  // Held by pointer so that the gateway can be destroyed in mid-test; the port is read first,
  // since the client goes on trying it.
  auto gw = std::make_unique<TestGateway>();
  int port = gw->Port();
  settings.gatewayAddress = "127.0.0.1";
  client.SetGatewayPort(port);
  // With a run of 60 seconds the limit cannot end the heartbeat here; only the loss of the gateway
  // or Shutdown plays a part.
  client.SetHeartbeatTiming(60s, 20ms);
  client.StartHeartbeat("127.0.0.1", port, &mainWindow);
  ASSERT_TRUE(WaitFor([&] { return client.Connected(); }));
  gw.reset();
  ASSERT_TRUE(WaitFor([&] { return mainWindow.Count(kNoticeGatewayLost) > 0; }));
  EXPECT_FALSE(client.Connected());
  auto start = std::chrono::steady_clock::now();
  client.Shutdown();  // ends the wait after the failed connect at once
  EXPECT_FALSE(client.HeartbeatRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(GatewayTest, SettingsDialogTestNotifiesBothWindows) {
  TestGateway gw;
  RecordingNoticeSink dialog;
  // A sink other than the main window makes this a single test: the result goes to the dialog and
  // to the main window as well.
  client.StartHeartbeat("127.0.0.1", gw.Port(), &dialog);
  ASSERT_TRUE(WaitFor([&] { return dialog.Count(kNoticeGatewayReachable) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return mainWindow.Count(kNoticeGatewayReachable) == 1; }));
  EXPECT_EQ(gw.Count(CMD_TERMINAL_CON), 1) << "a test ends after its first answered beat";

  RefusingPort gone;
  RecordingNoticeSink dialog2;
  client.StartHeartbeat("127.0.0.1", gone.Port(), &dialog2);
  ASSERT_TRUE(WaitFor([&] { return dialog2.Count(kNoticeGatewayLost) == 1; }));
  EXPECT_EQ(mainWindow.Count(kNoticeGatewayLost), 1);
  client.Shutdown();
}

// The settings dialog may change ZELIP while the pool and the heartbeat
// connect to it.
TEST_F(GatewayTest, GatewayAddressChangesWhileConnecting) {
  TestGateway gw;
  client.SetGatewayPort(gw.Port());
  // A beat every millisecond makes the heartbeat's work overlap with the address changes as often
  // as possible.
  client.SetHeartbeatTiming(60s, 1ms);
  client.StartHeartbeat("127.0.0.1", gw.Port(), &mainWindow);
  std::atomic<bool> done{false};
  std::thread pool([&] {
    while (!done) {
      int s = -1;
      if (client.Connect(s) && s >= 0) ::close(s);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The two addresses differ in length, so a torn read would not go unnoticed as easily. The
    // last round has i = 199, which is odd, so the loop ends on 127.0.0.1.
    settings.SetGatewayAddress(i % 2 ? "127.0.0.1" : "127.0.0.10");
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  // The thread uses client and gw by reference, so it must end before they go.
  pool.join();
  EXPECT_EQ(settings.GatewayAddress(), "127.0.0.1");
  client.Shutdown();
}

TEST_F(GatewayTest, ConcurrentVerificationsShareThePool) {
  WriteText(dir / "a.mxf", std::string(300, 'a'));
  TestGateway gw([](const TerminalFrame& f) -> std::optional<std::string> {
    if (f.type == CMD_TERMINAL_CON) return std::string("1");
    // Holds each slot for a moment, so that five workers really compete for three connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return "id=" + TestGateway::IdOf(f) + "\nresult=0\nreason=0";
  });
  Fill(gw);
  std::atomic<int> passed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        VerifyRequest r = Upload(dir / "a.mxf", 300);
        // Each worker has its own id, 100 to 104, and the gateway echoes it, so a reply handed to
        // the wrong worker shows as a mismatch.
        r.id = 100 + w;
        int state = 1, verdict = -2;
        // The && makes sure that verdict is read after VerifyFile has written it; -2 would show a
        // verdict that was never set. Five workers with ten files each give the 50 expected below.
        passed += client.VerifyFile(r, state, verdict) == 1 && verdict == 0;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(passed.load(), 50);
  EXPECT_EQ(gw.Connections(), 4) << "three slots and the first connect, nothing reconnected";
}

}  // namespace
}  // namespace hadlex
