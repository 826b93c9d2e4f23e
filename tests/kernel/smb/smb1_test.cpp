// NetBIOS/version dispatch and the SMB1 analyser on built messages.
#include "smb_fixture.h"

namespace smbtest {
namespace {

using Smb1Test = SmbTest;

TEST_F(Smb1Test, DispatchesOnTheSignatureAfterTheNetBIOSHeader) {
  std::string smb1 = Create1(Ids1{}, "report.exe");
  std::string smb2 = Create2(Ids2{}, "report.exe");
  std::string other = smb1;
  other[4] = static_cast<char>(0xFD);
  struct Case {
    std::string segment;
    Decision expected;
  } cases[] = {
      {smb1.substr(0, 7), kNone},
      {smb1, {1, PKT_FILE_TYPE}},
      {smb2, {1, PKT_FILE_TYPE}},
      {other, {1, PKT_SEALED_SMB}},  // sealed: nothing to read
      {smb1.substr(0, 8 + 20), kNone},  // SMB1 header cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Up(c.segment), c.expected) << c.segment.size();
  EXPECT_EQ(Analyser().Check(nullptr, 100, kClient, kServer, nullptr), Verdict::NoDecision);
}

TEST_F(Smb1Test, CreateFiltersOnOptionsAndAccess) {
  struct Case {
    uint32_t options, access;
    bool analysed;
  } cases[] = {
      {0x40, 0x12019F, true},     {0x1, 0x12019F, false},    {0x400040, 0x12019F, false},
      {0x40, 0x10000, false},     {0x40, 0x10001, true},     {0x0, 0x12019F, false},
  };
  Ids1 id;
  for (const auto& c : cases) {
    ++id.mid;
    Decision d = Up(Create1(id, "report.exe", 1, c.access, c.options));
    EXPECT_EQ(d, (c.analysed ? Decision{1, PKT_FILE_TYPE} : kNone))
        << std::hex << c.options << " " << c.access;
  }
}

TEST_F(Smb1Test, RefusedTypeIsLoggedClientFirstWithItsDirection) {
  Ids1 id;
  EXPECT_EQ(Up(Create1(id, "\\dir\\report.exe", 1)), (Decision{1, PKT_FILE_TYPE}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Name(log[0]), U16("report.exe"));
  EXPECT_EQ(log[0].file_name_code_type, 2);
  EXPECT_EQ(log[0].ftp_action, 1);
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_DOWNLOAD);
  EXPECT_STREQ(log[0].log_content, "1");
  EXPECT_EQ(log[0].file_protocol_type, FILE_PROTO_SMB);
  EXPECT_STREQ(log[0].ftp_src_ip, "192.168.0.10");
  EXPECT_STREQ(log[0].ftp_dst_ip, "192.168.1.20");
  EXPECT_EQ(Records1(), 0);
}

TEST_F(Smb1Test, SpecialNamesAreIgnoredOnlyWhenOpenedForReading) {
  // No rule admits these names: whatever is judged is refused.
  ResetAllRulesParam();
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  Send(zeltest::FrameMonitorParam(Monitor(1, 1)));
  Ids1 id;
  for (const char* name : {"srvsvc", "\\winreg", "lsarpc", "desktop.ini", "wkssvc"}) {
    ++id.mid;
    EXPECT_EQ(Up(Create1(id, name, 1)), kNone) << name;
  }
  ++id.mid;
  EXPECT_EQ(Up(Create1(id, "srvsvc", 2)), (Decision{1, PKT_FILE_TYPE}));
  ++id.mid;
  EXPECT_EQ(Up(Create1(id, "SRVSVC", 1)), (Decision{1, PKT_FILE_TYPE}));
}

TEST_F(Smb1Test, NamesAndExtensionsFromTheRequest) {
  Ids1 id;
  EXPECT_EQ(Up(Create1(id, "\\dir\\clip.MXF")), kNone);
  ASSERT_EQ(Records1(), 1);
  EXPECT_EQ(std::string(Record1(0).t.name, Record1(0).t.name_len), U16("clip.MXF"));
  EXPECT_STREQ(Record1(0).t.ext, "mxf");
  EXPECT_EQ(Record1(0).t.string_kind, 2);

  // 8-bit names follow the byte count without a pad byte and are used whole.
  ++id.mid;
  std::string p = Create1Params(std::string("dir\\Note.TXT\0", 13), 0x12019F, 5, 0x40, false);
  EXPECT_EQ(Up(Smb1(kSMB1CmdNtCreateAndX, false, id, p, 0, false)), kNone);
  ASSERT_EQ(Records1(), 2);
  EXPECT_EQ(std::string(Record1(1).t.name, Record1(1).t.name_len), "dir\\Note.TXT");
  EXPECT_STREQ(Record1(1).t.ext, "txt");
  EXPECT_EQ(Record1(1).t.string_kind, 1);

  // An odd Unicode byte count: no name, judged as a file without extension.
  ++id.mid;
  EXPECT_EQ(Up(Smb1(kSMB1CmdNtCreateAndX, false, id, Create1Params(U16("a.exe") + "x"))), kNone);
  ASSERT_EQ(Records1(), 3);
  EXPECT_EQ(Record1(2).t.name_len, 0);
  EXPECT_EQ(Record1(2).t.ext_len, 0);

  // A long path is split and typed on the whole name; the record keeps 200 bytes.
  const std::string deep = "\\" + std::string(120, 'd') + ".mxf\\";
  ++id.mid;
  EXPECT_EQ(Up(Create1(id, deep + "tool.exe")), (Decision{1, PKT_FILE_TYPE}));
  ++id.mid;
  EXPECT_EQ(Up(Create1(id, deep + std::string(120, 'n') + ".mov")), kNone);
  ASSERT_EQ(Records1(), 4);
  EXPECT_EQ(Record1(3).t.name_len, 200);
  EXPECT_STREQ(Record1(3).t.ext, "mov");
  ++id.mid;
  std::string p8 =
      Create1Params(std::string(210, 'd') + ".mxf\\tool.exe", 0x12019F, 5, 0x40, false);
  EXPECT_EQ(Up(Smb1(kSMB1CmdNtCreateAndX, false, id, p8, 0, false)), (Decision{1, PKT_FILE_TYPE}));

  // A long non-ASCII extension is cut to the field.
  ++id.mid;
  std::string wide = U16("clip.") + std::string(24, '\xe4');
  EXPECT_EQ(Up(Smb1(kSMB1CmdNtCreateAndX, false, id, Create1Params(wide + std::string(2, '\0')))),
            (Decision{1, PKT_FILE_TYPE}));
}

TEST_F(Smb1Test, WithoutTrackingAnAllowedOpenPassesAtOnce) {
  StandardRules(Monitor(0, 1, 0));
  EXPECT_EQ(Up(Create1(Ids1{}, "clip.mxf")), kNone);
  EXPECT_EQ(Records1(), 0);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 0);
  EXPECT_STREQ(log[0].log_content, "");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_UPLOAD);
}

TEST_F(Smb1Test, TheThousandAndFirstTrackedFileIsRefused) {
  Ids1 id;
  for (int i = 0; i < kSMBMaxFileData; ++i) {
    id.mid = static_cast<uint16_t>(i + 1);
    ASSERT_EQ(Up(Create1(id, "clip.mxf")), kNone);
  }
  id.mid = 5000;
  EXPECT_EQ(Up(Create1(id, "last.mxf")), (Decision{1, PKT_TABLE_FULL}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "8");
  EXPECT_EQ(Name(log[0]), U16("last.mxf"));
  EXPECT_EQ(Records1(), kSMBMaxFileData);
}

TEST_F(Smb1Test, IdleRecordsGoWhenTheNextIsAdded) {
  Ids1 id;
  Up(Create1(id, "old.mxf"));
  AdvanceClock(599);
  ++id.mid;
  Up(Create1(id, "new.mxf"));
  EXPECT_EQ(Records1(), 2);
  AdvanceClock(1);  // old.mxf now idle 600 s, new.mxf 1 s
  ++id.mid;
  Up(Create1(id, "third.mxf"));
  ASSERT_EQ(Records1(), 2);
  EXPECT_EQ(std::string(Record1(0).t.name, Record1(0).t.name_len), U16("new.mxf"));
}

TEST_F(Smb1Test, CreateResponseBindsTheFidOrDropsTheRecord) {
  Ids1 a, b, c, d;
  a.mid = 1, b.mid = 2, c.mid = 3, d.mid = 4;
  for (const Ids1* id : {&a, &b, &c, &d}) Up(Create1(*id, "clip.mxf"));
  Down(Create1Response(a, 0, 0, 0xC0000034));  // not found
  Down(Create1Response(b, 0x20, 1));            // a directory
  Down(Create1Response(c, 0x30));
  ASSERT_EQ(Records1(), 2);
  EXPECT_EQ(Record1(0).fid, 0x30);
  Down(Smb1(kSMB1CmdNtCreateAndX, true, d, std::string(40, '\0')));  // too short: kept
  EXPECT_EQ(Records1(), 2);
  Down(Create1Response(d, 0x30));  // the server reused FID 0x30: c is stale
  ASSERT_EQ(Records1(), 1);
  EXPECT_EQ(Record1(0).create_mid, 4);
  Up(Close1(a, 0x99));
  EXPECT_EQ(Records1(), 1);
  Up(Close1(a, 0x30));
  EXPECT_EQ(Records1(), 0);
}

// Clients number their sessions alike: the same ids from another client name
// another file, so its writes and closes do not touch this one.
TEST_F(Smb1Test, EqualIdsOfAnotherClientAreAnotherFile) {
  const uint32_t other = Addr("192.168.0.11");
  Ids1 a;
  Up(Create1(a, "clip.mxf"));
  Down(Create1Response(a, 0x30));
  ++a.mid;
  EXPECT_EQ(Judge(Write1(a, 0x30, 0, kExeHead), other, kServer), kNone);
  EXPECT_EQ(Judge(Close1(a, 0x30), other, kServer), kNone);
  ASSERT_EQ(Records1(), 1);
  EXPECT_EQ(Up(Write1(a, 0x30, 0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
}

TEST_F(Smb1Test, FidsOfOtherSessionsAreOtherFiles) {
  Ids1 a, b;
  b.tid = 2;
  b.uid = 9;
  Up(Create1(a, "clip.mxf"));
  Down(Create1Response(a, 0x30));
  ++a.mid;
  ASSERT_EQ(Up(Write1(a, 0x30, 0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  // Another session gets the same FID for its own file, then closes it.
  Up(Create1(b, "other.mxf"));
  Down(Create1Response(b, 0x30));
  EXPECT_EQ(Records1(), 2);
  Up(Close1(b, 0x30));
  EXPECT_EQ(Records1(), 1);
  // The refused transfer is still refused.
  ++a.mid;
  EXPECT_EQ(Up(Write1(a, 0x30, 1024, "rest")), (Decision{1, PKT_ALREADY_REFUSED}));
}

TEST_F(Smb1Test, ExecutableHeadOnWriteRefusesThisAndLaterWrites) {
  Ids1 id;
  Up(Create1(id, "clip.mxf"));
  Down(Create1Response(id, 0x41));
  ++id.mid;
  EXPECT_EQ(Up(Write1(id, 0x41, 0, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  ++id.mid;
  EXPECT_EQ(Up(Write1(id, 0x41, 1024, "more")), (Decision{1, PKT_ALREADY_REFUSED}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_UPLOAD);
  EXPECT_EQ(Records1(), 1);  // blocked records stay until closed
}

TEST_F(Smb1Test, CleanHeadPassesOnceAndTheRecordEndsAtClose) {
  Ids1 id;
  Up(Create1(id, "clip.mxf"));
  Down(Create1Response(id, 0x41));
  EXPECT_EQ(Up(Write1(id, 0x41, 0, kMxfHead)), kPassed);
  EXPECT_EQ(Up(Write1(id, 0x41, 1024, kExeHead)), kNone);
  // The head may be written again until the file is closed.
  EXPECT_EQ(Records1(), 1);
  EXPECT_EQ(Up(Close1(id, 0x41)), kNone);
  EXPECT_EQ(Records1(), 0);

  // A first write away from the head: the head would stay unseen.
  ++id.mid;
  Up(Create1(id, "late.mxf"));
  Down(Create1Response(id, 0x42));
  EXPECT_EQ(Up(Write1(id, 0x42, 4096, kExeHead)), (Decision{1, PKT_HEAD_UNSEEN}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ftp_action, 1);
}

TEST_F(Smb1Test, TextUploadIsScannedWriteByWrite) {
  Ids1 id;
  Up(Create1(id, "note.txt"));
  Down(Create1Response(id, 0x50));
  const std::string first = "clean \xb0\xa1 text " + std::string(90, 't') + "\x81";
  EXPECT_EQ(Up(Write1(id, 0x50, 0, first)), kPassed);
  EXPECT_EQ(Up(Write1(id, 0x50, first.size(), "\x7f rest")), (Decision{1, PKT_ILLEGAL_TEXT}));
  EXPECT_EQ(Up(Write1(id, 0x50, first.size() + 6, "plain")), (Decision{1, PKT_ALREADY_REFUSED}));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ftp_action, 0);
  EXPECT_STREQ(log[1].log_content, "3");
  ASSERT_EQ(Records1(), 1);
  EXPECT_EQ(Record1(0).t.text.illegal, 1);
}

TEST_F(Smb1Test, ReadOfTheHeadIsJudgedOnItsResponse) {
  Ids1 open, read;
  open.mid = 1;
  read.mid = 2;
  Up(Create1(open, "movie.mxf", 1));
  Down(Create1Response(open, 0x60));
  Ids1 later = read;
  later.mid = 3;
  EXPECT_EQ(Up(Read1(later, 0x60, 8192)), kNone);  // not the head: ignored
  EXPECT_EQ(Down(Read1Response(later, kExeHead)), kNone);
  EXPECT_EQ(Up(Read1(read, 0x60, 0)), kNone);
  EXPECT_EQ(Down(Read1Response(read, kExeHead)), (Decision{1, PKT_FILE_HEAD}));
  EXPECT_EQ(Up(Read1(read, 0x60, 0)), (Decision{1, PKT_ALREADY_REFUSED}));
  EXPECT_EQ(Down(Read1Response(read, kExeHead)), (Decision{1, PKT_ALREADY_REFUSED}));
  // A response too short for its parameter block is not looked at.
  EXPECT_EQ(Down(Smb1(kSMB1CmdReadAndX, true, read, std::string(20, '\0'))), kNone);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_DOWNLOAD);
  // A response travels from the server: the client is still logged first.
  EXPECT_STREQ(log[0].ftp_src_ip, "192.168.0.10");
  EXPECT_STREQ(log[0].ftp_dst_ip, "192.168.1.20");
}

TEST_F(Smb1Test, FailedReadResponseIsIgnored) {
  Ids1 id;
  Up(Create1(id, "movie.mxf", 1));
  Down(Create1Response(id, 0x61));
  Up(Read1(id, 0x61, 0));
  EXPECT_EQ(Down(Read1Response(id, kExeHead, 0xC0000011)), kNone);
  EXPECT_EQ(Down(Read1Response(id, kMxfHead)), kPassed);
}

// Write and read data are where the message's DataOffset and DataLength put
// them, not at a fixed place after the parameter block.
TEST_F(Smb1Test, DataAreTakenAtTheStatedOffset) {
  const std::string mxf_pad = kMxfHead + std::string(15, 'p');
  const std::string big_exe = kExeHead + std::string(65536 - kExeHead.size(), 'x');
  struct Case {
    const char* what;
    std::string write;
    Decision expected;
  } cases[] = {
      {"usual layout, clean", Write1({}, 0x70, 0, kMxfHead), kPassed},
      {"usual layout, executable", Write1({}, 0x70, 0, kExeHead), {1, PKT_FILE_HEAD}},
      {"executable behind padding that looks like MXF", Write1({}, 0x70, 0, kExeHead, mxf_pad),
       {1, PKT_FILE_HEAD}},
      {"MXF behind padding", Write1({}, 0x70, 0, kMxfHead, std::string(24, '\0')), kPassed},
      {"64 KiB write: DataLength 0, its high part 1", Write1({}, 0x70, 0, big_exe),
       {1, PKT_FILE_HEAD}},
      // Nothing of the data in this segment: the head is left to the data
      // that follow.
      {"offset beyond the segment", Write1({}, 0x70, 0, kExeHead, "", 0xFFF0), kNone},
      {"offset into the header", Write1({}, 0x70, 0, kMxfHead, "", 4), {1, PKT_FILE_HEAD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAnalyser();
    Ids1 id;
    Up(Create1(id, "clip.mxf"));
    Down(Create1Response(id, 0x70));
    EXPECT_EQ(Up(c.write), c.expected);
  }

  ResetAnalyser();
  Ids1 open, read;
  read.mid = 2;
  Up(Create1(open, "movie.mxf", 1));
  Down(Create1Response(open, 0x71));
  Up(Read1(read, 0x71, 0));
  EXPECT_EQ(Down(Read1Response(read, kExeHead, 0, mxf_pad)), (Decision{1, PKT_FILE_HEAD}));
  ResetAnalyser();
  Up(Create1(open, "movie.mxf", 1));
  Down(Create1Response(open, 0x72));
  Up(Read1(read, 0x72, 0));
  EXPECT_EQ(Down(Read1Response(read, kMxfHead, 0, std::string(9, 'z'))), kPassed);
}

}  // namespace
}  // namespace smbtest

namespace smbtest {
namespace {

// Commands chained by AndX are each judged, down to the chain's end.
TEST_F(Smb1Test, AndXChainsAreFollowedToTheirEnd) {
  // A tree connect whose chain goes on to a create.
  auto tree_then = [](const std::string& create_params) {
    std::string tree(11, '\0');
    tree[0] = 4;
    tree[1] = static_cast<char>(kSMB1CmdNtCreateAndX);
    PutAt(tree, 3, kSMB1HeaderSize + tree.size(), 2);
    return tree + create_params;
  };
  Ids1 id;
  const std::string exe = Create1Params(U16("tool.exe") + std::string(2, '\0'));
  EXPECT_EQ(Up(Smb1(0x75, false, id, tree_then(exe))), (Decision{1, PKT_FILE_TYPE}));
  ++id.mid;
  const std::string clip = Create1Params(U16("clip.mxf") + std::string(2, '\0'));
  EXPECT_EQ(Up(Smb1(0x75, false, id, tree_then(clip))), kNone);
  EXPECT_EQ(Records1(), 1);

  // A write chained after its create names no file yet: refused.
  ++id.mid;
  std::string create = Create1Params(U16("next.mxf") + std::string(2, '\0'));
  create[1] = static_cast<char>(kSMB1CmdWriteAndX);
  PutAt(create, 3, kSMB1HeaderSize + create.size(), 2);
  std::string write = Write1(id, 0xFFFF, 0, kExeHead).substr(4 + kSMB1HeaderSize);
  // Its data offset counts from the header: after the create's block.
  PutAt(write, 23, kSMB1HeaderSize + create.size() + 32, 2);
  EXPECT_EQ(Up(Smb1(kSMB1CmdNtCreateAndX, false, id, create + write)),
            (Decision{1, PKT_ALREADY_REFUSED}));
}

}  // namespace
}  // namespace smbtest
