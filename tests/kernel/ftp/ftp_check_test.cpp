// The FTP analyser on hand-made control and data packets.
#include <gtest/gtest.h>

#include <string>

#include "analyser_fixture.h"
#include "analyser.h"
#include "content_naming.h"
#include "ftp_check.h"
#include "rules_check.h"
#include "unjudged_policy.h"

using namespace analysertest;

namespace {

// Feeds control and data payloads to the FTP analyser and checks the verdict, the reason, the file
// log and the records left behind. A 227, 229 or PORT text creates a data record, a transfer
// command gives that record its file and verdict, data packets are then judged by it, and a 226
// reply removes it; most tests walk part of this path in that order. In the results 1 refuses, 0
// lets through and -1 leaves the packet undecided. The first fixture calls a private analyser
// directly, while the pipeline fixture also sends whole IPv4 packets through RulesMatch to the
// engine's own.
const uint32_t kC = Addr("192.168.0.10");
const uint32_t kS = Addr("192.168.1.20");
constexpr uint16_t kCtl = 40000;  // client control port

// Hides the analyser's own Verdict inside this namespace, which is why some tests write ::Verdict.
// This one pairs the numeric code with the reason.
struct Verdict {
  int result;
  int reason;
};

class FtpTest : public AnalyserTest {
 protected:
  Verdict Packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                 const std::string& payload, uint8_t flags = zeltest::kAck) {
    unsigned char tcp[20] = {};
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    int reason = 0;
    int r = VerdictCode(ftp().Check(reinterpret_cast<const unsigned char*>(payload.data()),
                                    static_cast<uint32_t>(payload.size()),
                                    reinterpret_cast<const struct tcphdr*>(tcp), src, dst, sport,
                                    dport, &reason));
    return {r, reason};
  }
  Verdict FromClient(const std::string& p, uint16_t ctl = kCtl) {
    return Packet(kC, kS, ctl, 21, p);
  }
  Verdict FromServer(const std::string& p, uint16_t ctl = kCtl) {
    return Packet(kS, kC, 21, ctl, p);
  }
  // Data from the server's port 5001 to the client.
  Verdict Download(const std::string& p, uint16_t data_port = 5001) {
    return Packet(kS, kC, data_port, 40001, p);
  }
  Verdict Upload(const std::string& p, uint16_t data_port = 5001) {
    return Packet(kC, kS, 40001, data_port, p);
  }
  static void AddRule(const FileRulesInfo& r) { Send(zeltest::FrameFileRule(r)); }
  bool Announced(uint16_t data_port) { return ftp().IsDataConnection(kS, kC, data_port, 40001); }
  int CodeTypeOf(uint16_t ctl = kCtl) {
    FTPConInfo* con = ftp().FTP_FindConInfo(kS, kC, 21, ctl);
    return con ? con->session.code_type : -1;
  }
  static const char* k227;

  // The analyser under test: a fresh one, or the engine's where the packets
  // go through the pipeline.
  Ftp& ftp() { return *ftp_; }
  // fresh_ is declared further down and not yet constructed here, but only its address is taken.
  // Each test gets a new fixture and so an empty analyser.
  Ftp* ftp_ = &fresh_;

 private:
  Ftp fresh_;
};

// Whole packets through the pipeline reach the engine's analyser.
class FtpPipelineTest : public FtpTest {
 protected:
  void SetUp() override {
    FtpTest::SetUp();
    ftp_ = &FtpAnalyser();
    FtpAnalyser().Reset();
  }
  void TearDown() override {
    FtpAnalyser().Reset();
    FtpTest::TearDown();
  }
};

// The last two numbers are the high and low byte of the data port: 19 * 256 + 137 = 5001.
const char* FtpTest::k227 = "227 Entering Passive Mode (192,168,1,20,19,137)\r\n";

// The default argument is evaluated where the function is called, so a failure shows the line of
// the test and not of this helper.
void ExpectVerdict(Verdict v, int result, int reason, int line = __builtin_LINE()) {
  SCOPED_TRACE(line);
  EXPECT_EQ(v.result, result);
  EXPECT_EQ(v.reason, reason);
}

TEST_F(FtpTest, PassiveDownloadIsAnnouncedCheckedLoggedOnceAndEndsAt226) {
  // An announcement creates its record but decides nothing about the packet, hence -1 and not 0.
  ExpectVerdict(FromServer(k227), -1, 0);
  EXPECT_TRUE(Announced(5001));
  EXPECT_TRUE(ftp().IsDataConnection(kC, kS, 40001, 5001));  // either direction
  ExpectVerdict(FromClient("RETR report.txt\r\n"), 0, 0);
  ExpectVerdict(Download("quarterly figures\r\n"), 0, 0);
  ExpectVerdict(Download("more figures\r\n"), 0, 0);
  ExpectVerdict(Packet(kC, kS, 40001, 5001, ""), 0, 0);  // the client's ACK

  auto log = FileLog();
  // Two data packets and an empty one passed, yet the transfer has one log entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Name(log[0]), "report.txt");
  EXPECT_EQ(log[0].ftp_action, 0);
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_DOWNLOAD);
  EXPECT_EQ(log[0].file_protocol_type, FILE_PROTO_FTP);
  EXPECT_STREQ(log[0].ftp_src_ip, "192.168.0.10");  // the client comes first
  EXPECT_STREQ(log[0].ftp_dst_ip, "192.168.1.20");
  EXPECT_STREQ(log[0].log_content, "");

  ExpectVerdict(FromServer("226 Transfer complete.\r\n"), -1, 0);
  EXPECT_FALSE(Announced(5001));
}

