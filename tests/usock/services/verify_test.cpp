/*
 * Sends type 16 requests through the real handler, with rules loaded from the database, and
 * compares the exact reply text and the logged rows. The Verify fixture stores and refreshes
 * kRules, each test builds requests by chaining Body setters, and VerifyDb::Ask returns the
 * handler's reply. In the expected replies result=1 is a refusal, with reason=1 for the file type
 * and reason=2 for the head. Broken requests and a failed send are driven by hand where Ask cannot
 * express them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "verify_fixture.h"

namespace {

using svc::Body;
using svc::Fixture;

// Pass rules for mxf and jpg by SMB, mxf by SFT and FTP, a stop rule for exe;
// anything else is refused by the default action.
constexpr const char* kRules =
    "('00000001', 'smb', 2, 0, 2, 'mxf;jpg'), ('00000002', 'sft', 2, 0, 3, 'mxf'),"
    " ('00000003', 'ftp', 2, 0, 0, 'mxf'), ('00000004', 'stop', 2, 1, 2, 'exe')";

// gtest builds the fixture anew for each test, so the rules are inserted and refreshed each time
// and a test may change the pause flag or the log.
class Verify : public ::testing::Test {
 protected:
  svc::VerifyDb v{kRules};
  std::string mxf = Fixture("heads/sample.mxf");
  std::string exe = Fixture("exe/pe.head");
  std::string jpg = Fixture("heads/sample.jpg");
};

TEST_F(Verify, UploadChecksFromTheHeadData) {
  struct Case {
    const char* what;
    Body body;
    const char* reply;
  } cases[] = {
      {"mxf with an mxf head", Body().Id(11).Path("\\media\\news\\news.mxf").HeadData(mxf), "id=11\nresult=0\nreason=0"},
      {"jpg with a jpg head", Body().Id(12).Path("\\media\\p\\a.JPG").HeadData(jpg), "id=12\nresult=0\nreason=0"},
      {"mxf with an executable head", Body().Id(13).Path("\\media\\news\\news.mxf").HeadData(exe), "id=13\nresult=1\nreason=2"},
      {"mxf with a jpg head", Body().Id(14).Path("\\media\\news\\news.mxf").HeadData(jpg), "id=14\nresult=1\nreason=2"},
      {"stop rule", Body().Id(15).Path("\\media\\tool.exe").HeadData(exe), "id=15\nresult=1\nreason=1"},
      {"no rule, default refuses", Body().Id(16).Path("\\media\\clip.avi").HeadData(mxf), "id=16\nresult=1\nreason=1"},
      {"no extension is judged as null", Body().Id(17).Path("\\media\\README").HeadData(mxf), "id=17\nresult=1\nreason=1"},
      {"same segment", Body().Id(18).Src("192.168.1.5").Dst("192.168.1.200").Path("\\m\\tool.exe").HeadData(exe),
       "id=18\nresult=0\nreason=0"},
      {"unknown protocol", Body().Id(19).Proto("nfs").Path("\\m\\tool.exe").HeadData(exe), "id=19\nresult=0\nreason=0"},
      {"ftp checks the type only", Body().Id(20).Proto("ftp").Path("\\m\\news.mxf").HeadData(exe),
       "id=20\nresult=0\nreason=0"},
      {"ftp type refused", Body().Id(21).Proto("ftp").Path("\\m\\news.avi").HeadData(mxf), "id=21\nresult=1\nreason=1"},
      {"sft head refused", Body().Id(22).Proto("sft").Path("\\m\\news.mxf").HeadData(exe), "id=22\nresult=1\nreason=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.Ask(c.body), c.reply) << c.what;
}

// The four requests leave three rows, because an SMB pass (id 2) is not logged. A row reads type,
// reason, action, direction, protocol, addresses, name: "7|2|1|0|1" is a head refusal of an SMB
// upload. The reason is empty for the sft pass, and the name is the last part of the path.
TEST_F(Verify, RefusalsAndSftPassesAreLogged) {
  EXPECT_EQ(v.Ask(Body().Id(1).Path("\\media\\news\\news.mxf").HeadData(exe)), "id=1\nresult=1\nreason=2");
  EXPECT_EQ(v.Ask(Body().Id(2).Path("\\media\\news\\ok.mxf").HeadData(mxf)), "id=2\nresult=0\nreason=0");
  EXPECT_EQ(v.Ask(Body().Id(3).Proto("sft").Path("\\in\\a.mxf").HeadData(mxf)), "id=3\nresult=0\nreason=0");
  EXPECT_EQ(v.Ask(Body().Id(4).Proto("ftp").Down().Path("x.avi")), "id=4\nresult=1\nreason=1");
  EXPECT_EQ(v.FileLog(), (std::vector<std::string>{
                             "7|2|1|0|1|192.168.0.10|192.168.1.20|news.mxf",
                             "7||0|0|2|192.168.0.10|192.168.1.20|a.mxf",
                             "7|1|1|1|0|192.168.0.10|192.168.1.20|x.avi",
                         }));
}

// The same request is sent twice without a refresh in between, so the flag must take effect for
// the next request at once.
TEST_F(Verify, APausedEnginePassesEverything) {
  g_bPauseMonitor = 1;
  EXPECT_EQ(v.Ask(Body().Id(9).Path("\\m\\tool.exe").HeadData(exe)), "id=9\nresult=0\nreason=0");
  g_bPauseMonitor = 0;
  EXPECT_EQ(v.Ask(Body().Id(9).Path("\\m\\tool.exe").HeadData(exe)), "id=9\nresult=1\nreason=1");
}

TEST_F(Verify, EmptyAndBrokenRequests) {
  EXPECT_EQ(v.Ask(""), "0");
  EXPECT_EQ(v.Ask("garbage without keys"), "id=0\nresult=0\nreason=0");  // no protocol passes
  // A reply that cannot be sent: nothing is logged.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // With the peer closed, the handler's send on sv[0] fails. The executable head would otherwise
  // earn a logged refusal, so the empty log below shows that the failed send kept the row out.
  close(sv[1]);
  std::string body = Body().Path("\\m\\news.mxf").HeadData(exe).Text();
  TerminalFrame req{};
  req.type = CMD_FILE_TRANS;
  req.len = static_cast<int32_t>(body.size());
  // Unlike VerifyDb::Ask this copy has no cap, so the body must fit in req.data.
  std::memcpy(req.data, body.data(), body.size());
  EXPECT_EQ(Process_FileTrans(&req, sv[0]), -1);
  close(sv[0]);
  EXPECT_TRUE(v.FileLog().empty());
  // len beyond the data is capped.
  req.len = 5000;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(Process_FileTrans(&req, sv[0]), 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Verify, DownloadsWithoutAShareOrAReachableHostPass) {
  // No share in the path: nothing is read.
  EXPECT_EQ(v.Ask(Body().Id(5).Dst("127.0.0.1").Down().Path("\\clip.mxf")),
            "id=5\nresult=0\nreason=0");
  // A host address that is not dotted IPv4 is never contacted.
  EXPECT_EQ(v.Ask(Body().Id(6).Dst("user:pw@127.0.0.1").Down().Path("\\s\\clip.mxf")),
            "id=6\nresult=0\nreason=0");
  // The type is still checked first.
  EXPECT_EQ(v.Ask(Body().Id(7).Dst("127.0.0.1").Down().Path("\\s\\clip.avi")),
            "id=7\nresult=1\nreason=1");
}

}  // namespace
