// The SMB2 analyser on built messages.
#include <semaphore>
#include <thread>

#include "smb_fixture.h"
#include "tcp_stream.h"
#include "unjudged_policy.h"

namespace smbtest {
namespace {

class Smb2Test : public SmbTest {
 protected:
  // CREATE, its response with a file id, as a client opens a file.
  void Open(Ids2& id, const char* name, const std::string& fid, uint32_t access = 0x12019F) {
    ++id.mid;
    Up(Create2(id, name, access));
    Down(Create2Response(id, fid));
  }
};

// Two messages in one segment, the first padded to 8 bytes.
std::string Compound(std::string first, const std::string& second) {
  first.resize((first.size() + 7) & ~size_t{7}, '\0');
  PutAt(first, 20, first.size(), 4);
  return NetBIOS(first + second);
}

TEST_F(Smb2Test, AccessDecidesDirectionOrIgnoresTheOpen) {
  struct Case {
    uint32_t access;
    Decision expected;
    int direction;
  } cases[] = {
      {0x3, {1, PKT_FILE_TYPE}, DIR_UPLOAD},       // read and write data
      {0x1, {1, PKT_FILE_TYPE}, DIR_DOWNLOAD},     // read data
      {0x10000, kNone, -1},                        // delete only
      {0x80 | 0x100, kNone, -1},                   // attributes only
  };
  Ids2 id;
  for (const auto& c : cases) {
    ++id.mid;
    EXPECT_EQ(Up(Create2(id, "tool.exe", c.access)), c.expected) << std::hex << c.access;
  }
  auto log = FileLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_UPLOAD);
  EXPECT_EQ(log[1].ftp_up_or_down, DIR_DOWNLOAD);
  EXPECT_EQ(Name(log[1]), U16("tool.exe"));
  EXPECT_EQ(log[1].file_name_code_type, 2);
  EXPECT_STREQ(log[1].log_content, "1");
  // Directories and other non-file opens are not judged.
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "tool.exe", 0x3, 0x1)), kNone);
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "tool.exe", 0x3, 0x0)), kNone);
  // Pipes of the server's own services, opened for reading.
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "srvsvc", 0x1)), kNone);
}

TEST_F(Smb2Test, NameAfterTheLastBackslashAndOddLengths) {
  Ids2 id;
  EXPECT_EQ(Up(Create2(id, "dir\\sub\\clip.MOV")), kNone);
  ASSERT_EQ(Records2(), 1);
  EXPECT_EQ(std::string(Record2(0).t.name, Record2(0).t.name_len), U16("clip.MOV"));
  EXPECT_STREQ(Record2(0).t.ext, "mov");

  // Odd length: no name, judged without extension ("null" is allowed here).
  ++id.mid;
  EXPECT_EQ(Up(NetBIOS(Create2Msg(id, U16("tool.exe") + "x"))), kNone);
  ASSERT_EQ(Records2(), 2);
  EXPECT_EQ(Record2(1).t.name_len, 0);
  EXPECT_EQ(Record2(1).t.ext_len, 0);

  // A name beyond the segment: judged as a file without a name, not skipped.
  ++id.mid;
  std::string bad = Create2Msg(id, U16("tool.exe"));
  PutAt(bad, 64 + 44, 4000, 2);
  EXPECT_EQ(Up(NetBIOS(bad)), kNone);
  ASSERT_EQ(Records2(), 3);
  EXPECT_EQ(Record2(2).t.name_len, 0);
  EXPECT_EQ(Record2(2).t.ext_len, 0);
  // Where files without extension are not allowed, such an open is refused.
  ResetAllRulesParam();
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  Send(zeltest::FrameMonitorParam(Monitor(1, 1)));
  Send(zeltest::FrameFileRule(SmbRule(0, "mxf;")));
  ++id.mid;
  bad = Create2Msg(id, U16("tool.exe"));
  PutAt(bad, 64 + 44, 4000, 2);
  EXPECT_EQ(Up(NetBIOS(bad)), (Decision{1, PKT_FILE_TYPE}));
}