// Each analyser keeps its own records: neither the engine's nor another one
// sees them, and one that goes away with records tracked frees them.
TEST_F(FtpTest, AnalysersShareNoRecords) {
  FromServer(k227);
  FromClient("OPTS UTF8 ON\r\n");
  EXPECT_TRUE(Announced(5001));
  EXPECT_FALSE(FtpAnalyser().IsDataConnection(kS, kC, 5001, 40001));
  {
    Ftp other;
    EXPECT_FALSE(other.IsDataConnection(kS, kC, 5001, 40001));
    int reason = 0;
    std::string pasv = "227 (192,168,1,20,19,138)\r\n";
    EXPECT_EQ(other.Check(reinterpret_cast<const unsigned char*>(pasv.data()),
                          uint32_t(pasv.size()), nullptr, kS, kC, 21, kCtl, &reason),
              ::Verdict::NoDecision);
    EXPECT_EQ(other.DataCount(), 1);
  }
  EXPECT_FALSE(Announced(5002));
  EXPECT_EQ(ftp().DataCount(), 1);
  EXPECT_EQ(ftp().ConCount(), 1);
}

TEST_F(FtpTest, ReplyEndingATransferRemovesTheControlConnectionsFirstRecord) {
  FromServer(k227);
  FromServer("227 Entering Passive Mode (192,168,1,20,19,138)\r\n");
  ExpectVerdict(FromClient("RETR a.txt\r\n"), 0, 0);
  {
    EXPECT_STREQ(ftp().FTP_FindFilePortInfoNode(kS, kC, 21, kCtl)->file_name, "a.txt");
  }
  FromServer("226 Transfer complete.\r\n");
  EXPECT_FALSE(Announced(5001));
  EXPECT_TRUE(Announced(5002));
  ExpectVerdict(FromClient("RETR b.txt\r\n"), 0, 0);  // now on the second record
}

TEST_F(FtpTest, AnnouncementsByPortAnd229AndTheirRepeats) {
  // PORT: the data port is values 5 and 6; the hosts are those of the control connection.
  ExpectVerdict(FromClient("PORT 10,9,9,9,156,65\r\n"), -1, 0);
  EXPECT_TRUE(ftp().IsDataConnection(kS, kC, 20, 40001));
  // The same announcement again, while its record exists, is refused and adds no second record.
  ExpectVerdict(FromClient("PORT 10,9,9,9,156,65\r\n"), 1, 0);
  ExpectVerdict(FromClient("STOR note.txt\r\n"), 0, 0);

  ExpectVerdict(FromServer("229 Entering Extended Passive Mode (|||5002|)\r\n", 40010), -1, 0);
  EXPECT_TRUE(Announced(5002));
  // The port may also be written in hexadecimal: 0x138b is 5003.
  ExpectVerdict(FromServer("229 Entering Extended Passive Mode (|||0x138b|)\r\n", 40011), -1, 0);
  EXPECT_TRUE(Announced(5003));

  ExpectVerdict(FromServer(k227), -1, 0);
  ExpectVerdict(FromServer(k227), 1, 0);  // a retransmitted reply while the record exists
}

TEST_F(FtpTest, TransferWithoutAnnouncedDataConnectionIsDropped) {
  ExpectVerdict(FromClient("RETR report.txt\r\n"), 1, 0);
  // EPRT and EPSV pass and leave a debug text but no data record, so the STOR after them is
  // refused just like the RETR before.
  ExpectVerdict(FromClient("EPRT |1|192.168.0.10|40001|\r\n"), 0, 0);
  ExpectVerdict(FromClient("EPSV\r\n"), 0, 0);
  ExpectVerdict(FromClient("STOR note.txt\r\n"), 1, 0);
  EXPECT_TRUE(FileLog().empty());
  auto debug = DebugTexts();
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "[EPRT Mode!]192-168-0-10(40000)-192-168-1-20(21),RemainCon=0,RemainFile=0");
  EXPECT_EQ(debug[1], "[EPSV Mode!]192-168-0-10(40000)-192-168-1-20(21),RemainCon=0,RemainFile=0");
}

TEST_F(FtpTest, RefusedTypeBlocksCommandOnceLoggedAndItsDataConnection) {
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  FromServer(k227);
  ExpectVerdict(FromClient("RETR tool.EXE\r\n"), 1, PKT_FILE_TYPE);
  // The repeated command is refused again without a second log entry. The rule says exe and the
  // file EXE, so case does not matter.
  ExpectVerdict(FromClient("RETR tool.EXE\r\n"), 1, PKT_FILE_TYPE);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 1);
  EXPECT_STREQ(log[0].log_content, "1");
  EXPECT_EQ(Name(log[0]), "tool.EXE");
  // The record keeps the refusal: data in either direction is blocked, even an empty packet. The
  // reason is 0 because it was already reported with the command.
  ExpectVerdict(Download("MZ"), 1, 0);
  ExpectVerdict(Packet(kC, kS, 40001, 5001, ""), 1, 0);
}

TEST_F(FtpTest, OneFilePerAnnouncedDataConnection) {
  FromServer(k227);
  ExpectVerdict(FromClient("RETR a.txt\r\n"), 0, 0);
  // The record already belongs to a.txt. A second name could otherwise travel under the verdict
  // given to the first, so it is refused although its type is allowed.
  ExpectVerdict(FromClient("RETR b.txt\r\n"), 1, PKT_FILE_TYPE);
}