TEST_F(Smb2Test, LongPathsAreJudgedByTheWholeName) {
  const std::string deep = std::string(120, 'd') + ".mxf\\";
  struct Case {
    std::string path;
    Decision expected;
    std::string kept;  // the name in the record (ASCII)
  } cases[] = {
      {deep + "tool.exe", {1, PKT_FILE_TYPE}, ""},
      {deep + "clip.mov", kNone, "clip.mov"},
      {std::string(120, 'n') + ".exe", {1, PKT_FILE_TYPE}, ""},
      {std::string(120, 'n') + ".mxf", kNone, std::string(100, 'n')},
  };
  Ids2 id;
  for (const auto& c : cases) {
    ++id.mid;
    int before = Records2();
    EXPECT_EQ(Up(Create2(id, c.path)), c.expected) << c.path;
    if (c.kept.empty()) continue;
    ASSERT_EQ(Records2(), before + 1);
    const SMBTransfer t = Record2(before).t;
    EXPECT_EQ(std::string(t.name, t.name_len), U16(c.kept)) << c.path;
  }
}

TEST_F(Smb2Test, CreateResponseAttributes) {
  Ids2 a, b, c;
  a.mid = 1, b.mid = 2, c.mid = 3;
  for (const Ids2* id : {&a, &b, &c}) Up(Create2(*id, "clip.mxf"));
  Down(Create2Response(a, FileId(1), 0x10));  // a directory: dropped
  Down(Create2Response(b, FileId(2), 0x11));  // a read-only directory: kept
  Down(Create2Response(c, FileId(3), 0x20, 0xC0000034));
  ASSERT_EQ(Records2(), 1);
  EXPECT_EQ(Record2(0).create_message_id, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Record2(0).file_id), 16), FileId(2));
}

TEST_F(Smb2Test, FileIdOfAnotherSessionLeavesTheRecord) {
  Ids2 a, b;
  b.session = 0x42;
  Open(a, "clip.mxf", FileId(3));
  ++a.mid;
  ASSERT_EQ(Up(Write2(a, FileId(3), 0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  Open(b, "other.mxf", FileId(3));
  EXPECT_EQ(Records2(), 2);
  ++a.mid;
  EXPECT_EQ(Up(Write2(a, FileId(3), 1024, "rest")), (Decision{1, PKT_ALREADY_REFUSED}));
  // The same session reusing the id: the older record is stale.
  Open(a, "again.mxf", FileId(3));
  EXPECT_EQ(Records2(), 2);
}

TEST_F(Smb2Test, CompoundOfCreateAndWrite) {
  Ids2 id;
  std::string related = std::string(16, '\xff');
  // Refused CREATE: the WRITE after it is not looked at.
  std::string create = Create2Msg(id, U16("tool.exe"));
  ++id.mid;
  EXPECT_EQ(Up(Compound(create, Write2Msg(id, related, 0, kExeHead))),
            (Decision{1, PKT_FILE_TYPE}));
  EXPECT_EQ(FileLog().size(), 1u);

  // Tracked CREATE: the WRITE names a file id not yet known and is refused.
  ++id.mid;
  std::string clip = Create2Msg(id, U16("clip.mxf"));
  ++id.mid;
  EXPECT_EQ(Up(Compound(clip, Write2Msg(id, related, 0, kMxfHead))),
            (Decision{1, PKT_ALREADY_REFUSED}));
  EXPECT_EQ(Records2(), 1);

  // A next-command offset beyond the segment names nothing.
  ++id.mid;
  std::string lone = Create2Msg(id, U16("other.mxf"));
  PutAt(lone, 20, 100000, 4);
  EXPECT_EQ(Up(NetBIOS(lone)), kNone);
  EXPECT_EQ(Records2(), 2);
}

TEST_F(Smb2Test, ExecutableHeadOnReadRefusesThisAndLaterReads) {
  Ids2 id;
  Open(id, "movie.mxf", FileId(7), 0x1);
  ++id.mid;
  EXPECT_EQ(Up(Read2(id, FileId(7), 0)), kNone);
  EXPECT_EQ(Down(Read2Response(id, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  ++id.mid;
  EXPECT_EQ(Up(Read2(id, FileId(7), 1024)), (Decision{1, PKT_ALREADY_REFUSED}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_DOWNLOAD);
  EXPECT_STREQ(log[0].ftp_src_ip, "192.168.0.10");
  EXPECT_EQ(Up(Close2(id, FileId(7))), kNone);
  EXPECT_EQ(Records2(), 0);
}

TEST_F(Smb2Test, PipelinedReadsStillExamineTheHead) {
  Ids2 id;
  Open(id, "movie.mxf", FileId(8), 0x1);
  Ids2 r0 = id, r1 = id;
  r0.mid = 50, r1.mid = 51;
  Up(Read2(r0, FileId(8), 0));
  Up(Read2(r1, FileId(8), 1024));
  EXPECT_EQ(Down(Read2Response(r0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  EXPECT_EQ(Down(Read2Response(r1, "tail")), kNone);
}

// The asynchronous form of a response: flag 0x2 and an async id where the
// tree id stands (behind the 4-byte NetBIOS header).
std::string Async(std::string frame) {
  frame[4 + 16] = static_cast<char>(frame[4 + 16] | 0x2);
  for (int i = 0; i < 8; ++i) frame[4 + 32 + i] = static_cast<char>(0xA0 + i);
  return frame;
}

TEST_F(Smb2Test, AsynchronousReadResponseIsJudged) {
  Ids2 id;
  Open(id, "movie.mxf", FileId(9), 0x1);
  ++id.mid;
  EXPECT_EQ(Up(Read2(id, FileId(9), 0)), kNone);
  // The interim answer (STATUS_PENDING), then the data under the same message id.
  EXPECT_EQ(Down(Async(Read2Response(id, "", 0x103))), kNone);
  EXPECT_EQ(Down(Async(Read2Response(id, kExeHead))), (Decision{1, PKT_FILE_HEAD}));
  ASSERT_EQ(FileLog().size(), 1u);
  EXPECT_STREQ(FileLog()[0].log_content, "2");
}

// Data away from a head not yet seen would reach the client unjudged.
TEST_F(Smb2Test, ReadAwayFromTheHeadIsRefusedUntilTheHeadIsSeen) {
  Ids2 id;
  Open(id, "movie.mxf", FileId(9), 0x1);
  ++id.mid;
  Up(Read2(id, FileId(9), 65536));
  EXPECT_EQ(Down(Read2Response(id, kExeHead)), (Decision{1, PKT_HEAD_UNSEEN}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 1);
  EXPECT_STREQ(log[0].log_content, "2");
}

TEST_F(Smb2Test, EndOfFileResponseIsIgnored) {
  Ids2 id;
  Open(id, "movie.mxf", FileId(10), 0x1);
  ++id.mid;
  Up(Read2(id, FileId(10), 0));
  EXPECT_EQ(Down(Read2Response(id, "", 0xC0000011)), kNone);
  EXPECT_EQ(Records2(), 1);
  EXPECT_TRUE(FileLog().empty());
}

TEST_F(Smb2Test, WritesOfATrackedFile) {
  Ids2 id;
  Open(id, "clip.mxf", FileId(11));
  ++id.mid;
  EXPECT_EQ(Up(Write2(id, FileId(11), 0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  ++id.mid;
  EXPECT_EQ(Up(Write2(id, FileId(11), 1024, "x")), (Decision{1, PKT_ALREADY_REFUSED}));

  Open(id, "note.txt", FileId(12));
  ++id.mid;
  // A double-byte character cut by the writes is judged whole.
  const std::string text = "plain \xb0\xa1 " + std::string(91, 'a') + "\x81";
  EXPECT_EQ(Up(Write2(id, FileId(12), 0, text)), kPassed);
  ++id.mid;
  EXPECT_EQ(Up(Write2(id, FileId(12), text.size(), "\x7f")), (Decision{1, PKT_ILLEGAL_TEXT}));
  // An untracked write outside a compound is left alone.
  ++id.mid;
  EXPECT_EQ(Up(Write2(id, FileId(99), 0, kExeHead)), kNone);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(log[1].ftp_action, 0);
  EXPECT_STREQ(log[2].log_content, "3");
}

TEST_F(Smb2Test, WithoutTrackingAnAllowedCreatePassesAtOnce) {
  StandardRules(Monitor(0, 0, 0));
  EXPECT_EQ(Up(Create2(Ids2{}, "clip.mxf")), kNone);
  EXPECT_EQ(Records2(), 0);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 0);
}

TEST_F(Smb2Test, FullTableAndIdleRecords) {
  Ids2 id;
  for (int i = 0; i < kSMBMaxFileData; ++i) {
    ++id.mid;
    ASSERT_EQ(Up(Create2(id, "clip.mxf")), kNone);
  }
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "last.mxf")), (Decision{1, PKT_TABLE_FULL}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "8");
  AdvanceClock(599);
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "last.mxf")), (Decision{1, PKT_TABLE_FULL}));
  AdvanceClock(1);
  ++id.mid;
  EXPECT_EQ(Up(Create2(id, "last.mxf")), kNone);
  EXPECT_EQ(Records2(), 1);
}

// Each queue thread keeps its own opens, up to the limit each; the engine's
// reset forgets them all, every thread dropping its own on its next use.
TEST_F(Smb2Test, QueueThreadsKeepTheirOwnOpensUntilTheEnginesReset) {
  std::binary_semaphore opened{0}, reset{0};
  int theirs = -1, after_reset = -1;
  Decision refused{};
  std::thread queue([&] {
    Ids2 id;
    for (int i = 0; i < kSMBMaxFileData; ++i) {
      ++id.mid;
      Up(Create2(id, "clip.mxf"));
    }
    ++id.mid;
    refused = Up(Create2(id, "last.mxf"));
    theirs = Records2();
    opened.release();
    reset.acquire();
    ++id.mid;
    Up(Create2(id, "clip.mxf"));
    after_reset = Records2();
  });
  opened.acquire();
  EXPECT_EQ(refused, (Decision{1, PKT_TABLE_FULL}));
  EXPECT_EQ(theirs, kSMBMaxFileData);
  EXPECT_EQ(Smb::TrackedTransfers(2), kSMBMaxFileData);
  Ids2 mine;
  EXPECT_EQ(Up(Create2(mine, "clip.mxf")), kNone);  // this thread's table has room
  EXPECT_EQ(Records2(), 1);
  ResetStreams();
  reset.release();
  queue.join();
  EXPECT_EQ(after_reset, 1);
  EXPECT_EQ(Records2(), 0);
}

// A sealed message (SMB3 transform header) cannot be read: refused, one file
// log row per session naming it sealed; allowed, it passes and is logged.
TEST_F(Smb2Test, SealedMessagesAreRefusedOncePerSessionOrAllowedAndLogged) {
  std::string sealed = NetBIOS(std::string("\xfdSMB", 4) + std::string(48, '\x5a'));
  unsigned char up[20] = {0x9c, 0x40, 0x01, 0xbd}, down[20] = {0x01, 0xbd, 0x9c, 0x40};
  auto judge = [&](const unsigned char* tcp, uint32_t s, uint32_t d) {
    int reason = 0;
    Verdict v = Analyser().Check(reinterpret_cast<const unsigned char*>(sealed.data()),
                                 static_cast<uint32_t>(sealed.size()), s, d, &reason,
                                 reinterpret_cast<const struct tcphdr*>(tcp));
    return Decision{VerdictCode(v), reason};
  };
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    Analyser().Reset();
    ResetEventLogs();
    UnjudgedPolicy policy;
    policy.allow_sealed_smb = allow;
    SetUnjudgedPolicy(policy);
    size_t before = FileLog().size();
    Decision want{allow ? 0 : 1, PKT_SEALED_SMB};
    EXPECT_EQ(judge(up, kClient, kServer), want);
    EXPECT_EQ(judge(down, kServer, kClient), want);
    EXPECT_EQ(judge(up, kClient, kServer), want);
    auto log = FileLog();
    ASSERT_EQ(log.size(), before + 1);
    const FileTransLog& e = log.back();
    EXPECT_EQ(e.ftp_action, allow ? 0 : 1);
    EXPECT_EQ(e.ftp_up_or_down, DIR_UPLOAD);
    EXPECT_STREQ(e.ftp_src_ip, "192.168.0.10");  // the client, first
    EXPECT_EQ(Name(e), "(sealed SMB3 session)");
    EXPECT_EQ(e.file_protocol_type, FILE_PROTO_SMB);
  }
  SetUnjudgedPolicy(UnjudgedPolicy{});
  // Unsealed SMB2 beside it is read as before.
  EXPECT_EQ(Up(Create2(Ids2{}, "report.exe")), (Decision{1, PKT_FILE_TYPE}));
}

}  // namespace
}  // namespace smbtest