TEST_F(FtpTest, FileNameDateOutsideTheWindowIsRefused) {
  // The rule refuses no type (control way 0) and only sets a window of one day. The clock stands
  // at 15 March, so 0315 lies inside it and 0101 outside.
  AddRule(FileRule(RULES_FTP_FILE, 0, "", DIR_BOTH, "", 1));
  FromServer(k227);
  ExpectVerdict(FromClient("STOR 0101report.txt\r\n"), 1, PKT_FILENAME_DATE);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "7");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_UPLOAD);
  ExpectVerdict(Upload("data"), 1, 0);

  // A record takes one file, so each further name gets a control connection of its own.
  FromServer(k227, 40002);
  ExpectVerdict(FromClient("STOR 0315report.txt\r\n", 40002), 0, 0);

  // The date is read from the file's own name, not from the folders before it.
  FromServer(k227, 40003);
  ExpectVerdict(FromClient("STOR pub/0315report.txt\r\n", 40003), 0, 0);
  FromServer(k227, 40004);
  ExpectVerdict(FromClient("STOR 0315/0101report.txt\r\n", 40004), 1, PKT_FILENAME_DATE);
}

TEST_F(FtpTest, ContentSignatureRefusalBlocksTheRestOfTheTransfer) {
  FromServer(k227);
  FromClient("RETR clip.mxf\r\n");
  // The name was acceptable, so the refusal comes from the first data bytes. The explicit length
  // keeps the zero byte inside the payload.
  ExpectVerdict(Download(std::string("MZ\x90\x00\x03", 5)), 1, PKT_FILE_HEAD);
  ExpectVerdict(Download("rest"), 1, 0);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(log[0].ftp_action, 1);
}

TEST_F(FtpTest, GbkTextWithIllegalPairIsRefusedWhereItAppears) {
  FromServer(k227);
  FromClient("STOR gbk.txt\r\n");
  // b0 a1 is a valid GBK pair. In the next packet 7f follows 81, and 7f is never a second byte in
  // GBK.
  ExpectVerdict(Upload("clean \xb0\xa1 text"), 0, 0);
  ExpectVerdict(Upload("bad \x81\x7f pair"), 1, PKT_ILLEGAL_TEXT);
  ExpectVerdict(Upload("more"), 1, 0);
  auto log = FileLog();
  // The first packet had already logged the transfer as allowed, so the later refusal adds a
  // second entry instead of changing the first.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ftp_action, 0);
  EXPECT_STREQ(log[1].log_content, "3");
}

TEST_F(FtpTest, CommandRuleRefusesAnyFirstWord) {
  // One list serves both directions: DELE is matched against the client's command and 550 against
  // the server's reply code.
  AddRule(FileRule(RULES_FTP_CMD, 1, "", DIR_BOTH, "DELE;550"));
  ExpectVerdict(FromClient("DELE old.mxf\r\n"), 1, PKT_FTP_CMD);
  ExpectVerdict(FromServer("550 Permission denied.\r\n"), 1, PKT_FTP_CMD);
  ExpectVerdict(FromClient("LIST\r\n"), -1, 0);
}

// Commands are read in any case (RFC 959), by the analyser and the rules.
TEST_F(FtpTest, CommandsAreReadInAnyCase) {
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  AddRule(FileRule(RULES_FTP_CMD, 1, "", DIR_BOTH, "DELE"));
  const struct {
    bool announce;
    const char* line;
    Verdict expected;
  } cases[] = {
      {true, "stor tool.exe\r\n", {1, PKT_FILE_TYPE}},
      {true, "Retr tool.exe\r\n", {1, PKT_FILE_TYPE}},
      {true, "aPPe tool.exe\r\n", {1, PKT_FILE_TYPE}},
      {true, "stou\r\n", {0, 0}},
      {false, "retr clip.mxf\r\n", {1, 0}},  // no data connection announced
      {false, "dele old.mxf\r\n", {1, PKT_FTP_CMD}},
      {false, "Dele old.mxf\r\n", {1, PKT_FTP_CMD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ftp().Reset();
    if (c.announce) FromServer(k227);
    ExpectVerdict(FromClient(c.line), c.expected.result, c.expected.reason);
  }
  ftp().Reset();
  ExpectVerdict(FromClient("port 10,9,9,9,156,65\r\n"), -1, 0);
  EXPECT_TRUE(ftp().IsDataConnection(kS, kC, 20, 40001));
  ExpectVerdict(FromClient("Opts Utf8 On\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), NAME_CODE_UTF8);
}

TEST_F(FtpTest, NegotiatedEncodingTravelsIntoTheFileLog) {
  ExpectVerdict(FromClient("OPTS UTF8 ON\r\n"), 0, 0);
  ExpectVerdict(FromServer("200 Always in UTF8 mode.\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), NAME_CODE_UTF8);
  FromServer(k227);
  FromClient("RETR \xe6\x8a\xa5\xe5\x91\x8a.txt\r\n");
  Download("text");
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  // The encoding is agreed on the control connection, kept in its record and copied from there
  // into the entry of the file.
  EXPECT_EQ(log[0].file_name_code_type, NAME_CODE_UTF8);
  EXPECT_EQ(Name(log[0]), "\xe6\x8a\xa5\xe5\x91\x8a.txt");

  // A refusal that names the option takes the encoding back to 1. The unrelated 500 at the end
  // leaves it as it is.
  ExpectVerdict(FromServer("500 Unknown command OPTS Utf8 On.\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), 1);
  ExpectVerdict(FromClient("opts UNICODE on\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), NAME_CODE_UTF16LE);
  ExpectVerdict(FromServer("501 unicode on not understood\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), 1);
  ExpectVerdict(FromServer("500 other\r\n"), 0, 0);
  EXPECT_EQ(CodeTypeOf(), 1);
}

// A UTF-16 session's name reaches the log whole, not cut at the zero byte of
// its first character; it ends at a zero code unit.
TEST_F(FtpTest, Utf16NameIsLoggedWhole) {
  ExpectVerdict(FromClient("OPTS UNICODE ON\r\n"), 0, 0);
  ExpectVerdict(FromServer("200 OK\r\n"), 0, 0);
  const std::string up("\x2D\x4E" "p\0.\0t\0x\0t\0", 12);
  FromServer(k227);
  FromClient("STOR " + up + "\r\n");
  Upload("text");
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].file_name_code_type, NAME_CODE_UTF16LE);
  EXPECT_EQ(Name(log[0]), up);

  struct Case {
    std::string arg;
    int code;
    std::string name, ext;
  } cases[] = {
      {std::string(" a\0b\0\0\0c\0\r\n", 11), NAME_CODE_UTF16LE, std::string("a\0b\0", 4), ""},
      {std::string(" a\0.\0e\0x\0e", 10), NAME_CODE_UTF16LE, std::string("a\0.\0e\0x\0e", 9), ""},
      {std::string(" a.exe\0.\0t\0", 11), NAME_CODE_UTF16LE, std::string("a.exe\0.\0t\0", 10), "exe"},
      {std::string(" a.exe\0.\0t\0", 11), 1, "a.exe", "exe"},
  };
  for (const Case& c : cases) {
    char n[kFtpArgMax + 1];
    char ext[kFtpExtMax + 1];
    int n_len = 0;
    FTP_AnalyseFileName(reinterpret_cast<const unsigned char*>(c.arg.data()),
                        static_cast<uint32_t>(c.arg.size()), n, ext, &n_len, c.code);
    EXPECT_EQ(std::string(n, static_cast<size_t>(n_len)), c.name) << c.code;
    EXPECT_STREQ(ext, c.ext.c_str()) << c.code;  // judged by the name up to the first zero byte
  }
}

TEST_F(FtpTest, ResetRemovesControlRecordButNotDataRecords) {
  FromClient("OPTS UTF8 ON\r\n");
  FromServer(k227);
  EXPECT_EQ(ftp().ConCount(), 1);
  // The reset arrives on the control ports and takes away that connection's record only; a data
  // connection already announced stays known.
  Packet(kC, kS, kCtl, 21, "", zeltest::kRst | zeltest::kAck);
  EXPECT_EQ(ftp().ConCount(), 0);
  EXPECT_TRUE(Announced(5001));
}

TEST_F(FtpTest, StaleRecordsGoOnlyWhenTheNextOneIsCreated) {
  FromServer(k227);
  FromClient("OPTS UTF8 ON\r\n", 40005);
  // 599 seconds is still just short of stale, so creating the record for 5002 leaves 5001 in
  // place.
  AdvanceClock(599);
  FromServer("227 (192,168,1,20,19,138)\r\n", 40002);
  EXPECT_TRUE(Announced(5001));
  AdvanceClock(1000);
  EXPECT_TRUE(Announced(5001));  // no timer: idle records wait for the next creation
  EXPECT_EQ(ftp().ConCount(), 1);
  // Creating this record sweeps the table first: 5001 is then 1599 seconds old and 5002 is 1000,
  // so both go.
  FromServer("227 (192,168,1,20,19,139)\r\n", 40003);
  EXPECT_FALSE(Announced(5001));
  EXPECT_FALSE(Announced(5002));
  EXPECT_TRUE(Announced(5003));
  FromClient("OPTS UTF8 ON\r\n", 40006);
  // Control records follow the same rule: the one of port 40005 is swept as the one of 40006 is
  // made, and the count stays at one.
  EXPECT_EQ(ftp().ConCount(), 1);
}

TEST_F(FtpTest, StaleSweepHoldsWhenTheClockRunsBackwards) {
  FromServer("227 (192,168,1,20,19,137)\r\n", 40001);
  // Age counts as a distance in either direction. A plain "now minus then" would be negative here
  // and would keep the record until the clock had caught up.
  AdvanceClock(-5000);
  FromServer("227 (192,168,1,20,19,138)\r\n", 40002);  // sweeps the first: 5000 s away
  EXPECT_FALSE(Announced(5001));
  AdvanceClock(100);
  FromServer("227 (192,168,1,20,19,139)\r\n", 40003);
  // The records of 5002 and 5003 were made 100 seconds apart, and now both are at least 5000
  // seconds old.
  AdvanceClock(5000);
  FromServer("227 (192,168,1,20,19,140)\r\n", 40004);
  EXPECT_FALSE(Announced(5002));
  EXPECT_FALSE(Announced(5003));
  EXPECT_TRUE(Announced(5004));
}

TEST_F(FtpTest, FirstRecordInCreationOrderWinsAcrossDataPorts) {
  // Two control connections between the same hosts; a packet between ports
  // 5001 and 6000 matches both records, the older one answers.
  FromServer("227 (192,168,1,20,23,112)\r\n", 40001);  // data port 6000, first
  FromServer("227 (192,168,1,20,19,137)\r\n", 40002);  // data port 5001
  FromClient("RETR first.txt\r\n", 40001);
  FTPFileDataInfo* rec = ftp().FTP_FindFileDataPortInfoNode(kC, kS, 5001, 6000);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->data_port, 6000);
  EXPECT_STREQ(rec->file_name, "first.txt");
  rec = ftp().FTP_FindFileDataPortInfoNode(kS, kC, 6000, 5001);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->data_port, 6000);
}

// A refused transfer's data connection keeps its record; a later session
// between the same hosts, given the same passive port, gets a record of its
// own, which its own connection takes.
TEST_F(FtpTest, ARefusedTransfersRecordNeverTakesTheNextConnectionOnItsPort) {
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  FromServer(k227);
  ExpectVerdict(FromClient("STOR tool.exe\r\n"), 1, PKT_FILE_TYPE);
  ExpectVerdict(Packet(kC, kS, 40001, 5001, "", zeltest::kSyn), 1, 0);  // the refused one's SYN
  const uint16_t next_session = kCtl + 1;
  FromServer(k227, next_session);
  ExpectVerdict(FromClient("STOR clip.txt\r\n", next_session), 0, 0);
  ExpectVerdict(Packet(kC, kS, 40002, 5001, "", zeltest::kSyn), 0, 0);
  ExpectVerdict(Packet(kC, kS, 40002, 5001, "plain text\r\n"), 0, 0);
  // The refused transfer's connection is still refused.
  ExpectVerdict(Packet(kC, kS, 40001, 5001, "MZ"), 1, 0);
}

TEST_F(FtpTest, FullDataTableBlocksFurtherAnnouncements) {
  // Each round uses a new control port, since the same announcement on the same connection would
  // be refused as a repeat and would not fill the table.
  for (int i = 0; i < kFtpMaxDataRecords; ++i) {
    Verdict v = FromServer("227 (192,168,1,20,19,137)\r\n", static_cast<uint16_t>(i + 30000));
    ASSERT_EQ(v.result, -1) << i;
  }
  EXPECT_EQ(ftp().DataCount(), kFtpMaxDataRecords);
  ExpectVerdict(FromServer("227 (192,168,1,20,19,137)\r\n", 20000), 1, 0);
  ExpectVerdict(FromClient("PORT 1,2,3,4,5,6\r\n", 20001), 1, 0);
  // At 600 seconds the old records count as stale. The sweep runs before the check for space, so a
  // full table recovers with the next announcement and only the new record is left.
  AdvanceClock(600);
  ExpectVerdict(FromServer("227 (192,168,1,20,19,137)\r\n", 20000), -1, 0);
  EXPECT_EQ(ftp().DataCount(), 1);
}

// Texts the analyser must refuse to read as announcements; none makes a record.
TEST_F(FtpTest, MalformedAnnouncementsGiveNoDecision) {
  // The texts fail on brackets in the wrong place or missing, on too few or too many numbers, on
  // values out of range (300 or 1370 for a byte, 99999 for a port), or on a port the control
  // connection itself uses.
  const struct {
    bool from_server;
    const char* text;
  } cases[] = {
      {true, "227 Entering Passive Mode 192,168,1,20,19,137\r\n"},
      {true, "227 Entering Passive Mode (192,168,1,20,19,137\r\n"},
      {true, "227 x) (192,168,1,20,19,137\r\n"},
      {true, "227 )192,168,1,20,19,137(\r\n"},
      {true, "227 (192,168,1,20,19)\r\n"},
      {true, "227 (192,168,1,20,19,137,1)\r\n"},
      {true, "227 (192,168,1,20,19,1370)\r\n"},
      {true, "227 (192,168,1,20,,137)\r\n"},
      {true, "227 ()\r\n"},
      {true, "227"},
      {true, "229 (|||5001|\r\n"},
      {true, "229 (|||1|)\r\n"},
      {true, "229 (|||123456789012345|)\r\n"},
      {true, "229 (|||99999|)\r\n"},
      {true, "229 (|||abcd|)\r\n"},
      {true, "229 )|||5001|(\r\n"},
      {false, "PORT 1,2,3,4,5\r\n"},
      {false, "PORT 1,2,3,4,5,6,7\r\n"},
      {false, "PORT\r\n"},
      {false, "PORT "},
      {false, "PORT 1,2,3,4,300,6\r\n"},
      // A data port that is one of the control connection's own ports (40000 = 156,64).
      {false, "PORT 10,9,9,9,156,64\r\n"},
      {false, "PORT 10,9,9,9,0,21\r\n"},
      {true, "229 Entering Extended Passive Mode (|||21|)\r\n"},
      {true, "227 Entering Passive Mode (192,168,1,20,0,21)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Verdict v = c.from_server ? FromServer(c.text) : FromClient(c.text);
    EXPECT_EQ(v.result, -1);
    // Checked after every text, so a record made by mistake is reported with the text that caused
    // it.
    EXPECT_EQ(ftp().DataCount(), 0);
  }
  EXPECT_GT(ftp().MalformedCount(), 0u);
}

TEST_F(FtpTest, OverlongArgumentsAreCutToTheRecordsBuffers) {
  FromServer(k227);
  std::string name(400, 'n');
  name += ".averyveryverylongextension";
  ExpectVerdict(FromClient("STOR " + name + "\r\n"), 0, 0);
  FTPFileDataInfo* rec = ftp().FTP_FindFilePortInfoNode(kC, kS, kCtl, 21);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->name_len, kFtpArgMax);
  EXPECT_EQ(std::string(rec->file_name), std::string(255, 'n'));
  EXPECT_STREQ(rec->ext, "averyveryv");  // from the whole name, beyond the 255 bytes kept

  // A long name does not hide a refused type.
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  FromServer(k227, 40002);
  ExpectVerdict(FromClient("STOR " + std::string(300, 'n') + ".exe\r\n", 40002), 1, PKT_FILE_TYPE);

  char word[kFtpWordMax + 1];
  int word_len = 0;
  std::string long_word(80, 'X');
  EXPECT_EQ(FTP_AnalyseCmdContent(reinterpret_cast<const unsigned char*>(long_word.data()), 80,
                                  word, kFtpWordMax, &word_len),
            80);
  EXPECT_EQ(std::string(word), std::string(50, 'X'));

  char ext[kFtpExtMax + 1];
  char n[kFtpArgMax + 1];
  const std::string arg = " clip.VeryLongExtension\r\n";
  EXPECT_EQ(FTP_AnalyseFileName(reinterpret_cast<const unsigned char*>(arg.data()),
                                static_cast<uint32_t>(arg.size()), n, ext),
            1);
  EXPECT_STREQ(n, "clip.VeryLongExtension");
  EXPECT_STREQ(ext, "verylongex");

  // The name ends at a NUL: what follows must not lend it another type.
  FromServer(k227, 40003);
  ExpectVerdict(FromClient(std::string("STOR tool.exe\0.txt\r\n", 21), 40003), 1, PKT_FILE_TYPE);
  auto log = FileLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Name(log.back()), "tool.exe");
}

TEST_F(FtpTest, PayloadsWithoutACommandGiveNoDecision) {
  const std::string cases[] = {"", " RETR x", "\r\n", "RETR", "226", "HELLO world"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(FromClient(c).result, -1);
  }
  // Null pointers for payload, header and reason are accepted even when the length says ten bytes.
  EXPECT_EQ(ftp().Check(nullptr, 10, nullptr, kC, kS, 1, 2, nullptr), ::Verdict::NoDecision);
}

TEST_F(FtpTest, TransferWithEmptyArgumentIsStillCheckedOnItsDataConnection) {
  FromServer(k227);
  // The command has no name to judge and passes, but it still takes the data record, so the
  // content is checked when it arrives.
  ExpectVerdict(FromClient("STOU\r\n"), 0, 0);
  // A file without extension must carry a clip information text.
  ExpectVerdict(Upload(std::string("MZ\x90\x00", 4)), 1, PKT_FILE_HEAD);
  ExpectVerdict(FromClient("STOU\r\n"), 1, PKT_FILE_TYPE);  // one file per connection
}

// APPE is an upload like STOR: name, type, head and text are judged.
TEST_F(FtpTest, AppendIsJudgedAsAStore) {
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  FromServer(k227);
  ExpectVerdict(FromClient("APPE tool.exe\r\n"), 1, PKT_FILE_TYPE);
  ExpectVerdict(Upload("MZ"), 1, 0);
  // The 226 frees the data record, so the next round can announce the same ports again without
  // counting as a repeat.
  FromServer("226 Transfer complete.\r\n");

  FromServer(k227);
  ExpectVerdict(FromClient("APPE clip.mxf\r\n"), 0, 0);
  ExpectVerdict(Upload(std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01 clip", 13)), 0, 0);
  FromServer("226 Transfer complete.\r\n");

  FromServer(k227);
  ExpectVerdict(FromClient("APPE fake.mxf\r\n"), 0, 0);
  ExpectVerdict(Upload("MZ\x90\x00"), 1, PKT_FILE_HEAD);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 3u);
  // Expected name, action and log content of each entry, in the order of the transfers.
  const char* want[][3] = {{"tool.exe", "1", "1"}, {"clip.mxf", "0", ""}, {"fake.mxf", "1", "2"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Name(log[i]), want[i][0]);
    EXPECT_EQ(log[i].ftp_action, std::atoi(want[i][1])) << want[i][0];
    EXPECT_STREQ(log[i].log_content, want[i][2]);
    EXPECT_EQ(log[i].ftp_up_or_down, DIR_UPLOAD);
  }
}

// A transfer that starts at an offset never shows the file's head: refused
// while heads are checked, whatever the command; REST 0 is a whole transfer.
TEST_F(FtpTest, TransferAfterRestartOffsetIsRefusedWhileHeadsAreChecked) {
  struct Case {
    const char* rest;
    const char* command;
    int head;
    Verdict expected;
  } cases[] = {
      {"REST 4096\r\n", "STOR clip.mxf\r\n", 1, {1, PKT_RESUMED_TRANSFER}},
      {"REST 4096\r\n", "APPE clip.mxf\r\n", 1, {1, PKT_RESUMED_TRANSFER}},
      {"REST 4096\r\n", "RETR clip.mxf\r\n", 1, {1, PKT_RESUMED_TRANSFER}},
      {"REST 1\r\n", "STOR note.txt\r\n", 1, {1, PKT_RESUMED_TRANSFER}},
      {"REST 0\r\n", "STOR clip.mxf\r\n", 1, {0, 0}},
      {"REST 000\r\n", "RETR clip.mxf\r\n", 1, {0, 0}},
      {"REST 4096\r\n", "RETR clip.mxf\r\n", 0, {0, 0}},
      {"", "RETR clip.mxf\r\n", 1, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rest) + c.command);
    ftp().Reset();
    ResetEventLogs();
    Send(zeltest::FrameMonitorParam(Monitor(c.head, 1)));
    // The recorder can still hold entries of earlier cases, so a refusal is checked as one entry
    // more than before.
    size_t before = FileLog().size();
    FromServer(k227);
    // REST by itself gets no decision; it only leaves the offset for the transfer command that
    // follows.
    if (c.rest[0]) ExpectVerdict(FromClient(c.rest), -1, 0);
    ExpectVerdict(FromClient(c.command), c.expected.result, c.expected.reason);
    auto log = FileLog();
    if (c.expected.result == 1) {
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_EQ(log.back().ftp_action, 1);
      EXPECT_STREQ(log.back().log_content, "2");
      ExpectVerdict(Download("\x06\x0e\x2b\x34"), 1, 0);  // its data connection too
    }
  }
  // The offset is used up by the transfer it precedes.
  ftp().Reset();
  FromServer(k227);
  FromClient("REST 10\r\n");
  ExpectVerdict(FromClient("RETR a.mxf\r\n"), 1, PKT_RESUMED_TRANSFER);
  FromServer("226 Transfer complete.\r\n");
  FromServer(k227);
  // The same command as before, now with a new data record and no REST in front of it: had the
  // offset stayed, this would be refused too.
  ExpectVerdict(FromClient("RETR a.mxf\r\n"), 0, 0);
}

// The pipeline on one whole IPv4 packet whose bytes it may change.
struct Forwarded {
  int verdict;
  bool rewritten;
  std::string packet;  // as sent on
};
// The packet is taken by value because the pipeline may write into it. Both pointers lead to the
// same bytes, so the copy returned shows the packet after any rewriting.
Forwarded Forward(std::string packet) {
  ZelPacket skb;
  skb.network = reinterpret_cast<const unsigned char*>(packet.data());
  skb.writable = reinterpret_cast<unsigned char*>(packet.data());
  skb.length = static_cast<uint32_t>(packet.size());
  skb.buffer_size = static_cast<int32_t>(packet.size());
  int v = RulesMatch(&skb, 0);
  return {v, skb.rewritten, packet};
}

// Ones' complement sum over the pseudo header and the segment: 0xffff when
// the TCP checksum holds.
uint16_t TcpSum(const std::string& ip) {
  // The cast to unsigned char keeps bytes from 0x80 upwards from being sign-extended and spoiling
  // the sum.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(ip[i])); };
  size_t ihl = (b(0) & 0x0f) * 4;
  uint64_t sum = 0;
  for (size_t i = 12; i < 20; i += 2) sum += b(i) << 8 | b(i + 1);
  // The rest of the pseudo header: protocol number 6 for TCP and the length of the segment without
  // the IP header.
  sum += 6 + (ip.size() - ihl);
  for (size_t i = ihl; i + 1 < ip.size(); i += 2) sum += b(i) << 8 | b(i + 1);
  // An odd last byte counts as the high half of a word padded with zero.
  if ((ip.size() - ihl) & 1) sum += b(ip.size() - 1) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// TLS on an FTP connection is refused: AUTH is rewritten in place to a
// command no server knows (same length, valid checksum) and a TLS record is
// dropped; allowed, both pass as they are with the reason logged.
TEST_F(FtpPipelineTest, TlsOnTheControlConnectionIsRefusedOrAllowed) {
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  struct Case {
    const char* what;
    std::string packet;
    bool allow;
    int verdict;
    bool rewritten;
    std::string payload_after;
  } cases[] = {
      {"AUTH TLS", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40000, 21, zeltest::kAck,
                                      "AUTH TLS\r\n"),
       false, kVerdictAccept, true, "XAUT TLS\r\n"},
      {"auth ssl", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40000, 2121, zeltest::kAck,
                                      "auth ssl\r\n"),
       false, kVerdictAccept, true, "XAUT ssl\r\n"},
      {"implicit TLS on 990", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40000, 990,
                                                 zeltest::kAck, hello),
       false, kVerdictDrop, false, hello},
      // Each on a connection of its own: TLS spoken once seals its direction.
      {"AUTH TLS allowed", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40003, 21,
                                              zeltest::kAck, "AUTH TLS\r\n"),
       true, kVerdictAccept, false, "AUTH TLS\r\n"},
      {"TLS record allowed", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40004, 21,
                                                zeltest::kAck, hello),
       true, kVerdictAccept, false, hello},
      {"plain command", zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40005, 21,
                                           zeltest::kAck, "USER ftp\r\n"),
       false, kVerdictAccept, false, "USER ftp\r\n"},
  };
  // A terminal's custom FTP port names 2121.
  Send(zeltest::FrameTerminals({zeltest::MakeTerminal("192.168.1.20", "00-00-00-00-00-00", 0, 2121)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnjudgedPolicy policy;
    policy.allow_ftp_tls = c.allow;
    SetUnjudgedPolicy(policy);
    Forwarded out = Forward(c.packet);
    EXPECT_EQ(out.verdict, c.verdict);
    EXPECT_EQ(out.rewritten, c.rewritten);
    EXPECT_EQ(out.packet.size(), c.packet.size());
    EXPECT_EQ(out.packet.substr(40), c.payload_after);
    if (c.rewritten) {
      EXPECT_EQ(TcpSum(out.packet), 0xffff);  // the builder leaves it unset otherwise
    }
  }
  SetUnjudgedPolicy(UnjudgedPolicy{});
  // File data on an announced data connection may begin like a record (a
  // whole head: a shorter one would be held back for what follows).
  FromServer(k227);
  FromClient("RETR clip.bin\r\n");
  EXPECT_EQ(Forward(zeltest::TcpPacket("192.168.1.20", "192.168.0.10", 5001, 40001,
                                       zeltest::kAck, hello + std::string(100, 'x')))
                .verdict,
            kVerdictAccept);
  // Or with "AUTH ": a file's bytes are never rewritten.
  Forwarded file = Forward(zeltest::TcpPacket("192.168.1.20", "192.168.0.10", 5001, 40001,
                                              zeltest::kAck, "AUTH TLS\r\n"));
  EXPECT_EQ(file.verdict, kVerdictAccept);
  EXPECT_FALSE(file.rewritten);
  EXPECT_EQ(file.packet.substr(40), "AUTH TLS\r\n");
}

// A connection no port names is named by its first payload: FTP on 2121 is
// judged as on 21; what starts otherwise stays unnamed, however it goes on.
// The sender retransmits AUTH as it wrote it: changed again as it was sent
// on. Other bytes in its place get what was sent on too, never themselves.
TEST_F(FtpPipelineTest, ARewrittenAuthIsRewrittenAgainWhenRetransmitted) {
  SetUnjudgedPolicy(UnjudgedPolicy{});
  auto auth = [](const std::string& text) {
    return zeltest::TcpPacketAt("192.168.0.10", "192.168.1.20", 40100, 21, zeltest::kAck, 7000, text);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Forwarded out = Forward(auth("AUTH TLS\r\n"));
    EXPECT_EQ(out.verdict, kVerdictAccept);
    EXPECT_TRUE(out.rewritten);
    EXPECT_EQ(out.packet.substr(40), "XAUT TLS\r\n");
    EXPECT_EQ(TcpSum(out.packet), 0xffff);
  }
  Forwarded other = Forward(auth("STOR a.exe"));
  EXPECT_EQ(other.packet.substr(40), "XAUT TLS\r\n");
  EXPECT_EQ(TcpSum(other.packet), 0xffff);
}

TEST_F(FtpPipelineTest, ConnectionsAreNamedByTheirFirstBytesOnAnyPort) {
  ResetContentNaming();
  AddRule(FileRule(RULES_FTP_FILE, 1, "exe"));
  auto c = [](uint16_t sport, uint16_t dport, const std::string& p, uint8_t flags = zeltest::kAck) {
    return Forward(zeltest::TcpPacket("192.168.0.10", "192.168.1.20", sport, dport, flags, p)).verdict;
  };
  auto s = [](uint16_t sport, uint16_t dport, const std::string& p) {
    return Forward(zeltest::TcpPacket("192.168.1.20", "192.168.0.10", sport, dport, zeltest::kAck, p)).verdict;
  };
  EXPECT_EQ(c(40100, 2121, "", zeltest::kSyn), kVerdictAccept);
  EXPECT_EQ(s(2121, 40100, "220 (vsFTPd 3.0.3)\r\n"), kVerdictAccept);
  EXPECT_EQ(s(2121, 40100, "227 Entering Passive Mode (192,168,1,20,19,140)\r\n"), kVerdictAccept);
  Forwarded store =
      Forward(zeltest::TcpPacket("192.168.0.10", "192.168.1.20", 40100, 2121, zeltest::kAck,
                                 "STOR tool.exe\r\n"));
  EXPECT_TRUE(store.rewritten) << "refused by a command the server answers";
  EXPECT_EQ(store.packet.substr(40), "XFIL tool.exe\r\n");
  auto log = FileLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Name(log.back()), "tool.exe");

  // Another service: its first bytes name nothing, and later ones are not asked.
  EXPECT_EQ(c(40101, 8000, "GET / HTTP/1.0\r\n\r\n"), kVerdictAccept);
  EXPECT_EQ(s(8000, 40101, "220 not a greeting now\r\n"), kVerdictAccept);
  EXPECT_EQ(c(40101, 8000, "STOR tool.exe\r\n"), kVerdictAccept);
  // A mail server greets like FTP.
  EXPECT_EQ(s(2525, 40102, "220 mail.example ESMTP ready\r\n"), kVerdictAccept);
  EXPECT_EQ(c(40102, 2525, "STOR tool.exe\r\n"), kVerdictAccept);

  // Allowed: named, passed unjudged, each packet logged with its reason.
  ResetContentNaming();
  UnjudgedPolicy policy;
  policy.allow_other_ports = true;
  SetUnjudgedPolicy(policy);
  EXPECT_EQ(s(2121, 40103, "220 (vsFTPd 3.0.3)\r\n"), kVerdictAccept);
  EXPECT_EQ(c(40103, 2121, "STOR tool.exe\r\n"), kVerdictAccept);
  SetUnjudgedPolicy(UnjudgedPolicy{});
}

// The probes alone: each protocol's first bytes, and near misses.
TEST(ContentProbe, FirstBytesNameTheirProtocol) {
  // Near misses stand beside the real openings: a missing line end, one changed byte or a payload
  // that is too short. Payloads with zero bytes carry an explicit length so that they are not cut
  // at the first one.
  struct Case {
    std::string payload;
    const char* name;  // null: none
  } cases[] = {
      {"220 (vsFTPd 3.0.3)\r\n", "FTP/TCP"},
      {"220-Welcome\r\n220 ready\r\n", "FTP/TCP"},
      {"USER anonymous\r\n", "FTP/TCP"},
      {"auth tls\r\n", "FTP/TCP"},
      {"220 (vsFTPd 3.0.3)", nullptr},  // no line end
      {"2200 x\r\n", nullptr},
      {"220 host ESMTP\r\n", nullptr},
      {std::string("\0\0\0\x45\xffSMB\x72", 9), "NETBIOS_SMB/TCP"},
      {std::string("\0\0\0\x45\xfeSMB\x40", 9), "NETBIOS_SMB/TCP"},
      {std::string("\0\0\0\x45\xfdSMB\x40", 9), "NETBIOS_SMB/TCP"},
      {std::string("\x81\0\0\x44\xffSMB", 8), nullptr},  // session request, not a message
      {std::string("\0\0\0\x45\xfcSMB", 8), nullptr},
      {std::string("SFT", 3) + std::string(21, '\0'), "SFT/TCP"},
      {"SFT", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Analyser* a = ProbeContent(reinterpret_cast<const unsigned char*>(c.payload.data()),
                               static_cast<uint32_t>(c.payload.size()));
    SCOPED_TRACE(c.payload);
    if (c.name == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      // Stops the test here, since the next check calls through the pointer.
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a->Name(), c.name);
    }
  }
}

}  // namespace

namespace {

// Idle announcements expire on a thread that sees no more FTP, only other
// traffic: they count against the limit of every thread.
TEST_F(FtpTest, IdleTransfersExpireWhereOnlyOtherTrafficComes) {
  FromServer(k227);
  EXPECT_EQ(ftp().TrackedTransfers(), 1);
  Flow other;
  other.saddr = Addr("10.1.1.1");
  other.daddr = Addr("10.1.1.2");
  other.sport = 443;
  other.dport = 50000;
  AdvanceClock(kFtpStaleSeconds - 1);
  EXPECT_FALSE(ftp().Follows(other));
  EXPECT_EQ(ftp().TrackedTransfers(), 1);
  AdvanceClock(1);
  EXPECT_FALSE(ftp().Follows(other));
  EXPECT_EQ(ftp().TrackedTransfers(), 0);
}

}  // namespace
